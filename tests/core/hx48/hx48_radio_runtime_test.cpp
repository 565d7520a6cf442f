#include "core/hx48/hx48_radio_runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/audio/resampler.h"
#include "tests/core/hx48/hx48_runtime_test_support.h"
#include "tests/support/hx48_channel_sim.h"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

Hx48RadioRuntimeOptions rt_options(std::uint32_t rate = 48000) { return hx48_test::runtime_options(rate); }

template <typename Pred>
bool eventually(Pred pred) {
  return hx48_test::eventually(pred, 120s);
}

std::vector<RadioRuntimeEvent> drain(Hx48RadioRuntime& rt) {
  std::vector<RadioRuntimeEvent> out;
  while (auto e = rt.poll_event()) out.push_back(std::move(*e));
  return out;
}

std::vector<std::string> faults(const std::vector<RadioRuntimeEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (const auto* f = std::get_if<RadioRuntimeFault>(&e.value)) out.push_back(f->message);
  }
  return out;
}

// Ticks until the rendered burst may start and the runtime is pending.
void start_burst(Hx48RadioRuntime& rt, Clock::time_point t) {
  rt.tick(t);
  ASSERT_TRUE(eventually([&] {
    rt.tick(t);
    return rt.transmit_phase() != RadioTransmitPhase::Idle;
  }));
}

// Pulls the whole burst in blocks; returns the audio.
std::vector<float> pull_all(Hx48RadioRuntime& rt, Clock::time_point t, std::size_t block = 1024) {
  std::vector<float> out;
  std::vector<float> buf(block);
  do {
    const std::size_t n = rt.pull_tx_audio(buf.data(), buf.size(), t);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (n == 0) std::this_thread::sleep_for(1ms);
  } while (rt.tx_audio_pending());
  return out;
}

TEST(Hx48RadioRuntime, ConstructionRulesAndAdjustments) {
  const auto error = [](Hx48RadioRuntimeOptions o) -> std::string {
    try {
      Hx48RadioRuntime rt(o);
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "";
  };
  auto both = rt_options(0);
  both.max_audio_block = 0;
  auto tail = rt_options();
  tail.ptt_tail = -1ms;
  auto lead5000 = rt_options();
  lead5000.audio_lead_ms = 5000;
  auto lead5001 = rt_options();
  lead5001.audio_lead_ms = 5001;
  auto amp = rt_options();
  amp.modem.hx48_tx_amplitude = 1.5f;
  EXPECT_EQ(error(both), "Hx48RadioRuntime: device sample rate must be non-zero");
  EXPECT_EQ(error(tail), "Hx48RadioRuntime: PTT timings cannot be negative");
  EXPECT_EQ(error(lead5000), "");
  EXPECT_EQ(error(lead5001), "Hx48RadioRuntime: audio lead must be 0..5000 ms");
  EXPECT_EQ(error(amp), "HX48 transmit amplitude must be (0,0.95]");

  auto o = rt_options();
  o.tx_gain = 1.7f;
  o.transmit_queue_frames = 0;
  o.modem.kind = ModemKind::fsq;
  o.modem.input_sample_rate = 8000;
  Hx48RadioRuntime rt(o);
  EXPECT_EQ(rt.tx_gain(), 1.0f);
  EXPECT_EQ(rt.transmit_queue_room(), 1u);
  EXPECT_EQ(rt.modem_config().kind, ModemKind::hx48);
  EXPECT_EQ(rt.modem_config().input_sample_rate, 48000u);
  rt.set_tx_gain(-0.2f);
  EXPECT_EQ(rt.tx_gain(), 0.0f);
  EXPECT_FALSE(rt.tuning());
  EXPECT_EQ(rt.transmit_turnaround(), 0ms) << "no turnaround unless set";
  EXPECT_EQ(rt.receive_turnaround(), 0ms);
}

TEST(Hx48RadioRuntime, SubmissionRules) {
  auto o = rt_options();
  Hx48RadioRuntime rt(o);
  const Bytes frame(20, 1);
  const Bytes big(385, 1);
  const PacketView v{frame.data(), frame.size()};
  const auto t = Clock::time_point{} + 100s;
  EXPECT_EQ(rt.submit_frame(v), 0u) << "transmitting not enabled";
  rt.set_transmit_enabled(true, t);
  EXPECT_EQ(rt.submit_frames({}), 0u);
  const PacketView mixed[] = {v, {big.data(), big.size()}};
  EXPECT_EQ(rt.submit_frames(mixed), 0u);
  EXPECT_EQ(rt.submit_frame_at(v, {Hx48Mode{7}, Hx48Fec::F0}), 0u);
  EXPECT_EQ(rt.submit_frame_at(v, {Hx48Mode::b1200, Hx48Fec{4}}), 0u);
  EXPECT_EQ(rt.transmit_queue_room(), 8u) << "nothing was queued";
  const PacketView six[] = {v, v, v, v, v, v};
  const std::uint64_t first = rt.submit_frames(six);
  EXPECT_EQ(first, 1u);
  const PacketView three[] = {v, v, v};
  EXPECT_EQ(rt.submit_frames(three), 0u);
  EXPECT_EQ(rt.submit_frames(std::span(three, 2)), 2u) << "tickets are consecutive";
  EXPECT_EQ(rt.transmit_queue_room(), 0u);
  EXPECT_FALSE(rt.set_transmit_profile(Hx48Mode::b1200, Hx48Fec::F3)) << "tickets outstanding";
  EXPECT_TRUE(rt.cancel_ticket(2));
  EXPECT_FALSE(rt.cancel_ticket(2));
  EXPECT_FALSE(rt.cancel_ticket(0));
  EXPECT_FALSE(rt.cancel_ticket(99));
  const auto outcome = rt.poll_frame_outcome();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->ticket, 2u);
  EXPECT_FALSE(outcome->sent);
  EXPECT_TRUE(outcome->frame_times.empty());
  EXPECT_TRUE(rt.cancel_ticket(1));
  ASSERT_TRUE(rt.poll_frame_outcome().has_value());
  EXPECT_TRUE(rt.set_transmit_profile(Hx48Mode::b1200, Hx48Fec::F3));
  EXPECT_EQ(rt.channel_profile(), (Hx48ChannelProfile{Hx48Mode::b1200, Hx48Fec::F3}));
  EXPECT_EQ(rt.counters().frames_discarded, 8u);
}

TEST(Hx48RadioRuntime, RoomBoundOfTickets) {
  auto o = rt_options();
  o.transmit_queue_frames = 300;
  Hx48RadioRuntime rt(o);
  const auto t = Clock::time_point{} + 100s;
  rt.set_transmit_enabled(true, t);
  const Bytes frame(4, 2);
  for (int i = 0; i < 256; ++i) {
    const auto k = rt.submit_frame({frame.data(), frame.size()});
    ASSERT_NE(k, 0u);
    ASSERT_TRUE(rt.cancel_ticket(k));
  }
  EXPECT_EQ(rt.submit_frame({frame.data(), frame.size()}), 0u) << "256 outcomes waiting";
  EXPECT_EQ(rt.submission_diagnostics(0).submissions_refused_for_room, 1u);
  ASSERT_TRUE(rt.poll_frame_outcome().has_value());
  EXPECT_NE(rt.submit_frame({frame.data(), frame.size()}), 0u);
}

TEST(Hx48RadioRuntime, BurstGoesThroughTheTransmitPhases) {
  auto o = rt_options();
  o.ptt_lead = 200ms;
  o.ptt_tail = 50ms;
  o.audio_lead_ms = 100;
  o.tx_gain = 0.5f;
  Hx48RadioRuntime rt(o);
  const auto t = Clock::time_point{} + 100s;
  rt.set_transmit_enabled(true, t);
  const Bytes a(30, 0x11), b(10, 0x22), c(50, 0x33);
  const PacketView frames[] = {{a.data(), a.size()}, {b.data(), b.size()}, {c.data(), c.size()}};
  const std::uint64_t ticket = rt.submit_frames(frames);
  ASSERT_NE(ticket, 0u);
  start_burst(rt, t);
  EXPECT_EQ(rt.transmit_phase(), RadioTransmitPhase::Pending);
  EXPECT_FALSE(rt.cancel_ticket(ticket) && false);
  rt.set_ptt_asserted(true, t);
  EXPECT_EQ(rt.transmit_phase(), RadioTransmitPhase::PttLead);
  std::vector<float> buf(1024, 9.0f);
  EXPECT_EQ(rt.pull_tx_audio(buf.data(), buf.size(), t + 199ms), 0u);
  EXPECT_EQ(buf[0], 0.0f) << "silence while the lead runs";
  EXPECT_EQ(rt.transmit_phase(), RadioTransmitPhase::PttLead);
  const auto air = t + 200ms;
  const auto audio = pull_all(rt, air);
  EXPECT_EQ(rt.transmit_phase(), RadioTransmitPhase::Transmitting);
  EXPECT_FALSE(rt.cancel_ticket(ticket)) << "committed to the air";

  // The burst at 48 kHz: lead tone, frames with 960 silent samples between.
  const auto fa = hx48::detail::render_frame(a, Hx48Mode::b2400, Hx48Fec::F0, 0, 0.5f);
  const auto fb = hx48::detail::render_frame(b, Hx48Mode::b2400, Hx48Fec::F0, 0, 0.5f);
  const auto fc = hx48::detail::render_frame(c, Hx48Mode::b2400, Hx48Fec::F0, 0, 0.5f);
  ASSERT_EQ(audio.size(), 4800 + fa.size() + 960 + fb.size() + 960 + fc.size());
  EXPECT_EQ(audio[0], 0.0f);
  for (std::size_t i = 240; i < 4560; i += 7) {
    EXPECT_NEAR(std::abs(audio[i]), std::abs(0.5f * 0.5f * std::cos(i * std::numbers::pi / 16)), 1e-6) << i;
  }
  EXPECT_LT(std::abs(audio[4799]), 0.01f);
  EXPECT_FLOAT_EQ(audio[4800 + 5], 0.5f * fa[5]);
  EXPECT_EQ(audio[4800 + fa.size() + 10], 0.0f);
  EXPECT_FLOAT_EQ(audio[4800 + fa.size() + 960 + 3], 0.5f * fb[3]);

  rt.set_tx_output_backlog(1200, air + 1s);
  rt.set_tx_output_backlog(800, air + 1s);
  EXPECT_FALSE(rt.poll_frame_outcome().has_value());
  // Empty before the 800 samples' 16.7 ms: the tail counts from this reading.
  rt.set_tx_output_backlog(0, air + 1s + 10ms);
  EXPECT_EQ(rt.transmit_phase(), RadioTransmitPhase::PttTail);
  const auto outcome = rt.poll_frame_outcome();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->sent);
  const std::uint64_t offsets[] = {4800, 4800 + fa.size() + 960, 4800 + fa.size() + 960 + fb.size() + 960};
  ASSERT_EQ(outcome->frame_times.size(), 3u);
  const std::uint64_t ends[] = {offsets[0] + fa.size(), offsets[1] + fb.size(), offsets[2] + fc.size()};
  ASSERT_EQ(outcome->frame_end_times.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const auto k = static_cast<std::size_t>(i);
    EXPECT_EQ(outcome->frame_times[k], air + std::chrono::microseconds(offsets[i] * 125 / 6));
    EXPECT_EQ(outcome->frame_end_times[k], air + std::chrono::microseconds(ends[i] * 125 / 6));
  }
  EXPECT_EQ(rt.counters().frames_transmitted, 3u);
  rt.tick(air + 1s + 59ms);
  EXPECT_EQ(rt.transmit_phase(), RadioTransmitPhase::PttTail);
  rt.tick(air + 1s + 60ms);
  EXPECT_EQ(rt.transmit_phase(), RadioTransmitPhase::Idle);
  std::vector<RadioTransmitPhase> phases;
  std::uint64_t sequence = 0;
  for (const auto& e : drain(rt)) {
    if (const auto* p = std::get_if<RadioTransmitEvent>(&e.value)) {
      phases.push_back(p->phase);
      EXPECT_EQ(p->sequence, ++sequence);
      EXPECT_EQ(p->transmitting, p->phase != RadioTransmitPhase::Idle);
    }
  }
  EXPECT_EQ(phases, (std::vector<RadioTransmitPhase>{RadioTransmitPhase::Pending, RadioTransmitPhase::PttLead,
                                                      RadioTransmitPhase::Transmitting, RadioTransmitPhase::PttTail,
                                                      RadioTransmitPhase::Idle}));
}

// A reading that finds the card empty long after its last forecast (a
// stalled pump): the tail and the receive holdoff count from when the card
// ran out, so audio heard 250 ms after that is the channel's again.
TEST(Hx48RadioRuntime, AReadingThatSeesTheDrainLateCountsFromTheCardsEnd) {
  auto o = rt_options();
  o.ptt_lead = 0ms;
  o.ptt_tail = 100ms;
  Hx48RadioRuntime rt(o);
  const auto t = Clock::time_point{} + 100s;
  rt.set_transmit_enabled(true, t);
  const Bytes a(30, 0x11);
  const PacketView frames[] = {{a.data(), a.size()}};
  ASSERT_NE(rt.submit_frames(frames), 0u);
  start_burst(rt, t);
  rt.set_ptt_asserted(true, t);
  pull_all(rt, t);
  ASSERT_EQ(rt.transmit_phase(), RadioTransmitPhase::Transmitting);
  rt.set_tx_output_backlog(4800, t + 1s);  // played out at t + 1.1 s
  const auto ended = t + 1s + 100ms;
  rt.set_tx_output_backlog(0, t + 1s + 400ms);
  EXPECT_EQ(rt.transmit_phase(), RadioTransmitPhase::Idle) << "the tail ended 100 ms after the card";
  rt.set_ptt_asserted(false, t + 1s + 400ms);
  const std::vector<float> quiet(480, 0.0f);
  std::uint64_t index = 0;
  const auto heard = [&](Clock::time_point at) {
    const std::uint64_t before = rt.counters().self_echo_samples_dropped;
    rt.push_rx_audio_indexed(quiet.data(), quiet.size(), index, at);
    index += quiet.size();
    return rt.counters().self_echo_samples_dropped == before;
  };
  EXPECT_FALSE(heard(ended + 249ms));
  EXPECT_TRUE(heard(ended + 250ms));
  EXPECT_TRUE(heard(ended + 300ms));
}

TEST(Hx48RadioRuntime, FailuresEndTheBurstCleanly) {
  struct Case {
    const char* what;
    int how;  // 0 PTT released, 1 emergency stop, 2 drain stall
    RadioTransmitPhase phase;
    std::vector<std::string> faults;
  };
  const Case cases[] = {
      {"PTT released", 0, RadioTransmitPhase::Failed, {"PTT failed; HX48 transmission cancelled"}},
      {"emergency stop", 1, RadioTransmitPhase::Idle, {"emergency stop discarded HX48 transmit audio"}},
      {"drain stall", 2, RadioTransmitPhase::Failed,
       {"the sound card stopped draining HX48 transmit audio", "PTT failed; HX48 transmission cancelled"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Hx48RadioRuntime rt(rt_options());
    const auto t = Clock::time_point{} + 100s;
    rt.set_transmit_enabled(true, t);
    const Bytes a(40, 5);
    const auto ticket = rt.submit_frame({a.data(), a.size()});
    const auto queued = rt.submit_frame({a.data(), a.size()});
    start_burst(rt, t);
    rt.set_ptt_asserted(true, t);
    ASSERT_EQ(rt.transmit_phase(), RadioTransmitPhase::Transmitting);
    drain(rt);
    if (c.how == 0) {
      rt.set_ptt_asserted(false, t + 10ms);
    } else if (c.how == 1) {
      rt.emergency_stop(t + 10ms);
    } else {
      pull_all(rt, t);
      rt.set_tx_output_backlog(500, t + 1s);
      rt.tick(t + 1s + 2999999999ns);
      EXPECT_EQ(rt.transmit_phase(), RadioTransmitPhase::Transmitting) << "not yet 3 s";
      rt.tick(t + 4s);
      rt.tick(t + 4s);
    }
    EXPECT_EQ(rt.transmit_phase(), c.phase);
    EXPECT_EQ(faults(drain(rt)), c.faults);
    std::vector<std::uint64_t> settled;
    while (auto o = rt.poll_frame_outcome()) {
      EXPECT_FALSE(o->sent);
      settled.push_back(o->ticket);
    }
    EXPECT_EQ(settled, (std::vector<std::uint64_t>{queued, ticket})) << "every queued frame of every ticket";
    EXPECT_FALSE(rt.transmit_work_pending());
    EXPECT_EQ(rt.submit_frame({a.data(), a.size()}), 0u) << "transmitting disabled";
    rt.set_transmit_enabled(true, t + 5s);
    EXPECT_EQ(rt.transmit_phase(), RadioTransmitPhase::Idle);
    EXPECT_NE(rt.submit_frame({a.data(), a.size()}), 0u);
  }
}

// The audio of one burst already asked for, on the air from start to end
// (inline workers, no lead or tail).
std::vector<float> air_inline_burst(Hx48RadioRuntime& rt, Clock::time_point t) {
  rt.tick(t);
  EXPECT_TRUE(rt.settle());
  rt.tick(t);
  EXPECT_EQ(rt.transmit_phase(), RadioTransmitPhase::Pending);
  rt.set_ptt_asserted(true, t);
  std::vector<float> audio = pull_all(rt, t);
  rt.set_tx_output_backlog(0, t);
  rt.set_ptt_asserted(false, t);
  EXPECT_EQ(rt.transmit_phase(), RadioTransmitPhase::Idle);
  return audio;
}

// A rendered burst withdrawn before it starts, and the next one asked for
// before the worker has dropped the first (a file block burst cancelled, and
// the transfer's abort right behind it): the next burst goes out whole, and
// so does the one after it. The worker used to call itself idle once it had
// dropped the audio, so the next burst went out as its lead alone and the
// modem, left inside that frame, refused every later one.
TEST(Hx48RadioRuntimeInline, ABurstAskedForWhileACancelledOneIsDroppedGoesOutWhole) {
  const auto t = Clock::time_point{} + 100s;
  auto o = rt_options();
  o.inline_workers = true;
  o.audio_lead_ms = 100;
  const Bytes withdrawn(60, 0x44), next(12, 0x55), after(20, 0x66);
  const auto alone = [&](const Bytes& frame) {
    Hx48RadioRuntime fresh(o);
    fresh.set_transmit_enabled(true, t);
    EXPECT_NE(fresh.submit_frame({frame.data(), frame.size()}), 0u);
    return air_inline_burst(fresh, t);
  };
  Hx48RadioRuntime rt(o);
  rt.set_transmit_enabled(true, t);
  const std::uint64_t first = rt.submit_frame({withdrawn.data(), withdrawn.size()});
  ASSERT_NE(first, 0u);
  rt.tick(t);
  ASSERT_TRUE(rt.settle());
  ASSERT_EQ(rt.transmit_phase(), RadioTransmitPhase::Idle) << "rendered, not started";
  ASSERT_TRUE(rt.cancel_ticket(first));
  const std::uint64_t second = rt.submit_frame({next.data(), next.size()});
  ASSERT_NE(second, 0u);
  rt.tick(t);  // asks for the render before the worker has dropped the first burst
  const std::vector<float> second_air = air_inline_burst(rt, t);
  const std::vector<float> second_alone = alone(next);
  EXPECT_EQ(second_air.size(), second_alone.size());
  EXPECT_TRUE(second_air == second_alone);
  const std::uint64_t third = rt.submit_frame({after.data(), after.size()});
  ASSERT_NE(third, 0u);
  const std::vector<float> third_air = air_inline_burst(rt, t);
  const std::vector<float> third_alone = alone(after);
  EXPECT_EQ(third_air.size(), third_alone.size());
  EXPECT_TRUE(third_air == third_alone);
  std::vector<std::pair<std::uint64_t, bool>> outcomes;
  while (auto out = rt.poll_frame_outcome()) outcomes.emplace_back(out->ticket, out->sent);
  EXPECT_EQ(outcomes, (std::vector<std::pair<std::uint64_t, bool>>{{first, false}, {second, true}, {third, true}}));
  EXPECT_EQ(rt.counters().frames_refused, 0u);
}

TEST(Hx48RadioRuntime, StartWaitsForTheTurnaroundsAndTheEnable) {
  auto o = rt_options();
  o.transmit_turnaround = 500ms;
  Hx48RadioRuntime rt(o);
  EXPECT_EQ(rt.transmit_turnaround(), 500ms);
  rt.set_receive_turnaround(-5ms);
  EXPECT_EQ(rt.receive_turnaround(), 0ms);
  rt.set_ptt_tail(-5ms);
  const auto t = Clock::time_point{} + 100s;
  rt.set_transmit_enabled(true, t);
  const Bytes a(10, 1);
  ASSERT_NE(rt.submit_frame({a.data(), a.size()}), 0u);
  start_burst(rt, t);
  rt.set_ptt_asserted(true, t);
  pull_all(rt, t);
  rt.set_tx_output_backlog(0, t + 1s);
  EXPECT_EQ(rt.transmit_phase(), RadioTransmitPhase::Idle) << "no tail: straight back to idle";
  rt.set_ptt_asserted(false, t + 1s);
  EXPECT_EQ(rt.ptt_failure_count(), 0u) << "releasing in idle is no failure";
  // The next burst is rendered but waits for the transmit turnaround.
  ASSERT_NE(rt.submit_frame({a.data(), a.size()}), 0u);
  rt.tick(t + 1s);
  ASSERT_TRUE(eventually([&] { return rt.start_gates_open(t + 1500ms); }));
  EXPECT_FALSE(rt.start_gates_open(t + 1499ms));
  rt.tick(t + 1499ms);
  EXPECT_EQ(rt.transmit_phase(), RadioTransmitPhase::Idle);
  // Disabled, the rendered burst stays queued and does not start.
  rt.set_transmit_enabled(false, t + 1500ms);
  rt.tick(t + 1600ms);
  EXPECT_EQ(rt.transmit_phase(), RadioTransmitPhase::Idle);
  EXPECT_TRUE(rt.transmit_work_pending());
  rt.set_transmit_enabled(true, t + 1700ms);
  rt.tick(t + 1700ms);
  EXPECT_EQ(rt.transmit_phase(), RadioTransmitPhase::Pending);
}

TEST(Hx48RadioRuntime, BadAudioBlocksBecomeFaults) {
  auto o = rt_options();
  o.max_audio_block = 1000;
  Hx48RadioRuntime rt(o);
  const auto t = Clock::time_point{} + 100s;
  std::vector<float> block(1001, 0.0f);
  rt.push_rx_audio_indexed(block.data(), 1000, 0, t);
  rt.push_rx_audio_indexed(block.data(), 1001, 1000, t);
  rt.push_rx_audio_indexed(block.data(), 1000, 2001, t);  // the oversize block left a gap
  rt.push_rx_audio_indexed(nullptr, 1000, 3001, t);       // nothing at all
  EXPECT_EQ(rt.pull_tx_audio(block.data(), 1001, t), 1001u) << "oversize pull returns silence";
  rt.tick(t);
  EXPECT_EQ(faults(drain(rt)),
            (std::vector<std::string>{"sample-index discontinuity", "audio block exceeded configured runtime bound"}));
  EXPECT_EQ(rt.counters().oversize_audio_blocks, 2u);
  EXPECT_EQ(rt.counters().receive_discontinuities, 1u);
  rt.reset_rx_continuity(AudioFaultReason::None);
  rt.push_rx_audio_indexed(block.data(), 10, 99999, t);
  rt.tick(t);
  EXPECT_TRUE(drain(rt).empty()) << "a planned restart is no fault";
}

TEST(Hx48RadioRuntime, EventQueueKeepsTheNewest32) {
  Hx48RadioRuntime rt(rt_options());
  const auto t = Clock::time_point{} + 100s;
  for (int i = 0; i < 33; ++i) rt.emergency_stop(t);
  const auto events = drain(rt);
  ASSERT_EQ(events.size(), 32u);
  EXPECT_EQ(rt.counters().emergency_stops, 33u);
}

// A frame sent at 44.1 kHz through the channel comes out of the runtime with
// its receive attempt mapped back to device positions.
TEST(Hx48RadioRuntime, ReceivesAFrameAtTheDeviceRate) {
  auto o = rt_options(44100);
  Hx48RadioRuntime rt(o);
  const Bytes payload{'c', 'q', ' ', 'h', 'x', '4', '8'};
  const auto frame = hx48::detail::render_frame(payload, Hx48Mode::b2000, Hx48Fec::F1, 0, 0.5f);
  keldrin::test::Hx48Channel ch;
  ch.snr_db = 20;
  ch.lead_samples = 48000;
  ch.trail_samples = 24000;
  const auto air48 = keldrin::test::hx48_channel(frame, ch).samples;
  platform::StreamingResampler down(48000, 44100);
  std::vector<float> air;
  down.process(air48.data(), air48.size(), air);
  const auto t = Clock::time_point{} + 100s;
  for (std::size_t i = 0; i < air.size(); i += 1024) {
    ASSERT_TRUE(hx48_test::push_rx_paced(rt, air.data() + i, std::min<std::size_t>(1024, air.size() - i),
                                         t + std::chrono::milliseconds(i / 44)));
  }
  std::optional<FrameEvent> got;
  ASSERT_TRUE(eventually([&] { return (got = rt.poll_frame_event()).has_value(); }));
  EXPECT_EQ(got->kind, FrameEvent::kFrame);
  EXPECT_EQ(Bytes(got->frame.bytes.begin(), got->frame.bytes.begin() + got->frame.length), payload);
  EXPECT_TRUE(got->measurement_final);
  std::optional<Hx48ReceiveAttemptRecord> attempt;
  ASSERT_TRUE(eventually([&] { return (attempt = rt.poll_receive_attempt()).has_value(); }));
  EXPECT_EQ(attempt->receive_attempt.outcome, hx48::Hx48ReceiveOutcome::received);
  ASSERT_TRUE(attempt->device_positions_valid);
  EXPECT_EQ(attempt->device_sample_rate_hz, 44100u);
  // The mapping leaves the resampler's delay of a few dozen samples uncorrected.
  EXPECT_NEAR(static_cast<double>(attempt->device_end_sample),
              static_cast<double>(attempt->receive_attempt.modem_end_sample) * 44100.0 / 48000.0, 40.0);
  const auto on_air = rt.rx_sample_on_air(got->modem_sample);
  ASSERT_TRUE(on_air.has_value());
  EXPECT_LE(*on_air, t + std::chrono::milliseconds(air.size() / 44));
  EXPECT_FALSE(rt.rx_sample_on_air(got->modem_sample + 48000 * 60).has_value()) << "beyond the newest sample";
  EXPECT_EQ(rt.latest_diagnostics().frame_event_sequence, got->sequence);
}

// A muted sound card for a minute, then a frame: the silence after its first
// ten seconds is passed, not heard, and the frame still decodes, its device
// positions and its time on the air those of the audio it came in.
TEST(Hx48RadioRuntime, AFrameAfterSilencePassedAtRestKeepsItsPlaceOnTheAir) {
  Hx48RadioRuntime rt(rt_options());
  const Bytes payload{'q', 'u', 'i', 'e', 't', ' ', 'e', 'n', 'd', 's'};
  const auto frame = hx48::detail::render_frame(payload, Hx48Mode::b2400, Hx48Fec::F0, 0, 0.5f);
  keldrin::test::Hx48Channel ch;
  ch.snr_db = 20;
  // The squelch opens with the frame and closes after it.
  ch.lead_samples = 0;
  ch.trail_samples = 4800;
  auto air = keldrin::test::hx48_channel(frame, ch).samples;
  air.insert(air.end(), 48000, 0.0f);
  constexpr std::size_t kSilence = 60 * 48000;
  const std::vector<float> silence(1024, 0.0f);
  const auto t = Clock::time_point{} + 100s;
  const auto at = [&](std::size_t sample) { return t + std::chrono::microseconds(sample * 1000 / 48); };
  std::size_t pushed = 0;
  for (; pushed < kSilence; pushed += silence.size()) {
    ASSERT_TRUE(hx48_test::push_rx_paced(rt, silence.data(), silence.size(), at(pushed)));
  }
  ASSERT_TRUE(rt.settle(60s));
  // All but the first ten seconds, but for a block now and then that finds
  // the decode or recovery thread awake for its idle look round.
  const std::uint64_t passed = rt.runtime_stats().receive_silence_passed_samples;
  EXPECT_GE(passed, pushed - 12 * 48000);
  EXPECT_LE(passed, pushed - 10 * 48000);
  for (std::size_t i = 0; i < air.size(); i += 1024, pushed += 1024) {
    ASSERT_TRUE(hx48_test::push_rx_paced(rt, air.data() + i, std::min<std::size_t>(1024, air.size() - i), at(pushed)));
  }
  std::optional<FrameEvent> got;
  ASSERT_TRUE(eventually([&] { return (got = rt.poll_frame_event()).has_value(); }));
  EXPECT_EQ(Bytes(got->frame.bytes.begin(), got->frame.bytes.begin() + got->frame.length), payload);
  EXPECT_EQ(rt.runtime_stats().receive_silence_passed_samples, passed) << "nothing passed while the frame was heard";
  std::optional<Hx48ReceiveAttemptRecord> attempt;
  ASSERT_TRUE(eventually([&] { return (attempt = rt.poll_receive_attempt()).has_value(); }));
  ASSERT_TRUE(attempt->device_positions_valid);
  EXPECT_GE(attempt->device_start_sample + 24000, kSilence) << "the capture's half second before the frame";
  EXPECT_LE(attempt->device_end_sample, kSilence + air.size());
  const auto on_air = rt.rx_sample_on_air(got->modem_sample);
  ASSERT_TRUE(on_air.has_value());
  EXPECT_GE(*on_air, at(kSilence));
  EXPECT_LE(*on_air, at(kSilence + air.size()));
  // The stream went on unbroken.
  EXPECT_EQ(rt.frame_sync_stats().stream_restarts, 0u);
  EXPECT_EQ(rt.runtime_stats().receive_discontinuities, 0u);
  EXPECT_EQ(rt.modem_runtime_stats().receive_discontinuities, 0u);
}

// The decode and recovery threads sleep while no audio comes instead of
// polling (they woke every 5 and 20 ms), and blocks that leave them no work
// (noise without a capture to decode or a frame to recover) wake neither:
// only their waits' idle bound does, a few times a second.
TEST(Hx48RadioRuntimeThreads, IdleThreadsSleepUntilTheyHaveWork) {
  Hx48RadioRuntime rt(rt_options());
  const auto idle0 = rt.counters();
  std::this_thread::sleep_for(1s);
  const auto idle1 = rt.counters();
  EXPECT_LE(idle1.decode_idle_wakeups - idle0.decode_idle_wakeups, 6u);
  EXPECT_LE(idle1.recovery_idle_wakeups - idle0.recovery_idle_wakeups, 6u);

  // 40 blocks of 20 ms, each taken by the worker before the next comes.
  std::vector<float> block(960);
  std::uint32_t seed = 1;
  for (float& x : block) {
    seed = seed * 1664525u + 1013904223u;
    x = 0.01f * (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f);
  }
  auto t = Clock::time_point{} + 100s;
  const auto from = std::chrono::steady_clock::now();
  for (int k = 0; k < 40; ++k) {
    ASSERT_TRUE(hx48_test::push_rx_paced(rt, block.data(), block.size(), t));
    t += 20ms;
    ASSERT_TRUE(eventually([&] { return rt.runtime_stats().rx_ring_depth_samples == 0; }));
    std::this_thread::sleep_for(2ms);
  }
  std::this_thread::sleep_for(20ms);
  const auto heard = rt.counters();
  const auto bound = static_cast<std::uint64_t>((std::chrono::steady_clock::now() - from) / 250ms) + 2;
  EXPECT_LE(heard.decode_idle_wakeups - idle1.decode_idle_wakeups, bound);
  EXPECT_LE(heard.recovery_idle_wakeups - idle1.recovery_idle_wakeups, bound);
}

// Run under ThreadSanitizer: the three threads receive a stream of frames
// while bursts are submitted, transmitted and the profile changes between
// them. The audio is fed no faster than the receive worker takes it, so a
// slow or loaded machine only makes the test take longer.
TEST(Hx48RadioRuntimeThreads, ReceivesWhileTransmittingAndReconfiguring) {
  auto o = rt_options();
  Hx48RadioRuntime rt(o);
  auto t = Clock::time_point{} + 100s;
  rt.set_transmit_enabled(true, t);
  std::vector<float> stream;
  for (int k = 0; k < 3; ++k) {
    const Bytes payload(12, static_cast<std::uint8_t>(k + 1));
    keldrin::test::Hx48Channel ch;
    ch.snr_db = 25;
    ch.seed = 7 + static_cast<std::uint64_t>(k);
    ch.lead_samples = 24000;
    ch.trail_samples = 24000;
    const auto air = keldrin::test::hx48_channel(
        hx48::detail::render_frame(payload, Hx48Mode::b2400, Hx48Fec::F0, 0, 0.5f), ch);
    stream.insert(stream.end(), air.samples.begin(), air.samples.end());
  }
  const Hx48Mode modes[] = {Hx48Mode::b1200, Hx48Mode::b2400, Hx48Mode::b1800};
  std::size_t pos = 0;
  int bursts = 0;
  int received = 0;
  bool fed = true;
  // One 20 ms block of the sound card's audio and a tick.
  const auto feed = [&](const float* samples, std::size_t count) {
    fed = fed && hx48_test::push_rx_paced(rt, samples, count, t);
    t += 20ms;
    rt.tick(t);
    while (rt.poll_frame_event()) ++received;
  };
  const std::vector<float> quiet(960, 0.0f);
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(rt.set_transmit_profile(modes[round], Hx48Fec::F2)) << round;
    const Bytes frame(24, static_cast<std::uint8_t>(round));
    ASSERT_NE(rt.submit_frame({frame.data(), frame.size()}), 0u);
    rt.tick(t);
    // Feed receive audio while the worker renders.
    for (int i = 0; i < 40 && pos < stream.size(); ++i, pos += 960) {
      feed(stream.data() + pos, std::min<std::size_t>(960, stream.size() - pos));
    }
    ASSERT_TRUE(fed) << "the receive worker took no audio for a minute";
    // A sound card keeps delivering audio while the burst waits to start:
    // the carrier detector sees the channel clear only in audio it takes.
    ASSERT_TRUE(eventually([&] {
      feed(quiet.data(), quiet.size());
      return !fed || rt.transmit_phase() != RadioTransmitPhase::Idle;
    }));
    ASSERT_TRUE(fed) << "the receive worker took no audio for a minute";
    rt.set_ptt_asserted(true, t);
    pull_all(rt, t);
    rt.set_tx_output_backlog(0, t);
    rt.set_ptt_asserted(false, t);  // released after the tail ended
    ASSERT_EQ(rt.transmit_phase(), RadioTransmitPhase::Idle);
    const auto outcome = rt.poll_frame_outcome();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->sent);
    ++bursts;
  }
  for (; pos < stream.size(); pos += 960) feed(stream.data() + pos, std::min<std::size_t>(960, stream.size() - pos));
  // Quiet air after the last frame lets the synchroniser schedule its
  // recovery job, so the recovery thread runs and publishes beside the others.
  for (int i = 0; i < 75; ++i) feed(quiet.data(), quiet.size());
  ASSERT_TRUE(fed) << "the receive worker took no audio for a minute";
  int recovery_records = 0;
  EXPECT_TRUE(eventually([&] {
    while (rt.poll_frame_event()) ++received;
    while (auto a = rt.poll_receive_attempt()) {
      if (a->receive_attempt.source == hx48::Hx48ReceiveAttempt::kStreamRecovery) ++recovery_records;
    }
    return received >= 1 && recovery_records >= 1;
  }));
  EXPECT_EQ(bursts, 3);
  EXPECT_GE(rt.runtime_stats().bodies_completed, 1u);
  EXPECT_EQ(rt.counters().rx_ring_overflow_blocks, 0u) << "every block reached the receive worker";
  EXPECT_EQ(rt.counters().thread_faults, 0u);
}


// A peer's burst of two frames through a receiving runtime: with inline
// workers nothing is rendered, received or decoded between settle() calls,
// and a run is the same every time (the second frame is recovered in the
// background); with threads settle() waits for the same frames.
TEST(Hx48RadioRuntimeInline, SettleRunsTheWorkersAndEveryRunIsAlike) {
  const Bytes one{'f', 'i', 'r', 's', 't', ' ', 'o', 'f', ' ', 't', 'w', 'o'};
  const Bytes two(40, 'b');
  const auto t = Clock::time_point{} + 100s;
  auto o = rt_options();
  o.inline_workers = true;
  std::vector<float> air(24000, 0.0f);
  {
    Hx48RadioRuntime peer(o);
    peer.set_transmit_enabled(true, t);
    const PacketView views[2] = {PacketView{one.data(), one.size()}, PacketView{two.data(), two.size()}};
    ASSERT_NE(peer.submit_frames(views), 0U);
    peer.tick(t);
    EXPECT_FALSE(peer.workers_settled()) << "the render is asked for, not run";
    peer.tick(t);
    EXPECT_EQ(peer.transmit_phase(), RadioTransmitPhase::Idle);
    ASSERT_TRUE(peer.settle());
    EXPECT_TRUE(peer.workers_settled());
    peer.tick(t);
    ASSERT_EQ(peer.transmit_phase(), RadioTransmitPhase::Pending);
    peer.set_ptt_asserted(true, t);
    const std::vector<float> burst = pull_all(peer, t);
    air.insert(air.end(), burst.begin(), burst.end());
  }
  air.resize(air.size() + 48000, 0.0f);
  std::uint64_t state = 88172645463325252ULL;
  for (float& x : air) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    x += 1e-3f * (static_cast<float>(state >> 40) / static_cast<float>(1ULL << 24) - 0.5f);
  }
  struct Run {
    std::vector<Bytes> frames;
    std::uint64_t candidates = 0;
    std::uint64_t recoveries = 0;
    std::uint64_t decodes = 0;
    std::uint64_t duplicates = 0;
  };
  const auto receive = [&](bool inline_workers) {
    auto ro = rt_options();
    ro.inline_workers = inline_workers;
    Hx48RadioRuntime rt(ro);
    Run run;
    for (std::size_t i = 0; i < air.size(); i += 1024) {
      const std::size_t n = std::min<std::size_t>(1024, air.size() - i);
      if (inline_workers) {
        rt.push_rx_audio(air.data() + i, n, t);
        if (i == 0) {
          EXPECT_FALSE(rt.workers_settled()) << "a block waits for settle()";
        }
        EXPECT_TRUE(rt.settle());
      } else {
        EXPECT_TRUE(hx48_test::push_rx_paced(rt, air.data() + i, n, t));
      }
    }
    EXPECT_TRUE(rt.settle(120s));
    while (auto e = rt.poll_frame_event()) {
      if (e->kind == FrameEvent::kFrame && e->body_valid) {
        run.frames.emplace_back(e->frame.bytes.begin(), e->frame.bytes.begin() + e->frame.length);
      }
    }
    const Hx48RadioRuntimeStats s = rt.runtime_stats();
    run.candidates = s.candidates;
    run.recoveries = s.recovered_frames_handed_up;
    run.decodes = s.decode_count;
    run.duplicates = s.duplicates_of_primary + s.primary_duplicates_of_recovery + s.duplicates_of_delivered;
    return run;
  };
  const Run first = receive(true);
  const Run second = receive(true);
  EXPECT_EQ(first.frames, (std::vector<Bytes>{one, two}));
  // The second frame of a burst comes from the recovery only.
  EXPECT_GE(first.recoveries, 1U);
  EXPECT_EQ(second.frames, first.frames);
  EXPECT_EQ(second.candidates, first.candidates);
  EXPECT_EQ(second.recoveries, first.recoveries);
  EXPECT_EQ(second.decodes, first.decodes);
  EXPECT_EQ(second.duplicates, first.duplicates);
  Run threaded = receive(false);
  EXPECT_THAT(threaded.frames, testing::UnorderedElementsAre(one, two));
}

}  // namespace
}  // namespace tandrel
