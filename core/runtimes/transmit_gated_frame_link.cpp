/*
 * Puts the runtime's flags in front of the inner link's answers, so the scheduler holds frames
 * while the runtime is not ready for them. It also keeps a short map from modem sample numbers to
 * steady time, which dates received samples.
 */
#include "core/runtimes/transmit_gated_frame_link.h"

namespace tandrel::ax1200 {

using link::ax25::FrameTransmitResult;

FrameTransmitResult TransmitGatedFrameLink::try_transmit_frame(PacketView frame) {
  // The inner link never sees a frame refused here, so the caller still has it to offer again.
  if (!gate_open || !start_permitted) return FrameTransmitResult::busy;
  return inner_.try_transmit_frame(frame);
}

bool TransmitGatedFrameLink::channel_busy() const {
  if (!gate_open || !start_permitted) return true;
  return inner_.channel_busy();
}

bool TransmitGatedFrameLink::medium_busy() const {
  // start_permitted is left out on purpose of this answer: a hold on starting makes channel_busy
  // true but does not make the medium busy.
  if (!gate_open || shared_medium_busy) return true;
  return inner_.channel_busy();
}

bool TransmitGatedFrameLink::heard_busy() const {
  if (shared_heard_busy) return true;
  return inner_.channel_busy();
}

// While the gate is closed or starting is held, a transmission counts as unfinished even if the
// inner link is done.
bool TransmitGatedFrameLink::transmit_complete() const {
  if (!gate_open || !start_permitted) return false;
  return inner_.transmit_complete();
}

link::ax25::FrameLinkCapabilities TransmitGatedFrameLink::capabilities() const {
  link::ax25::FrameLinkCapabilities c = inner_.capabilities();
  // The gate itself reports a busy channel while the runtime transmits.
  c.reports_channel_busy = true;
  return c;
}

std::optional<TransmitGatedFrameLink::TimePoint> TransmitGatedFrameLink::receive_sample_on_air(
    std::uint64_t sample, std::uint32_t sample_rate) const {
  if (map_sample_rate == 0 || map_sample_rate != sample_rate || map_size == 0) return std::nullopt;
  // The newest run is searched first. If a run ended at sample 48000 at time T with a rate of
  // 48000, sample 45600 is dated T minus 50 ms.
  for (std::uint64_t i = map_size; i-- > 0;) {
    const TimingEntry& e = timing[i];
    if (e.first <= sample && e.end >= sample) {
      const double offset_ns = static_cast<double>(e.end - sample) / static_cast<double>(sample_rate) * 1e9;
      return e.time - std::chrono::nanoseconds(static_cast<std::int64_t>(offset_ns));
    }
  }
  return std::nullopt;
}

void TransmitGatedFrameLink::note_received_run(std::uint64_t start, std::uint64_t end, std::uint32_t rate,
                                               TimePoint now) {
  // Sample numbers taken at another rate cannot be dated with this one, so a rate change empties
  // the map.
  if (map_sample_rate != rate) {
    map_sample_rate = rate;
    map_size = 0;
  } else if (run_open && map_size > 0 && timing[map_size - 1].end == start) {
    timing[map_size - 1].end = end;
    timing[map_size - 1].time = now;
    return;
  }
  // When all 16 entries are in use the oldest is shifted out, which keeps the newest run last for
  // the extension test above.
  if (map_size == kTimingEntries) {
    for (std::size_t i = 1; i < kTimingEntries; ++i) timing[i - 1] = timing[i];
    --map_size;
  }
  timing[map_size++] = TimingEntry{start, end, now};
  run_open = true;
}

}  // namespace tandrel::ax1200
