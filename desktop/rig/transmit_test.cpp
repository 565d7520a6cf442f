/*
 * Runs a short transmit test and supplies its audio, its refusals and its result texts. The
 * sequence is a state machine on the caller's clock: phase 1 holds the keyed line, phase 2 waits
 * for the release, and 0 is idle. It touches no hardware; the caller feeds tick() with PTT
 * readings and must itself release the line when told release_now, then go on ticking until
 * finished. The tone generator is separate and reports its end by rendering fewer samples than
 * asked.
 */
#include "desktop/rig/transmit_test.h"

#include <QCoreApplication>
#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/hx48/hx48_modem.h"

namespace tandrel::desktop {
namespace {

using std::chrono::milliseconds;

// How far past its planned end a tone may run before the release is due regardless.
constexpr milliseconds kReleaseGrace{1500};
// How long phase 2 waits for the line to read released before the outcome is release_unconfirmed.
constexpr milliseconds kReleaseWait{4000};
constexpr milliseconds kMaxToneLead{5000};

QString testText(const char* text) {
  return QCoreApplication::translate("tandrel::desktop::TransmitTest", text);
}

}  // namespace

// Starts in phase 1, which expects a keyed line: a first tick that reads it unkeyed ends the test
// as stopped.
void TransmitTestSequence::begin(TransmitTestKind kind, TransmitTestKeying keying, SteadyTime now,
                                 milliseconds tone_lead) {
  kind_ = kind;
  keying_ = keying;
  phase_ = 1;
  outcome_ = TransmitTestOutcome::running;
  started_ = now;
  release_started_ = SteadyTime{};
  rig_confirmed_keyed_ = false;
  // Depends on the kind and keying set above. A lead of 7000 ms becomes 5000 and a negative one 0;
  // a test without a tone has no lead.
  tone_lead_ = sends_tone() ? std::clamp(tone_lead, milliseconds(0), kMaxToneLead) : milliseconds(0);
}

// With VOX the tone is what keys the radio, so even a plain PTT test has to send one.
bool TransmitTestSequence::sends_tone() const {
  return kind_ == TransmitTestKind::deviation || keying_ == TransmitTestKeying::vox;
}

milliseconds TransmitTestSequence::hold() const {
  return kind_ == TransmitTestKind::deviation ? kDeviationTestHold : kPttTestHold;
}

// Stays true from the end of the lead until phase 1 ends, so the caller has to remember that it
// already started the tone.
bool TransmitTestSequence::tone_due(SteadyTime now) const {
  return phase_ == 1 && sends_tone() && now - started_ >= tone_lead_;
}

// The latest moment at which tick() asks for the release, given a tick then. With a 500 ms lead
// and a tone this is the start plus 2000 ms plus the hold.
TransmitTestSequence::SteadyTime TransmitTestSequence::release_deadline() const {
  return sends_tone() ? started_ + tone_lead_ + hold() + kReleaseGrace : started_ + kPttTestHold;
}

TransmitTestSequence::Step TransmitTestSequence::finished(TransmitTestOutcome outcome) {
  outcome_ = outcome;
  phase_ = 0;
  return Step::finished;
}

// Failures are checked before time, so a refused key or an unknown line ends the test at once.
// When idle it returns nothing.
TransmitTestSequence::Step TransmitTestSequence::tick(SteadyTime now, const TransmitTestPttReading& reading,
                                                      bool tone_done) {
  if (phase_ == 1) {
    if (reading.key_failed) return finished(TransmitTestOutcome::key_refused);
    if (reading.line_state_unknown) return finished(TransmitTestOutcome::release_unconfirmed);
    if (!reading.keyed) return finished(TransmitTestOutcome::stopped);
    // Latched, since one sighting of the rig transmitting is enough for the confirmation that
    // phase 2 looks for.
    if (reading.rig_transmitting) rig_confirmed_keyed_ = true;
    bool due;
    if (sends_tone()) {
      const auto held = tone_lead_ + hold();
      // Normally both the time and the tone must be over. If the tone never reports its end, the
      // grace period forces the release 1500 ms later.
      due = (tone_done && now - started_ >= held) || now >= started_ + held + kReleaseGrace;
    } else {
      due = now - started_ >= kPttTestHold;
    }
    if (!due) return Step::nothing;
    // The phase changes before the return, so release_now is given once per test.
    phase_ = 2;
    release_started_ = now;
    return Step::release_now;
  }
  if (phase_ == 2) {
    if (reading.line_state_unknown) return finished(TransmitTestOutcome::release_unconfirmed);
    // An unkeyed line doesn't count while its release is still pending; the wait goes on, up to
    // the limit below.
    if (!reading.keyed && !reading.release_pending) {
      if (kind_ == TransmitTestKind::deviation) return finished(TransmitTestOutcome::deviation_finished);
      if (keying_ == TransmitTestKeying::vox) return finished(TransmitTestOutcome::vox_tone_sent);
      // Confirmation needs the whole story from the rig: a readback, transmission seen while
      // keyed, and release seen now. If any part is lacking, the result is released_unconfirmed.
      if (keying_ == TransmitTestKeying::cat && reading.readback_seen && rig_confirmed_keyed_ &&
          reading.rig_released) {
        return finished(TransmitTestOutcome::released_confirmed);
      }
      return finished(TransmitTestOutcome::released_unconfirmed);
    }
    if (now - release_started_ >= kReleaseWait) return finished(TransmitTestOutcome::release_unconfirmed);
  }
  return Step::nothing;
}

// Ends a test from outside, whatever its phase, and keeps the kind and keying it began with.
void TransmitTestSequence::finish(TransmitTestOutcome outcome) {
  outcome_ = outcome;
  phase_ = 0;
}

// Stores the outcome of a test that did not go through begin(), such as a refused one, so its
// result can be shown like the others.
void TransmitTestSequence::record(TransmitTestKind kind, TransmitTestKeying keying, TransmitTestOutcome outcome) {
  kind_ = kind;
  keying_ = keying;
  outcome_ = outcome;
  phase_ = 0;
}

// Resets the generator to its first sample. Lengths become whole sample counts here, and negative
// ones count as zero.
void TransmitTestTone::start(std::vector<double> tones, milliseconds tone_length, milliseconds total_length,
                             unsigned sample_rate_hz) {
  // The list must not stay empty, because render() takes an index modulo its size.
  tones_ = tones.empty() ? std::vector<double>{1000.0} : std::move(tones);
  std::uint64_t rate = sample_rate_hz;
  if (rate == 0) {
    rate = 48000;
    ramp_samples_ = 240;
  } else {
    // A 5 ms fade, rounded down: 220 samples at 44100 Hz, 240 at 48000.
    ramp_samples_ = 5 * rate / 1000;
  }
  sample_rate_ = static_cast<double>(rate);
  const auto non_negative = [](milliseconds m) { return static_cast<std::uint64_t>(std::max<long long>(m.count(), 0)); };
  // At least one sample, because render() divides by this; a tone length of 0 would otherwise
  // divide by zero.
  samples_per_tone_ = std::max<std::int64_t>(1, static_cast<std::int64_t>(non_negative(tone_length) * rate / 1000));
  total_samples_ = non_negative(total_length) * rate / 1000;
  // Keeps the fade-in and fade-out from overlapping. A 4 ms signal at 48000 Hz has 192 samples, so
  // its ramp shrinks from 240 to 96.
  ramp_samples_ = std::min(ramp_samples_, total_samples_ / 2);
  position_ = 0;
  phase_ = 0.0;
}

// Continues where the last call stopped and returns the samples written. At the end of the signal
// that is fewer than count, and the rest of the buffer is left untouched.
std::size_t TransmitTestTone::render(float* out, std::size_t count, float level) {
  if (count == 0 || out == nullptr) return 0;
  const float gain = std::clamp(level, 0.0f, 1.0f);
  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  std::size_t written = 0;
  while (written < count && position_ < total_samples_) {
    // The tones take turns: with two tones of 4800 samples each, position 4800 picks the second
    // and 9600 the first again.
    const auto index = (position_ / static_cast<std::uint64_t>(samples_per_tone_)) % tones_.size();
    const double frequency = tones_[index];
    // The distance to the nearer end drives both fades, so the signal starts and ends at zero
    // without a click. With a ramp of 0 the comparison fails and nothing is divided by it.
    const std::uint64_t distance = std::min(position_, total_samples_ - 1 - position_);
    const double envelope =
        distance < ramp_samples_ ? static_cast<double>(distance) / static_cast<double>(ramp_samples_) : 1.0;
    out[written++] = static_cast<float>(std::sin(phase_) * envelope) * gain;
    // The phase is carried across tone changes and calls, so the waveform doesn't jump when the
    // frequency does.
    phase_ += kTwoPi * frequency / sample_rate_;
    if (phase_ >= kTwoPi) phase_ -= kTwoPi;
    ++position_;
  }
  return written;
}

std::vector<double> transmit_test_tones(RadioTechnology technology, Hx48Mode mode) {
  switch (technology) {
    case RadioTechnology::Ax1200:
      return {1200.0, 2200.0};
    case RadioTechnology::Hx48: {
      const auto row = static_cast<std::size_t>(mode);
      // A mode outside the table falls back on its first row instead of reading past the end.
      const auto& tones = hx48::kModes[row < hx48::kModes.size() ? row : 0].tones;
      return {tones.begin(), tones.end()};
    }
    case RadioTechnology::Fsq:
      break;
  }
  return {1500.0};
}

// Gates are tested in order and the first that fails gives the message: a stopped radio with a bad
// callsign is told to start the radio. An empty result means the test may begin.
std::optional<std::pair<TransmitTestOutcome, QString>> transmit_test_refusal(TransmitTestKind kind,
                                                                             const TransmitTestGates& gates) {
  using O = TransmitTestOutcome;
  const bool deviation = kind == TransmitTestKind::deviation;
  if (!gates.radio_running) return std::pair{O::refused, testText("Start the radio first.")};
  if (!gates.ptt_in_use) {
    return std::pair{
        O::no_ptt,
        deviation ? testText("The TNC makes its own audio: set its deviation with the TNC's own controls.")
                  : testText("No PTT configured: the TNC keys the radio itself.")};
  }
  if (deviation && !gates.deviation_possible) {
    return std::pair{O::refused, testText("The deviation test is for AX1200 and HX48. FSQ uses Tune.")};
  }
  if (!gates.callsign_valid) {
    return std::pair{O::refused, gates.callsign_problem.isEmpty() ? testText("Set a valid callsign first.")
                                                                  : gates.callsign_problem};
  }
  if (!gates.transmit_allowed) {
    return std::pair{O::refused, gates.transmit_refusal.isEmpty() ? testText("This radio may not transmit.")
                                                                  : gates.transmit_refusal};
  }
  // Comes before the check for a working PTT, so a line that may still be keyed is reported as
  // such and not as a missing PTT.
  if (gates.ptt_state_unknown) {
    return std::pair{O::release_unconfirmed,
                     testText("PTT state unknown: check the radio, then clear the PTT alarm.")};
  }
  if (gates.ptt_unavailable) {
    return std::pair{O::no_ptt, gates.ptt_problem.isEmpty()
                                    ? testText("No working PTT.")
                                    : testText("No working PTT: %1").arg(gates.ptt_problem)};
  }
  if (gates.busy)
    return std::pair{O::refused, testText("Not now: something else is transmitting or about to.")};
  return std::nullopt;
}

// The use of detail depends on the outcome: it is added to the refused-key text, replaces the text
// for no PTT or an unconfirmed release, and is ignored for a finished test.
QString transmit_test_result_text(TransmitTestKind kind, TransmitTestKeying keying, TransmitTestOutcome outcome,
                                  const QString& detail) {
  using O = TransmitTestOutcome;
  const bool deviation = kind == TransmitTestKind::deviation;
  switch (outcome) {
    case O::running:
      if (deviation) {
        return testText(
            "Sending the test signal. Listen on a second receiver or watch your deviation meter; set the "
            "level "
            "for normal deviation.");
      }
      return keying == TransmitTestKeying::vox ? testText("Sending a short tone to key the VOX\u2026")
                                               : testText("Testing PTT\u2026");
    case O::released_unconfirmed:
      return keying == TransmitTestKeying::cat ? testText(
                                                     "PTT keyed and released. This radio does not report "
                                                     "PTT, so check that it transmitted.")
                                               : testText(
                                                     "PTT keyed and released. If the radio did not transmit, "
                                                     "check the cable, the control line and "
                                                     "its polarity.");
    case O::released_confirmed:
      return testText("PTT keyed and released. The radio confirmed both.");
    case O::vox_tone_sent:
      return testText(
          "VOX: a short tone was sent. Keldrin cannot see the radio, so check that it transmitted.");
    case O::deviation_finished:
      return testText("Deviation test finished. Adjust the drive and run it again if needed.");
    case O::key_refused:
      return detail.isEmpty() ? testText("The radio refused to key.")
                              : testText("The radio refused to key: %1").arg(detail);
    case O::no_ptt:
      return detail.isEmpty() ? testText("No PTT configured.") : detail;
    case O::release_unconfirmed:
      return detail.isEmpty()
                 ? testText(
                       "PTT state unknown: the release was not confirmed. Check that the radio is receiving.")
                 : detail;
    case O::stopped:
      return deviation ? testText("Deviation test stopped.") : testText("Test PTT stopped.");
    // A refusal has no text of its own, so detail must carry the message from
    // transmit_test_refusal.
    case O::refused: return detail;
    default: return {};
  }
}

}  // namespace tandrel::desktop
