/*
 * Runs the radio runtime on a simulated clock and checks its transmit cycle, receive muting,
 * faults and stops from the outside. Chats go in through submit_outbound, ticks turn them into
 * waveform audio, and the tests play the host: they assert PTT, pull audio and report how much the
 * sound card still holds. A normal cycle goes Idle, Pending, PttLead, Transmitting, PttTail, Idle;
 * a PTT failure ends in Failed until transmitting is enabled again. Phase events come out with a
 * tick, whereas a PTT failure's fault is queued at once, so a test ticks and drains before it
 * compares phases. RuntimeDriver keeps the runtime, clock, collected events and played audio
 * together, and most tests step it in 20 ms turns.
 */
#include "core/runtimes/ax1200_radio_runtime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/core/runtimes/ax1200_runtime_bench.h"

namespace tandrel::ax1200_test {
namespace {

using P = RadioTransmitPhase;

// Each row changes the default options in one respect and gives the exact text of the refusal, so
// rewording a message in the runtime breaks this test.
TEST(Ax1200RadioRuntime, ConstructionRefusesImpossibleConfigurations) {
  struct Case {
    const char* name;
    void (*change)(Ax1200RadioRuntimeOptions&);
    const char* error;  // empty: accepted
  };
  // Must outlive the table, which keeps only its c_str(). A whole number of samples per 1200-baud
  // symbol is not enough to be accepted: 50400 / 1200 = 42 and 8400 / 1200 = 7 are refused, while
  // 9600 / 1200 = 8 and 48000 / 1200 = 40 pass.
  const std::string geometry = "Ax1200RadioRuntime: internal sample rate must have integral 1200-baud geometry";
  const Case cases[] = {
      {"device rate 0", [](Ax1200RadioRuntimeOptions& o) { o.device_sample_rate_hz = 0; },
       "Ax1200RadioRuntime: device sample rate must be non-zero"},
      {"internal 44100", [](Ax1200RadioRuntimeOptions& o) { o.internal_sample_rate_hz = 44100; }, geometry.c_str()},
      {"internal 50400", [](Ax1200RadioRuntimeOptions& o) { o.internal_sample_rate_hz = 50400; }, geometry.c_str()},
      {"internal 8400", [](Ax1200RadioRuntimeOptions& o) { o.internal_sample_rate_hz = 8400; }, geometry.c_str()},
      {"baud 2400 at internal 0",
       [](Ax1200RadioRuntimeOptions& o) {
         // Zero selects 48000 Hz, which 2400 baud divides evenly into 20 samples, yet the same
         // geometry error is expected: the modem's baud setting is checked too, not just the rate.
         o.internal_sample_rate_hz = 0;
         o.modem.afsk_baud = 2400;
       },
       geometry.c_str()},
      {"block 0", [](Ax1200RadioRuntimeOptions& o) { o.max_audio_block = 0; },
       "Ax1200RadioRuntime: maximum audio block must be non-zero"},
      {"negative lead", [](Ax1200RadioRuntimeOptions& o) { o.ptt_lead = -1ms; },
       "Ax1200RadioRuntime: PTT timings cannot be negative"},
      {"negative tail", [](Ax1200RadioRuntimeOptions& o) { o.ptt_tail = -1ms; },
       "Ax1200RadioRuntime: PTT timings cannot be negative"},
      {"no local callsign", [](Ax1200RadioRuntimeOptions& o) { o.endpoint.local_callsign.clear(); },
       "Ax1200RadioRuntime: local_callsign and source_address are required"},
      {"no source address", [](Ax1200RadioRuntimeOptions& o) { o.endpoint.source_address.clear(); },
       "Ax1200RadioRuntime: local_callsign and source_address are required"},
      {"internal 0", [](Ax1200RadioRuntimeOptions& o) { o.internal_sample_rate_hz = 0; }, ""},
      {"internal 9600", [](Ax1200RadioRuntimeOptions& o) { o.internal_sample_rate_hz = 9600; }, ""},
      {"device 44100", [](Ax1200RadioRuntimeOptions& o) { o.device_sample_rate_hz = 44100; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh options for each row, so that one row's change cannot leak into the next.
    Ax1200RadioRuntimeOptions o = runtime_options("Q9AAA");
    c.change(o);
    if (std::string(c.error).empty()) {
      Ax1200RadioRuntime runtime(o);
      // Zero asks for the default, and the modem's configuration must show the resolved 48000, not
      // the zero.
      const std::uint32_t expected = o.internal_sample_rate_hz == 0 ? 48000 : o.internal_sample_rate_hz;
      EXPECT_EQ(runtime.modem_config().internal_sample_rate, expected);
      // The modem's input runs at the internal rate, not the device's: the row with a 44100 Hz
      // device expects no 44100 here.
      EXPECT_EQ(runtime.modem_config().input_sample_rate, expected);
      EXPECT_EQ(runtime.modem_config().kind, ModemKind::ax1200);
      continue;
    }
    try {
      Ax1200RadioRuntime runtime(o);
      // Non-fatal, so the remaining rows still run. An exception of another type than
      // invalid_argument is not caught below and fails the test.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

// Checks the state before the first tick, and that unusable pulls and gains are absorbed without
// an error.
TEST(Ax1200RadioRuntime, NewRuntimeIsQuietAndClampsItsGain) {
  Ax1200RadioRuntime runtime(runtime_options("Q9AAA"));
  const TimePoint t = TimePoint{} + 5s;
  EXPECT_FALSE(runtime.poll_event().has_value());
  EXPECT_FALSE(runtime.transmitting());
  EXPECT_FALSE(runtime.tuning());
  EXPECT_EQ(runtime.transmit_phase(), P::Idle);
  // Filled with ones so that a write of silence can be told from no write at all.
  std::vector<float> block(256, 1.0f);
  EXPECT_EQ(runtime.pull_tx_audio(nullptr, 256, t), 0u);
  EXPECT_EQ(runtime.pull_tx_audio(block.data(), 0, t), 0u);
  EXPECT_EQ(block[0], 1.0f);  // nothing written for a zero count
  // An idle pull returns 0 but still clears the whole block, so a caller that plays the buffer
  // regardless plays silence.
  EXPECT_EQ(runtime.pull_tx_audio(block.data(), block.size(), t), 0u);
  for (float v : block) ASSERT_EQ(v, 0.0f);
  const std::pair<float, float> gains[] = {
      {-0.5f, 0.0f}, {3.0f, 1.0f}, {std::numeric_limits<float>::quiet_NaN(), 0.0f}, {0.25f, 0.25f}};
  for (const auto& [in, stored] : gains) {
    // Stored gains stay within 0 to 1, and NaN becomes 0, that is, silence. NaN fails every
    // ordered comparison, so a plain range clamp could let it through.
    runtime.set_tx_gain(in);
    EXPECT_EQ(runtime.tx_gain(), stored) << in;
  }
}

TEST(Ax1200RadioRuntime, SendsNothingUntilTransmittingIsEnabled) {
  RuntimeDriver d(runtime_options("Q9AAA"));
  // Accepted means taken into the queue, not sent: transmitting is still disabled here.
  ASSERT_EQ(d.runtime->submit_outbound(session_test::session_chat("Q9BBB", "held back")), transport::TransportTransmitResult::accepted);
  d.run(2s);
  EXPECT_EQ(d.runtime->transmit_phase(), P::Idle);
  EXPECT_TRUE(phases_of(d.events).empty());
  EXPECT_TRUE(d.played.empty());
  // The chat is not submitted again; what plays now is the one held since before enabling.
  d.runtime->set_transmit_enabled(true, d.now);
  d.run(2s);
  EXPECT_FALSE(d.played.empty());
}

// With both times at zero, several phases pass inside one call. The events must still show each of
// them, in order.
TEST(Ax1200RadioRuntime, ZeroLeadAndTailRunTheWholeCycleInOrder) {
  Ax1200RadioRuntimeOptions o = runtime_options("Q9AAA");
  o.ptt_lead = 0ms;
  o.ptt_tail = 0ms;
  RuntimeDriver d(o);
  d.runtime->set_transmit_enabled(true, d.now);
  ASSERT_EQ(d.runtime->submit_outbound(session_test::session_chat("Q9BBB", "one cycle")), transport::TransportTransmitResult::accepted);
  // Steps the runtime by hand instead of with turn(), which would also key PTT and skip past the
  // Pending phase examined below. The 10 s limit ends the loop if nothing starts.
  while (d.runtime->transmit_phase() == P::Idle && d.now < d.start + 10s) {
    d.runtime->tick(d.now);
    d.drain();
    d.now += 20ms;
  }
  ASSERT_EQ(d.runtime->transmit_phase(), P::Pending);
  EXPECT_TRUE(d.runtime->transmitting());
  // The waveform is rendered before PTT is asked for: over 12000 samples, a quarter of a second at
  // 48 kHz, are ready while the phase is still Pending.
  EXPECT_GT(d.runtime->runtime_stats().waveform_samples_at_key, 48000u / 4);
  // Pending without PTT hands out nothing.
  std::vector<float> block(960, 1.0f);
  EXPECT_EQ(d.runtime->pull_tx_audio(block.data(), block.size(), d.now), 0u);
  for (float v : block) ASSERT_EQ(v, 0.0f);

  // With no lead to wait for, this one call goes through PttLead to Transmitting, without a tick
  // or a pull.
  d.runtime->set_ptt_asserted(true, d.now);
  EXPECT_EQ(d.runtime->transmit_phase(), P::Transmitting);
  d.runtime->tick(d.now);
  d.drain();
  std::size_t pulled = 0;
  while (d.runtime->tx_audio_pending()) {
    // Each pull returns a full block, the last one included, so the total is a multiple of 960. A
    // waveform of 12001 samples would take 13 pulls, 12480 samples, hence the "at least" below.
    ASSERT_EQ(d.runtime->pull_tx_audio(block.data(), block.size(), d.now), block.size());
    pulled += block.size();
  }
  EXPECT_GE(pulled, d.runtime->runtime_stats().waveform_samples_at_key);
  // Handing out the last sample does not end the transmission: with 300 samples still in the card,
  // dropping PTT now would cut off the end of the frame.
  d.runtime->set_tx_output_backlog(300, d.now);
  EXPECT_EQ(d.runtime->transmit_phase(), P::Transmitting);
  // The empty backlog ends the audio, and the zero tail passes within the same call, so PttTail
  // shows up only in the events.
  d.runtime->set_tx_output_backlog(0, d.now);
  EXPECT_EQ(d.runtime->transmit_phase(), P::Idle);
  d.runtime->set_ptt_asserted(false, d.now);
  d.runtime->tick(d.now);
  d.drain();
  const std::vector<P> expected = {P::Pending, P::PttLead, P::Transmitting, P::PttTail, P::Idle};
  EXPECT_EQ(phases_of(d.events), expected);
  // Sequence numbers start at 1 and rise by one per transmit event; events of other kinds do not
  // use up a number.
  std::uint64_t sequence = 0;
  for (const RadioRuntimeEvent& e : d.events) {
    if (e.value.index() != kRadioEventTransmit) continue;
    const auto& p = std::get<RadioTransmitEvent>(e.value);
    EXPECT_EQ(p.sequence, ++sequence);
    // The transmitting flag covers the whole cycle, Pending and the tail included, and not just
    // the time when audio plays.
    EXPECT_EQ(p.transmitting, p.phase != P::Idle);
  }
  EXPECT_TRUE(faults_of(d.events).empty());
  // PTT was released after the phase had returned to Idle, so the release is not taken for a
  // failure.
  EXPECT_EQ(d.runtime->ptt_failure_count(), 0u);
}

TEST(Ax1200RadioRuntime, LeadAndTailHoldTheirTimes) {
  Ax1200RadioRuntimeOptions o = runtime_options("Q9AAA");
  o.ptt_lead = 200ms;
  o.ptt_tail = 100ms;
  RuntimeDriver d(o);
  d.runtime->set_transmit_enabled(true, d.now);
  ASSERT_EQ(d.runtime->submit_outbound(session_test::session_chat("Q9BBB", "timed")), transport::TransportTransmitResult::accepted);
  while (d.runtime->transmit_phase() == P::Idle) d.turn();  // the turn that starts also keys PTT
  ASSERT_EQ(d.runtime->transmit_phase(), P::PttLead);
  // turn() keys PTT at its own time and then moves the clock on by 20 ms, so the lead began one
  // step before d.now.
  const TimePoint keyed = d.now - 20ms;
  std::vector<float> block(960);
  // Pulls from 20 to 180 ms after keying get nothing. The pull at exactly 200 ms gets a full
  // block, and it is the pull itself that moves the phase on, as no tick comes between.
  while (d.now - keyed < 200ms) {
    EXPECT_EQ(d.runtime->pull_tx_audio(block.data(), block.size(), d.now), 0u);
    d.now += 20ms;
  }
  EXPECT_EQ(d.runtime->pull_tx_audio(block.data(), block.size(), d.now), block.size());
  EXPECT_EQ(d.runtime->transmit_phase(), P::Transmitting);
  while (d.runtime->tx_audio_pending()) d.runtime->pull_tx_audio(block.data(), block.size(), d.now);
  const TimePoint ended = d.now;
  // The tail is timed from this report. At 99 ms it still holds and at 100 ms it is over, so the
  // limit itself counts as elapsed.
  d.runtime->set_tx_output_backlog(0, ended);
  EXPECT_EQ(d.runtime->transmit_phase(), P::PttTail);
  d.runtime->tick(ended + 99ms);
  EXPECT_EQ(d.runtime->transmit_phase(), P::PttTail);
  d.runtime->tick(ended + 100ms);
  EXPECT_EQ(d.runtime->transmit_phase(), P::Idle);
}

TEST(Ax1200RadioRuntime, AudioFaultsAreReportedAtTheNextTick) {
  Ax1200RadioRuntime runtime(runtime_options("Q9AAA"));
  TimePoint t = TimePoint{} + 5s;
  std::vector<float> audio(512, 0.0f);
  std::vector<RadioRuntimeEvent> events;
  // Ticks first and then empties the queue, since these audio faults become events only at a tick.
  const auto tick = [&] {
    runtime.tick(t);
    while (auto e = runtime.poll_event()) events.push_back(std::move(*e));
    t += 20ms;
  };
  // An oversized pull plays a silent block and is reported once.
  std::vector<float> big(5000, 1.0f);
  // The full count comes back here, unlike the 0 of an idle pull, and the buffer is overwritten
  // with silence.
  EXPECT_EQ(runtime.pull_tx_audio(big.data(), big.size(), t), big.size());
  for (float v : big) ASSERT_EQ(v, 0.0f);
  runtime.push_rx_audio(audio.data(), audio.size(), t);
  tick();
  // The second tick shows that the fault is reported once and not repeated at each tick.
  tick();
  ASSERT_EQ(faults_of(events).size(), 1u);
  EXPECT_EQ(faults_of(events)[0].message, "audio block exceeded configured runtime bound");
  EXPECT_EQ(faults_of(events)[0].reason, AudioFaultReason::None);
  EXPECT_EQ(events[0].value.index(), kRadioEventFault);
  EXPECT_EQ(runtime.runtime_stats().oversized_blocks, 1u);

  // A null block of 100 samples still moves the stream on: the next real
  // block has a gap.
  events.clear();
  runtime.push_rx_audio(nullptr, 100, t);
  tick();
  EXPECT_TRUE(events.empty());
  // This block starts 612 samples after the first one, where 512 would have followed on. The break
  // is noticed here and not at the null push, which raised no event.
  runtime.push_rx_audio(audio.data(), audio.size(), t);
  tick();
  ASSERT_EQ(faults_of(events).size(), 1u);
  EXPECT_EQ(faults_of(events)[0].message, "sample-index discontinuity");
  EXPECT_EQ(faults_of(events)[0].reason, AudioFaultReason::SampleIndexDiscontinuity);
  EXPECT_FALSE(faults_of(events)[0].is_error);
  EXPECT_EQ(runtime.runtime_stats().receive_discontinuities, 1u);

  // An indexed stream that skips.
  events.clear();
  runtime.reset_rx_continuity(AudioFaultReason::None);  // not counted; next index taken as it comes
  // After the reset any index may start the stream. 1,000,000 + 512 = 1,000,512, so the second
  // block follows on without a fault.
  runtime.push_rx_audio_indexed(audio.data(), audio.size(), 1'000'000, t);
  runtime.push_rx_audio_indexed(audio.data(), audio.size(), 1'000'512, t);
  tick();
  EXPECT_TRUE(events.empty());
  // The index due here is 1,001,024, so 976 samples are missing. This skip and the reset after it
  // each add one to the count, 1 + 1 + 1 = 3, but they share a single pending fault.
  runtime.push_rx_audio_indexed(audio.data(), audio.size(), 1'002'000, t);
  runtime.reset_rx_continuity(AudioFaultReason::SampleRateMismatch);
  tick();
  ASSERT_EQ(faults_of(events).size(), 1u);  // one pending fault: the latest reason
  EXPECT_EQ(faults_of(events)[0].message, "sample-rate mismatch");
  EXPECT_EQ(runtime.runtime_stats().receive_discontinuities, 3u);
  // An oversized receive block leaves the expected index alone.
  events.clear();
  // The reset above cleared the expected index, so starting at 7 is no break; 519 is due next.
  runtime.push_rx_audio_indexed(audio.data(), audio.size(), 7, t);
  runtime.push_rx_audio_indexed(big.data(), big.size(), 519, t);
  // The refused 5000 samples did not move the expected index from 519, so 5519 counts as a break
  // even though the capture itself had none. The tick then yields two faults, one for the size and
  // one for the gap.
  runtime.push_rx_audio_indexed(audio.data(), audio.size(), 5519, t);
  tick();
  ASSERT_EQ(faults_of(events).size(), 2u);
  EXPECT_EQ(runtime.runtime_stats().oversized_blocks, 2u);
  EXPECT_EQ(runtime.runtime_stats().receive_discontinuities, 4u);
}

// Enters PTT tail with the given tail time, through a whole transmission.
void run_to_tail(RuntimeDriver& d) {
  d.runtime->set_transmit_enabled(true, d.now);
  ASSERT_EQ(d.runtime->submit_outbound(session_test::session_chat("Q9BBB", "to the tail")), transport::TransportTransmitResult::accepted);
  d.keying = true;
  // At most 500 steps of 20 ms, 10 s in all. The tail must be longer than zero, or the phase goes
  // straight from Transmitting to Idle and the loop never sees PttTail.
  for (int i = 0; i < 500 && d.runtime->transmit_phase() != P::PttTail; ++i) {
    d.runtime->tick(d.now);
    d.drain();
    if (d.runtime->transmitting() && !d.runtime->ptt_asserted()) d.runtime->set_ptt_asserted(true, d.now);
    std::vector<float> block(960);
    d.runtime->pull_tx_audio(block.data(), block.size(), d.now);
    // Plays a card that empties at once: as soon as the last sample is handed out, it reports
    // nothing left, which starts the tail.
    if (!d.runtime->tx_audio_pending()) d.runtime->set_tx_output_backlog(0, d.now);
    d.now += 20ms;
  }
  // A fatal assertion returns from this helper alone, not from the test that called it.
  ASSERT_EQ(d.runtime->transmit_phase(), P::PttTail);
}

TEST(Ax1200RadioRuntime, PttDroppedDuringTheTailIsAFailureThatDisablesTransmitting) {
  Ax1200RadioRuntimeOptions o = runtime_options("Q9AAA");
  // Long enough that the tail is still running when the helper returns, one 20 ms step after it
  // began.
  o.ptt_tail = 500ms;
  RuntimeDriver d(o);
  run_to_tail(d);
  d.events.clear();
  // The host lost PTT before the runtime had finished with it. The phase changes within this call;
  // only its event waits for a tick.
  d.runtime->set_ptt_asserted(false, d.now);
  EXPECT_EQ(d.runtime->transmit_phase(), P::Failed);
  EXPECT_FALSE(d.runtime->transmitting());
  EXPECT_EQ(d.runtime->ptt_failure_count(), 1u);
  d.drain();
  ASSERT_EQ(faults_of(d.events).size(), 1u);  // faults do not wait for the tick
  EXPECT_EQ(faults_of(d.events)[0].message, "PTT failed; AX1200 transmission cancelled");
  EXPECT_TRUE(faults_of(d.events)[0].is_error);
  d.runtime->tick(d.now);
  d.drain();
  // The tail's own event was still waiting for a tick.
  EXPECT_EQ(phases_of(d.events), (std::vector<P>{P::PttTail, P::Failed}));
  // Transmitting stays off: a new chat goes nowhere until enabled again.
  ASSERT_EQ(d.runtime->submit_outbound(session_test::session_chat("Q9BBB", "after failure")), transport::TransportTransmitResult::accepted);
  d.run(1s);
  EXPECT_EQ(d.runtime->transmit_phase(), P::Failed);
  // Enabling again is what leaves Failed, at once and without a tick. The failure count is a
  // running total and is not cleared by it.
  d.runtime->set_transmit_enabled(true, d.now);
  EXPECT_EQ(d.runtime->transmit_phase(), P::Idle);
  d.run(2s);
  EXPECT_EQ(d.runtime->runtime_stats().ptt_failures, 1u);
  EXPECT_NE(std::find(phases_of(d.events).begin(), phases_of(d.events).end(), P::Transmitting),
            phases_of(d.events).end());
}

TEST(Ax1200RadioRuntime, SoundCardThatStopsDrainingIsAStallAndAPttFailure) {
  RuntimeDriver d(runtime_options("Q9AAA"));
  d.runtime->set_transmit_enabled(true, d.now);
  ASSERT_EQ(d.runtime->submit_outbound(session_test::session_chat("Q9BBB", "stuck")), transport::TransportTransmitResult::accepted);
  std::vector<float> block(960);
  // Stops with all audio handed out but no backlog reported yet, so from here on the backlog
  // reports alone decide what happens.
  for (int i = 0; i < 500 && !(d.runtime->transmit_phase() == P::Transmitting && !d.runtime->tx_audio_pending());
       ++i) {
    d.runtime->tick(d.now);
    d.drain();
    if (d.runtime->transmitting() && !d.runtime->ptt_asserted()) d.runtime->set_ptt_asserted(true, d.now);
    d.runtime->pull_tx_audio(block.data(), block.size(), d.now);
    d.now += 20ms;
  }
  ASSERT_EQ(d.runtime->transmit_phase(), P::Transmitting);
  const TimePoint from = d.now;
  // A stall is an unchanged, non-empty backlog for 3000 ms. 700 stands for only 2999 ms, which is
  // not enough.
  d.runtime->set_tx_output_backlog(700, from);
  d.runtime->set_tx_output_backlog(700, from + 2999ms);
  EXPECT_EQ(d.runtime->runtime_stats().stalls, 0u);
  d.runtime->set_tx_output_backlog(650, from + 2999ms);  // it moved: watched afresh
  d.runtime->set_tx_output_backlog(650, from + 5998ms);
  EXPECT_EQ(d.runtime->runtime_stats().stalls, 0u);
  // 650 was first reported at 2999 ms, so 5999 ms is exactly 3000 ms later. The limit runs from
  // the last movement, not from the start of the backlog.
  d.runtime->set_tx_output_backlog(650, from + 5999ms);
  EXPECT_EQ(d.runtime->runtime_stats().stalls, 1u);
  d.events.clear();
  d.runtime->tick(from + 6s);
  d.drain();
  const auto faults = faults_of(d.events);
  // One stall gives two faults, in this order: the notice naming the cause, which is not an error,
  // and then the PTT failure it leads to.
  ASSERT_EQ(faults.size(), 2u);
  EXPECT_EQ(faults[0].message, "the sound card stopped draining AX1200 transmit audio");
  EXPECT_FALSE(faults[0].is_error);
  EXPECT_EQ(faults[1].message, "PTT failed; AX1200 transmission cancelled");
  EXPECT_EQ(d.runtime->transmit_phase(), P::Failed);
  EXPECT_EQ(d.runtime->ptt_failure_count(), 1u);
}

TEST(Ax1200RadioRuntime, FailuresAndStopsWhileIdle) {
  RuntimeDriver d(runtime_options("Q9AAA"));
  d.runtime->set_transmit_enabled(true, d.now);
  // With nothing on the air the stop is still counted and reported, but the phase was Idle before
  // and after, so there is no phase event.
  d.runtime->emergency_stop(d.now);
  d.turn();
  EXPECT_EQ(d.runtime->runtime_stats().emergency_stops, 1u);
  EXPECT_TRUE(phases_of(d.events).empty());
  ASSERT_EQ(faults_of(d.events).size(), 1u);
  EXPECT_EQ(faults_of(d.events)[0].message, "emergency stop discarded AX1200 transmit audio");
  EXPECT_FALSE(faults_of(d.events)[0].is_error);

  d.events.clear();
  d.runtime->set_transmit_enabled(true, d.now);
  // Unlike the stop, a reported PTT failure moves even an idle runtime, and it stays in Failed.
  // Chats are then accepted but not played.
  d.runtime->report_ptt_failure(d.now);
  d.turn();
  EXPECT_EQ(d.runtime->transmit_phase(), P::Failed);
  EXPECT_EQ(phases_of(d.events), std::vector<P>{P::Failed});
  ASSERT_EQ(d.runtime->submit_outbound(session_test::session_chat("Q9BBB", "not while failed")), transport::TransportTransmitResult::accepted);
  d.run(1s);
  EXPECT_TRUE(d.played.empty());
}

TEST(Ax1200RadioRuntime, SeventeenPhaseChangesBetweenTicksKeepTheNewestSixteen) {
  RuntimeDriver d(runtime_options("Q9AAA"));
  // Eight rounds of two changes make 16, and the failure after the loop makes 17. No tick runs in
  // between, so the phase events pile up past the 16 that are kept.
  for (int i = 0; i < 8; ++i) {
    d.runtime->report_ptt_failure(d.now);         // to failed
    d.runtime->set_transmit_enabled(true, d.now);  // back to idle
  }
  d.runtime->report_ptt_failure(d.now);
  d.runtime->tick(d.now);
  d.drain();
  std::vector<std::uint64_t> sequences;
  for (const RadioRuntimeEvent& e : d.events) {
    if (const auto* p = std::get_if<RadioTransmitEvent>(&e.value)) sequences.push_back(p->sequence);
  }
  ASSERT_EQ(sequences.size(), 16u);
  // Number 1, the oldest, is the one lost. Numbers are given before anything is dropped, so a
  // listener can see the loss from a first sequence of 2.
  EXPECT_EQ(sequences.front(), 2u);
  EXPECT_EQ(sequences.back(), 17u);
  EXPECT_EQ(d.runtime->runtime_stats().dropped_events, 1u);
  // Faults went straight to the queue, ahead of the phase events of the tick.
  EXPECT_EQ(d.events.front().value.index(), kRadioEventFault);
  EXPECT_EQ(d.events.back().value.index(), kRadioEventTransmit);
}

TEST(Ax1200RadioRuntime, EmergencyStopCutsTheFrameOnTheAirAndCancelsTheChat) {
  RuntimeDriver d(runtime_options("Q9AAA"));
  d.runtime->set_transmit_enabled(true, d.now);
  ASSERT_EQ(d.runtime->submit_outbound(session_test::session_chat("Q9BBB", "cut short")),
            transport::TransportTransmitResult::accepted);
  while (d.runtime->transmit_phase() == P::Idle) d.turn();
  // Further turns take the transmission past its start before it is stopped.
  d.turn();
  d.turn();
  ASSERT_TRUE(d.runtime->transmitting());
  // Disabling in mid-transmission does not wait for the frame to finish: phase and pending audio
  // are gone when the call returns.
  d.runtime->set_transmit_enabled(false, d.now);  // phases 1 to 4: an emergency stop
  EXPECT_EQ(d.runtime->transmit_phase(), P::Idle);
  EXPECT_FALSE(d.runtime->tx_audio_pending());
  std::vector<float> block(960, 1.0f);
  EXPECT_EQ(d.runtime->pull_tx_audio(block.data(), block.size(), d.now), 0u);
  d.run(200ms);
  EXPECT_EQ(d.runtime->runtime_stats().emergency_stops, 1u);
  transport::ax25::Ax25DeliveryEvent delivery;
  bool final_seen = false;
  // Empties the whole delivery queue, as earlier progress events may come before the final one.
  // Which final state it is does not matter here.
  while (d.runtime->poll_delivery_event(delivery)) {
    if (transport::ax25::is_final(delivery.state)) final_seen = true;
  }
  EXPECT_TRUE(final_seen);
  // No operation and no queued frame may remain, or the cancelled chat would go out when
  // transmitting is enabled again.
  EXPECT_TRUE(d.runtime->active_operations().empty());
  EXPECT_EQ(d.runtime->queued_transmit_frames(), 0u);
}

TEST(Ax1200RadioRuntime, ReceiveIsBlankedRightAfterTransmitAudio) {
  Ax1200RadioRuntimeOptions o = runtime_options("Q9AAA");
  // Without a tail the phase is Idle as soon as the card is reported empty, so the blanking can be
  // measured from that moment.
  o.ptt_tail = 0ms;
  RuntimeDriver d(o);
  d.runtime->set_transmit_enabled(true, d.now);
  ASSERT_EQ(d.runtime->submit_outbound(session_test::session_chat("Q9BBB", "blanking")), transport::TransportTransmitResult::accepted);
  std::vector<float> rx(960, 0.0f);
  std::vector<float> block(960);
  std::uint64_t pushed_while_transmitting = 0;
  for (int i = 0; i < 500; ++i) {
    d.runtime->tick(d.now);
    d.drain();
    if (d.runtime->transmitting() && !d.runtime->ptt_asserted()) d.runtime->set_ptt_asserted(true, d.now);
    if (d.runtime->transmit_phase() == P::Transmitting) {
      d.runtime->push_rx_audio(rx.data(), rx.size(), d.now);
      ++pushed_while_transmitting;
    }
    d.runtime->pull_tx_audio(block.data(), block.size(), d.now);
    if (d.runtime->transmit_phase() == P::Transmitting && !d.runtime->tx_audio_pending()) {
      d.runtime->set_tx_output_backlog(0, d.now);
      // Leaves before the clock moves, so d.now is still the time at which the card ran empty.
      break;
    }
    d.now += 20ms;
  }
  ASSERT_EQ(d.runtime->transmit_phase(), P::Idle);
  ASSERT_GT(pushed_while_transmitting, 0u);
  EXPECT_EQ(d.runtime->runtime_stats().receive_blanked_blocks, 0u);  // dropped, not counted
  const TimePoint ended = d.now;
  // The blanking covers 0 up to but not including 250 ms after the end: blocks at 0 and 249 ms are
  // blanked, the one at 250 ms is not.
  d.runtime->push_rx_audio(rx.data(), rx.size(), ended);
  d.runtime->push_rx_audio(rx.data(), rx.size(), ended + 249ms);
  EXPECT_EQ(d.runtime->runtime_stats().receive_blanked_blocks, 2u);
  d.runtime->push_rx_audio(rx.data(), rx.size(), ended + 250ms);
  EXPECT_EQ(d.runtime->runtime_stats().receive_blanked_blocks, 2u);
  // Muted and blanked blocks still advance the stream's index, so the first block let through is
  // not taken for a gap.
  EXPECT_EQ(d.runtime->runtime_stats().receive_discontinuities, 0u);
}

// A station's whole transmission as its sound card plays it.
std::vector<float> played_chat(const std::string& from, const std::string& to, const std::string& text) {
  RuntimeDriver d(runtime_options(from));
  d.runtime->set_transmit_enabled(true, d.now);
  // A fatal assertion cannot be used in a function that returns a value, so this check is an
  // EXPECT.
  EXPECT_EQ(d.runtime->submit_outbound(session_test::session_chat(to, text)), transport::TransportTransmitResult::accepted);
  // The empty test carries the loop over the time before the transmission starts, when
  // transmitting() is false as well. The 20 s limit returns whatever was played by then.
  while (d.played.empty() || d.runtime->transmitting()) {
    if (d.now > d.start + 20s) break;
    d.turn();
  }
  return d.played;
}

// The pump stalls at the turn that would see the sound card run dry: it
// sees the empty backlog `stall` after the card played its last sample. The
// peer answers as soon as the receiver may hear it, 260 ms after the real
// end (the blanking is 250 ms), and the pump feeds its audio on time from
// then on. The receiver counts its blanking from the card's end, so the
// answer is heard whatever the stall; counted from the late turn, the stall
// of 400 ms blanks its preamble and opening flag and the frame is lost.
TEST(Ax1200RadioRuntime, ATurnThatSeesTheDrainLateDoesNotBlankTheAnswerAfterIt) {
  const std::vector<float> answer = played_chat("Q9BBB", "Q9AAA", "heard after the stall");
  // Guards the test itself: an empty or very short recording would make the check at the end
  // meaningless.
  ASSERT_GT(answer.size(), 48000u / 2);
  for (const auto stall : {0ms, 100ms, 400ms}) {
    RuntimeDriver d(runtime_options("Q9AAA"));
    d.runtime->set_transmit_enabled(true, d.now);
    ASSERT_EQ(d.runtime->submit_outbound(session_test::session_chat("Q9BBB", "first")), transport::TransportTransmitResult::accepted);
    while (d.runtime->transmit_phase() != P::Transmitting && d.now < d.start + 10s) d.turn();
    ASSERT_EQ(d.runtime->transmit_phase(), P::Transmitting);
    // The whole frame goes to the card at once; it plays 48 samples a millisecond.
    std::vector<float> block(960);
    std::uint64_t written = 0;
    while (d.runtime->tx_audio_pending()) {
      written += d.runtime->pull_tx_audio(block.data(), block.size(), d.now);
    }
    const TimePoint written_at = d.now;
    // Samples to microseconds at 48 kHz, multiplied before dividing to stay in whole numbers: 960
    // samples give 20,000 µs.
    const TimePoint drained = written_at + std::chrono::microseconds(written * 1000 / 48);
    // What the receiver hears from `written_at` on: the answer begins 260 ms
    // after the card's end, then a second of silence.
    const TimePoint answer_starts = drained + 260ms;
    // The same conversion backwards: 260 ms are 260,000 µs, or 12,480 samples of silence after the
    // card's end.
    std::vector<float> air(static_cast<std::size_t>((answer_starts - written_at) / 1us) * 48 / 1000, 0.0f);
    air.insert(air.end(), answer.begin(), answer.end());
    // The second of silence keeps the turns coming after the answer, so that it can be decoded and
    // handed on before the loop ends.
    air.resize(air.size() + 48000, 0.0f);
    std::size_t heard_up_to = 0;
    // A turn as the hub runs it: the audio captured since the last turn, the
    // backlog, the tick; PTT is released once the tail is over.
    const auto pump = [&](TimePoint at, std::optional<std::uint64_t> backlog) {
      const auto end = std::min(air.size(), static_cast<std::size_t>((at - written_at) / 1us) * 48 / 1000);
      for (; heard_up_to < end; heard_up_to += 960) {
        // Each block carries the time its last sample was captured, not the time of the late turn.
        // After the 400 ms stall one turn pushes 21 blocks covering 420 ms, and their own times
        // are what set blanked and heard audio apart.
        const TimePoint captured = written_at + std::chrono::microseconds((heard_up_to + 960) * 1000 / 48);
        d.runtime->push_rx_audio(air.data() + heard_up_to, std::min<std::size_t>(960, air.size() - heard_up_to),
                                 captured);
      }
      // Reported after the captured audio went in. With the 400 ms stall, the first 140 ms of the
      // answer are therefore pushed while the phase is still Transmitting.
      if (backlog) d.runtime->set_tx_output_backlog(*backlog, at);
      d.runtime->tick(at);
      d.drain();
      if (!d.runtime->transmitting() && d.runtime->ptt_asserted()) d.runtime->set_ptt_asserted(false, at);
    };
    TimePoint t = written_at;
    for (; t < drained; t += 20ms) {
      // What the card has not yet played: 960 samples less every 20 ms. The loop ends before the
      // drain time, so the subtraction cannot go below zero and no empty backlog is reported
      // early.
      pump(t, written - static_cast<std::uint64_t>((t - written_at) / 1us) * 48 / 1000);
    }
    ASSERT_EQ(d.runtime->transmit_phase(), P::Transmitting);
    // The stalled turn.
    t = drained + stall;
    pump(t, 0);
    // The tail is counted from the card's end as well. Seen 100 ms or more late, it is already
    // over within this same turn; seen on time, it has just begun.
    EXPECT_EQ(d.runtime->transmit_phase(), stall >= 100ms ? P::Idle : P::PttTail) << stall.count();
    for (t += 20ms; heard_up_to < air.size(); t += 20ms) pump(t, std::nullopt);
    bool heard = false;
    for (const RadioRuntimeEvent& e : d.events) {
      if (const auto* in = std::get_if<transport::InboundMessage>(&e.value)) {
        heard = heard || std::string(in->payload.begin(), in->payload.end()).find("heard after the stall") !=
                             std::string::npos;
      }
    }
    EXPECT_TRUE(heard) << "stall " << stall.count() << " ms";
    EXPECT_EQ(d.runtime->runtime_stats().receive_discontinuities, 0u);
  }
}

TEST(Ax1200RadioRuntime, HostWithholdingTheStartHoldsTheFrameBack) {
  RuntimeDriver d(runtime_options("Q9AAA"));
  d.runtime->set_transmit_enabled(true, d.now);
  // A second gate beside the enable switch: transmitting is enabled, but the host does not yet
  // allow a start.
  d.runtime->set_transmit_start_permitted(false);
  ASSERT_EQ(d.runtime->submit_outbound(session_test::session_chat("Q9BBB", "wait for the arbiter")),
            transport::TransportTransmitResult::accepted);
  d.run(2s);
  EXPECT_EQ(d.runtime->transmit_phase(), P::Idle);
  EXPECT_TRUE(d.played.empty());
  // The frame stays queued instead of being dropped, so permission alone releases it, with no new
  // submission.
  EXPECT_GT(d.runtime->queued_transmit_frames(), 0u);
  d.runtime->set_transmit_start_permitted(true);
  d.run(2s);
  EXPECT_FALSE(d.played.empty());
}

// The frame on the air is abandoned with the reason of the stop; the
// transmit path itself is the host's to stop.
TEST(Ax1200RadioRuntime, StoppingFilesCutsTheFrameOnTheAirWithTheStopsReason) {
  // Pairs the reason given to the stop with the one the delivery event must carry. The second is
  // written as a number cast to the enumeration, so renumbering its values changes what this row
  // tests.
  const std::pair<transport::ZvkFileSenderFailureReason, transport::ax25::Ax25FailureReason> cases[] = {
      {transport::ZvkFileSenderFailureReason::none, transport::ax25::Ax25FailureReason::transmit_stopped},
      {static_cast<transport::ZvkFileSenderFailureReason>(14), transport::ax25::Ax25FailureReason::transmitter_off},
  };
  for (const auto& [stop, reason] : cases) {
    SCOPED_TRACE(static_cast<int>(stop));
    RuntimeDriver d(runtime_options("Q9AAA"));
    // The driver never asserts PTT, which holds the rendered frame in Pending while the stop is
    // made.
    d.keying = false;
    d.runtime->set_transmit_enabled(true, d.now);
    ASSERT_EQ(d.runtime->submit_outbound(session_test::session_chat("Q9BBB", "stopped")),
              transport::TransportTransmitResult::accepted);
    while (d.runtime->transmit_phase() == P::Idle && d.now < d.start + 5s) d.turn();
    ASSERT_EQ(d.runtime->transmit_phase(), P::Pending);
    d.runtime->stop_outgoing_files(d.now, stop);
    // The stop abandons the delivery but leaves the phase alone; a host that also wants the
    // transmit path idle has to stop it separately.
    EXPECT_EQ(d.runtime->transmit_phase(), P::Pending);
    d.turn();
    bool failed_with_reason = false;
    transport::ax25::Ax25DeliveryEvent delivery;
    // Reads every waiting event, since the failure need not be the first one in the queue.
    while (d.runtime->poll_delivery_event(delivery)) {
      if (delivery.state == transport::ax25::Ax25DeliveryState::failed && delivery.reason == reason) {
        failed_with_reason = true;
      }
    }
    EXPECT_TRUE(failed_with_reason);
  }
}

// A long chat waits for the peer's capabilities, whose question is the frame
// rendered and waiting for PTT; cancelling the chat withdraws that question
// and its audio, and nothing is keyed.
TEST(Ax1200RadioRuntime, CancellingTheKeyedChatWithdrawsItsAudio) {
  RuntimeDriver d(runtime_options("Q9AAA"));
  d.keying = false;
  d.runtime->set_transmit_enabled(true, d.now);
  // Three times what one fragment holds, so the chat cannot go out as a single frame.
  const std::string text(3 * d.runtime->chat_fragment_capacity_bytes(), 'x');
  ASSERT_EQ(d.runtime->submit_outbound(session_test::session_chat("Q9BBB", text)),
            transport::TransportTransmitResult::accepted);
  while (d.runtime->transmit_phase() == P::Idle && d.now < d.start + 5s) d.turn();
  ASSERT_EQ(d.runtime->transmit_phase(), P::Pending);
  // The session numbers the first operator chat that comes without an id.
  const std::uint64_t first_chat = (std::uint64_t{0xB5} << 56) | 1;
  ASSERT_TRUE(d.runtime->cancel_request(first_chat));
  // The cancel takes effect within the call. No turn has run since, yet phase and audio are
  // already cleared.
  EXPECT_EQ(d.runtime->transmit_phase(), P::Idle);
  EXPECT_FALSE(d.runtime->transmitting());
  EXPECT_FALSE(d.runtime->tx_audio_pending());
  // PTT is answered again from here, so any frame left behind would now be keyed and played.
  d.keying = true;
  d.run(1s);
  EXPECT_TRUE(d.played.empty());
  // Withdrawing a frame that was waiting for PTT is not counted as a PTT failure.
  EXPECT_EQ(d.runtime->ptt_failure_count(), 0u);
  EXPECT_EQ(d.runtime->queued_transmit_frames(), 0u);
}

}  // namespace
}  // namespace tandrel::ax1200_test
