#pragma once

// The frame link the AX1200 sound-card runtime hands to its application
// session: it wraps the audio frame link on the AFSK1200 modem and tells the
// endpoint's scheduler whether a frame may start now. The runtime owns it and
// writes its flags and its receive timing map directly; the wrapper never
// changes them itself.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "core/ax25/frame_link.h"

namespace tandrel::ax1200 {

class TransmitGatedFrameLink final : public link::ax25::IAx25FrameLink {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // One run of consecutive modem samples: [first, end) and the steady time
  // passed with the audio block that ended it.
  struct TimingEntry {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    TimePoint time{};
  };
  static constexpr std::size_t kTimingEntries = 16;

  // The inner link outlives the wrapper.
  explicit TransmitGatedFrameLink(link::ax25::IAx25FrameLink& inner) : inner_(inner) {}

  void service() override { inner_.service(); }
  std::optional<FrameEvent> poll_received_frame() override { return inner_.poll_received_frame(); }
  std::optional<ModemEvent> poll_status_event() override { return inner_.poll_status_event(); }
  link::ax25::FrameTransmitResult try_transmit_frame(PacketView frame) override;
  bool channel_busy() const override;
  bool medium_busy() const override;
  bool heard_busy() const override;
  bool transmit_complete() const override;
  link::ax25::FrameLinkCapabilities capabilities() const override;
  link::ax25::FrameLinkRuntimeStats runtime_stats() const override { return inner_.runtime_stats(); }
  link::ax25::FrameLinkDropCounts drop_counts() const override { return inner_.drop_counts(); }
  std::optional<TimePoint> last_transmit_audio_ended() const override { return audio_ended; }
  std::optional<TimePoint> receive_sample_on_air(std::uint64_t sample, std::uint32_t sample_rate) const override;

  // The receive path's bookkeeping of the map (appending or extending the
  // newest run); `rate` is the modem's sample rate.
  void note_received_run(std::uint64_t start, std::uint64_t end, std::uint32_t rate, TimePoint now);
  void close_run() { run_open = false; }
  void clear_timing() {
    map_size = 0;
    run_open = false;
  }

  // Written by the runtime.
  bool gate_open = false;
  bool start_permitted = true;
  bool shared_medium_busy = false;
  bool shared_heard_busy = false;
  std::optional<TimePoint> audio_ended;
  std::array<TimingEntry, kTimingEntries> timing{};
  std::uint64_t map_size = 0;
  bool run_open = false;
  std::uint32_t map_sample_rate = 0;

 private:
  link::ax25::IAx25FrameLink& inner_;
};

}  // namespace tandrel::ax1200
