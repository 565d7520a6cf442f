#pragma once

// Sessions joined over the fake frame channel, and small helpers to build
// envelopes and sort events.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/hx48/hx48_service_session.h"
#include "tests/support/hx48_fake_frame_channel.h"

namespace tandrel::hx48::test {

using namespace std::chrono_literals;
namespace thx = transport::hx48;
using Clock = std::chrono::steady_clock;

inline std::vector<std::uint8_t> envelope(const thx::Hx48Packet& packet) {
  std::vector<std::uint8_t> bytes;
  EXPECT_TRUE(thx::encode_hx48_packet(packet, bytes));
  return bytes;
}

inline thx::Hx48Packet packet_of(thx::Hx48PacketType type, std::string source, std::string destination,
                                 thx::Hx48PacketFields fields = {}, std::string payload = {}) {
  thx::Hx48Packet packet;
  packet.type = type;
  packet.source = std::move(source);
  packet.destination = std::move(destination);
  packet.fields = std::move(fields);
  packet.payload.assign(payload.begin(), payload.end());
  return packet;
}

// "<prefix><n><suffix>", built by appending (no temporaries for gcc's
// overlap checks to trip over).
inline std::string numbered(const char* prefix, std::uint64_t n, const char* suffix = "") {
  std::string out = prefix;
  out += std::to_string(n);
  out += suffix;
  return out;
}

// A relay packet from `requester` to `relay` carrying `inner` whole.
inline thx::Hx48Packet relay_of(std::string requester, std::string relay, const thx::Hx48Packet& inner,
                                std::uint8_t hops = 0, std::uint8_t limit = 2, std::string via = {}) {
  thx::Hx48Packet packet;
  packet.type = thx::Hx48PacketType::relay;
  packet.source = std::move(requester);
  packet.destination = std::move(relay);
  packet.fields = thx::Hx48RelayFields{hops, limit, std::move(via)};
  packet.payload = envelope(inner);
  return packet;
}

template <typename T>
std::vector<T> events_of(const std::vector<ZvkServiceEvent>& events) {
  std::vector<T> out;
  for (const auto& event : events) {
    if (const auto* e = std::get_if<T>(&event)) out.push_back(*e);
  }
  return out;
}

inline std::vector<ZvkServiceEvent> drain(Hx48ServiceSession& session) {
  std::vector<ZvkServiceEvent> out;
  ZvkServiceEvent event;
  while (session.poll_event(event)) out.push_back(event);
  return out;
}

inline Hx48ServiceSessionOptions station_options(std::string callsign) {
  Hx48ServiceSessionOptions options;
  options.callsign = std::move(callsign);
  options.presence_at_start = false;
  return options;
}

// One station: a fake channel and a session over it.
struct Station {
  explicit Station(std::string callsign, Hx48ServiceSessionOptions options = {}) {
    if (options.callsign.empty()) {
      options = station_options(std::move(callsign));
    }
    session = std::make_unique<Hx48ServiceSession>(channel, std::move(options), BearerCapabilities{});
  }
  testing::Hx48FakeFrameChannel channel;
  std::unique_ptr<Hx48ServiceSession> session;
  std::vector<ZvkServiceEvent> events;

  void collect() {
    auto more = drain(*session);
    events.insert(events.end(), more.begin(), more.end());
  }
};

// Stations sharing one air; every step ticks each session, then sends all
// it queued. Time moves by `step` per turn.
struct Net {
  explicit Net(std::vector<std::string> callsigns) {
    for (auto& call : callsigns) stations.push_back(std::make_unique<Station>(call));
    for (auto& s : stations) air.join(s->channel);
    // Give every session the test's time before anything is submitted.
    for (auto& s : stations) s->session->tick(now);
  }
  struct WithOptions {};
  Net(WithOptions, std::vector<Hx48ServiceSessionOptions> options) {
    for (auto& o : options) {
      std::string call = o.callsign;
      stations.push_back(std::make_unique<Station>(call, std::move(o)));
    }
    for (auto& s : stations) air.join(s->channel);
    for (auto& s : stations) s->session->tick(now);
  }
  Station& operator[](std::size_t i) { return *stations[i]; }

  void run(int turns, std::chrono::milliseconds step = 500ms, bool send = true) {
    for (int i = 0; i < turns; ++i) {
      now += step;
      for (auto& s : stations) {
        s->session->tick(now);
        if (send) s->channel.send_all(now);
        s->collect();
      }
    }
  }

  std::vector<std::unique_ptr<Station>> stations;
  testing::Hx48FakeAir air;
  Clock::time_point now = Clock::time_point{} + 1000s;
};

}  // namespace tandrel::hx48::test
