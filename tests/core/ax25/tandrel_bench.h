/*
 * Drives endpoints over a simulated channel, in simulated time. A bench adds stations, each with
 * its own link to the channel; run then alternates between serving every endpoint and moving the
 * clock forward, and what the endpoints report is collected in their stations for the test to
 * inspect. The free functions build messages to send and raw frames to inject. Packet views point
 * into storage they do not own, so they have to be encoded while it is alive.
 */
#pragma once

// Endpoints on the in-memory channel, and builders of the frames they trade.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/ax25/ax25_frame.h"
#include "core/ax25/ax25_tandrel.h"
#include "core/ax25/memory_file_store.h"
#include "core/ax25/tdn1_envelope.h"
#include "core/ax25/tdn2_packet.h"
#include "tests/support/ax25_air.h"

namespace tandrel::transport::ax25::test {

using keldrin::test::Ax25Air;
using keldrin::test::Ax25AirLink;

inline Ax25EndpointConfig station_config(const std::string& call, std::uint64_t seed = 0) {
  Ax25EndpointConfig c;
  c.source_address = call;
  c.random_seed = seed;
  c.channel_access = false;
  // A new store on each call, so stations do not share transfers.
  c.transfer_store = std::make_shared<MemoryAx25TransferStore>(1u << 20, 16);
  return c;
}

struct Station {
  Ax25AirLink* link = nullptr;
  std::unique_ptr<Ax25TandrelEndpoint> endpoint;
  std::vector<InboundMessage> inbound;
  std::vector<MonitorEvent> monitor;
  std::vector<Ax25DeliveryEvent> deliveries;
  std::vector<Ax25ChatOnAir> on_air;

  // Empties four of the endpoint's queues into the vectors, which are not cleared here, so a test
  // sees everything since add. Order holds within one kind of event, not between kinds. Station
  // actions stay behind for take_station_actions.
  void drain() {
    InboundMessage m;
    while (endpoint->poll_inbound_message(m)) inbound.push_back(m);
    MonitorEvent e;
    while (endpoint->poll_monitor_event(e)) monitor.push_back(e);
    Ax25DeliveryEvent d;
    while (endpoint->poll_delivery_event(d)) deliveries.push_back(d);
    Ax25ChatOnAir a;
    while (endpoint->poll_chat_on_air(a)) on_air.push_back(a);
  }
  // True if the state was ever reported, even when a later one followed.
  bool has_delivery(Ax25DeliveryState state) const {
    for (const auto& d : deliveries) {
      if (d.state == state) return true;
    }
    return false;
  }
  std::size_t monitor_count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& e : monitor) n += e.text.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
};

class TandrelBench {
 public:
  Station& add(const std::string& call, Ax25EndpointConfig config) {
    // Held by pointer so that the returned reference stays valid when the vector grows.
    stations_.push_back(std::make_unique<Station>());
    Station& s = *stations_.back();
    // The link comes first because the endpoint is constructed on it.
    s.link = &air.add(call);
    s.endpoint = std::make_unique<Ax25TandrelEndpoint>(*s.link, std::move(config));
    // The owner's first pump turn sets the endpoint's time to the channel's.
    s.endpoint->service_at(air.now());
    s.drain();
    return s;
  }
  Station& add(const std::string& call) { return add(call, station_config(call)); }

  // Every endpoint is served every 20 ms of simulated time, like the pump.
  void run(std::chrono::milliseconds duration, std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
    // Serve, then advance: a duration of 50 ms with 20 ms steps takes three rounds and moves the
    // clock 60 ms. What the last advance delivers is picked up by the next run. The step must be
    // above zero, or the loop does not end.
    for (auto t = std::chrono::milliseconds(0); t < duration; t += step) {
      for (auto& s : stations_) {
        s->endpoint->service_at(air.now());
        s->drain();
      }
      air.advance(step);
    }
  }

  // Declared before stations_, so it is destroyed after the endpoints that were built on its
  // links.
  Ax25Air air;

 private:
  std::vector<std::unique_ptr<Station>> stations_;
};

inline OutboundMessage chat_message(const std::string& to, const std::string& text,
                                    Ax25DeliveryMode mode = Ax25DeliveryMode::live, bool full_format = false) {
  OutboundMessage m;
  m.destination = to;
  m.message_type = 1;
  m.delivery = ServiceKind::directed_chat;
  m.payload = std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
  Ax25OutboundMetadata meta;
  meta.delivery = mode;
  meta.full_format = full_format;
  m.metadata = meta;
  return m;
}

inline std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// A UI frame from `source` to `destination` (and path) carrying `info`.
inline std::vector<std::uint8_t> ui_frame_bytes(std::string_view source, std::string_view destination,
                                                std::span<const std::uint8_t> info,
                                                std::initializer_list<std::pair<const char*, bool>> path = {},
                                                std::uint8_t pid = 0xF0) {
  link::ax25::Ax25UiFrameView v;
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
  EXPECT_TRUE(link::ax25::Ax25Address::parse(source, v.source));
  EXPECT_TRUE(link::ax25::Ax25Address::parse(destination, v.destination));
  for (const auto& [text, repeated] : path) {
    EXPECT_TRUE(link::ax25::Ax25Address::parse(text, v.digipeaters[v.digipeater_count]));
    v.digipeaters[v.digipeater_count++].repeated = repeated;
  }
  v.pid = pid;
  v.info = info;
  PacketBuffer out;
  EXPECT_TRUE(link::ax25::encode_ui_frame(v, out));
  return {out.bytes.begin(), out.bytes.begin() + out.length};
}

inline std::vector<std::uint8_t> tdn2_bytes(const Tdn2PacketView& p) {
  PacketBuffer out;
  EXPECT_TRUE(encode_tdn2_packet(p, out));
  return {out.bytes.begin(), out.bytes.begin() + out.length};
}

inline std::vector<std::uint8_t> tdn1_bytes(std::string_view source, std::string_view destination,
                                            std::string_view text, std::uint64_t id, std::uint16_t kind = 1) {
  TandrelEnvelopeView e;
  e.message_type = kind;
  // Id 0 is encoded as 1 for now, and overwritten below.
  e.message_id = id == 0 ? 1 : id;
  e.source = source;
  e.destination = destination;
  e.payload = {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
  PacketBuffer out;
  EXPECT_TRUE(encode_tandrel_envelope(e, out));
  std::vector<std::uint8_t> bytes(out.bytes.begin(), out.bytes.begin() + out.length);
  if (id == 0) {
    // The writer refuses id 0; a careless sender's envelope is built by hand.
    std::fill(bytes.begin() + 7, bytes.begin() + 15, std::uint8_t{0});
    // The changed id bytes make the trailing CRC stale. It covers all but its own four bytes and
    // is stored high byte first, with shifts of 24, 16, 8 and 0.
    const std::uint32_t crc = crc32_ieee({bytes.data(), bytes.size() - 4});
    for (int i = 0; i < 4; ++i) bytes[bytes.size() - 4 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  }
  return bytes;
}

// A one-fragment TDN2 chat packet.
inline Tdn2PacketView chat_packet(std::span<const std::uint8_t> payload, std::uint32_t session, std::uint32_t message,
                                  std::uint32_t index = 0, std::uint32_t count = 1, bool verified = false) {
  Tdn2PacketView p;
  p.type = Tdn2PacketType::chat;
  // Bit 0 marks the first fragment, bit 1 the last, bit 2 a verified message. A lone fragment gets
  // 3, the middle one of three gets 0, the last of three gets 2.
  p.flags = static_cast<std::uint8_t>((index == 0 ? 1 : 0) | (index + 1 == count ? 2 : 0) | (verified ? 4 : 0));
  p.session_id = session;
  p.object_id = message;
  p.fragment_index = index;
  p.fragment_count = count;
  p.payload = payload;
  return p;
}

inline FrameEvent frame_event(const std::vector<std::uint8_t>& bytes, bool fcs_ok = true) {
  FrameEvent f;
  f.kind = FrameEvent::kFrame;
  f.fcs_ok = fcs_ok;
  f.ax25_ok = fcs_ok;
  // Input longer than the frame's buffer is cut to fit, so the copy cannot overrun it.
  f.frame.length = static_cast<std::uint16_t>(std::min<std::size_t>(bytes.size(), f.frame.bytes.size()));
  std::copy_n(bytes.begin(), f.frame.length, f.frame.bytes.begin());
  return f;
}

// Borrows the text, which must outlive the span.
inline std::span<const std::uint8_t> span_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A one-fragment chat packet that names its final destination.
inline std::vector<std::uint8_t> named_chat_bytes(std::string_view text, std::uint32_t session, std::uint32_t message,
                                                  std::string_view name) {
  Tdn2PacketView p = chat_packet(span_of(text), session, message);
  p.flags |= kTdn2FlagGroup;
  p.group = name;
  return tdn2_bytes(p);
}

// A relayed frame from `from` to `to` whose extension names the origin.
inline std::vector<std::uint8_t> relayed_frame(std::string_view from, std::string_view to, std::uint8_t hops,
                                               std::vector<std::uint8_t> name, const std::vector<std::uint8_t>& inner,
                                               int name_length = -1) {
  // Layout: hop count, name length, name. A seven-byte name with 2 hops starts 2, 7. Passing
  // name_length writes a length that can disagree with the bytes; a negative one uses the real
  // size.
  std::vector<std::uint8_t> ext{hops, static_cast<std::uint8_t>(name_length < 0 ? name.size() : name_length)};
  ext.insert(ext.end(), name.begin(), name.end());
  Tdn2PacketView p;
  p.type = Tdn2PacketType::relayed_frame;
  p.session_id = 77;
  p.object_id = 78;
  p.extension = ext;
  p.payload = inner;
  return ui_frame_bytes(from, to, tdn2_bytes(p));
}

// A capability packet from `from` with the given limits and flags, or with
// `question` set a capability question; to "allcall" it is a broadcast.
inline std::vector<std::uint8_t> capability_frame(std::string_view from, std::string_view to, std::uint32_t features,
                                                  std::uint16_t block_limit = 185, std::uint8_t window = 16,
                                                  std::uint8_t group = 16, std::uint8_t parity = 4,
                                                  std::uint32_t size_limit = 10485760, bool question = false) {
  // Shared by all callers in the process, so each packet gets a fresh object id, but its value
  // depends on how many were built before.
  static std::uint32_t next_id = 0x98;
  Tdn2Capabilities caps;
  caps.size_limit = size_limit;
  caps.limit_a = window;
  caps.limit_b = group;
  caps.count = (features & 0x20) != 0 ? parity : 0;  // the parity flag and count go together
  caps.payload_limit = block_limit;
  caps.features = features;
  PacketBuffer payload;
  EXPECT_TRUE(encode_tdn2_capabilities(caps, payload));
  Tdn2PacketView p;
  p.type = question ? Tdn2PacketType::capability_request : Tdn2PacketType::capability;
  p.flags = question ? 0x20 : 0x40;
  p.session_id = 0x99;
  p.object_id = next_id++;
  p.payload = {payload.bytes.data(), payload.length};
  // A broadcast is sent to the address APZTV1, with the real audience in the group field.
  const bool broadcast = to == "allcall";
  if (broadcast) {
    p.flags |= kTdn2FlagGroup;
    p.group = "allcall";
  }
  return ui_frame_bytes(from, broadcast ? std::string_view("APZTV1") : to, tdn2_bytes(p));
}

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A and B hear only R, and A has learnt R's capabilities (R not relaying).
// While `cut` is set A no longer hears R.
struct RelayCheckStations {
  bool cut = false;
  // These point at stations the bench owns, so the bench must outlive their use.
  Station* a = nullptr;
  Station* r = nullptr;
  Station* b = nullptr;
};

inline void add_relay_check_stations(TandrelBench& bench, RelayCheckStations& s) {
  // Keeps a reference to s, so s has to live as long as the bench runs, and a later change of cut
  // is seen the next time the channel asks. The cut is one-way: Q9RRR still hears Q9AAA.
  bench.air.set_hearing([&s](const std::string& from, const std::string& to) {
    if ((from == "Q9AAA" && to == "Q9BBB") || (from == "Q9BBB" && to == "Q9AAA")) return false;
    return !(s.cut && from == "Q9RRR" && to == "Q9AAA");
  });
  s.a = &bench.add("Q9AAA", station_config("Q9AAA", 1));
  s.r = &bench.add("Q9RRR", station_config("Q9RRR", 3));
  s.b = &bench.add("Q9BBB", station_config("Q9BBB", 2));
  EXPECT_TRUE(s.a->endpoint->request_capabilities("Q9RRR"));
  // Three seconds make 150 rounds, in which the question and its answer cross the channel.
  bench.run(std::chrono::seconds(3));
  // The lookup is in lower case, so it also shows that case does not matter.
  EXPECT_TRUE(s.a->endpoint->peer_capabilities("q9rrr").has_value());
}

// ---- station actions ----
inline std::vector<Ax25StationActionEvent> take_station_actions(Station& s) {
  // Removes the events as it reads them; a second call returns what has arrived since.
  std::vector<Ax25StationActionEvent> out;
  Ax25StationActionEvent e;
  while (s.endpoint->poll_station_action_event(e)) out.push_back(e);
  return out;
}

// A station-action packet as another station would send it.
inline std::vector<std::uint8_t> station_action_frame(std::string_view from, std::string_view to, std::uint8_t flags,
                                                      Tdn2StationAction action, Tdn2ActionStatus status,
                                                      std::uint32_t session, std::uint32_t message,
                                                      std::span<const std::uint8_t> payload = {},
                                                      std::string_view name = {}) {
  Tdn2StationActionExtension ext;
  ext.action = action;
  ext.status = status;
  // The packet view refers to this array, so it has to last until the packet is encoded.
  std::array<std::uint8_t, kTdn2StationActionExtensionBytes> eb{};
  EXPECT_TRUE(encode_tdn2_station_action_extension(ext, eb));
  Tdn2PacketView p;
  p.type = Tdn2PacketType::station_action;
  p.flags = static_cast<std::uint8_t>(flags | (name.empty() ? 0 : kTdn2FlagGroup));
  p.session_id = session;
  p.object_id = message;
  p.group = name;
  p.extension = eb;
  p.payload = payload;
  // With a name given, `to` is not used: the frame goes to APZTV1 and the name picks the receiver.
  return ui_frame_bytes(from, name.empty() ? to : std::string_view("APZTV1"), tdn2_bytes(p));
}

}  // namespace tandrel::transport::ax25::test
