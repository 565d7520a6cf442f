/*
 * Sends the station's own answers and echoes through the outlet and keeps the counters shared with
 * the session. take_event answers direct requests at once but only schedules group requests;
 * service later sends delayed answers, then echoes, then the group answers that have come due.
 * Accepted automatic answers and echoes leave notes that the host polls, and the note queues are
 * bounded, so a slow host loses the oldest.
 */
#include "core/runtimes/ax25_session_answers.h"

#include <algorithm>
#include <utility>

#include "core/runtimes/ax_chat_plan.h"
#include "core/station/group_name.h"

namespace tandrel {

using transport::TransportTransmitResult;
using transport::ax25::Ax25StationActionEvent;
using transport::ax25::Ax25StationActionResponse;

// One byte is 8 bits, or 8000/1200 ms, and 320000 is the 40 framing bytes times 8000. Ten bytes
// without overhead give 400000/1200, cut to 333 ms. The floor of 1 matters only if the overhead is
// negative.
std::chrono::milliseconds ax25_echo_airtime(std::size_t text_bytes, std::chrono::milliseconds overhead) {
  const auto bytes = static_cast<std::int64_t>(text_bytes);
  const std::int64_t ms = (8000 * bytes + 320000) / 1200 + overhead.count();
  return std::chrono::milliseconds(std::max<std::int64_t>(ms, 1));
}

// Station A, session 7 and message 42 give "A|7|42". The separators keep session 1, message 23
// apart from session 12, message 3.
std::string ax25_group_request_key(const Ax25StationActionEvent& request) {
  std::string key = request.station;
  key += '|';
  key += std::to_string(request.session_id);
  key += '|';
  key += std::to_string(request.message_id);
  return key;
}

Ax25SessionAnswers::Ax25SessionAnswers(StationActionService& service, Ax25AnswerOutlet& outlet,
                                       Ax25ApplicationSessionStats& stats, std::string own_address,
                                       std::chrono::milliseconds window, std::size_t max_answers)
    : service_(service),
      outlet_(outlet),
      stats_(stats),
      own_address_(std::move(own_address)),
      window_(window),
      automatic_answers_(max_answers) {}

bool Ax25SessionAnswers::take_event(const Ax25StationActionEvent& event, SteadyTime now, StationActionTime wall) {
  const bool request = event.type == Ax25StationActionEvent::Type::request_received;
  if (request && !event.group.empty()) return take_group_request(event, now);
  if (std::optional<Ax25StationActionResponse> answer = service_.handle(event, now, wall)) {
    if (outlet_.submit_station_action_response(*answer) != TransportTransmitResult::accepted) {
      ++stats_.responses_refused;
    } else if (request) {
      // The submit call took its own copy, so the answer is still whole and can be moved into the
      // note.
      automatic_answers_.push(Ax25AutomaticAnswer{event, std::move(*answer)});
    }
  }
  return true;
}

void Ax25SessionAnswers::service(SteadyTime now, StationActionTime wall) {
  // Held or disabled answering releases nothing the service still holds.
  if (held_ || !answering()) service_.cancel_pending();
  Ax25StationActionResponse due;
  while (service_.poll_due_response(now, due)) {
    if (outlet_.submit_station_action_response(due) != TransportTransmitResult::accepted) ++stats_.responses_refused;
  }
  StationActionEcho echo;
  while (service_.poll_due_echo(now, echo)) send_echo(echo, now);
  service_group_answers(now, wall);
}

void Ax25SessionAnswers::cancel_pending() {
  service_.cancel_pending();
  // Counted before the clear, which would otherwise leave nothing to count.
  stats_.group_answers_dropped += group_answers_.size();
  group_answers_.clear();
}

bool Ax25SessionAnswers::poll_echo_sent(std::string& out) {
  if (echo_notes_.empty()) return false;
  out = std::move(echo_notes_.front());
  echo_notes_.pop_front();
  return true;
}

bool Ax25SessionAnswers::take_group_request(const Ax25StationActionEvent& request, SteadyTime now) {
  const std::string key = ax25_group_request_key(request);
  // Asked before the policy check, so a copy is remembered even when this station does not answer
  // it.
  const bool first = group_answer_memory_.first_time(key, now);
  // Every copy is scheduled while answering is allowed; the memory only
  // decides whether the host sees this one.
  if (group_answering()) {
    if (group_answers_.size() < kMaxGroupAnswers) {
      const auto delay = std::chrono::milliseconds(group_answer_delay(own_address_, key, window_.count()));
      group_answers_.push_back(GroupAnswerDue{request, now + delay});
      ++stats_.group_answers_scheduled;
      return first;
    }
    // With 16 answers waiting, the next request is counted as dropped and falls through to the
    // release. A request declined because answering is off is released without being counted.
    ++stats_.group_answers_dropped;
  }
  outlet_.release_declined_group_request(request.station, request.session_id, request.message_id);
  return first;
}

void Ax25SessionAnswers::service_group_answers(SteadyTime now, StationActionTime wall) {
  if (group_answers_.empty()) return;
  // Answering may have been switched off or held since these were scheduled, and then none of them
  // is kept for later.
  if (!group_answering()) {
    stats_.group_answers_dropped += group_answers_.size();
    group_answers_.clear();
    return;
  }
  // Delays differ between requests, so the list is not in due order and is scanned to its end.
  // Only the not-yet-due branch advances the iterator, since erase already returns the next entry.
  for (auto it = group_answers_.begin(); it != group_answers_.end();) {
    if (it->due > now) {
      ++it;
      continue;
    }
    // Moved out first because erase destroys the entry.
    const Ax25StationActionEvent request = std::move(it->request);
    it = group_answers_.erase(it);
    // The service is asked when the answer is due, not when it was scheduled, so the answer is
    // made with the current times.
    std::optional<Ax25StationActionResponse> answer = service_.handle(request, now, wall);
    // Only a plain answer goes to a group.
    if (!answer || answer->status != transport::ax25::Tdn2ActionStatus::none) {
      ++stats_.group_answers_dropped;
      continue;
    }
    if (outlet_.submit_station_action_response(*answer) != TransportTransmitResult::accepted) {
      ++stats_.group_answers_dropped;
      ++stats_.responses_refused;
      continue;
    }
    ++stats_.group_answers_sent;
    automatic_answers_.push(Ax25AutomaticAnswer{request, std::move(*answer)});
  }
}

void Ax25SessionAnswers::send_echo(const StationActionEcho& echo, SteadyTime now) {
  // The blocked flag stops echoes only; the answer paths do not look at it.
  if (held_ || blocked_ || !answering()) {
    ++stats_.echoes_not_sent;
    return;
  }
  const std::chrono::milliseconds airtime = ax25_echo_airtime(echo.text.size(), overhead_);
  // Only automatic echoes are charged, and only when a budget is set. The charge precedes the
  // submit, so a refusal by the outlet must refund the same class and airtime.
  const bool charged = echo.automatic && budget_ != nullptr;
  if (charged && !budget_->try_charge(transport::AutomaticTxClass::answer, airtime, now)) {
    ++stats_.echoes_not_sent;
    return;
  }
  ZvkChatCommand command;
  command.text = echo.text;
  command.broadcast = true;
  AxChatPlan plan = plan_ax_chat(command, transport::Ax25DeliveryMode::live, 0);
  if (outlet_.submit_outbound(std::move(plan.message)) != TransportTransmitResult::accepted) {
    if (charged) budget_->refund(transport::AutomaticTxClass::answer, airtime, now);
    ++stats_.echoes_not_sent;
    return;
  }
  ++stats_.echoes_sent;
  if (echo_notes_.size() >= kMaxEchoNotes) echo_notes_.pop_front();
  echo_notes_.push_back(echo.station);
}

}  // namespace tandrel
