// One service pass of a busy AX.25 application session: the pump calls
// service_endpoint and drain_events every 20 ms and then empties the queues,
// so a pass must stay far below 20 ms even while the station sends 16 files
// and receives 128. A sender carries one file to a station at a time, so 128
// senders offer one large file each to the measured station, which sends one
// of its own to each of 16 other stations; once every incoming file is
// accepted, each timed iteration is one pass of the measured station (the
// other stations are ticked and the channel advanced outside the timing).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/ax25/memory_file_store.h"
#include "core/runtimes/ax25_application_session.h"
#include "tests/support/ax25_air.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kSessionBenchSenders = 128;
constexpr std::size_t kSessionBenchSinks = 16;
constexpr std::size_t kSessionBenchFileBytes = 64 * 1024;

tandrel::Ax25ApplicationSessionOptions session_bench_options(const std::string& call, std::uint64_t seed) {
  tandrel::Ax25ApplicationSessionOptions o;
  auto& c = o.endpoint;
  c.source_address = call;
  c.random_seed = seed;
  c.channel_access = false;
  c.transfer_store = std::make_shared<tandrel::transport::ax25::MemoryAx25TransferStore>(std::uint64_t{1} << 30, 256);
  c.max_incoming_files = 128;
  c.max_incoming_per_sender = 16;
  c.max_incoming_file_bytes = std::uint64_t{1} << 30;
  c.max_outgoing_files = 16;
  c.max_outgoing_file_bytes = std::uint64_t{1} << 30;
  o.max_queued_events = 4096;
  return o;
}

struct SessionBenchNode {
  keldrin::test::Ax25AirLink* link = nullptr;
  std::unique_ptr<tandrel::Ax25ApplicationSession> session;
  // Senders whose file was accepted, and those whose file then ended.
  std::set<std::string> accepted;
  std::set<std::string> ended;
};

// Everything the hub would take out of the session on its pump turn.
void session_bench_empty(SessionBenchNode& n) {
  while (auto e = n.session->poll_event()) benchmark::DoNotOptimize(e);
  tandrel::transport::ax25::Ax25DeliveryEvent d;
  while (n.session->poll_delivery_event(d)) benchmark::DoNotOptimize(d);
  tandrel::transport::ax25::Ax25FileEvent f;
  while (n.session->poll_file_event(f)) {
    using Kind = tandrel::transport::ax25::Ax25FileEventKind;
    if (f.kind == Kind::Accepted) n.accepted.insert(f.peer);
    if (f.kind == Kind::Completed || f.kind == Kind::Failed) n.ended.insert(f.peer);
  }
  tandrel::transport::ax25::Ax25StationActionEvent a;
  while (n.session->poll_station_action_event(a)) benchmark::DoNotOptimize(a);
  tandrel::transport::ZvkFileTransferEvent z;
  while (n.session->poll_zvk_file_event(z)) benchmark::DoNotOptimize(z);
}

void session_bench_tick(keldrin::test::Ax25Air& air, SessionBenchNode& n) {
  n.session->service_endpoint(air.now());
  n.session->drain_events(air.now());
  session_bench_empty(n);
}

void BM_SessionServicePass16Out128In(benchmark::State& state) {
  keldrin::test::Ax25Air air;
  std::vector<std::unique_ptr<SessionBenchNode>> nodes;
  const auto add = [&](const std::string& call, std::uint64_t seed) -> SessionBenchNode& {
    nodes.push_back(std::make_unique<SessionBenchNode>());
    SessionBenchNode& n = *nodes.back();
    n.link = &air.add(call);
    n.session = std::make_unique<tandrel::Ax25ApplicationSession>(*n.link, session_bench_options(call, seed));
    return n;
  };
  SessionBenchNode& measured = add("Q9SES", 1);
  std::vector<std::string> sinks;
  for (std::size_t i = 0; i < kSessionBenchSinks; ++i) {
    sinks.push_back("Q9R" + std::to_string(i));
    add(sinks.back(), 2 + i);
  }
  std::vector<SessionBenchNode*> senders;
  for (std::size_t i = 0; i < kSessionBenchSenders; ++i) {
    senders.push_back(&add("Q9S" + std::to_string(i), 100 + i));
  }

  auto bytes = std::make_shared<std::vector<std::uint8_t>>(kSessionBenchFileBytes);
  for (std::size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = static_cast<std::uint8_t>(i * 31 + (i >> 7));
  const auto source = std::make_shared<tandrel::transport::ax25::MemoryAx25FileSource>(bytes);
  std::uint64_t refused = 0;
  const auto submit = [&](SessionBenchNode& from, const std::string& to, std::size_t k) {
    tandrel::transport::Ax25OutboundMetadata meta;
    meta.full_format = true;
    meta.name = "bench-" + std::to_string(k) + ".bin";
    if (from.session->submit_file_source(to, source, meta) != tandrel::transport::TransportTransmitResult::accepted) {
      ++refused;
    }
  };
  for (std::size_t s = 0; s < senders.size(); ++s) submit(*senders[s], "Q9SES", s);
  for (std::size_t k = 0; k < sinks.size(); ++k) submit(measured, sinks[k], 1000 + k);

  // Until every incoming file is accepted (or half an hour of channel time).
  const auto limit = air.now() + 30min;
  while (measured.accepted.size() < kSessionBenchSenders && air.now() < limit) {
    for (auto& n : nodes) session_bench_tick(air, *n);
    air.advance(20ms);
  }

  const double setup_channel_s = std::chrono::duration<double>(air.now() - (limit - 30min)).count();
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& n : nodes) {
      if (n.get() != &measured) session_bench_tick(air, *n);
    }
    air.advance(20ms);
    state.ResumeTiming();
    session_bench_tick(air, measured);
  }
  std::uint64_t outgoing = 0;
  for (const auto& op : measured.session->active_operations()) outgoing += op.zvk_transfer ? 0 : 1;
  state.counters["incoming_accepted"] = static_cast<double>(measured.accepted.size());
  state.counters["incoming_ended"] = static_cast<double>(measured.ended.size());
  state.counters["setup_channel_s"] = setup_channel_s;
  state.counters["outgoing_active"] = static_cast<double>(outgoing);
  state.counters["submissions_refused"] = static_cast<double>(refused);
  state.counters["pump_budget_ms"] = 20;
}
BENCHMARK(BM_SessionServicePass16Out128In)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
