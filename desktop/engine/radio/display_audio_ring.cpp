#include "desktop/engine/radio/display_audio_ring.h"

#include <algorithm>

namespace tandrel::desktop {

void DisplayAudioRing::feed(const float* samples, std::uint64_t count) {
  if (!samples || count == 0 || kept_ == 0) return;
  if (count >= kept_) {
    // Only the newest `kept_` of a long block can be shown.
    ring_.assign(samples + (count - kept_), samples + count);
    oldest_ = 0;
    return;
  }
  auto n = static_cast<std::size_t>(count);
  if (ring_.size() < kept_) {
    const std::size_t grow = std::min(n, kept_ - ring_.size());
    ring_.insert(ring_.end(), samples, samples + grow);
    samples += grow;
    n -= grow;
  }
  while (n > 0) {
    const std::size_t run = std::min(n, kept_ - oldest_);
    std::copy(samples, samples + run, ring_.begin() + static_cast<std::ptrdiff_t>(oldest_));
    samples += run;
    n -= run;
    oldest_ = (oldest_ + run) % kept_;
  }
}

std::vector<float> DisplayAudioRing::newest() const {
  std::vector<float> out;
  newest(ring_.size(), out);
  return out;
}

void DisplayAudioRing::newest(std::size_t count, std::vector<float>& out) const {
  out.clear();
  count = std::min(count, ring_.size());
  if (count == 0) return;
  // The ring from its oldest sample on, then from its start: of that order
  // the last `count`, where `skip` samples would come before them.
  const std::size_t skip = ring_.size() - count;
  const std::size_t tail = ring_.size() - oldest_;
  const auto at = [this](std::size_t i) { return ring_.begin() + static_cast<std::ptrdiff_t>(i); };
  if (skip < tail) {
    out.insert(out.end(), at(oldest_ + skip), ring_.end());
    out.insert(out.end(), ring_.begin(), at(oldest_));
  } else {
    out.insert(out.end(), at(skip - tail), at(oldest_));
  }
}

}  // namespace tandrel::desktop
