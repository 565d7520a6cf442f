#pragma once

// The newest stretch of audio the spectrum shows. Fed every pump turn, read
// only when the spectrum repaints, so a feed writes just the new samples
// over the oldest instead of moving the whole stretch down.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tandrel::desktop {

class DisplayAudioRing {
 public:
  explicit DisplayAudioRing(std::size_t kept) : kept_(kept) {}

  void feed(const float* samples, std::uint64_t count);
  // Up to `kept` samples, oldest first.
  std::vector<float> newest() const;
  // Up to `count` of the newest samples, oldest first, into `out`, whose
  // storage is kept: a reader that takes them every tick allocates nothing.
  void newest(std::size_t count, std::vector<float>& out) const;

 private:
  std::size_t kept_;
  std::vector<float> ring_;
  std::size_t oldest_ = 0;  // where the oldest sample sits once the ring is full
};

}  // namespace tandrel::desktop
