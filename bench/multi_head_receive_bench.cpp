// CPU cost of the multi-head receiver with the default FSQ-3 head plan (five
// slots, the other speeds and the multi-lane modes on the anchor: 15 heads),
// fed 20 ms blocks at 16000 Hz as the pump does. The figure that matters is
// core_fraction: CPU seconds per second of audio. The receiver runs inside the
// GUI pump, so it has to stay well under a quarter of a core.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/support/paced_feed.h"
#include "bench/support/pink_noise.h"
#include "core/fsq/fsq_legacy.h"
#include "core/fsq/head_plan.h"
#include "core/fsq/multi_head_receiver.h"
#include "core/fsq/slot_plan.h"

namespace {

using tandrel::NativeMultiHeadReceiver;

constexpr std::uint32_t kHeadRate = 16000;

std::vector<NativeMultiHeadReceiver::HeadConfig> fsq3_heads(tandrel::SlotPlanMode plan_mode) {
  const auto slots = tandrel::make_slot_plan(plan_mode, tandrel::Speed::baud3, {}, 1);
  const auto plan = tandrel::make_head_plan(tandrel::FsqMode::fsq3, slots, {});
  std::vector<NativeMultiHeadReceiver::HeadConfig> heads;
  for (const auto& h : plan) heads.push_back({h.center_hz, h.speed, h.lanes});
  return heads;
}

std::vector<NativeMultiHeadReceiver::HeadConfig> default_fsq3_heads() {
  return fsq3_heads(tandrel::SlotPlanMode::compatible);
}

// The heads hear at `heard` Hz (the render rate when 0).
tandrel::ModemConfig modem_config(std::uint32_t heard = 0) {
  tandrel::ModemConfig c;
  c.internal_sample_rate = kHeadRate;
  c.receive_sample_rate = heard;
  c.fsq_speed = tandrel::Speed::baud3;
  return c;
}

tandrel::FsqStationOptions station(const char* callsign) {
  tandrel::FsqStationOptions s;
  s.callsign = callsign;
  return s;
}

tandrel::transport::OutboundMessage directed(const std::string& text) {
  tandrel::transport::OutboundMessage m;
  m.destination = "w1aw";
  m.message_type = tandrel::transport::fsq_legacy::message_type_for_trigger(' ');
  m.payload = std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
  tandrel::transport::FsqOutboundMetadata md;
  md.trigger = ' ';
  m.metadata = md;
  return m;
}

// Two FSQ-3 stations on two slots at once, in noise, with a second of
// quiet channel before and after.
std::vector<float> channel_audio() {
  NativeMultiHeadReceiver tx(std::vector<double>{1077.9609375, 1500.0}, modem_config(), station("ab1cd"), {});
  std::vector<std::vector<float>> signals(2);
  std::vector<float> block(4096);
  for (std::size_t head = 0; head < 2; ++head) {
    tx.begin_transmit(head, directed(head == 0 ? "cq de ab1cd" : "all ok here"));
    while (true) {
      const std::size_t n = tx.render_transmit_audio({block.data(), block.size(), kHeadRate, 0});
      if (n == 0 && tx.transmit_complete()) break;
      signals[head].insert(signals[head].end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }
  const std::size_t offsets[2] = {kHeadRate, 2 * kHeadRate};
  std::vector<float> audio(std::max(offsets[0] + signals[0].size(), offsets[1] + signals[1].size()) + kHeadRate, 0.0f);
  for (std::size_t head = 0; head < 2; ++head) {
    for (std::size_t i = 0; i < signals[head].size(); ++i) audio[offsets[head] + i] += 0.4f * signals[head][i];
  }
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  for (auto& x : audio) x += noise(rng);
  return audio;
}

void BM_MultiHeadReceiveDefaultFsq3(benchmark::State& state) {
  const auto heads = default_fsq3_heads();
  NativeMultiHeadReceiver rx(heads, modem_config(), station("w1aw"), {});
  const std::vector<float> audio = channel_audio();
  std::size_t events = 0;
  std::size_t messages = 0;
  for (auto _ : state) {
    for (std::size_t pos = 0; pos + 320 <= audio.size(); pos += 320) {
      rx.process_receive_audio({audio.data() + pos, 320, kHeadRate, 0});
      while (auto e = rx.poll_event()) {
        ++events;
        messages += std::holds_alternative<tandrel::transport::InboundMessage>(e->event);
      }
    }
  }
  const double audio_seconds = static_cast<double>(audio.size()) / kHeadRate;
  state.counters["heads"] = static_cast<double>(heads.size());
  // Per pass over the audio.
  state.counters["events"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kAvgIterations);
  state.counters["messages"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kAvgIterations);
  // Audio seconds per CPU second, inverted: CPU seconds per audio second.
  state.counters["core_fraction"] = benchmark::Counter(audio_seconds * static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_MultiHeadReceiveDefaultFsq3)->Unit(benchmark::kMillisecond);

// The same heads listening to `audio` at `rate` Hz as a station hears a band
// all day, in 20 ms blocks, the stream running on across passes (no
// restart), after one pass outside the timing for the equalisers to settle.
void listen_to(benchmark::State& state, const std::vector<float>& audio, std::uint32_t rate,
               const std::vector<NativeMultiHeadReceiver::HeadConfig>& heads = default_fsq3_heads()) {
  NativeMultiHeadReceiver rx(heads, modem_config(rate), station("w1aw"), {});
  const std::size_t block = rate / 50;
  std::size_t events = 0;
  auto listen = [&] {
    for (std::size_t pos = 0; pos + block <= audio.size(); pos += block) {
      rx.process_receive_audio({audio.data() + pos, block, rate, 0});
      while (rx.poll_event()) ++events;
    }
  };
  listen();
  events = 0;
  for (auto _ : state) listen();
  const double audio_seconds = static_cast<double>(audio.size()) / rate;
  state.counters["events"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kAvgIterations);
  state.counters["core_fraction"] =
      benchmark::Counter(audio_seconds * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A quiet band: thirty seconds of pink noise at -23 dBFS, nothing sent, heard
// at range(0) Hz: the render rate, or half of it as the FSQ engine's heads
// hear.
void BM_MultiHeadListeningPinkFsq3(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  listen_to(state, keldrin::bench::pink_noise_23dbfs(30 * rate, 3), rate);
}

BENCHMARK(BM_MultiHeadListeningPinkFsq3)->Arg(kHeadRate)->Arg(kHeadRate / 2)->Unit(benchmark::kMillisecond);

// Digital silence (a muted or idle sound card): thirty seconds of zeros.
void BM_MultiHeadListeningSilenceFsq3(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  listen_to(state, std::vector<float>(30 * rate, 0.0f), rate);
}

BENCHMARK(BM_MultiHeadListeningSilenceFsq3)->Arg(kHeadRate)->Arg(kHeadRate / 2)->Unit(benchmark::kMillisecond);

// A station listening on one slot (the other speeds and the multi-lane
// modes on it: 11 heads), as the engine's heads hear, at half the render
// rate: thirty seconds of pink noise (range(0) 1) or of digital silence.
void BM_MultiHeadListeningOneSlotFsq3(benchmark::State& state) {
  constexpr std::uint32_t kRate = kHeadRate / 2;
  const std::vector<float> audio =
      state.range(0) != 0 ? keldrin::bench::pink_noise_23dbfs(30 * kRate, 3) : std::vector<float>(30 * kRate, 0.0f);
  listen_to(state, audio, kRate, fsq3_heads(tandrel::SlotPlanMode::single_slot));
}

BENCHMARK(BM_MultiHeadListeningOneSlotFsq3)->ArgName("pink")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The same heads fed `audio` in real time as the program feeds its receive
// worker, range(0) blocks a wake, set beside the back-to-back figures above:
// the gap is what a core that idles between short bursts adds to them, and
// what taking several blocks a wake saves. Twelve seconds of audio a case,
// in real time.
void listen_paced(benchmark::State& state, const std::vector<float>& audio) {
  const auto heads = default_fsq3_heads();
  NativeMultiHeadReceiver rx(heads, modem_config(), station("w1aw"), {});
  const std::size_t blocks = audio.size() / 320;
  const auto feed = [&](std::size_t i) {
    rx.process_receive_audio({audio.data() + i * 320, 320, kHeadRate, 0});
    while (rx.poll_event()) {
    }
  };
  for (std::size_t i = 0; i < blocks; ++i) feed(i);
  double pct = 0.0;
  for (auto _ : state) pct = keldrin::bench::paced_core_pct(blocks, static_cast<std::size_t>(state.range(0)), feed);
  state.counters["core_pct"] = pct;
}

void BM_MultiHeadListeningPinkFsq3Paced(benchmark::State& state) {
  listen_paced(state, keldrin::bench::pink_noise_23dbfs(12 * kHeadRate, 3));
}

void BM_MultiHeadListeningSilenceFsq3Paced(benchmark::State& state) {
  listen_paced(state, std::vector<float>(12 * kHeadRate, 0.0f));
}

BENCHMARK(BM_MultiHeadListeningPinkFsq3Paced)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_MultiHeadListeningSilenceFsq3Paced)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
