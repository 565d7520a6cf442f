#include "core/ax25/ax25_rx_profile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "core/ax25/afsk1200_demodulator.h"
#include "tests/core/ax25/afsk_test_audio.h"
#include "tests/core/ax25/ax25_test_frames.h"

namespace tandrel {
namespace {

TEST(RxProfile, OpenRatioTable) {
  const std::pair<double, double> cases[] = {
      {-3.0, 2.1238}, {0.0, 3.0}, {6.0, 5.9858}, {-20.0, 1.5036}, {30.0, 23.8298}, {std::nan(""), 3.0},
      {INFINITY, 3.0},
  };
  for (const auto& [margin, ratio] : cases) {
    SCOPED_TRACE(margin);
    EXPECT_NEAR(dcd_open_ratio_for(margin), ratio, 1e-4);
  }
}

TEST(RxProfile, ApplyWritesTheRowAndNothingElse) {
  struct Row {
    std::uint8_t value;
    std::uint32_t attack, hang;
    float open, close;
    double margin;
  };
  const Row rows[] = {
      {0, 3, 300, 0.12f, 0.07f, -3.0}, {1, 3, 240, 0.15f, 0.085f, -1.5}, {2, 4, 180, 0.18f, 0.10f, 0.0},
      {3, 5, 140, 0.24f, 0.14f, 2.0},  {4, 5, 110, 0.25f, 0.15f, 6.0},  {9, 4, 180, 0.18f, 0.10f, 0.0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.value));
    ModemConfig c;
    c.dcd_attack_ms = 999;
    c.tx_delay_ms = 123;
    c.internal_sample_rate = 24000;
    apply_rx_profile(static_cast<RxProfile>(r.value), c);
    EXPECT_EQ(c.dcd_attack_ms, r.attack);
    EXPECT_EQ(c.dcd_hang_ms, r.hang);
    EXPECT_EQ(c.dcd_open_threshold, r.open);
    EXPECT_EQ(c.dcd_close_threshold, r.close);
    EXPECT_EQ(c.dcd_open_margin_db, r.margin);
    EXPECT_EQ(c.tx_delay_ms, 123u);
    EXPECT_EQ(c.internal_sample_rate, 24000u);
    const Ax25RxAcquisition a = ax25_rx_acquisition(static_cast<RxProfile>(r.value));
    EXPECT_EQ(a.dcd_hang_ms, r.hang);
  }
}

// Feeds audio in blocks of 8 samples and notes where the published carrier
// state changed (the index of the block end at which it was first seen).
struct CarrierTrace {
  std::vector<std::pair<std::uint64_t, bool>> changes;
  std::uint64_t index = 0;
  bool busy = false;
};

void feed_traced(ax1200::Ax25Afsk1200Modem& modem, CarrierTrace& trace, const std::vector<float>& audio) {
  for (std::size_t at = 0; at < audio.size(); at += 8) {
    const std::size_t n = std::min<std::size_t>(8, audio.size() - at);
    modem.process_receive_audio(AudioFrameView{audio.data() + at, n, 48000, trace.index});
    trace.index += n;
    if (modem.channel_busy() != trace.busy) {
      trace.busy = !trace.busy;
      trace.changes.emplace_back(trace.index, trace.busy);
    }
    while (modem.poll_event()) {
    }
    while (modem.poll_frame_event()) {
    }
  }
}

std::vector<float> tone(std::size_t samples, double hz, double amplitude = 0.5) {
  std::vector<float> out(samples);
  for (std::size_t i = 0; i < samples; ++i)
    out[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 48000));
  return out;
}

TEST(CarrierDetect, OpenAndCloseTimingPerProfile) {
  struct Case {
    RxProfile profile;
    std::uint64_t attack_samples, hang_samples;
  };
  const Case cases[] = {
      {RxProfile::MaximumReach, 144, 14400}, {RxProfile::Balanced, 192, 8640}, {RxProfile::Strict, 240, 5280}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(static_cast<int>(tc.profile));
    ModemConfig c = ax1200::test::afsk_config(48000);
    apply_rx_profile(tc.profile, c);
    ax1200::Ax25Afsk1200Modem modem(c);
    CarrierTrace trace;
    feed_traced(modem, trace, std::vector<float>(24000, 0.0f));
    EXPECT_TRUE(trace.changes.empty());
    const std::uint64_t tone_start = trace.index;
    feed_traced(modem, trace, tone(24000, 1200));
    const std::uint64_t tone_end = trace.index;
    feed_traced(modem, trace, std::vector<float>(24000, 0.0f));
    ASSERT_EQ(trace.changes.size(), 2u);
    EXPECT_TRUE(trace.changes[0].second);
    // The window fills and the tone fraction rises before the attack count starts.
    EXPECT_GE(trace.changes[0].first, tone_start + tc.attack_samples);
    EXPECT_LE(trace.changes[0].first, tone_start + tc.attack_samples + 200);
    EXPECT_FALSE(trace.changes[1].second);
    EXPECT_GE(trace.changes[1].first, tone_end + tc.hang_samples);
    EXPECT_LE(trace.changes[1].first, tone_end + tc.hang_samples + 100);
  }
}

TEST(CarrierDetect, SilenceAndNoiseNeverOpen) {
  ax1200::Ax25Afsk1200Modem modem(ax1200::test::afsk_config(48000));
  CarrierTrace trace;
  feed_traced(modem, trace, std::vector<float>(24000, 0.0f));
  std::vector<float> noise(96000, 0.0f);
  ax1200::test::add_noise(noise, 0.2);
  feed_traced(modem, trace, noise);
  EXPECT_TRUE(trace.changes.empty());
  EXPECT_EQ(modem.runtime_stats().frames_decoded, 0u);
}

TEST(CarrierDetect, SteadyCarrierStaysBusyOnTheMainPath) {
  ax1200::Ax25Afsk1200Modem modem(ax1200::test::afsk_config(48000));
  CarrierTrace trace;
  feed_traced(modem, trace, std::vector<float>(4800, 0.0f));
  // Twelve seconds of unmodulated mark: the steady envelope keeps the
  // stuck-carrier release from firing.
  const std::vector<float> second = tone(48000, 1200);
  for (int s = 0; s < 12; ++s) feed_traced(modem, trace, second);
  ASSERT_EQ(trace.changes.size(), 1u);
  EXPECT_TRUE(modem.channel_busy());
}

TEST(CarrierDetect, PacketEventsComeInOrder) {
  ax1200::Ax25Afsk1200Modem modem(ax1200::test::afsk_config(48000));
  const auto frame = link::ax25::test::ui_frame("events");
  const auto audio = ax1200::test::render_frame(modem, frame);
  ax1200::test::Feeder rx(modem);
  rx.silence(4800);
  rx.feed(audio);
  rx.silence(24000);
  std::vector<ModemEventType> types;
  std::vector<bool> states;
  std::uint64_t last = 0;
  for (const ModemEvent& e : rx.events) {
    types.push_back(e.type);
    states.push_back(e.state);
    EXPECT_GT(e.sequence, last);
    last = e.sequence;
  }
  const std::vector<ModemEventType> expected_types = {
      ModemEventType::channel_busy, ModemEventType::reception_started, ModemEventType::channel_busy,
      ModemEventType::reception_ended};
  EXPECT_EQ(types, expected_types);
  EXPECT_EQ(states, (std::vector<bool>{true, true, false, false}));
  ASSERT_EQ(rx.good_frames(), 1u);
  // The frame's sequence number lies between the start and the end events.
  EXPECT_GT(rx.frames[0].sequence, rx.events[1].sequence);
  EXPECT_LT(rx.frames[0].sequence, rx.events[2].sequence);
  EXPECT_FALSE(modem.channel_busy());
  EXPECT_FALSE(modem.packet_signal_active());
}

TEST(CarrierDetect, ResetDuringLoudNoiseLeavesTheDetectorDeaf) {
  ModemConfig c = ax1200::test::afsk_config(48000);
  std::vector<float> loud(24000, 0.0f);
  ax1200::test::add_noise(loud, 0.3);
  ax1200::Ax25Afsk1200Modem tx(c);
  auto packet = ax1200::test::render_frame(tx, link::ax25::test::ui_frame("quiet packet"));
  for (float& s : packet) s *= 0.1f;
  struct Case {
    bool loud_warmup;
    bool expect_busy;
  };
  for (const Case tc : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(tc.loud_warmup);
    ax1200::Ax25Afsk1200Modem modem(c);
    CarrierTrace trace;
    feed_traced(modem, trace, std::vector<float>(24000, 0.0f));
    // The first 200 ms after a reset set the noise floors.
    modem.reset_receive();
    feed_traced(modem, trace, tc.loud_warmup ? loud : std::vector<float>(24000, 0.0f));
    feed_traced(modem, trace, packet);
    bool opened = false;
    for (const auto& change : trace.changes) opened |= change.second;
    EXPECT_EQ(opened, tc.expect_busy);
  }
}

// Tones hopping every 3 ms across the audio band: tone-rich with a steady
// envelope, like a multi-tone data burst, but no packet.
std::vector<float> hopping_tones(std::size_t samples, double amplitude) {
  std::mt19937 rng(5);
  std::vector<float> out(samples);
  double phase = 0.0, hz = 0.0;
  for (std::size_t i = 0; i < samples; ++i) {
    if (i % 150 == 0) hz = 600.0 + 50.0 * static_cast<double>(rng() % 48);
    phase += 2 * std::numbers::pi * hz / 48000;
    out[i] = static_cast<float>(amplitude * std::sin(phase));
  }
  return out;
}

// The listening bench's pink noise level (-23 dBFS RMS).
constexpr double kBenchPinkRms = 0.0708;
constexpr std::uint64_t kOneSecond = 48000;
// The stuck-carrier release closes once the spell is 6 s old.
constexpr std::uint64_t kReleaseAge = 6 * kOneSecond;

// A UI packet at half level, then 12 s more, all in the bench's pink noise.
struct PacketInNoise {
  std::vector<float> audio;
  std::size_t packet_samples = 0;
};

PacketInNoise packet_in_pink(const ModemConfig& c, const char* text, unsigned seed) {
  ax1200::Ax25Afsk1200Modem tx(c);
  PacketInNoise out;
  out.audio = ax1200::test::render_frame(tx, link::ax25::test::ui_frame(text));
  for (float& s : out.audio) s *= 0.5f;
  out.packet_samples = out.audio.size();
  out.audio.resize(out.audio.size() + 12 * kOneSecond, 0.0f);
  ax1200::test::add_pink_noise(out.audio, kBenchPinkRms, seed);
  return out;
}

TEST(CarrierDetect, PinkNoiseAfterAResetAndAPacketIsReleased) {
  // Pink noise at the level of the listening bench (-23 dBFS RMS) is tone-rich
  // enough to hold the carrier over a floor the warm-up could not measure: from
  // the start, or after a reset straight before a packet.
  constexpr unsigned seed = 1;
  const ModemConfig c = ax1200::test::afsk_config(48000, true);
  ax1200::Ax25Afsk1200Modem modem(c);
  CarrierTrace trace;
  std::vector<float> lead(8 * kOneSecond, 0.0f);
  ax1200::test::add_pink_noise(lead, kBenchPinkRms, seed);
  feed_traced(modem, trace, lead);
  EXPECT_FALSE(modem.channel_busy());

  modem.reset_receive();
  const PacketInNoise packet = packet_in_pink(c, "after the reset", seed + 1);
  const std::uint64_t packet_start = trace.index;
  const std::uint64_t packet_end = packet_start + packet.packet_samples;
  std::size_t before = trace.changes.size();
  feed_traced(modem, trace, packet.audio);
  ASSERT_EQ(trace.changes.size(), before + 2);
  EXPECT_TRUE(trace.changes[before].second);
  EXPECT_LT(trace.changes[before].first, packet_start + kOneSecond / 10);
  EXPECT_FALSE(trace.changes[before + 1].second);
  EXPECT_LE(trace.changes[before + 1].first, packet_end + kReleaseAge);
  EXPECT_EQ(modem.runtime_stats().frames_decoded, 1u);

  // That close measured the floor: a long tone-rich burst that is no packet
  // now holds the carrier for as long as it lasts, as on any measured floor.
  std::vector<float> burst = hopping_tones(9 * kOneSecond, 0.25);
  ax1200::test::add_pink_noise(burst, kBenchPinkRms, seed + 2);
  const std::uint64_t burst_start = trace.index;
  before = trace.changes.size();
  feed_traced(modem, trace, burst);
  ASSERT_EQ(trace.changes.size(), before + 1);
  EXPECT_TRUE(trace.changes[before].second);
  EXPECT_LT(trace.changes[before].first, burst_start + kOneSecond / 10);
  EXPECT_TRUE(modem.channel_busy());
}

// A sound card fed nothing until the radio's squelch opens: the warm-up sees
// only silence, then band noise at the listening bench's level.
TEST(CarrierDetect, NoiseAfterASilentWarmUpIsReleasedAndAPacketStillDecodes) {
  const ModemConfig c = ax1200::test::afsk_config(48000, true);
  ax1200::Ax25Afsk1200Modem modem(c);
  CarrierTrace trace;
  feed_traced(modem, trace, std::vector<float>(kOneSecond, 0.0f));
  std::vector<float> noise(12 * kOneSecond, 0.0f);
  ax1200::test::add_pink_noise(noise, kBenchPinkRms, 1);
  feed_traced(modem, trace, noise);
  // The noise opens the carrier (it does at this seed); it is released once
  // the spell is 6 s old and the stuck count has run its 4 s, and does not
  // reopen.
  ASSERT_EQ(trace.changes.size(), 2u);
  EXPECT_TRUE(trace.changes[0].second);
  EXPECT_FALSE(trace.changes[1].second);
  EXPECT_LE(trace.changes[1].first, trace.changes[0].first + kReleaseAge + kOneSecond / 2);

  const PacketInNoise packet = packet_in_pink(c, "after the squelch", 2);
  const std::uint64_t packet_start = trace.index;
  const std::uint64_t packet_end = packet_start + packet.packet_samples;
  feed_traced(modem, trace, packet.audio);
  ASSERT_EQ(trace.changes.size(), 4u);
  EXPECT_TRUE(trace.changes[2].second);
  EXPECT_LT(trace.changes[2].first, packet_start + kOneSecond / 10);
  // The noise after the packet may hold the hang over the re-seeded floor;
  // the packet's own spell is then released by the same rule.
  EXPECT_FALSE(trace.changes[3].second);
  EXPECT_GT(trace.changes[3].first, packet_end);
  EXPECT_FALSE(modem.channel_busy());
  EXPECT_EQ(modem.runtime_stats().frames_decoded, 1u);
}

TEST(CarrierDetect, SteadyToneInNoiseAfterASilentWarmUpStaysBusy) {
  ax1200::Ax25Afsk1200Modem modem(ax1200::test::afsk_config(48000, true));
  CarrierTrace trace;
  feed_traced(modem, trace, std::vector<float>(kOneSecond, 0.0f));
  const std::uint64_t tone_start = trace.index;
  std::vector<float> mark = tone(12 * kOneSecond, 1200, 0.25);
  ax1200::test::add_pink_noise(mark, kBenchPinkRms, 3);
  feed_traced(modem, trace, mark);
  ASSERT_EQ(trace.changes.size(), 1u);
  EXPECT_TRUE(trace.changes[0].second);
  EXPECT_LT(trace.changes[0].first, tone_start + kOneSecond / 10);
  EXPECT_TRUE(modem.channel_busy());
}

// The sample loop keeps the detector's running values apart from the
// receiver while a block goes through: fed in blocks of any size, the
// receiver must hear to the bit what it hears in one block (each sample's
// carrier state, every event and frame and their measurements). The cases
// take it where those values decide: noise that opens the carrier over a
// floor the warm-up could not measure and its release, a packet, tones
// that hold the carrier over the floor that close measured; and tones
// alone over an unmeasured floor, held by their tone fraction.
TEST(CarrierDetect, BlocksOfAnySizeHearWhatOneBlockHears) {
  const ModemConfig c = ax1200::test::afsk_config(48000);
  struct Case {
    const char* name;
    std::vector<float> audio;
    std::size_t frames;
  };
  std::vector<Case> cases;
  {
    std::vector<float> audio(kOneSecond, 0.0f);
    std::vector<float> noise(12 * kOneSecond, 0.0f);
    ax1200::test::add_pink_noise(noise, kBenchPinkRms, 1);
    audio.insert(audio.end(), noise.begin(), noise.end());
    const PacketInNoise packet = packet_in_pink(c, "in blocks of any size", 2);
    audio.insert(audio.end(), packet.audio.begin(), packet.audio.end());
    std::vector<float> burst = hopping_tones(9 * kOneSecond, 0.25);
    ax1200::test::add_pink_noise(burst, kBenchPinkRms, 3);
    audio.insert(audio.end(), burst.begin(), burst.end());
    cases.push_back({"noise, packet, tones in noise", std::move(audio), 1});
  }
  {
    std::vector<float> audio(kOneSecond, 0.0f);
    const std::vector<float> burst = hopping_tones(10 * kOneSecond, 0.25);
    audio.insert(audio.end(), burst.begin(), burst.end());
    cases.push_back({"tones alone after silence", std::move(audio), 0});
  }

  struct Heard {
    std::vector<std::uint8_t> mask;
    std::vector<FrameEvent> frames;
    std::vector<ModemEvent> events;
    SignalMetrics metrics;
  };
  const auto hear = [&c](const std::vector<float>& audio, std::span<const std::size_t> blocks) {
    ax1200::detail::Demodulator d(c, ax1200::detail::DemodRole::main);
    d.start();
    Heard h;
    h.mask.resize(audio.size());
    std::size_t at = 0;
    for (std::size_t b = 0; at < audio.size(); ++b) {
      const std::size_t n = std::min(blocks[b % blocks.size()], audio.size() - at);
      d.feed(AudioFrameView{audio.data() + at, n, 48000, at}, h.mask.data() + at);
      at += n;
      for (; d.frames().front() != nullptr; d.frames().pop()) h.frames.push_back(*d.frames().front());
      for (; d.events().front() != nullptr; d.events().pop()) h.events.push_back(*d.events().front());
    }
    h.metrics = d.metrics();
    return h;
  };
  const std::size_t uneven[] = {1, 7, 333, 960, 4096, 2, 12001};
  const std::size_t eights[] = {8};
  const std::span<const std::size_t> block_cycles[] = {uneven, eights};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::size_t whole[] = {tc.audio.size()};
    const Heard once = hear(tc.audio, whole);
    // Busy past the stuck release's age somewhere, as the case means.
    const auto busy = std::count_if(once.mask.begin(), once.mask.end(), [](std::uint8_t m) {
      return (m & ax1200::detail::kMaskCarrierBusy) != 0;
    });
    EXPECT_GT(static_cast<std::uint64_t>(busy), kReleaseAge);
    ASSERT_EQ(once.frames.size(), tc.frames);
    for (const std::span<const std::size_t> blocks : block_cycles) {
      SCOPED_TRACE(blocks[0]);
      const Heard h = hear(tc.audio, blocks);
      const auto differ = std::mismatch(once.mask.begin(), once.mask.end(), h.mask.begin()).first;
      EXPECT_TRUE(differ == once.mask.end()) << "first sample heard otherwise: " << (differ - once.mask.begin());
      ASSERT_EQ(h.frames.size(), once.frames.size());
      for (std::size_t i = 0; i < h.frames.size(); ++i)
        EXPECT_TRUE(ax1200::test::same_frame_event(h.frames[i], once.frames[i]));
      ASSERT_EQ(h.events.size(), once.events.size());
      for (std::size_t i = 0; i < h.events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(h.events[i].type, once.events[i].type);
        EXPECT_EQ(h.events[i].state, once.events[i].state);
        EXPECT_EQ(h.events[i].sequence, once.events[i].sequence);
        EXPECT_TRUE(ax1200::test::same_metrics(h.events[i].metrics, once.events[i].metrics));
      }
      EXPECT_TRUE(ax1200::test::same_metrics(h.metrics, once.metrics));
    }
  }
}

}  // namespace
}  // namespace tandrel
