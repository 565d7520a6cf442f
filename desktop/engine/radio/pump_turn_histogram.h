#pragma once

// How long the pump's turns take on the window's thread: a fixed table of
// counts (10 us steps below 1 ms, 100 us to 100 ms, 10 ms beyond), so that
// recording a turn costs no allocation and the summary reads a percentile
// to within a step.

#include <array>
#include <cstdint>
#include <string>

namespace tandrel::desktop {

class PumpTurnHistogram {
 public:
  void record(std::int64_t us, const char* slowestSection);
  void clear() { *this = PumpTurnHistogram{}; }

  std::uint64_t turns() const { return turns_; }
  // The smallest duration that at least `fraction` of the turns did not
  // exceed (the upper edge of its step); 0 without turns.
  std::int64_t percentileUs(double fraction) const;
  std::int64_t longestUs() const { return longestUs_; }
  // The slowest timed step of the longest turn, or null.
  const char* longestStep() const { return longestStep_; }
  // "N turns, p50 A ms, p99 B ms, longest C ms (step S)", for the log.
  std::string summary() const;

 private:
  static constexpr std::size_t kFine = 100;     // 0..1 ms by 10 us
  static constexpr std::size_t kMiddle = 990;   // 1..100 ms by 100 us
  static constexpr std::size_t kCoarse = 990;   // 100 ms..10 s by 10 ms
  static constexpr std::size_t kBuckets = kFine + kMiddle + kCoarse + 1;
  static std::size_t bucketOf(std::int64_t us);
  static std::int64_t upperEdgeUs(std::size_t bucket);

  std::array<std::uint32_t, kBuckets> counts_{};
  std::uint64_t turns_ = 0;
  std::int64_t longestUs_ = 0;
  const char* longestStep_ = nullptr;
};

}  // namespace tandrel::desktop
