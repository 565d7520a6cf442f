/*
 * Wires sessions to links on one shared Ax25Air and steps them by hand, with no threads or real
 * clock. A tick services a session, drains it and, while collecting is on, moves its queued output
 * into the station's vectors, where the tests and the small finders read it. In a round of run or
 * run_until every station ticks at the same time, and only then does the air advance.
 */
#pragma once

// AX.25 application sessions on the in-memory channel, each ticked every
// 20 ms of simulated time as a runtime ticks it, with everything they queue
// gathered for the test to read.

#include <algorithm>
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

// The link belongs to the air, the session to the station. The vectors only grow, so an index into
// them stays meaningful through a whole test.
struct SessionStation {
  Ax25AirLink* link = nullptr;
  std::unique_ptr<Ax25ApplicationSession> session;
  std::vector<RadioRuntimeEvent> events;
  std::vector<Ax25DeliveryEvent> deliveries;
  std::vector<transport::ax25::Ax25FileEvent> files;
  std::vector<transport::ax25::Ax25StationActionEvent> actions;
  std::vector<Ax25AutomaticAnswer> answers;

  // Empties each queue until its poll returns false. Order is kept within a queue, but the order
  // between different queues is lost.
  void collect() {
    while (auto e = session->poll_event()) events.push_back(std::move(*e));
    Ax25DeliveryEvent d;
    while (session->poll_delivery_event(d)) deliveries.push_back(d);
    transport::ax25::Ax25FileEvent f;
    while (session->poll_file_event(f)) files.push_back(f);
    transport::ax25::Ax25StationActionEvent a;
    while (session->poll_station_action_event(a)) actions.push_back(a);
    Ax25AutomaticAnswer answer;
    while (session->poll_automatic_answer(answer)) answers.push_back(answer);
  }
  std::size_t file_events(transport::ax25::Ax25FileEventKind kind) const {
    return static_cast<std::size_t>(
        std::count_if(files.begin(), files.end(), [kind](const auto& f) { return f.kind == kind; }));
  }
  std::vector<transport::InboundMessage> inbound() const {
    std::vector<transport::InboundMessage> out;
    for (const auto& e : events) {
      if (const auto* m = std::get_if<transport::InboundMessage>(&e.value)) out.push_back(*m);
    }
    return out;
  }
  // Searches from the newest event back and returns null when none is final. The pointer goes into
  // deliveries, so a later tick that collects more events can leave it dangling.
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
    // The session is built on *s.link, so the link has to be set first. The tick below means add
    // returns a station that has already been serviced once.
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

  // Runs until `done` holds or `limit` of channel time has passed; true when done.
  template <typename Done>
  bool run_until(Done done, std::chrono::seconds limit) {
    // The condition is tested after each round, so one that already holds still costs a 20 ms
    // round, and a limit of zero returns false without testing it.
    const auto end = air.now() + limit;
    while (air.now() < end) {
      for (auto& s : stations_) tick(*s);
      air.advance(std::chrono::milliseconds(20));
      if (done()) return true;
    }
    return false;
  }

  // Whole steps only, rounded up: 50 ms at the default step makes three rounds and moves the air
  // by 60 ms. The step must be above zero or the loop never ends.
  void run(std::chrono::milliseconds duration, std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
    for (auto t = std::chrono::milliseconds(0); t < duration; t += step) {
      for (auto& s : stations_) tick(*s);
      air.advance(step);
    }
  }

  // Declared before stations_ so that it is destroyed after them, because the sessions hold links
  // that live in the air.
  Ax25Air air;
  // Off: the queues are left for the test to poll itself.
  bool collecting = true;

 private:
  // Held by pointer so that the references add returns stay valid when the vector grows.
  std::vector<std::unique_ptr<SessionStation>> stations_;
};

inline transport::OutboundMessage session_chat(const std::string& to, const std::string& text) {
  return transport::ax25::test::chat_message(to, text);
}

}  // namespace tandrel::session_test
