/*
 * Each non-zero backlog reading becomes a forecast of when its last sample plays, and the newest
 * forecast, capped at the time of asking, is the end.
 */
#include "core/runtimes/output_drain_clock.h"

#include <algorithm>

namespace tandrel {

void OutputDrainClock::note_backlog(std::uint64_t unplayed_samples, TimePoint now) {
  if (unplayed_samples == 0 || sample_rate_hz_ == 0) return;
  // In long double: no backlog, however long, overflows the nanoseconds.
  const long double ns = static_cast<long double>(unplayed_samples) * 1e9L / sample_rate_hz_;
  // 24000 samples at 48000 Hz forecast half a second ahead.
  forecast_ = now + std::chrono::duration_cast<TimePoint::duration>(
                        std::chrono::nanoseconds(static_cast<std::int64_t>(std::min<long double>(ns, 1e15L))));
}

OutputDrainClock::TimePoint OutputDrainClock::drained_at(TimePoint now) const {
  return forecast_ ? std::min(*forecast_, now) : now;
}

}  // namespace tandrel
