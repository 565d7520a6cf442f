// One service pass of the AX.25 application endpoint with a 50-frame burst
// waiting on its link and its air-fed tables full: 128 chat reassemblies,
// 256 pending acknowledgements and 512 remembered TDN1 messages, with
// outgoing chats in flight. The pump runs every 20 ms; a pass must stay far
// below that on one core.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/ax25/ax25_frame.h"
#include "core/ax25/ax25_tandrel.h"
#include "core/ax25/memory_file_store.h"
#include "core/ax25/tdn1_envelope.h"
#include "core/ax25/tdn2_packet.h"
#include "tests/support/ax25_air.h"

namespace {

using namespace tandrel;
using namespace tandrel::transport;
using namespace tandrel::transport::ax25;

std::vector<std::uint8_t> bench_ui(const std::string& source, const std::string& destination,
                                   std::span<const std::uint8_t> info) {
  link::ax25::Ax25UiFrameView v;
  link::ax25::Ax25Address::parse(source, v.source);
  link::ax25::Ax25Address::parse(destination, v.destination);
  v.info = info;
  PacketBuffer out;
  link::ax25::encode_ui_frame(v, out);
  return {out.bytes.begin(), out.bytes.begin() + out.length};
}

std::string bench_call(int i) {
  std::string call = "Q";
  call += std::to_string(i % 10);
  call += 'X';
  call += char('A' + i / 10 % 26);
  call += char('A' + i / 260 % 26);
  return call;
}

// A fragment of a verified 8-fragment chat from station i, message m.
std::vector<std::uint8_t> bench_fragment(int i, std::uint32_t m, std::uint32_t index) {
  static const std::vector<std::uint8_t> text(150, 'x');
  Tdn2PacketView p;
  p.type = Tdn2PacketType::chat;
  p.flags = static_cast<std::uint8_t>(0x04 | (index == 0 ? 1 : 0));
  p.session_id = 1000 + static_cast<std::uint32_t>(i);
  p.object_id = m;
  p.fragment_index = index;
  p.fragment_count = 8;
  p.payload = text;
  PacketBuffer packet;
  encode_tdn2_packet(p, packet);
  return bench_ui(bench_call(i), "Q9ABC-7", {packet.bytes.data(), packet.length});
}

std::vector<std::uint8_t> bench_tdn1(int i, std::uint64_t id) {
  static const std::string text = "a short live chat line to fill the duplicate memory";
  TandrelEnvelopeView e;
  e.message_type = 1;
  e.message_id = id;
  const std::string call = bench_call(i);
  e.source = call;
  e.destination = "Q9ABC-7";
  e.payload = {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
  PacketBuffer out;
  encode_tandrel_envelope(e, out);
  return bench_ui(call, "APZTV1", {out.bytes.data(), out.length});
}

void drain(Ax25TandrelEndpoint& e) {
  MonitorEvent m;
  while (e.poll_monitor_event(m)) {
  }
  InboundMessage in;
  while (e.poll_inbound_message(in)) {
  }
  Ax25DeliveryEvent d;
  while (e.poll_delivery_event(d)) {
  }
  Ax25ChatOnAir a;
  while (e.poll_chat_on_air(a)) {
  }
}

// The timed passes: the burst waits on the link 20 ms after the last pass.
void run_bursts(benchmark::State& state, keldrin::test::Ax25Air& air, keldrin::test::Ax25AirLink& link,
                Ax25TandrelEndpoint& endpoint, const std::vector<std::vector<std::uint8_t>>& burst) {
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& f : burst) link.hear(f);
    air.advance(std::chrono::milliseconds(20));
    state.ResumeTiming();
    endpoint.service_at(air.now());
    state.PauseTiming();
    drain(endpoint);
    state.ResumeTiming();
  }
}

void BM_ServicePassBurstOfFifty(benchmark::State& state) {
  keldrin::test::Ax25Air air;
  keldrin::test::Ax25AirLink& link = air.add("me");
  Ax25EndpointConfig config;
  config.source_address = "Q9ABC-7";
  config.random_seed = 3;
  config.channel_access = false;
  config.ack_delay_direct_ms = 3600000;  // acknowledgements stay pending
  config.ack_jitter_direct_ms = 0;
  config.transfer_store = std::make_shared<MemoryAx25TransferStore>(1u << 20, 16);
  Ax25TandrelEndpoint endpoint(link, config);

  // Fill: 256 stations' first fragments (128 reassemblies kept, 256 acks
  // pending) and 512 distinct TDN1 messages.
  for (int i = 0; i < 256; ++i) link.hear(bench_fragment(i, 1, 0));
  for (int i = 0; i < 512; ++i) link.hear(bench_tdn1(i, 1 + static_cast<std::uint64_t>(i)));
  endpoint.service_at(air.now());
  drain(endpoint);
  for (int i = 0; i < 16; ++i) {
    OutboundMessage m;
    m.destination = "Q9DEF";
    m.message_type = 1;
    m.delivery = ServiceKind::directed_chat;
    m.payload = std::make_shared<const std::vector<std::uint8_t>>(900, 'y');
    Ax25OutboundMetadata meta;
    meta.delivery = Ax25DeliveryMode::verified;
    meta.full_format = true;
    m.metadata = meta;
    endpoint.submit_outbound(m);
  }

  // Bursts: 25 further fragments of the kept reassemblies and 25 TDN1
  // copies already heard, so the tables stay full from pass to pass.
  std::vector<std::vector<std::uint8_t>> burst;
  for (int i = 0; i < 25; ++i) burst.push_back(bench_fragment(128 + i, 1, 1 + static_cast<std::uint32_t>(i % 7)));
  for (int i = 0; i < 25; ++i) burst.push_back(bench_tdn1(500 - i, 501 - static_cast<std::uint64_t>(i)));
  run_bursts(state, air, link, endpoint, burst);
  state.counters["frames_per_pass"] = 50;
}
BENCHMARK(BM_ServicePassBurstOfFifty)->Unit(benchmark::kMicrosecond);

// ---- station actions ----
// A station-action request from station i, message m.
std::vector<std::uint8_t> bench_action(int i, std::uint32_t m) {
  Tdn2StationActionExtension ext;
  ext.action = Tdn2StationAction::qth;
  std::array<std::uint8_t, kTdn2StationActionExtensionBytes> eb{};
  encode_tdn2_station_action_extension(ext, eb);
  Tdn2PacketView p;
  p.type = Tdn2PacketType::station_action;
  p.flags = 0x24;
  p.session_id = 2000 + static_cast<std::uint32_t>(i);
  p.object_id = m;
  p.extension = eb;
  PacketBuffer packet;
  encode_tdn2_packet(p, packet);
  return bench_ui(bench_call(i), "Q9ABC-7", {packet.bytes.data(), packet.length});
}

// One pass with 50 repeated station-action requests against a full answer
// cache (each repeat found by a scan from the front) and a full event queue:
// 25 repeats of answered requests are answered again from the cache, 25 of
// requests the host has not answered yet are only counted.
void BM_ServicePassActionBurstOfFifty(benchmark::State& state) {
  keldrin::test::Ax25Air air;
  keldrin::test::Ax25AirLink& link = air.add("me");
  Ax25EndpointConfig config;
  config.source_address = "Q9ABC-7";
  config.random_seed = 3;
  config.channel_access = false;
  config.automatic_signal_reports = true;
  config.transfer_store = std::make_shared<MemoryAx25TransferStore>(1u << 20, 16);
  Ax25TandrelEndpoint endpoint(link, config);
  for (int i = 0; i < 256; ++i) link.hear(bench_action(i, 1));
  endpoint.service_at(air.now());
  drain(endpoint);
  Ax25StationActionEvent e;
  while (endpoint.poll_station_action_event(e)) {
    Ax25StationActionResponse r;
    r.station = e.station;
    r.action = e.action;
    r.payload.assign(40, 'q');
    r.session_id = e.session_id;
    r.message_id = e.message_id;
    endpoint.submit_station_action_response(r);
  }
  // 128 unanswered requests push the oldest 128 answered ones out of the
  // cache and keep the event queue full.
  for (int i = 256; i < 384; ++i) link.hear(bench_action(i, 1));
  std::vector<std::vector<std::uint8_t>> burst;
  for (int i = 0; i < 25; ++i) burst.push_back(bench_action(128 + i, 1));
  for (int i = 0; i < 25; ++i) burst.push_back(bench_action(383 - i, 1));
  endpoint.service_at(air.now());
  drain(endpoint);
  const auto before = endpoint.extended_runtime_stats();
  run_bursts(state, air, link, endpoint, burst);
  const auto after = endpoint.extended_runtime_stats();
  const auto passes = static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.counters["frames_per_pass"] = 50;
  state.counters["repeats_per_pass"] =
      static_cast<double>(after.action_duplicates - before.action_duplicates) / passes;
  state.counters["answers_queued_per_pass"] =
      static_cast<double>(after.scheduler_stats.queued - before.scheduler_stats.queued) / passes;
}
BENCHMARK(BM_ServicePassActionBurstOfFifty)->Unit(benchmark::kMicrosecond);

}  // namespace
