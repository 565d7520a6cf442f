#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tandrel {

// When the sound card played the last sample of a transmission. The turn
// that reads the output backlog at zero can come long after it emptied (a
// stalled pump), and counting the end from that turn would keep the
// receiver blanked, and the PTT tail running, for the stall on top. Every
// non-zero reading tells when its samples will have been played; the newest
// such forecast is the end, never later than the reading that found the
// backlog empty.
class OutputDrainClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit OutputDrainClock(std::uint32_t sample_rate_hz) : sample_rate_hz_(sample_rate_hz) {}

  // A new transmission: what was read for the last one no longer counts.
  void restart() { forecast_.reset(); }
  // A reading of the samples written but not yet played.
  void note_backlog(std::uint64_t unplayed_samples, TimePoint now);
  // The moment the backlog emptied, for a reading that found it empty at `now`.
  TimePoint drained_at(TimePoint now) const;

 private:
  std::uint32_t sample_rate_hz_;
  std::optional<TimePoint> forecast_;
};

}  // namespace tandrel
