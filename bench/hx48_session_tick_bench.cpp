// One session tick taking 16 hostile frames while every memory is full,
// against the 20 ms pump turn the hub gives it; and the longest turn of a
// session while a file arrives onto the real disk.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench_scratch.h"
#include "bench/bench_turns.h"
#include "core/ax25/zvk_file_store_adapter.h"
#include "core/hx48/hx48_service_session.h"
#include "core/services/zvk_mail_protocol.h"
#include "tests/support/hx48_fake_frame_channel.h"

namespace {

using namespace tandrel;
namespace thx = transport::hx48;

// Gives the packet's encoded bytes in a fresh vector. It serves both for whole frames and for the
// inner packet that a relay request carries as its payload.
std::vector<std::uint8_t> bench_envelope(const thx::Hx48Packet& packet) {
  std::vector<std::uint8_t> bytes;
  thx::encode_hx48_packet(packet, bytes);
  return bytes;
}

// Frame n of the hostile stream, each from a new sender: unfinished live and
// verified chats, presences with counters, single chats, relay requests,
// capability and heard-list requests, station actions, group signal reports
// and undirected mail queries.
std::vector<std::uint8_t> hostile_frame(std::uint64_t n) {
  // The source name and the id both come from n, so no later frame continues what an earlier one
  // began: a chat sent here as a part stays unfinished in the session's memory.
  thx::Hx48Packet p;
  p.source = "x";
  p.source += std::to_string(n);
  p.destination = "bb2bbb";
  const auto id = static_cast<std::uint32_t>(n);
  // The kinds take turns, so 16 consecutive frames hold every kind at least once and six of them
  // twice. The first measured tick gets n = 2001 to 2016, where kinds 1 to 6 come twice; the next
  // gets 2017 to 2032, where 7, 8, 9, 0, 1 and 2 do.
  switch (n % 10) {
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
      // Only the low byte of n goes into the tag, so n = 2002 gives 210. The wrap at 256 never
      // shows as a counter running backwards, since each sender sends a single frame.
      p.extensions.push_back({thx::kHx48TagCapabilityCounter, {0x01, static_cast<std::uint8_t>(n)}});
      p.payload.assign(200, 'c');
      break;
    case 3:
      p.type = thx::Hx48PacketType::chat;
      p.fields = thx::Hx48ChatLiveFields{id, 0, 1};
      p.payload.assign(300, 'd');
      break;
    case 4: {
      thx::Hx48Packet inner;
      inner.type = thx::Hx48PacketType::chat;
      inner.source = p.source;
      inner.destination = "far";
      // Only values of n ending in 4 get here, so n % 50 yields just 4, 14, 24, 34 and 44: many
      // senders, but five destinations. For n = 2014 the relay is for "far14".
      inner.destination += std::to_string(n % 50);
      inner.fields = thx::Hx48ChatLiveFields{id, 0, 1};
      inner.payload.assign(200, 'r');
      p.type = thx::Hx48PacketType::relay;
      p.fields = thx::Hx48RelayFields{0, 2, {}};
      // The payload is a complete encoded packet with its own source and destination, so inner has
      // to be filled in before this call.
      p.payload = bench_envelope(inner);
      break;
    }
    case 5:
      p.type = thx::Hx48PacketType::capability_request;
      break;
    case 6:
      p.type = thx::Hx48PacketType::heard_list_request;
      p.fields = thx::Hx48HeardRequestFields{0};
      break;
    case 7:
      p.type = thx::Hx48PacketType::action_request;
      p.fields = thx::Hx48ActionRequestFields{thx::Hx48ActionKind::qth, id};
      break;
    case 8:
      p.type = thx::Hx48PacketType::action_request;
      // Has to match an entry in subscribed_groups in the benchmark below, as the default
      // destination has to match its callsign.
      p.destination = "#club";
      p.fields = thx::Hx48ActionRequestFields{thx::Hx48ActionKind::signal_report, id};
      break;
    default: {
      p.type = thx::Hx48PacketType::mail;
      p.destination.clear();
      const auto query = transport::encode_zvk_mail(transport::ZvkMailQuery{});
      p.payload.assign(query.begin(), query.end());
      break;
    }
  }
  return bench_envelope(p);
}

// Each iteration is one tick over 16 new frames. Only session.tick runs with the timer on;
// building and injecting the frames, sending and draining events are left out of the figure.
void BM_Hx48SessionTickHostile(benchmark::State& state) {
  testing::Hx48FakeFrameChannel channel;
  tandrel::hx48::Hx48ServiceSessionOptions options;
  options.callsign = "bb2bbb";
  options.presence_at_start = false;
  // The options open the paths the hostile frames aim at: relaying for kind 4, the group for kind
  // 8 and the station profile for the action requests.
  options.application_relay_enabled = true;
  options.subscribed_groups = {"#club"};
  options.station_action_profile.qth = "JO62QM";
  tandrel::hx48::Hx48ServiceSession session(channel, options, BearerCapabilities{});
  // A made-up clock that moves 20 ms a tick, however long the tick really takes, so the session's
  // sense of time does not depend on the speed of the machine.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::uint64_t n = 0;
  // Fill every memory before measuring.
  for (int i = 0; i < 2000; ++i) {
    ++n;
    channel.inject_frame(hostile_frame(n), 5.0, n);
    // True at i = 15, 31 and so on up to 1999, which makes 125 ticks or 2.5 s of session time. As
    // 2000 is a multiple of 16, no injected frame is left over for the first measured tick.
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
    // Empties the event queue so that events do not pile up over the iterations. The first drain
    // also takes what the filling ticks left, as they poll nothing.
    while (session.poll_event(event)) {
    }
    // The next pass begins by pausing the timer, so it must be running again here.
    state.ResumeTiming();
  }
  // Read once after the last tick; the counters show how full the memories were while the ticks
  // were measured.
  const auto sizes = session.memory_sizes();
  state.counters["reassemblies"] = static_cast<double>(sizes.reassemblies);
  state.counters["verified_receivers"] = static_cast<double>(sizes.verified_receivers);
  state.counters["heard"] = static_cast<double>(sizes.heard);
  state.counters["relay_pending"] = static_cast<double>(sizes.relay_pending);
  state.counters["capability_answers"] = static_cast<double>(sizes.capability_answers);
  state.counters["answered_requests"] = static_cast<double>(sizes.answered_requests);
}
BENCHMARK(BM_Hx48SessionTickHostile)->Unit(benchmark::kMicrosecond);


// A 24,000-byte file from one session to another over the fake channel, on
// the real clock, into a receive store on the scratch volume: the receiving
// session's turns, 20 ms apart as the hub's pump gives them, with its
// store's writes in the turn (argument 0) or on the writer thread (1).
void BM_Hx48FileArrivingTurns(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const bool writer = state.range(0) != 0;
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(24000);
  // The bytes run 1, 30, 59 and so on, modulo 256. As 29 is odd, every byte value occurs once in
  // each 256 bytes.
  for (std::size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = static_cast<std::uint8_t>(i * 29 + 1);
  // Lives outside the loop, so the turn counters cover the receiver's turns of all iterations
  // together.
  std::vector<double> turns_ms;
  for (auto _ : state) {
    const std::filesystem::path root = keldrin_bench_scratch("hx48-file-arriving");
    tandrel::testing::Hx48FakeFrameChannel channel_a;
    tandrel::testing::Hx48FakeFrameChannel channel_b;
    tandrel::testing::Hx48FakeAir air;
    air.join(channel_a);
    air.join(channel_b);
    tandrel::hx48::Hx48ServiceSessionOptions a;
    a.callsign = "aa1aaa";
    a.presence_at_start = false;
    a.receive_store_root = root / "aa1aaa";
    // Copies the sender's options, so apart from callsign and store folder the two sessions differ
    // only in the writer setting.
    tandrel::hx48::Hx48ServiceSessionOptions b = a;
    b.callsign = "bb2bbb";
    b.receive_store_root = root / "bb2bbb";
    b.file_store_writer = writer;
    // Both sessions are declared after the channels and the air, and so are destroyed before them.
    tandrel::hx48::Hx48ServiceSession sender(channel_a, a, BearerCapabilities{});
    tandrel::hx48::Hx48ServiceSession receiver(channel_b, b, BearerCapabilities{});
    auto source = std::make_shared<tandrel::transport::ax25::ZvkAx25FileSourceAdapter>(
        std::make_shared<tandrel::transport::ax25::MemoryAx25FileSource>(bytes));
    sender.send_file("bb2bbb", source, "survey.bin", "", nullptr);
    bool done = false;
    ZvkServiceEvent event;
    // With the sleep below, 3000 turns allow the transfer at least 60 s before it counts as
    // failed.
    for (int turn = 0; turn < 3000 && !done; ++turn) {
      sender.tick(Clock::now());
      channel_a.send_all(Clock::now());
      const auto started = Clock::now();
      // Only this call lies between the two clock readings; the sender's work, the channels and
      // the sleep stay out of the turn times.
      receiver.tick(started);
      turns_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
      channel_b.send_all(Clock::now());
      while (sender.poll_event(event)) {
        const auto* file = std::get_if<ZvkFileServiceEvent>(&event);
        // The sender's own event decides the end, not the receiver's. The flag keeps its value
        // once set, so draining the remaining events cannot clear it.
        done = done || (file != nullptr && file->event.type == tandrel::transport::ZvkFileTransferEventType::outgoing_completed);
      }
      while (receiver.poll_event(event)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!done) state.SkipWithError("the file did not arrive");
  }
  keldrin_bench_turn_counters(state, std::move(turns_ms));
}
// Each argument gets three transfers. Their reported time consists largely of the 20 ms sleeps, so
// the turn counters are the figures to compare.
BENCHMARK(BM_Hx48FileArrivingTurns)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace
