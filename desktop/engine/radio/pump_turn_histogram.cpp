/*
 * Sorts turn durations into steps of three widths and reads percentiles back by adding up the
 * counts from the shortest step on. bucketOf and upperEdgeUs describe the same table in opposite
 * directions, so a changed limit or step width has to change in both and in the header's
 * constants.
 */
#include "desktop/engine/radio/pump_turn_histogram.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tandrel::desktop {

// 1234 us lands in bucket 100 + 234 / 100 = 102, whose upper edge is 1000 + 3 * 100 = 1300 us.
// Negative input counts as 0, and 10 s or more shares the last bucket.
std::size_t PumpTurnHistogram::bucketOf(std::int64_t us) {
  if (us < 0) us = 0;
  if (us < 1000) return static_cast<std::size_t>(us / 10);
  if (us < 100000) return kFine + static_cast<std::size_t>((us - 1000) / 100);
  if (us < 10000000) return kFine + kMiddle + static_cast<std::size_t>((us - 100000) / 10000);
  return kBuckets - 1;
}

std::int64_t PumpTurnHistogram::upperEdgeUs(std::size_t bucket) {
  if (bucket < kFine) return static_cast<std::int64_t>(bucket + 1) * 10;
  if (bucket < kFine + kMiddle) return 1000 + static_cast<std::int64_t>(bucket - kFine + 1) * 100;
  if (bucket < kBuckets - 1) return 100000 + static_cast<std::int64_t>(bucket - kFine - kMiddle + 1) * 10000;
  return -1;  // beyond the table: the longest turn stands for it
}

void PumpTurnHistogram::record(std::int64_t us, const char* slowestSection) {
  std::uint32_t& count = counts_[bucketOf(us)];
  // A full count stays at its maximum instead of wrapping to 0, while turns_ goes on counting.
  if (count != UINT32_MAX) ++count;
  ++turns_;
  if (us > longestUs_) {
    longestUs_ = us;
    longestStep_ = slowestSection;
  }
}

std::int64_t PumpTurnHistogram::percentileUs(double fraction) const {
  if (turns_ == 0) return 0;
  const double clamped = std::clamp(fraction, 0.0, 1.0);
  // Rounding up, with a floor of 1, makes fraction 0 mean the shortest turn; half of 5 turns asks
  // for the 3rd.
  const auto wanted = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(clamped * static_cast<double>(turns_))));
  std::uint64_t seen = 0;
  for (std::size_t b = 0; b < kBuckets; ++b) {
    seen += counts_[b];
    if (seen >= wanted) {
      const std::int64_t edge = upperEdgeUs(b);
      // The cap keeps a percentile from exceeding the longest turn: a lone 1234 us turn reports
      // 1234, not its edge of 1300.
      return edge < 0 ? longestUs_ : std::min(edge, longestUs_);
    }
  }
  // Reached when full counts add up to less than the wanted rank.
  return longestUs_;
}

std::string PumpTurnHistogram::summary() const {
  char line[200];
  std::snprintf(line, sizeof line, "%llu turns, p50 %.2f ms, p99 %.2f ms, longest %.2f ms (step %s)",
                static_cast<unsigned long long>(turns_), static_cast<double>(percentileUs(0.5)) / 1000.0,
                static_cast<double>(percentileUs(0.99)) / 1000.0, static_cast<double>(longestUs_) / 1000.0,
                longestStep_ ? longestStep_ : "(none)");
  return line;
}

}  // namespace tandrel::desktop
