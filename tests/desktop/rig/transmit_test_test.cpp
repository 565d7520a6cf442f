/*
 * Checks the logic behind the operator's transmit tests: a sequence that times a test and judges
 * how it ended, a tone generator, the tones for each technology and mode, the rules that refuse a
 * test, and the texts for its outcomes. The sequence reads no clock and moves no line. Each tick
 * is given the time, a PTT reading and whether the tone is done, and answers with the step its
 * caller must take. The tests can therefore cover many seconds at once by passing later times. The
 * generator likewise only fills buffers, so its output is checked sample by sample.
 */
#include "desktop/rig/transmit_test.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "tests/support/fake_clock.h"

namespace tandrel::desktop {
namespace {

using std::chrono::milliseconds;
using Step = TransmitTestSequence::Step;
using O = TransmitTestOutcome;

// A reading with the line keyed and nothing known from the rig. A default reading, by contrast,
// stands for a line that is released.
TransmitTestPttReading keyed() {
  TransmitTestPttReading r;
  r.keyed = true;
  return r;
}

TEST(TransmitTestSequence, ToneLeadOnlyForTestsWithATone) {
  keldrin::test::FakeClock clock;
  TransmitTestSequence deviation;
  // The lead asked for is 7000 ms, but it is capped at 5000 ms, as the checks below show.
  deviation.begin(TransmitTestKind::deviation, TransmitTestKeying::serial, clock.now(), milliseconds(7000));
  EXPECT_EQ(deviation.tone_lead(), milliseconds(5000));
  EXPECT_FALSE(deviation.tone_due(clock.now() + milliseconds(4999)));
  EXPECT_TRUE(deviation.tone_due(clock.now() + milliseconds(5000)));
  // Lead, 10 s of tone and 1.5 s of margin make 16500 ms: the latest moment at which the line is
  // let go even if the tone never reports its end.
  EXPECT_EQ(deviation.release_deadline(), clock.now() + milliseconds(5000 + 10000 + 1500));

  TransmitTestSequence ptt;
  // The same lead is asked for, but a serial PTT test sends no tone, so there is nothing to wait
  // for: the lead is 0 and the deadline is the 1.5 s hold alone.
  ptt.begin(TransmitTestKind::ptt, TransmitTestKeying::serial, clock.now(), milliseconds(7000));
  EXPECT_EQ(ptt.tone_lead(), milliseconds(0));
  EXPECT_FALSE(ptt.sends_tone());
  EXPECT_FALSE(ptt.tone_due(clock.now() + milliseconds(3000)));
  EXPECT_EQ(ptt.release_deadline(), clock.now() + milliseconds(1500));
  EXPECT_EQ(ptt.outcome(), O::running);
}

TEST(TransmitTestSequence, SerialPttTestHoldsThenEndsReleased) {
  keldrin::test::FakeClock clock;
  TransmitTestSequence test;
  const auto start = clock.now();
  test.begin(TransmitTestKind::ptt, TransmitTestKeying::serial, start, milliseconds(0));
  EXPECT_EQ(test.tick(start + milliseconds(1499), keyed(), true), Step::nothing);
  // The step only tells the caller to release. The sequence then waits in phase 2 until a reading
  // shows the line let go.
  EXPECT_EQ(test.tick(start + milliseconds(1500), keyed(), true), Step::release_now);
  EXPECT_EQ(test.phase(), 2);
  // The line is down but the rig reported nothing, so the release counts as unconfirmed.
  EXPECT_EQ(test.tick(start + milliseconds(1500), TransmitTestPttReading{}, true), Step::finished);
  EXPECT_EQ(test.outcome(), O::released_unconfirmed);
  EXPECT_EQ(test.tick(start + milliseconds(9999), keyed(), true), Step::nothing) << "idle after finishing";
}

// A release is confirmed only if the rig was seen transmitting while keyed and seen released
// afterwards. The third case has the second half without the first and so stays unconfirmed.
TEST(TransmitTestSequence, Outcomes) {
  struct Case {
    std::string name;
    TransmitTestKind kind;
    TransmitTestKeying keying;
    bool rig_transmitting_while_keyed;
    TransmitTestPttReading after_release;
    O outcome;
  };
  TransmitTestPttReading released;
  TransmitTestPttReading cat_confirmed;
  cat_confirmed.readback_seen = true;
  cat_confirmed.rig_released = true;
  const Case cases[] = {
      {"CAT confirmed both ways", TransmitTestKind::ptt, TransmitTestKeying::cat, true, cat_confirmed,
       O::released_confirmed},
      {"CAT without any reading", TransmitTestKind::ptt, TransmitTestKeying::cat, false, released,
       O::released_unconfirmed},
      {"CAT released but keying never seen", TransmitTestKind::ptt, TransmitTestKeying::cat, false, cat_confirmed,
       O::released_unconfirmed},
      {"VOX tone", TransmitTestKind::ptt, TransmitTestKeying::vox, false, released, O::vox_tone_sent},
      {"deviation", TransmitTestKind::deviation, TransmitTestKeying::vox, false, released, O::deviation_finished},
  };
  for (const auto& c : cases) {
    keldrin::test::FakeClock clock;
    TransmitTestSequence test;
    const auto start = clock.now();
    test.begin(c.kind, c.keying, start, milliseconds(200));
    TransmitTestPttReading during = keyed();
    // Only this first reading says that the rig transmits; the one at 20000 ms does not. The
    // sequence has to remember it for the verdict at the end.
    during.rig_transmitting = c.rig_transmitting_while_keyed;
    EXPECT_EQ(test.tick(start + milliseconds(100), during, false), Step::nothing) << c.name;
    // Later than any deadline here: with a lead of 200 ms the longest is 200 + 11500 = 11700 ms.
    ASSERT_EQ(test.tick(start + milliseconds(20000), keyed(), true), Step::release_now) << c.name;
    // A release still on its way keeps the test open, even though the line already reads as not
    // keyed.
    TransmitTestPttReading pending = c.after_release;
    pending.release_pending = true;
    EXPECT_EQ(test.tick(start + milliseconds(20001), pending, true), Step::nothing) << c.name << ": still pending";
    EXPECT_EQ(test.tick(start + milliseconds(20002), c.after_release, true), Step::finished) << c.name;
    EXPECT_EQ(test.outcome(), c.outcome) << c.name;
  }
}

TEST(TransmitTestSequence, FailuresEndTheTest) {
  keldrin::test::FakeClock clock;
  const auto start = clock.now();
  {
    TransmitTestSequence test;
    test.begin(TransmitTestKind::deviation, TransmitTestKeying::serial, start, milliseconds(300));
    // The tone stalls: released at tone lead + 10 s + 1.5 s anyway.
    EXPECT_EQ(test.tick(start + milliseconds(300 + 11499), keyed(), false), Step::nothing);
    EXPECT_EQ(test.tick(start + milliseconds(300 + 11500), keyed(), false), Step::release_now);
    EXPECT_EQ(test.tick(start + milliseconds(300 + 11500 + 3999), keyed(), true), Step::nothing);
    // After the order to release, the line gets 4 s to be seen released. Here it stays keyed, so
    // the test ends anyway, with the outcome that tells the operator to look at the radio.
    EXPECT_EQ(test.tick(start + milliseconds(300 + 11500 + 4000), keyed(), true), Step::finished);
    EXPECT_EQ(test.outcome(), O::release_unconfirmed) << "the release was not seen within 4 s";
  }
  struct Case {
    TransmitTestPttReading reading;
    O outcome;
  };
  // Both this reading and the next one are keyed, so it is the extra flag alone that ends the
  // test.
  TransmitTestPttReading failed = keyed();
  failed.key_failed = true;
  TransmitTestPttReading doubt = keyed();
  doubt.line_state_unknown = true;
  // The last case is a default reading: the line is no longer keyed 10 ms into the hold, before
  // the sequence asked for a release, which counts as stopped and not as a normal end.
  for (const Case& c : {Case{failed, O::key_refused}, Case{doubt, O::release_unconfirmed},
                        Case{TransmitTestPttReading{}, O::stopped}}) {
    TransmitTestSequence test;
    test.begin(TransmitTestKind::ptt, TransmitTestKeying::cat, start, milliseconds(0));
    EXPECT_EQ(test.tick(start + milliseconds(10), c.reading, true), Step::finished);
    EXPECT_EQ(test.outcome(), c.outcome);
  }
  TransmitTestSequence test;
  // Stores an outcome for a test that never began, so the phase stays 0 and there is nothing to
  // tick.
  test.record(TransmitTestKind::ptt, TransmitTestKeying::none, O::no_ptt);
  EXPECT_EQ(test.phase(), 0);
  EXPECT_EQ(test.outcome(), O::no_ptt);
}

TEST(TransmitTestTone, LengthsRampsAndLevels) {
  TransmitTestTone tone;
  // An empty list falls back to 1000 Hz and a rate of 0 to 48000 Hz, so the caller always gets a
  // tone that can be rendered. One second is then 48000 samples and the 5 ms ramp is 240.
  tone.start({}, milliseconds(1000), milliseconds(1000), 0);
  EXPECT_EQ(tone.tones(), std::vector<double>{1000.0});
  EXPECT_EQ(tone.sample_rate(), 48000.0);
  EXPECT_EQ(tone.total_samples(), 48000u);
  EXPECT_EQ(tone.ramp_samples(), 240u);

  tone.start({1500.0}, milliseconds(1000), milliseconds(3), 48000);
  // 3 ms at 48 samples per millisecond is 144. Two full ramps of 240 would not fit, so each is cut
  // to half the tone, 72, and they meet in the middle.
  EXPECT_EQ(tone.total_samples(), 144u);
  EXPECT_EQ(tone.ramp_samples(), 72u);
  // Filled with 9, which no sample can reach, so that a write past the 144th sample would show.
  std::vector<float> out(200, 9.0f);
  EXPECT_EQ(tone.render(out.data(), 200, 2.0f), 144u) << "fewer than asked at the end";
  EXPECT_EQ(out[0], 0.0f);
  for (std::size_t i = 0; i < 144; ++i) EXPECT_LE(std::fabs(out[i]), 1.0f);
  EXPECT_EQ(out[144], 9.0f) << "nothing written past the end";
  // A finished tone gives no more samples, and that is how a caller knows it has ended.
  EXPECT_EQ(tone.render(out.data(), 10, 1.0f), 0u);

  // Level 2 renders as level 1; -1 renders silence.
  TransmitTestTone a, b, c;
  // 50 ms at 8000 Hz is 400 samples, so each buffer below holds one whole tone. The list changes
  // tone every 10 ms.
  for (auto* t : {&a, &b, &c}) t->start({500.0, 1100.0}, milliseconds(10), milliseconds(50), 8000);
  std::vector<float> at1(400), at2(400), silent(400);
  a.render(at1.data(), 400, 1.0f);
  b.render(at2.data(), 400, 2.0f);
  c.render(silent.data(), 400, -1.0f);
  EXPECT_EQ(at1, at2);
  for (float s : silent) EXPECT_EQ(s, 0.0f);
  // Away from the ramps the tone reaches full scale.
  float peak = 0.0f;
  // The ramps are 5 ms, or 40 samples, at each end; leaving out 50 keeps clear of them.
  for (std::size_t i = 50; i < 350; ++i) peak = std::max(peak, std::fabs(at1[i]));
  EXPECT_GT(peak, 0.95f);
}

TEST(TransmitTestTone, TonesTakeTurnsWithContinuousPhase) {
  TransmitTestTone tone;
  // 100 ms at 8000 Hz is 800 samples, so the frequency changes at sample 800. At 2000 Hz the phase
  // moves a quarter turn per sample, so neighbours in an unbroken wave differ by at most about
  // 1.41. The limit of 1.6 used below allows that but catches a full swing.
  tone.start({1000.0, 2000.0}, milliseconds(100), milliseconds(200), 8000);
  std::vector<float> out(1600);
  ASSERT_EQ(tone.render(out.data(), 1600, 1.0f), 1600u);
  // Counts the places where the sign differs between neighbouring samples. Zero counts as
  // positive, so a sample that lands exactly on it is not counted twice.
  auto crossings = [&](std::size_t from, std::size_t to) {
    int n = 0;
    for (std::size_t i = from + 1; i < to; ++i) n += (out[i - 1] < 0.0f) != (out[i] < 0.0f);
    return n;
  };
  // 100 ms of 1000 Hz has about 200 sign changes, of 2000 Hz about 400.
  EXPECT_NEAR(crossings(100, 800), 175, 6);
  // Each stretch is 700 samples, or 87.5 ms: 2 * 1000 * 0.0875 = 175 changes for the first tone
  // and 350 for the second. Both stretches keep clear of the 40-sample ramps at the ends.
  EXPECT_NEAR(crossings(800, 1500), 350, 6);
  // No jump where the frequency changes.
  EXPECT_LT(std::fabs(out[800] - out[799]), 1.6f);
}

TEST(TransmitTestTones, ByTechnologyAndMode) {
  using RT = RadioTechnology;
  // Used both for mode 0 and for mode numbers outside the table, which fall back to the same row.
  const std::vector<double> first_hx48{500, 1100, 1700, 2300};
  struct Case {
    RT technology;
    int mode;
    std::vector<double> tones;
  };
  const Case cases[] = {
      {RT::Ax1200, 0, {1200, 2200}},
      {RT::Ax1200, 6, {1200, 2200}},
      {RT::Hx48, 0, first_hx48},
      {RT::Hx48, 1, {725, 1275, 1825, 2375}},
      {RT::Hx48, 2, {775, 1325, 1875, 2425}},
      {RT::Hx48, 3, {475, 1125, 1775, 2425}},
      {RT::Hx48, 4, {525, 1175, 1825, 2475}},
      {RT::Hx48, 5, {475, 1125, 1775, 2425}},
      {RT::Hx48, 6, {500, 1200, 1900, 2600}},
      // Past the last mode: the 1200 b/s row.
      {RT::Hx48, 7, first_hx48},
      {RT::Hx48, 9, first_hx48},
      {RT::Hx48, 255, first_hx48},
      {RT::Fsq, 0, {1500}},
      {RT::Fsq, 6, {1500}},
      // A technology value no build knows plays what FSQ plays.
      {static_cast<RT>(3), 2, {1500}},
      {static_cast<RT>(-1), 2, {1500}},
  };
  // The casts let numbers that name no enumerator reach the function, as a stored or received
  // value could; it must still return tones that can be played.
  for (const auto& c : cases) {
    EXPECT_EQ(transmit_test_tones(c.technology, static_cast<Hx48Mode>(c.mode)), c.tones)
        << "technology " << static_cast<int>(c.technology) << ", mode " << c.mode;
  }
}

TEST(TransmitTestTones, DeviationToneStepsThroughTheModesTones) {
  // The engine plays the tones a second each over the deviation test's hold;
  // at 8000 Hz a whole second of one tone has 2 * f sign changes.
  TransmitTestSequence test;
  // The start time is left at zero because only the length of the hold is used here.
  test.begin(TransmitTestKind::deviation, TransmitTestKeying::serial, {}, milliseconds(0));
  TransmitTestTone tone;
  tone.start(transmit_test_tones(RadioTechnology::Hx48, static_cast<Hx48Mode>(6)), milliseconds(1000), test.hold(),
             8000);
  ASSERT_EQ(tone.total_samples(), 80000u);
  std::vector<float> out(80000);
  ASSERT_EQ(tone.render(out.data(), out.size(), 1.0f), out.size());
  // Four tones over ten seconds: the list starts again after the fourth, so the last two seconds
  // repeat the first two tones.
  const double expected[] = {500, 1200, 1900, 2600, 500, 1200, 1900, 2600, 500, 1200};
  for (std::size_t second = 0; second < 10; ++second) {
    int changes = 0;
    // Skip the 5 ms ramps at the very start and end.
    const std::size_t from = second * 8000 + 40, to = second * 8000 + 7960;
    for (std::size_t i = from + 1; i < to; ++i) changes += (out[i - 1] < 0.0f) != (out[i] < 0.0f);
    // Of each second's 8000 samples 7920 are looked at, hence the factor 0.99. At 1200 Hz that
    // gives 2 * 1200 * 0.99 = 2376 changes.
    EXPECT_NEAR(changes, 2.0 * expected[second] * 0.99, 4.0) << "second " << second;
  }
}

TEST(TransmitTestRefusal, FirstRuleThatApplies) {
  TransmitTestGates ready;
  // The base state passes every rule for both kinds of test. Each case below starts from a copy of
  // it, so its refusal comes only from what the case changes.
  ready.radio_running = ready.ptt_in_use = ready.transmit_allowed = ready.callsign_valid = true;
  ready.deviation_possible = true;
  EXPECT_FALSE(transmit_test_refusal(TransmitTestKind::ptt, ready).has_value());
  EXPECT_FALSE(transmit_test_refusal(TransmitTestKind::deviation, ready).has_value());

  struct Case {
    TransmitTestKind kind;
    std::function<void(TransmitTestGates&)> change;
    O outcome;
    QString text;
  };
  // Where a case breaks several rules, it fixes their order. With everything cleared, the stopped
  // radio is named first; an unknown PTT state comes before busy; and for the deviation test a
  // missing PTT comes before the technology. The pairs with and without a problem text show that a
  // given text replaces or completes the standard one.
  const Case cases[] = {
      {TransmitTestKind::ptt, [](auto& g) { g = TransmitTestGates{}; }, O::refused, "Start the radio first."},
      {TransmitTestKind::ptt, [](auto& g) { g.ptt_in_use = false; }, O::no_ptt,
       "No PTT configured: the TNC keys the radio itself."},
      {TransmitTestKind::deviation,
       [](auto& g) {
         g.ptt_in_use = false;
         g.deviation_possible = false;
       },
       O::no_ptt, "The TNC makes its own audio: set its deviation with the TNC's own controls."},
      {TransmitTestKind::deviation, [](auto& g) { g.deviation_possible = false; }, O::refused,
       "The deviation test is for AX1200 and HX48. FSQ uses Tune."},
      {TransmitTestKind::ptt, [](auto& g) { g.callsign_valid = false; }, O::refused, "Set a valid callsign first."},
      {TransmitTestKind::ptt,
       [](auto& g) {
         g.callsign_valid = false;
         g.callsign_problem = "Set a valid callsign in Settings first.";
       },
       O::refused, "Set a valid callsign in Settings first."},
      {TransmitTestKind::ptt, [](auto& g) { g.transmit_allowed = false; }, O::refused, "This radio may not transmit."},
      {TransmitTestKind::ptt,
       [](auto& g) {
         g.ptt_state_unknown = true;
         g.busy = true;
       },
       O::release_unconfirmed, "PTT state unknown: check the radio, then clear the PTT alarm."},
      {TransmitTestKind::ptt,
       [](auto& g) {
         g.ptt_unavailable = true;
         g.ptt_problem = "rig control is not connected";
       },
       O::no_ptt, "No working PTT: rig control is not connected"},
      {TransmitTestKind::ptt, [](auto& g) { g.ptt_unavailable = true; }, O::no_ptt, "No working PTT."},
      {TransmitTestKind::ptt, [](auto& g) { g.busy = true; }, O::refused,
       "Not now: something else is transmitting or about to."},
  };
  for (const auto& c : cases) {
    TransmitTestGates gates = ready;
    c.change(gates);
    auto refusal = transmit_test_refusal(c.kind, gates);
    ASSERT_TRUE(refusal.has_value()) << c.text.toStdString();
    EXPECT_EQ(refusal->first, c.outcome) << c.text.toStdString();
    EXPECT_EQ(refusal->second, c.text);
  }
}

TEST(TransmitTestResultText, ByOutcome) {
  using K = TransmitTestKind;
  using Y = TransmitTestKeying;
  struct Case {
    K kind;
    Y keying;
    O outcome;
    QString detail;
    QString text;
  };
  // The keying matters for an unconfirmed release: a CAT radio is said not to report PTT, while a
  // serial line points to the cable. A detail is added to a refused key, stands alone as the text
  // for refused, and is dropped when there is no outcome.
  const Case cases[] = {
      {K::ptt, Y::vox, O::running, "", QString::fromUtf8("Sending a short tone to key the VOX\u2026")},
      {K::ptt, Y::serial, O::running, "", QString::fromUtf8("Testing PTT\u2026")},
      {K::ptt, Y::cat, O::released_unconfirmed, "",
       "PTT keyed and released. This radio does not report PTT, so check that it transmitted."},
      {K::ptt, Y::serial, O::released_unconfirmed, "",
       "PTT keyed and released. If the radio did not transmit, check the cable, the control line and its polarity."},
      {K::ptt, Y::cat, O::released_confirmed, "", "PTT keyed and released. The radio confirmed both."},
      {K::ptt, Y::cat, O::key_refused, "rig said no", "The radio refused to key: rig said no"},
      {K::ptt, Y::cat, O::key_refused, "", "The radio refused to key."},
      {K::ptt, Y::none, O::no_ptt, "", "No PTT configured."},
      {K::ptt, Y::cat, O::release_unconfirmed, "",
       "PTT state unknown: the release was not confirmed. Check that the radio is receiving."},
      {K::deviation, Y::serial, O::stopped, "", "Deviation test stopped."},
      {K::ptt, Y::serial, O::stopped, "", "Test PTT stopped."},
      {K::ptt, Y::serial, O::refused, "as it came", "as it came"},
      {K::ptt, Y::serial, O::none, "x", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transmit_test_result_text(c.kind, c.keying, c.outcome, c.detail), c.text) << c.text.toStdString();
  }
}

}  // namespace
}  // namespace tandrel::desktop
