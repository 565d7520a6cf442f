// Two sessions over two real HX48 radio runtimes joined by audio with noise.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <thread>

#include "core/hx48/hx48_radio_runtime.h"
#include "tests/core/hx48/hx48_runtime_test_support.h"
#include "tests/core/hx48/hx48_session_fixture.h"

namespace tandrel::hx48::test {
namespace {

Hx48RadioRuntimeOptions audio_runtime_options() {
  Hx48RadioRuntimeOptions o;
  o.device_sample_rate_hz = 48000;
  o.ptt_lead = 0ms;
  o.ptt_tail = 0ms;
  o.modem.kind = ModemKind::hx48;
  o.modem.hx48_mode = Hx48Mode::b2400;
  o.modem.hx48_fec = Hx48Fec::F0;
  o.modem.hx48_tx_amplitude = 0.5f;
  o.modem.hx48_adaptive_rx_equalization = false;
  return o;
}

struct AudioStation {
  explicit AudioStation(const std::string& call) : AudioStation(station_options(call)) {}
  explicit AudioStation(Hx48ServiceSessionOptions options) : runtime(audio_runtime_options()) {
    session = std::make_unique<Hx48ServiceSession>(runtime, std::move(options), BearerCapabilities{});
  }
  Hx48RadioRuntime runtime;
  std::unique_ptr<Hx48ServiceSession> session;
  std::vector<ZvkServiceEvent> events;
  std::uint64_t rx_sample = 0;
};

// Keys `from`, plays whatever it queued, and feeds the audio with noise to `to`.
// The wall-clock bound only keeps a broken build from hanging.
bool play_burst(AudioStation& from, AudioStation& to, Clock::time_point t, std::mt19937& rng) {
  const auto until = Clock::now() + 60s;
  from.runtime.tick(t);
  while (from.runtime.transmit_phase() == RadioTransmitPhase::Idle) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
    from.runtime.tick(t);
  }
  from.runtime.set_ptt_asserted(true, t);
  std::vector<float> audio(24000, 0.0f);  // half a second of quiet before
  std::vector<float> block(1024);
  do {
    const std::size_t n = from.runtime.pull_tx_audio(block.data(), block.size(), t);
    audio.insert(audio.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
    if (n == 0) std::this_thread::sleep_for(1ms);
    if (Clock::now() > until) return false;
  } while (from.runtime.tx_audio_pending());
  audio.resize(audio.size() + 24000, 0.0f);
  from.runtime.set_tx_output_backlog(0, t);
  // The key is released only once the tail is over.
  while (from.runtime.transmit_phase() == RadioTransmitPhase::PttTail) {
    if (Clock::now() > until) return false;
    from.runtime.tick(t + 1ms);
  }
  from.runtime.set_ptt_asserted(false, t + 1ms);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  for (float& s : audio) s += noise(rng);
  for (std::size_t i = 0; i < audio.size(); i += 960) {
    const std::size_t n = std::min<std::size_t>(960, audio.size() - i);
    if (!hx48_test::push_rx_paced(to.runtime, audio.data() + i, n, t)) return false;
  }
  return true;
}

// Ticks both stations and carries every burst over the air until `done`
// holds; false when the wall-clock bound passes first.
bool hx48_audio_pump(AudioStation& a, AudioStation& b, Clock::time_point& t, std::mt19937& rng,
                     const std::function<bool()>& done) {
  const auto wall_until = Clock::now() + 120s;
  while (!done()) {
    if (Clock::now() > wall_until) return false;
    // A turn is longer than the receiver's hold-off after its own tail
    // (250 ms), so an answer sent the turn after a burst is heard, as it
    // would be on the air, where the answering station's own turnaround
    // comes first.
    t += 300ms;
    for (AudioStation* s : {&a, &b}) {
      s->session->tick(t);
      auto more = drain(*s->session);
      s->events.insert(s->events.end(), more.begin(), more.end());
    }
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      // Queued frames, or a burst the renderer already took from the queue.
      if (from->runtime.transmit_work_pending()) {
        if (!play_burst(*from, *to, t, rng)) return false;
      } else {
        std::vector<float> quiet(9600);
        std::normal_distribution<float> noise(0.0f, 0.01f);
        for (float& q : quiet) q = noise(rng);
        for (std::size_t i = 0; i < quiet.size(); i += 960) {
          if (!hx48_test::push_rx_paced(to->runtime, quiet.data() + i, 960, t)) return false;
        }
      }
    }
    // The simulated clock moves on only once each runtime has decoded all
    // it was fed: otherwise how fast this machine decodes decides which
    // turn an answer is sent in.
    for (AudioStation* s : {&a, &b}) {
      const auto settle_until = Clock::now() + 10s;
      while (!s->runtime.workers_settled() && Clock::now() < settle_until) std::this_thread::sleep_for(200us);
    }
  }
  return true;
}

TEST(Hx48ServiceSessionAudio, LiveAndVerifiedChatOverTwoRuntimes) {
  AudioStation a("aa1aaa");
  AudioStation b("bb2bbb");
  std::mt19937 rng(7);
  auto t = Clock::time_point{} + 100s;
  for (AudioStation* s : {&a, &b}) {
    s->runtime.set_transmit_enabled(true, t);
    s->session->tick(t);
  }
  ZvkChatCommand live;
  live.destination = "bb2bbb";
  // One frame per burst: the receiving runtime decodes the first frame of
  // a multi-frame burst only (see the report), so each chat fits one frame.
  live.text = std::string(300, 'l');
  ASSERT_EQ(a.session->submit(live).status, 0U);
  ZvkChatCommand verified = live;
  verified.text = std::string(350, 'v');
  verified.verified = true;
  ASSERT_EQ(a.session->submit(verified).status, 0U);

  ASSERT_TRUE(hx48_audio_pump(a, b, t, rng, [&] {
    for (const auto& update : events_of<ZvkChatDeliveryUpdate>(a.events)) {
      if (update.outcome != 1) return true;
    }
    return false;
  }));
  for (AudioStation* s : {&a, &b}) {
    while (auto e = s->runtime.poll_event()) {
      if (const auto* f = std::get_if<RadioRuntimeFault>(&e->value)) ADD_FAILURE() << "runtime fault: " << f->message;
    }
    EXPECT_EQ(s->runtime.runtime_stats().rx_ring_overflow_blocks, 0U);
  }
  const auto updates = events_of<ZvkChatDeliveryUpdate>(a.events);
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back().outcome, 0) << updates.back().detail;
  const auto received = events_of<ZvkChatReceived>(b.events);
  ASSERT_EQ(received.size(), 2U);
  EXPECT_EQ(received[0].text, live.text);
  EXPECT_FALSE(received[0].verified);
  EXPECT_EQ(received[1].text, verified.text);
  EXPECT_TRUE(received[1].verified);
  EXPECT_FALSE(received[1].physical_profile.empty());
  EXPECT_EQ(events_of<ZvkChatTransmitted>(a.events).size(), 2U);
}

// The services other than chat, one exchange at a time (each answer is one
// frame), over the real modem: presence, a capability probe, a heard list,
// a station action and a delivery receipt.
TEST(Hx48ServiceSessionAudio, ServicesOverTwoRuntimes) {
  auto b_options = station_options("bb2bbb");
  b_options.capability_flags = 0x0001 | 0x0040;
  b_options.station_action_profile.qth = "JO62QM";
  AudioStation a("aa1aaa");
  AudioStation b(b_options);
  std::mt19937 rng(11);
  auto t = Clock::time_point{} + 100s;
  for (AudioStation* s : {&a, &b}) {
    s->runtime.set_transmit_enabled(true, t);
    s->session->tick(t);
  }
  ASSERT_EQ(b.session->submit(ZvkPresenceCommand{"qrv on hx48"}).status, 0U);
  ASSERT_TRUE(hx48_audio_pump(a, b, t, rng, [&] { return !events_of<ZvkPresenceObserved>(a.events).empty(); }));
  EXPECT_EQ(events_of<ZvkPresenceObserved>(a.events)[0].text, "qrv on hx48");

  ASSERT_EQ(a.session->submit(ZvkCapabilityProbeCommand{"bb2bbb"}).status, 0U);
  ASSERT_TRUE(hx48_audio_pump(a, b, t, rng, [&] { return !events_of<ZvkCapabilityObserved>(a.events).empty(); }));
  EXPECT_EQ(events_of<ZvkCapabilityObserved>(a.events)[0].capability_word, 0x0001 | 0x0040);

  const ZvkSubmitResult heard = a.session->submit(ZvkHeardRequestCommand{"bb2bbb", 0});
  ASSERT_EQ(heard.status, 0U);
  ASSERT_TRUE(hx48_audio_pump(a, b, t, rng, [&] { return !events_of<ZvkHeardListReceived>(a.events).empty(); }));
  EXPECT_EQ(events_of<ZvkHeardListReceived>(a.events)[0].action_id, heard.request_id);

  std::string why;
  const std::uint32_t qth = a.session->send_station_action("bb2bbb", StationActionKind::qth, "", &why);
  ASSERT_NE(qth, 0U) << why;
  ASSERT_TRUE(hx48_audio_pump(a, b, t, rng, [&] { return !events_of<ZvkActionAnswered>(a.events).empty(); }));
  const auto answered = events_of<ZvkActionAnswered>(a.events);
  EXPECT_EQ(answered[0].action_id, qth);
  EXPECT_NE(answered[0].text.find("JO62QM"), std::string::npos);

  transport::ZvkReceipt receipt;
  receipt.addressee = "bb2bbb";
  receipt.message_id = "aa1aaa-29000000-5";
  ASSERT_TRUE(b.session->submit_zvk_receipt("aa1aaa", receipt, {}));
  ASSERT_TRUE(hx48_audio_pump(a, b, t, rng, [&] { return !events_of<ZvkReceiptReceived>(a.events).empty(); }));
  EXPECT_EQ(events_of<ZvkReceiptReceived>(a.events)[0].receipt.message_id, receipt.message_id);
  for (AudioStation* s : {&a, &b}) {
    while (auto e = s->runtime.poll_event()) {
      if (const auto* f = std::get_if<RadioRuntimeFault>(&e->value)) ADD_FAILURE() << "runtime fault: " << f->message;
    }
    EXPECT_EQ(s->runtime.runtime_stats().rx_ring_overflow_blocks, 0U);
  }
}

}  // namespace
}  // namespace tandrel::hx48::test
