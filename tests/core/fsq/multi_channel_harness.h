/*
 * Runs a MultiChannelSession in simulated time and records what it wants done. A test builds
 * options, hands receptions to Scenario and lets turns pass; each turn collects actions, reports
 * transmissions as complete, ticks the session and moves both clocks on by 20 ms. The actions pile
 * up over the whole scenario, and the query methods filter them or read the session's snapshot.
 */
#pragma once

// Drives a MultiChannelSession with a fake clock: scripted receptions,
// pump turns, and the engine's side of every transmission.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/fsq/head_plan.h"
#include "core/fsq/multi_channel_session.h"
#include "core/fsq/slot_plan.h"
#include "core/station/transport_messages.h"

namespace tandrel::test {

using namespace std::chrono_literals;

inline MultiChannelSessionOptions scenario_options(std::size_t slots = 1) {
  MultiChannelSessionOptions o;
  o.station = "q0own";
  // Equal bounds leave only one possible backoff, so the timing of a scenario is repeatable.
  o.backoff_min_ms = 50;
  o.backoff_max_ms = 50;
  o.prepare_ms = 100;
  o.ptt_tail_ms = 100;
  // Puts the slot with index slots / 2 at 1500, the others 150 apart: two slots lie at 1350 and
  // 1500, three at 1350, 1500 and 1650.
  const double first = 1500.0 - 150.0 * static_cast<double>(slots / 2);
  for (std::size_t i = 0; i < slots; ++i) {
    const double centre = first + 150.0 * static_cast<double>(i);
    // The exact comparison holds because all these centres are whole numbers, which a double
    // stores without rounding; exactly one slot gets true.
    o.slots.push_back(Slot{static_cast<std::int32_t>(i), centre, centre == 1500.0});
  }
  return o;
}

// The compatible plan of a mode with its full head plan.
inline void use_mode_plan(MultiChannelSessionOptions& o, FsqMode mode) {
  const FsqModeInfo& info = fsq_mode_info(mode);
  // Replaces the slots set by scenario_options. The slots must come first, since the head plan is
  // built from them.
  o.slots = make_slot_plan(SlotPlanMode::compatible, info.speed, SlotPlanOptions{}, info.lanes);
  o.heads = make_head_plan(mode, o.slots, HeadPlanOptions{});
}

// Tests fill the first four fields by position, so their order must stay; the defaults after them
// describe a reception that is trusted.
struct Frame {
  std::string source;
  std::string destination;
  char trigger = ' ';
  std::string payload;
  bool crc_valid = true;
  std::int32_t verdict = 3;  // 3 admitted: a trusted message
  bool recovered = false;
};

inline transport::InboundMessage inbound(const Frame& f) {
  transport::InboundMessage m;
  m.source = f.source;
  m.destination = f.destination;
  m.payload.assign(f.payload.begin(), f.payload.end());
  transport::FsqMessageMetadata fsq;
  fsq.callsign_crc_valid = f.crc_valid;
  fsq.verdict = f.verdict;
  fsq.trigger = f.trigger;
  fsq.header_class = 2;
  fsq.recovered_start = f.recovered ? 1 : 0;
  m.metadata = fsq;
  return m;
}

class Scenario {
 public:
  using TimePoint = MultiChannelSession::TimePoint;

  // The clock callback reads wall through this, so a copied or moved Scenario would leave its
  // session reading the old object.
  explicit Scenario(MultiChannelSessionOptions options)
      : session(std::move(options), [this] { return wall; }) {}

  // Passed to the session with each call, while wall is read by the session through its callback.
  // Both are declared before session, so they have their values when it is constructed.
  TimePoint now = TimePoint{} + 1000s;
  WallTime wall = WallTime{} + std::chrono::seconds(1'800'000'000);
  MultiChannelSession session;
  std::vector<SlotAction> actions;
  // The engine reports every transmission complete one turn after it starts.
  bool complete_transmissions = true;

  void advance(std::chrono::milliseconds d) {
    now += d;
    wall += d;
  }

  void drain() {
    while (auto a = session.poll_action()) {
      // The slot is noted before the action is moved into the list.
      if (a->action.type == ProtocolActionType::Transmit) on_air_.push_back(a->slot);
      actions.push_back(std::move(*a));
    }
  }

  // One pump turn of 20 ms.
  void turn() {
    drain();
    // Completion is reported before the tick, so the tick already sees the slot free. While the
    // flag is off the slots stay in on_air_ and are reported in the first turn after it is set
    // again.
    if (complete_transmissions) {
      for (std::uint64_t slot : on_air_) session.notify_transmit_complete(slot, now);
      on_air_.clear();
    }
    session.tick(now);
    drain();
    advance(20ms);
  }

  void run_for(std::chrono::milliseconds total) {
    // Runs whole turns, so 50 ms takes three of them and ends at 60 ms.
    const TimePoint end = now + total;
    while (now < end) turn();
  }

  void receive(std::uint64_t head, const Frame& f, std::optional<double> snr = std::nullopt) {
    session.ingest(head, inbound(f), now, std::nullopt, snr, snr.has_value());
    // Collects the actions at once, so notes can be checked right after a reception. Time does not
    // move, which lets several receptions share one instant.
    drain();
  }

  // A reception the receiver measured as `seconds` long on the air.
  void receive_lasting(std::uint64_t head, const Frame& f, double seconds) {
    session.ingest(head, inbound(f), now, seconds, std::nullopt, false);
    drain();
  }

  std::vector<SlotAction> of_type(ProtocolActionType type) const {
    std::vector<SlotAction> out;
    for (const auto& a : actions) {
      if (a.action.type == type) out.push_back(a);
    }
    return out;
  }

  std::vector<std::string> transmitted() const {
    std::vector<std::string> out;
    for (const auto& a : of_type(ProtocolActionType::Transmit)) out.push_back(a.action.text);
    return out;
  }

  std::vector<std::string> notes() const {
    std::vector<std::string> out;
    for (const auto& a : of_type(ProtocolActionType::AutoReplyNote)) out.push_back(a.action.text);
    return out;
  }

  std::vector<SlotMessage> messages() const { return session.snapshot().messages; }

  std::vector<SlotMessage> incoming() const {
    std::vector<SlotMessage> out;
    // messages() returns a new vector, which the loop keeps alive; the session's own log is not
    // touched.
    for (auto& m : messages()) {
      if (m.message.incoming) out.push_back(m);
    }
    return out;
  }

  // The queued or kept messages this session sent or will send, oldest first.
  std::vector<std::string> outgoing_bodies() const {
    std::vector<std::string> out;
    for (auto& m : messages()) {
      if (!m.message.incoming) out.push_back(m.message.body);
    }
    return out;
  }

 private:
  std::vector<std::uint64_t> on_air_;
};

}  // namespace tandrel::test
