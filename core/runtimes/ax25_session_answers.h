#pragma once

// The automatic traffic the AX.25 application session sends by itself:
// answers to station actions addressed to this station, answers to group
// requests spread over a window, and echoes (repeats other stations asked
// for) sent as broadcast chats. The session owns one of these; what leaves
// goes through an outlet, which the session points at its endpoint.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "core/ax25/ax25_station_action.h"
#include "core/services/station_action_service.h"
#include "core/station/automatic_tx_budget.h"
#include "core/station/group_signal_report.h"
#include "core/station/transport_messages.h"

namespace tandrel {

struct Ax25ApplicationSessionStats {
  std::uint64_t events_dropped = 0;
  std::uint64_t deliveries_dropped = 0;
  std::uint64_t file_events_dropped = 0;
  std::uint64_t station_action_events_dropped = 0;
  std::uint64_t responses_refused = 0;
  std::uint64_t group_answers_scheduled = 0;
  std::uint64_t group_answers_sent = 0;
  std::uint64_t group_answers_dropped = 0;
  std::uint64_t echoes_sent = 0;
  std::uint64_t echoes_not_sent = 0;
};

// An answer the station sent by itself, at once or delayed, for the history.
struct Ax25AutomaticAnswer {
  transport::ax25::Ax25StationActionEvent request;
  transport::ax25::Ax25StationActionResponse response;
};

// Where the session's automatic traffic leaves.
class Ax25AnswerOutlet {
 public:
  virtual ~Ax25AnswerOutlet() = default;
  virtual transport::TransportTransmitResult submit_station_action_response(
      transport::ax25::Ax25StationActionResponse response) = 0;
  // Lets a later copy of a group request that was not answered be answered.
  virtual void release_declined_group_request(std::string_view peer, std::uint32_t session_id,
                                              std::uint32_t message_id) = 0;
  virtual transport::TransportTransmitResult submit_outbound(transport::OutboundMessage message) = 0;
};

// Drops the oldest entry to make room; says whether it dropped one.
template <typename T>
class Ax25SessionQueue {
 public:
  explicit Ax25SessionQueue(std::size_t bound) : bound_(bound == 0 ? 1 : bound) {}
  bool push(T value) {
    bool dropped = false;
    if (items_.size() >= bound_) {
      items_.pop_front();
      dropped = true;
    }
    items_.push_back(std::move(value));
    return dropped;
  }
  bool pop(T& out) {
    if (items_.empty()) return false;
    out = std::move(items_.front());
    items_.pop_front();
    return true;
  }
  std::size_t size() const { return items_.size(); }
  void clear() { items_.clear(); }

 private:
  std::size_t bound_;
  std::deque<T> items_;
};

// Airtime charged for an echo: its text plus 40 bytes of framing at 1200 bit/s,
// plus the per-frame overhead, at least 1 ms.
std::chrono::milliseconds ax25_echo_airtime(std::size_t text_bytes, std::chrono::milliseconds overhead);

// The key under which copies of one group request are recognised: peer, then
// the packet's session and message identifiers in decimal, joined by '|'.
std::string ax25_group_request_key(const transport::ax25::Ax25StationActionEvent& request);

class Ax25SessionAnswers {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  static constexpr std::size_t kMaxGroupAnswers = 16;
  static constexpr std::size_t kMaxEchoNotes = 32;

  // `own_address` is the station's own AX.25 address, which spreads its group
  // answers; `window` is the span they are spread over.
  Ax25SessionAnswers(StationActionService& service, Ax25AnswerOutlet& outlet, Ax25ApplicationSessionStats& stats,
                     std::string own_address, std::chrono::milliseconds window, std::size_t max_answers);

  // One station-action event from the endpoint; true when the host is to see it.
  // Requests addressed to this station are answered at once when the service
  // has an answer; group requests are scheduled (the host sees only the first
  // copy within 45 s).
  bool take_event(const transport::ax25::Ax25StationActionEvent& event, SteadyTime now, StationActionTime wall);
  // The rest of a drain after the station-action events: held answering cancels
  // the service's pending work, then due answers, due echoes and group answers.
  void service(SteadyTime now, StationActionTime wall);
  // The service's pending work and every scheduled group answer are dropped.
  void cancel_pending();

  bool poll_automatic_answer(Ax25AutomaticAnswer& out) { return automatic_answers_.pop(out); }
  bool poll_echo_sent(std::string& out);
  bool notes_waiting() const { return automatic_answers_.size() > 0 || !echo_notes_.empty(); }
  std::size_t scheduled_group_answer_count() const { return group_answers_.size(); }

  void set_traffic_held(bool held) { held_ = held; }
  void set_transmissions_blocked(bool blocked) { blocked_ = blocked; }
  void set_frame_overhead(std::chrono::milliseconds overhead) { overhead_ = overhead; }
  void set_tx_budget(std::shared_ptr<transport::AutomaticTxBudget> budget) { budget_ = std::move(budget); }
  bool traffic_held() const { return held_; }

 private:
  struct GroupAnswerDue {
    transport::ax25::Ax25StationActionEvent request;
    SteadyTime due{};
  };

  bool answering() const { return service_.policy().enabled; }
  bool group_answering() const {
    return !held_ && service_.policy().enabled && service_.policy().answer_group_signal_reports;
  }
  bool take_group_request(const transport::ax25::Ax25StationActionEvent& request, SteadyTime now);
  void service_group_answers(SteadyTime now, StationActionTime wall);
  void send_echo(const StationActionEcho& echo, SteadyTime now);

  StationActionService& service_;
  Ax25AnswerOutlet& outlet_;
  Ax25ApplicationSessionStats& stats_;
  std::string own_address_;
  std::chrono::milliseconds window_;
  Ax25SessionQueue<Ax25AutomaticAnswer> automatic_answers_;
  std::deque<GroupAnswerDue> group_answers_;
  GroupAnswerMemory group_answer_memory_{std::chrono::seconds(45), 256};
  std::deque<std::string> echo_notes_;
  bool held_ = false;
  bool blocked_ = false;
  std::chrono::milliseconds overhead_{0};
  std::shared_ptr<transport::AutomaticTxBudget> budget_;
};

}  // namespace tandrel
