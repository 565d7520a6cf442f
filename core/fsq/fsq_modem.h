#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/fsq/fsq_alphabet.h"
#include "core/fsq/fsq_physical_event.h"
#include "core/fsq/modem.h"
#include "core/fsq/rx_equalizer.h"

namespace tandrel::native {

namespace detail {
class FsqBandFrame;
}  // namespace detail

enum class FsqTransmitStatus : std::uint32_t {
  started = 0,
  busy = 1,
  empty = 2,
  too_long = 3,
  unsupported_configuration = 4,
  not_exact = 5,
  failed = 6,
};

// A snapshot of the receiver's tuning.
struct FsqReceiverProfile {
  std::int32_t guard_tones = 0;
  std::uint64_t bank_bins = 0;
  double tone_spacing_hz = 0.0;
  double bank_low_hz = 0.0;
  double bank_high_hz = 0.0;
  std::uint64_t bank_recentres = 0;
  double max_bank_offset_hz = 0.0;
  bool equalizer_active = false;
  bool pin_requested = false;
  bool pin_honoured = false;
  double pinned_slope = 0.0;
  double selected_slope_db_per_octave = 0.0;
  std::vector<double> branch_slopes_db_per_octave;
  std::vector<double> branch_q90_db;
  RxEqualizerLearningStats learning{};
};

// The FSQ modem: 33-tone incremental-frequency MFSK with the FSQ varicode.
class FsqModem final : public Modem {
 public:
  static constexpr std::size_t kMaxTransmitText = 8192;
  static constexpr double kBaseToneSpacingHz = 8.7890625;
  static constexpr int kTones = 33;
  static constexpr int kCentreTone = 16;

  explicit FsqModem(const ModemConfig& config);
  ~FsqModem() override;
  FsqModem(FsqModem&& other) noexcept;
  FsqModem& operator=(FsqModem&& other) noexcept;
  FsqModem(const FsqModem&) = delete;
  FsqModem& operator=(const FsqModem&) = delete;

  const ModemConfig& config() const override;
  void reconfigure(const ModemConfig& config) override;
  void reset_receive() override;
  void reset_transmit() override;
  void process_receive_audio(AudioFrameView audio) override;
  // The same frame through several modems, each left exactly as its own
  // process_receive_audio would leave it. Modems whose detector banks sit on
  // the same frequencies (same centre, width and rate) share the turning of
  // their oscillators while those stay in step. Heads that condition nothing
  // share band_frame's filtering of the frame (cleared by the caller for each
  // frame; shared across calls for the same frame) while their filters stand
  // alike.
  static void process_receive_audio_together(std::span<FsqModem* const> modems, AudioFrameView audio,
                                             detail::FsqBandFrame* band_frame = nullptr);
  std::optional<ModemEvent> poll_event() override;
  void begin_transmit(std::string_view text) override;
  std::size_t render_transmit_audio(MutableAudioFrameView audio) override;
  bool transmit_complete() const override;

  // Called by the host after a gap in the captured audio.
  void reset_receive_continuity(bool announce);
  // Nothing heard, opened or held, and only silence in the detectors'
  // window: more silence changes nothing a later frame is heard by.
  bool at_rest() const;
  // Silence not analysed (the modem is at rest): the stream's clock moves on
  // past it as if it had been heard, so the next frame follows on.
  void pass_silence(AudioFrameView audio);
  FsqTransmitStatus try_begin_transmit(std::string_view text, bool strict);
  FsqReceiverProfile receiver_profile() const;
  std::optional<FsqPhysicalEvent> poll_physical_event();
  FsqPhysicalRuntimeStats physical_runtime_stats() const;
  void take_rx_emphasis_events(std::vector<RxEmphasisEvent>& out);

  // The symbol rate of an FSQ speed (0 for an unknown speed), before the
  // width multiplier.
  static double base_symbol_rate(Speed speed);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tandrel::native
