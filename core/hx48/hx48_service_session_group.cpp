// Answers that come later than at once: group signal reports spread over a
// per-station delay, signal reports waiting for their frame's late
// measurement, answers the station-action service delays, and echoes.

#include <algorithm>

#include "core/hx48/hx48_service_session_impl.h"
#include "core/station/group_name.h"

namespace tandrel::hx48 {

namespace {

namespace thx = transport::hx48;

// Limit on group answers waiting for their delay; a request arriving beyond it is counted as
// failed and noted.
constexpr std::size_t kHx48GroupAnswerCap = 16;
// Limit on signal reports waiting for a measurement. Beyond it hold_signal_report declines and the
// report is not delayed.
constexpr std::size_t kHx48HoldCap = 8;
// Limit on echo texts kept for poll_echo_sent; the oldest gives way to the newest.
constexpr std::size_t kHx48EchoTextCap = 32;

// The separator keeps pairs apart that would otherwise run together: asker "ab1" with id 2 gives
// "ab1|2", asker "ab" with id 12 gives "ab|12".
std::string hx48_group_key(const std::string& asker, std::uint32_t action_id) {
  std::string key = asker;
  key += '|';
  key += std::to_string(action_id);
  return key;
}

}  // namespace

// Schedules this station's answer to a request sent to a group. Two memories are kept:
// group_requests_taken holds requests with an answer scheduled, group_requests_seen those already
// shown to the user. A repeat of a request that was turned down, say during a hold, can therefore
// still be answered, yet raises no second event.
void Hx48ServiceSession::Impl::handle_group_action_request(const Packet& packet,
                                                           const thx::Hx48ActionRequestFields& fields,
                                                           const FrameEvent& event, TimePoint at) {
  if (semantic_kind_for(static_cast<std::uint8_t>(fields.kind)) != StationActionKind::signal_report) {
    ++stats.frames_for_others;
    set_note("not answered: only a signal report is asked of a group");
    return;
  }
  const std::string key = hx48_group_key(packet.source, fields.request_id);
  if (group_requests_taken.contains(key, at)) {
    ++stats.duplicates_suppressed;
    set_note("not answered: this group request was already taken");
    return;
  }
  // Recorded whether or not an answer follows, since the request is shown to the user in either
  // case.
  const bool first = group_requests_seen.first_time(key, at);
  ZvkActionRequestObserved observed;
  observed.station = packet.source;
  observed.kind = static_cast<std::uint8_t>(StationActionKind::signal_report);
  observed.action_id = fields.request_id;
  observed.group = ascii_lower(packet.destination);
  if (current_frame) {
    observed.physical_profile = current_frame->profile_label;
    observed.reception = current_frame->facts;
  }
  const StationActionPolicy& policy = actions.policy();
  if (automatic_traffic_held) {
    ++stats.work_dropped;
    set_note("not answered: automatic traffic held");
  } else if (!policy.enabled) {
    set_note("not answered: automatic replies are off");
  } else if (!policy.answer_group_signal_reports) {
    set_note("not answered: group signal reports are off");
  } else if (group_answers_due.size() >= kHx48GroupAnswerCap) {
    ++stats.group_answers_failed;
    set_note("not answered: group answers full");
  } else {
    GroupAnswerDue due;
    due.request.station = packet.source;
    due.request.kind = StationActionKind::signal_report;
    due.request.message_ids = {fields.request_id, 0};
    if (event.metrics.snr_valid) {
      due.request.snr_db = event.metrics.snr_db;
      due.request.has_snr = true;
    }
    if (event.metrics.frequency_offset_valid) {
      due.request.offset_hz = event.metrics.frequency_offset_hz;
      due.request.has_offset = true;
    }
    const std::int64_t delay =
        group_answer_delay(options.callsign, key, static_cast<std::int64_t>(options.group_answer_spread_ms));
    due.due = at + std::chrono::milliseconds(delay);
    due.group = observed.group;
    due.action_id = fields.request_id;
    const bool measured = event.measurement_final || event.metrics.snr_valid;
    // A token is kept only while the frame's measurement is still outstanding, so that
    // measure_late can fill in the signal value before the answer is due. Zero means that nothing
    // is awaited.
    due.measurement_token = measured || !current_frame ? 0 : current_frame->facts.measurement_token;
    group_answers_due.push_back(std::move(due));
    // Marked as taken only here, once the answer really stands in the queue.
    group_requests_taken.first_time(key, at);
    ++stats.group_answers_scheduled;
    std::string note = "answer held ";
    note += std::to_string(delay);
    note += " ms";
    if (current_frame) current_frame->note = std::move(note);
  }
  // Comes after the branches above because they still copy the group name from observed, which is
  // moved away here.
  if (first) push_event(std::move(observed));
}

void Hx48ServiceSession::Impl::service_group_answers(TimePoint at) {
  if (group_answers_due.empty()) return;
  const StationActionPolicy& policy = actions.policy();
  // The policy is checked again because it may have changed since the request was scheduled. All
  // waiting answers are then dropped, not merely those due.
  if (automatic_traffic_held || !policy.enabled || !policy.answer_group_signal_reports) {
    stats.work_dropped += group_answers_due.size();
    group_answers_due.clear();
    return;
  }
  for (auto it = group_answers_due.begin(); it != group_answers_due.end();) {
    if (it->due > at) {
      ++it;
      continue;
    }
    const GroupAnswerDue due = std::move(*it);
    // The entry is taken out before anything is sent, and its position is kept as an index. The
    // calls below may alter the container, which could invalidate the iterator; it is rebuilt from
    // the index at the end. After removing entry 2 the loop goes on at index 2, the former entry
    // 3.
    it = group_answers_due.erase(it);
    const std::ptrdiff_t index = it - group_answers_due.begin();
    const std::optional<StationActionAnswer> answer =
        actions.handle_semantic(due.request, at, std::chrono::system_clock::now());
    // An answer too long for one reply to this station is counted as failed rather than cut.
    if (!answer || answer->status != StationActionStatus::none ||
        answer->payload.size() > answer_capacity(due.request.station, {}, false)) {
      ++stats.group_answers_failed;
    } else if (send_action_response(due.request.station, {}, due.action_id, thx::Hx48ActionStatus::ok, std::nullopt,
                                    answer->payload, AnswerBody::text)) {
      ++stats.group_answers_sent;
      note_answer_sent(due.request.station, {}, due.action_id, due.request.kind, StationActionStatus::none,
                       answer->payload, due.group);
    } else {
      ++stats.group_answers_failed;
    }
    it = group_answers_due.begin() + index;
  }
}

// Puts off a signal report whose frame has not been measured yet. Returns false if there is
// nothing to wait for or no room to wait; the caller then still has the request to deal with. A
// report is held for at most about a second, until measure_late or service_signal_report_holds
// releases it.
bool Hx48ServiceSession::Impl::hold_signal_report(const StationActionRequest& request,
                                                  const ZvkActionRequestObserved& observed, const FrameEvent& event,
                                                  TimePoint at) {
  if (request.kind != StationActionKind::signal_report || event.metrics.snr_valid || event.measurement_final ||
      event.modem_sample == 0 || !current_frame || current_frame->facts.measurement_token == 0 ||
      signal_report_holds.size() >= kHx48HoldCap) {
    return false;
  }
  signal_report_holds.push_back(
      SignalReportHold{request, observed, {}, current_frame->facts.measurement_token, at + std::chrono::seconds(1)});
  ++stats.signal_reports_held_for_measurement;
  // Marks the frame's log entry as held, since it is pushed together with the hold and its note
  // can then tell whether an answer was sent.
  current_frame->channel_frame_held = true;
  return true;
}

// Finishes a hold, with or without a measurement. The hold is passed by value, already out of the
// queue, because its parts are moved into events. The request is handed on before the channel
// frame, whose note depends on the result of answering.
void Hx48ServiceSession::Impl::release_signal_report_hold(SignalReportHold hold, TimePoint at) {
  if (automatic_traffic_held) {
    ++stats.work_dropped;
    hold.channel_frame.note = "not answered: automatic traffic held";
    push_event(std::move(hold.observed));
  } else {
    hold.channel_frame.note =
        answer_action_request(hold.request, std::move(hold.observed), at) ? "answered" : "not answered";
  }
  push_event(std::move(hold.channel_frame));
}

void Hx48ServiceSession::Impl::service_signal_report_holds(TimePoint at) {
  // Expired holds are collected first and released afterwards, so that answering does not run
  // while the queue is being walked.
  std::vector<SignalReportHold> due;
  for (auto it = signal_report_holds.begin(); it != signal_report_holds.end();) {
    if (it->deadline <= at) {
      due.push_back(std::move(*it));
      it = signal_report_holds.erase(it);
    } else {
      ++it;
    }
  }
  for (SignalReportHold& hold : due) release_signal_report_hold(std::move(hold), at);
}

void Hx48ServiceSession::Impl::drop_signal_report_holds() {
  std::deque<SignalReportHold> holds;
  // The queue is emptied before any event is pushed. The reports are not answered, but the request
  // and its log entry still reach the user.
  holds.swap(signal_report_holds);
  for (SignalReportHold& hold : holds) {
    ++stats.work_dropped;
    hold.channel_frame.note = "not answered: transmitter stopped";
    push_event(std::move(hold.observed));
    push_event(std::move(hold.channel_frame));
  }
}

// Delivers a measurement that arrived after its frame. Waiting group answers merely take over the
// value and keep their delay; a held signal report is released at once.
void Hx48ServiceSession::Impl::measure_late(std::uint64_t token, const Hx48LateMeasurement& measurement) {
  for (GroupAnswerDue& due : group_answers_due) {
    if (due.measurement_token != token) continue;
    due.measurement_token = 0;
    // A signal value already present is not overwritten.
    if (measurement.snr_valid && !due.request.has_snr) {
      due.request.snr_db = measurement.snr_db;
      due.request.has_snr = true;
    }
  }
  const auto hold = std::find_if(signal_report_holds.begin(), signal_report_holds.end(),
                                 [&](const SignalReportHold& h) { return h.measurement_token == token; });
  if (hold == signal_report_holds.end()) return;
  SignalReportHold taken = std::move(*hold);
  signal_report_holds.erase(hold);
  // A measurement without a usable value still ends the wait: the report is released without it,
  // and the log entry notes whether the signal was above range.
  if (measurement.snr_valid) {
    taken.request.snr_db = measurement.snr_db;
    taken.request.has_snr = true;
    taken.channel_frame.snr_db = measurement.snr_db;
  } else {
    taken.channel_frame.snr_above_range = measurement.snr_above_range;
  }
  ++stats.held_signal_reports_measured;
  release_signal_report_hold(std::move(taken), now);
}

// Sends delayed answers in three steps: encode and charge each one that is due, queue them in
// bursts as room allows, then refund and defer what did not fit. The later steps rely on ready
// keeping its order, as first marks the border between queued and unqueued.
void Hx48ServiceSession::Impl::service_due_action_responses(TimePoint at) {
  struct Ready {
    PendingActionAnswer answer;
    std::vector<std::uint8_t> frame;
    std::chrono::milliseconds airtime{};
  };
  std::vector<Ready> ready;
  transport::ax25::Ax25StationActionResponse response;
  while (actions.poll_due_response(at, response)) {
    if (automatic_traffic_held) {
      ++stats.work_dropped;
      continue;
    }
    PendingActionAnswer answer;
    answer.to = response.station;
    answer.action_id = response.session_id;
    // A request that came through a relay is answered by the same route. The entry is removed once
    // used.
    if (const auto relay = relayed_request_relays.find({response.station, response.session_id});
        relay != relayed_request_relays.end()) {
      answer.relay = relay->second;
      relayed_request_relays.erase(relay);
    }
    const StationActionStatus status = station_action_status_from_tdn2(response.status);
    const Hx48WireStatus wire = hx48_wire_status_of(status);
    answer.status = wire.status;
    answer.detail = wire.detail;
    answer.body = response.payload;
    std::vector<std::uint8_t> frame;
    if (!encode_action_answer(answer.to, answer.relay, answer.action_id, answer.status, answer.detail, answer.body,
                              frame, AnswerBody::text)) {
      ++stats.transmit_failures;
      answer.status = thx::Hx48ActionStatus::error;
      answer.detail.reset();
      answer.body.clear();
      // If the full answer does not encode, a bare error status without detail or body is tried,
      // so the asker still hears something. If even that fails, the answer is given up.
      if (!encode_action_answer(answer.to, answer.relay, answer.action_id, answer.status, answer.detail, answer.body,
                                frame, AnswerBody::text)) {
        continue;
      }
    }
    last_charge_refused = false;
    const auto airtime = std::chrono::milliseconds(std::max<std::int64_t>(1, frame_airtime(frame.size(), std::nullopt)));
    // When transmissions are blocked, the short circuit leaves the budget uncharged. An answer
    // refused here is dropped, not deferred.
    if (automatic_transmissions_blocked ||
        (tx_budget && !tx_budget->try_charge(transport::AutomaticTxClass::answer, airtime, now))) {
      ++stats.automatic_refusals;
      ++stats.action_answers_dropped;
      last_charge_refused = true;
      continue;
    }
    ready.push_back(Ready{std::move(answer), std::move(frame), airtime});
  }
  std::size_t first = 0;
  while (first < ready.size()) {
    const std::uint64_t room = channel.transmit_queue_room();
    if (room == 0) break;
    // With ten answers and room for four each time, the bursts carry 4, 4 and 2. If the room is
    // gone after the first burst, first stays at 4 and the other six are deferred below.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(room, ready.size() - first));
    Frames frames;
    for (std::size_t i = first; i < first + n; ++i) frames.push_back(ready[i].frame);
    const std::uint64_t ticket = queue_burst(frames, std::nullopt);
    if (ticket == 0) break;
    note_turn_ticket(ticket);
    first += n;
  }
  stats.action_answers_sent += first;
  for (std::size_t i = first; i < ready.size(); ++i) {
    // Returns exactly the airtime charged above, since these frames did not go out.
    if (tx_budget) tx_budget->refund(transport::AutomaticTxClass::answer, ready[i].airtime, now);
    ++stats.transmit_failures;
    if (pending_action_answers.size() >= kHx48PendingAnswerBound) {
      ++stats.action_answers_dropped;
      continue;
    }
    PendingActionAnswer& answer = ready[i].answer;
    // The answer becomes due again after 500 ms and carries a deadline 30 seconds from now. It is
    // dropped instead if the list of pending answers is full.
    answer.due = now + std::chrono::milliseconds(500);
    answer.deadline = now + std::chrono::seconds(30);
    pending_action_answers.push_back(std::move(answer));
    ++stats.action_answers_deferred;
  }
}

void Hx48ServiceSession::Impl::service_due_echoes(TimePoint at) {
  StationActionEcho echo;
  while (actions.poll_due_echo(at, echo)) {
    if (automatic_traffic_held || automatic_transmissions_blocked || !actions.policy().enabled) {
      ++stats.echoes_refused;
      continue;
    }
    const std::optional<Hx48ChannelProfile> profile = answer_profile(echo.station);
    // Holds a value only if airtime was really charged, so that a failed submission refunds
    // neither an uncharged echo nor one sent without a budget.
    std::optional<std::chrono::milliseconds> charged;
    if (echo.automatic) {
      last_charge_refused = false;
      if (tx_budget) {
        const auto airtime =
            std::chrono::milliseconds(std::max<std::int64_t>(1, frame_airtime(echo.text.size() + 32, profile)));
        if (!tx_budget->try_charge(transport::AutomaticTxClass::answer, airtime, now)) {
          ++stats.automatic_refusals;
          ++stats.echoes_refused;
          last_charge_refused = true;
          continue;
        }
        charged = airtime;
      }
    }
    ZvkChatCommand command;
    command.text = echo.text;
    command.broadcast = true;
    // Any status other than 0 means the chat was not accepted; the charge is returned and the echo
    // counts as refused.
    if (submit_chat(command, false, profile).status != 0) {
      if (charged && tx_budget) tx_budget->refund(transport::AutomaticTxClass::answer, *charged, now);
      ++stats.echoes_refused;
      continue;
    }
    ++stats.echoes_sent;
    if (echo_texts_sent.size() >= kHx48EchoTextCap) echo_texts_sent.pop_front();
    echo_texts_sent.push_back(echo.text);
  }
}

std::uint64_t Hx48ServiceSession::scheduled_group_answer_count() const { return impl_->group_answers_due.size(); }

// Hands out the sent echo texts oldest first, each of them once. Returns false and leaves text
// unchanged when none is waiting.
bool Hx48ServiceSession::poll_echo_sent(std::string& text) {
  if (impl_->echo_texts_sent.empty()) return false;
  text = std::move(impl_->echo_texts_sent.front());
  impl_->echo_texts_sent.pop_front();
  return true;
}

}  // namespace tandrel::hx48
