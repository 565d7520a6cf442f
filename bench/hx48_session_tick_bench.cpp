// One session tick taking 16 hostile frames while every memory is full,
// against the 20 ms pump turn the hub gives it.

#include <benchmark/benchmark.h>

#include <string>

#include "core/hx48/hx48_service_session.h"
#include "tests/support/hx48_fake_frame_channel.h"

namespace {

using namespace tandrel;
namespace thx = transport::hx48;

std::vector<std::uint8_t> bench_envelope(const thx::Hx48Packet& packet) {
  std::vector<std::uint8_t> bytes;
  thx::encode_hx48_packet(packet, bytes);
  return bytes;
}

// Frame n of the hostile stream: unfinished live and verified chats,
// presences with counters and capability answers, each from a new sender.
std::vector<std::uint8_t> hostile_frame(std::uint64_t n) {
  thx::Hx48Packet p;
  p.source = "x";
  p.source += std::to_string(n);
  p.destination = "bb2bbb";
  const auto id = static_cast<std::uint32_t>(n);
  switch (n % 4) {
    case 0:
      p.type = thx::Hx48PacketType::chat;
      p.fields = thx::Hx48ChatLiveFields{id, 1, 3};
      p.payload.assign(300, 'a');
      break;
    case 1:
      p.type = thx::Hx48PacketType::verified_chat;
      p.fields = thx::Hx48ChatVerifiedFields{id, 0, 32, 11000, 7};
      p.payload.assign(300, 'b');
      break;
    case 2:
      p.type = thx::Hx48PacketType::presence;
      p.destination.clear();
      p.fields = thx::Hx48PresenceFields{1};
      p.extensions.push_back({thx::kHx48TagCapabilityCounter, {0x01, static_cast<std::uint8_t>(n)}});
      p.payload.assign(200, 'c');
      break;
    default:
      p.type = thx::Hx48PacketType::chat;
      p.fields = thx::Hx48ChatLiveFields{id, 0, 1};
      p.payload.assign(300, 'd');
      break;
  }
  return bench_envelope(p);
}

void BM_Hx48SessionTickHostile(benchmark::State& state) {
  testing::Hx48FakeFrameChannel channel;
  hx48::Hx48ServiceSessionOptions options;
  options.callsign = "bb2bbb";
  options.presence_at_start = false;
  hx48::Hx48ServiceSession session(channel, options, BearerCapabilities{});
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::uint64_t n = 0;
  // Fill every memory before measuring.
  for (int i = 0; i < 2000; ++i) {
    ++n;
    channel.inject_frame(hostile_frame(n), 5.0, n);
    if (i % 16 == 15) {
      now += std::chrono::milliseconds(20);
      session.tick(now);
      channel.send_all(now);
    }
  }
  ZvkServiceEvent event;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 16; ++i) {
      ++n;
      channel.inject_frame(hostile_frame(n), 5.0, n);
    }
    now += std::chrono::milliseconds(20);
    state.ResumeTiming();
    session.tick(now);
    state.PauseTiming();
    channel.send_all(now);
    while (session.poll_event(event)) {
    }
    state.ResumeTiming();
  }
  const auto sizes = session.memory_sizes();
  state.counters["reassemblies"] = static_cast<double>(sizes.reassemblies);
  state.counters["verified_receivers"] = static_cast<double>(sizes.verified_receivers);
  state.counters["heard"] = static_cast<double>(sizes.heard);
}
BENCHMARK(BM_Hx48SessionTickHostile)->Unit(benchmark::kMicrosecond);

}  // namespace
