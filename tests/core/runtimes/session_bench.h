#pragma once

// AX.25 application sessions on the in-memory channel, each ticked every
// 20 ms of simulated time as a runtime ticks it, with everything they queue
// gathered for the test to read.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/runtimes/ax25_application_session.h"
#include "tests/core/ax25/tandrel_bench.h"

namespace tandrel::session_test {

using keldrin::test::Ax25Air;
using keldrin::test::Ax25AirLink;
using transport::ax25::Ax25DeliveryEvent;
using transport::ax25::Ax25DeliveryState;

inline Ax25ApplicationSessionOptions session_options(const std::string& call, std::uint64_t seed) {
  Ax25ApplicationSessionOptions o;
  o.endpoint = transport::ax25::test::station_config(call, seed);
  return o;
}

struct SessionStation {
  Ax25AirLink* link = nullptr;
  std::unique_ptr<Ax25ApplicationSession> session;
  std::vector<RadioRuntimeEvent> events;
  std::vector<Ax25DeliveryEvent> deliveries;

  void collect() {
    while (auto e = session->poll_event()) events.push_back(std::move(*e));
    Ax25DeliveryEvent d;
    while (session->poll_delivery_event(d)) deliveries.push_back(d);
  }
  std::vector<transport::InboundMessage> inbound() const {
    std::vector<transport::InboundMessage> out;
    for (const auto& e : events) {
      if (const auto* m = std::get_if<transport::InboundMessage>(&e.value)) out.push_back(*m);
    }
    return out;
  }
  const Ax25DeliveryEvent* last_final() const {
    for (auto it = deliveries.rbegin(); it != deliveries.rend(); ++it) {
      if (transport::ax25::is_final(it->state)) return &*it;
    }
    return nullptr;
  }
};

class SessionBench {
 public:
  SessionStation& add(const std::string& call, Ax25ApplicationSessionOptions options) {
    stations_.push_back(std::make_unique<SessionStation>());
    SessionStation& s = *stations_.back();
    s.link = &air.add(call);
    s.session = std::make_unique<Ax25ApplicationSession>(*s.link, std::move(options));
    tick(s);
    return s;
  }
  SessionStation& add(const std::string& call, std::uint64_t seed) { return add(call, session_options(call, seed)); }

  // One runtime tick of one station: service, then drain, with the same time.
  void tick(SessionStation& s) {
    s.session->service_endpoint(air.now());
    s.session->drain_events(air.now());
    if (collecting) s.collect();
  }

  void run(std::chrono::milliseconds duration, std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
    for (auto t = std::chrono::milliseconds(0); t < duration; t += step) {
      for (auto& s : stations_) tick(*s);
      air.advance(step);
    }
  }

  Ax25Air air;
  // Off: the queues are left for the test to poll itself.
  bool collecting = true;

 private:
  std::vector<std::unique_ptr<SessionStation>> stations_;
};

inline transport::OutboundMessage session_chat(const std::string& to, const std::string& text) {
  return transport::ax25::test::chat_message(to, text);
}

}  // namespace tandrel::session_test
