#pragma once

#include <QString>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/hx48/hx48_mode.h"
#include "core/runtimes/radio_technology.h"

// The operator's PTT test and deviation test: the state machine that decides
// when to release and how the test ended, the test tone, the refusal rules
// and the result texts.
namespace tandrel::desktop {

enum class TransmitTestKind : std::uint8_t { ptt = 0, deviation = 1 };
enum class TransmitTestKeying : std::uint8_t { none = 0, vox = 1, serial = 2, cat = 3 };
enum class TransmitTestOutcome : std::uint8_t {
  none = 0,
  running = 1,
  released_unconfirmed = 2,
  released_confirmed = 3,
  vox_tone_sent = 4,
  deviation_finished = 5,
  key_refused = 6,
  no_ptt = 7,
  release_unconfirmed = 8,
  stopped = 9,
  refused = 10,
};

inline constexpr std::chrono::milliseconds kPttTestHold{1500};
inline constexpr std::chrono::milliseconds kDeviationTestHold{10000};

struct TransmitTestPttReading {
  bool keyed = false;
  bool key_failed = false;
  bool line_state_unknown = false;
  bool release_pending = false;
  bool rig_transmitting = false;
  bool rig_released = false;
  bool readback_seen = false;
};

class TransmitTestSequence {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  enum class Step : std::uint8_t { nothing = 0, release_now = 1, finished = 2 };

  void begin(TransmitTestKind kind, TransmitTestKeying keying, SteadyTime now, std::chrono::milliseconds tone_lead);
  bool sends_tone() const;
  std::chrono::milliseconds hold() const;
  bool tone_due(SteadyTime now) const;
  SteadyTime release_deadline() const;
  Step tick(SteadyTime now, const TransmitTestPttReading& reading, bool tone_done);
  void finish(TransmitTestOutcome outcome);
  void record(TransmitTestKind kind, TransmitTestKeying keying, TransmitTestOutcome outcome);

  std::uint8_t phase() const { return phase_; }
  TransmitTestKind kind() const { return kind_; }
  TransmitTestKeying keying() const { return keying_; }
  TransmitTestOutcome outcome() const { return outcome_; }
  std::chrono::milliseconds tone_lead() const { return tone_lead_; }

 private:
  Step finished(TransmitTestOutcome outcome);

  std::uint8_t phase_ = 0;  // 0 idle or finished, 1 keyed, 2 releasing
  TransmitTestKind kind_ = TransmitTestKind::ptt;
  TransmitTestKeying keying_ = TransmitTestKeying::none;
  TransmitTestOutcome outcome_ = TransmitTestOutcome::none;
  SteadyTime started_{};
  SteadyTime release_started_{};
  std::chrono::milliseconds tone_lead_{0};
  bool rig_confirmed_keyed_ = false;
};

// Test tones taking turns, with 5 ms ramps at the start and the end.
class TransmitTestTone {
 public:
  void start(std::vector<double> tones, std::chrono::milliseconds tone_length, std::chrono::milliseconds total_length,
             unsigned sample_rate_hz);
  std::size_t render(float* out, std::size_t count, float level);

  std::uint64_t total_samples() const { return total_samples_; }
  std::uint64_t ramp_samples() const { return ramp_samples_; }
  std::uint64_t position() const { return position_; }
  double sample_rate() const { return sample_rate_; }
  const std::vector<double>& tones() const { return tones_; }

 private:
  std::vector<double> tones_;
  std::int64_t samples_per_tone_ = 1;
  std::uint64_t total_samples_ = 0;
  std::uint64_t position_ = 0;
  std::uint64_t ramp_samples_ = 0;
  double phase_ = 0.0;
  double sample_rate_ = 48000.0;
};

// The tones of the deviation test for a waveform, in the order they take
// turns: AX1200 mark and space, the four tones of an HX48 mode (a value past
// the last mode plays the first), a single 1500 Hz tone for FSQ and anything
// else.
std::vector<double> transmit_test_tones(RadioTechnology technology, Hx48Mode mode);

struct TransmitTestGates {
  bool radio_running = false;
  bool ptt_in_use = false;
  bool transmit_allowed = false;
  QString transmit_refusal;
  bool callsign_valid = false;
  QString callsign_problem;
  bool ptt_state_unknown = false;
  bool ptt_unavailable = false;
  QString ptt_problem;
  bool busy = false;
  bool deviation_possible = false;
};

// Empty when the test may run; else the outcome to record and why.
std::optional<std::pair<TransmitTestOutcome, QString>> transmit_test_refusal(TransmitTestKind kind,
                                                                             const TransmitTestGates& gates);

QString transmit_test_result_text(TransmitTestKind kind, TransmitTestKeying keying, TransmitTestOutcome outcome,
                                  const QString& detail);

}  // namespace tandrel::desktop
