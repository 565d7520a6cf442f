#pragma once

// The station's own sound-card modem for AX.25 at 1200 baud (Bell 202 tones,
// NRZI, HDLC flags and bit stuffing). A binary-frame modem: frames go out
// through begin_transmit_frame/render_transmit_audio and come in through
// process_receive_audio/poll_frame_event.

#include <cstdint>
#include <memory>

#include "core/fsq/modem.h"

namespace tandrel::ax1200 {

class Ax25Afsk1200Modem final : public Modem {
 public:
  // Whether the modem runs at this internal sample rate: 9600 to 48000 Hz
  // in steps of 1200 Hz, so that a bit lasts a whole number of samples.
  static constexpr bool sample_rate_supported(std::uint32_t rate_hz) {
    return rate_hz >= 9600 && rate_hz <= 48000 && rate_hz % 1200 == 0;
  }

  // Throws std::invalid_argument for an internal sample rate it cannot run
  // at (audio at 44100 or 96000 Hz is resampled first); any other bad setting
  // leaves the modem inert with a diagnostic note saying why, and so does a
  // later reconfigure to a rate it cannot run at.
  explicit Ax25Afsk1200Modem(const ModemConfig& config);
  ~Ax25Afsk1200Modem() override;
  Ax25Afsk1200Modem(Ax25Afsk1200Modem&& other) noexcept;
  Ax25Afsk1200Modem& operator=(Ax25Afsk1200Modem&& other) noexcept;
  Ax25Afsk1200Modem(const Ax25Afsk1200Modem&) = delete;
  Ax25Afsk1200Modem& operator=(const Ax25Afsk1200Modem&) = delete;

  const ModemConfig& config() const override;
  void reconfigure(const ModemConfig& config) override;
  void reset_receive() override;
  void reset_transmit() override;
  void process_receive_audio(AudioFrameView audio) override;
  std::optional<ModemEvent> poll_event() override;
  std::optional<FrameEvent> poll_frame_event() override;
  ModemRuntimeStats runtime_stats() const override;
  std::uint64_t frame_queue_drops() const override;
  bool channel_busy() const override;
  bool packet_signal_active() const override;
  void begin_transmit(std::string_view text) override;
  bool supports_binary_frames() const override { return true; }
  bool begin_transmit_frame(PacketView frame) override;
  std::size_t render_transmit_audio(MutableAudioFrameView audio) override;
  bool transmit_complete() const override;
  // No carrier, no flags and no frame held for a vote or for the paths
  // behind: silence from here on changes nothing a later frame is heard by.
  // Asked on the receiving thread.
  bool receive_at_rest() const;

  // Inspection for tests: the receive bank's digest of every capture its
  // recovery paths offered (0 without a bank).
  std::uint64_t recovery_candidate_digest() const;
  // Inspection for tests: whether the bank's paths hold state events or
  // notes that a poll has not thrown away yet.
  bool bank_holds_events() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tandrel::ax1200
