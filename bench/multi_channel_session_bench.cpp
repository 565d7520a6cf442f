// One pump turn of the FSQ conversation layer: a 15-head FSQ-3 session whose
// heads hold full message logs. A turn drains the receiver (monitor reports,
// slot observations, now and then a decoded message), ticks the session and
// takes the snapshot. The pump runs every 20 ms; a turn must stay far below.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "core/fsq/head_plan.h"
#include "core/fsq/multi_channel_session.h"
#include "core/fsq/slot_plan.h"

namespace {

using namespace std::chrono_literals;
using tandrel::MultiChannelSession;
using TimePoint = MultiChannelSession::TimePoint;

tandrel::MultiChannelSessionOptions fifteen_heads(std::int64_t log_size) {
  tandrel::MultiChannelSessionOptions o;
  o.station = "q0own";
  o.max_messages = log_size;
  // The compatible FSQ-3 plan: five slots, fifteen heads with the extra
  // speeds and multi-lane modes on the anchor.
  o.slots = tandrel::make_slot_plan(tandrel::SlotPlanMode::compatible, tandrel::Speed::baud3, {}, 1);
  o.heads = tandrel::make_head_plan(tandrel::FsqMode::fsq3, o.slots, {});
  return o;
}

tandrel::transport::InboundMessage message(const std::string& from, const std::string& text) {
  tandrel::transport::InboundMessage m;
  m.source = from;
  m.destination = "q9zzz";  // not for this station: recorded, never answered
  m.payload.assign(text.begin(), text.end());
  tandrel::transport::FsqMessageMetadata fsq;
  fsq.callsign_crc_valid = true;
  fsq.trigger = ' ';
  fsq.header_class = 2;
  m.metadata = fsq;
  return m;
}

struct Bench {
  explicit Bench(std::int64_t log_size) : session(fifteen_heads(log_size)) {
    // Fill every head's log, each message from its own station.
    int n = 0;
    for (std::uint64_t h = 0; h < session.head_count(); ++h) {
      for (std::int64_t i = 0; i < log_size; ++i) {
        std::string from = "q";
        from.append(std::to_string(n++ % 900)).append("ab");
        std::string text = "message number ";
        text += std::to_string(i);
        session.ingest(h, message(from, text), now);
        now += 3s;
      }
    }
    session.tick(now);
    while (session.poll_action()) {
    }
  }

  void turn(bool with_message) {
    tandrel::transport::MonitorEvent progress;
    progress.kind = 0;
    for (std::uint64_t h = 0; h < session.head_count(); ++h) session.ingest_monitor(h, progress, now);
    for (std::uint64_t s = 0; s < session.slot_count(); ++s) {
      session.observe_channel(s, tandrel::ChannelObservation{false, 0.0, now});
    }
    if (with_message) {
      // One frame decoded by two heads of one slot.
      std::string from = "q";
      from.append(std::to_string(counter % 900)).append("cd");
      std::string text = "turn ";
      text += std::to_string(counter);
      const auto m = message(from, text);
      ++counter;
      session.ingest(0, m, now);
      session.ingest(1, m, now);
    }
    while (session.poll_action()) {
    }
    session.tick(now);
    while (session.poll_action()) {
    }
    benchmark::DoNotOptimize(session.snapshot());
    now += 20ms;
  }

  TimePoint now = TimePoint{} + 1000s;
  MultiChannelSession session;
  std::uint64_t counter = 0;
};

void BM_PumpTurnIdle(benchmark::State& state) {
  Bench b(state.range(0));
  state.counters["heads"] = static_cast<double>(b.session.head_count());
  for (auto _ : state) b.turn(false);
}
BENCHMARK(BM_PumpTurnIdle)->Arg(256)->Unit(benchmark::kMicrosecond);

void BM_PumpTurnWithMessage(benchmark::State& state) {
  Bench b(state.range(0));
  for (auto _ : state) b.turn(true);
}
BENCHMARK(BM_PumpTurnWithMessage)->Arg(256)->Unit(benchmark::kMicrosecond);

// The snapshot alone, against the size of the head logs.
void BM_Snapshot(benchmark::State& state) {
  Bench b(state.range(0));
  state.counters["messages"] = static_cast<double>(b.session.snapshot().messages.size());
  for (auto _ : state) benchmark::DoNotOptimize(b.session.snapshot());
}
BENCHMARK(BM_Snapshot)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);

}  // namespace
