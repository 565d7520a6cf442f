// Station actions asked of this station: requests heard directly or through
// a relay are answered by the station-action service, and the answers go back
// as automatic traffic, retried for a while, repeated for repeated questions.

#include <algorithm>

#include "core/hx48/hx48_service_session_impl.h"

namespace tandrel::hx48 {

namespace {

namespace thx = transport::hx48;

constexpr std::size_t kHx48PendingAnswerCap = kHx48PendingAnswerBound;
constexpr std::size_t kHx48AnsweredRequestCap = kHx48AnsweredRequestBound;
constexpr std::size_t kHx48RelayedRequestCap = 64;
// A queued answer is offered again no sooner than this after a refusal by the channel. Together
// with the life below, that allows roughly 60 attempts.
constexpr auto kHx48AnswerRetry = std::chrono::milliseconds(500);
// Counted from the moment the answer is queued; later retries move due but not this limit.
constexpr auto kHx48AnswerLife = std::chrono::seconds(30);

// Used for the text shown in events. Bytes that are not UTF-8 become an empty string there, while
// the action itself still works on the raw payload.
std::string hx48_text_or_empty(const std::vector<std::uint8_t>& bytes) {
  return thx::valid_utf8(bytes) ? std::string(bytes.begin(), bytes.end()) : std::string();
}

}  // namespace

// Folds the semantic statuses into a wire status plus an optional detail that keeps them apart.
// Statuses 6, 7, 10 and 14 all travel as busy, and the detail, or its absence, tells which one it
// was. Statuses 0 and 1 both become a plain ok and cannot be told apart by the asker. Status 12
// and unknown numbers become a bare error.
Hx48WireStatus hx48_wire_status_of(StationActionStatus status) {
  using S = thx::Hx48ActionStatus;
  using D = thx::Hx48StatusDetail;
  switch (static_cast<std::uint8_t>(status)) {
    case 0:
    case 1: return {S::ok, std::nullopt};
    case 2: return {S::not_found, std::nullopt};
    case 3: return {S::disabled, std::nullopt};
    case 4: return {S::unsupported, std::nullopt};
    case 5: return {S::refused, D::invalid};
    case 6: return {S::busy, D::rate_limited};
    case 7: return {S::busy, D::quota_exceeded};
    case 8: return {S::error, D::storage_failure};
    case 9: return {S::error, D::too_large};
    case 10: return {S::busy, std::nullopt};
    case 11: return {S::refused, D::denied};
    case 13: return {S::error, D::stale_reference};
    case 14: return {S::busy, D::awaiting_approval};
    default: return {S::error, std::nullopt};
  }
}

// Mailbox kinds need a name, other kinds take the argument whole as payload and always succeed.
// For a write, "inbox\nhello" gives the name "inbox" and the payload "hello"; only the first
// newline splits, so the text may hold more of them. A false result means the caller must refuse
// the request, even though request may be partly filled.
bool Hx48ServiceSession::Impl::split_mailbox_argument(StationActionKind kind, const std::string& argument,
                                                      StationActionRequest& request) const {
  if (kind != StationActionKind::mailbox_write && kind != StationActionKind::mailbox_read) {
    request.payload.assign(argument.begin(), argument.end());
    return true;
  }
  if (kind == StationActionKind::mailbox_write) {
    const auto line = argument.find('\n');
    // A write without a newline has no way to tell name from text. A newline at the very end is
    // accepted and gives an empty payload.
    if (argument.empty() || line == std::string::npos) return false;
    request.mailbox_name = argument.substr(0, line);
    request.payload.assign(argument.begin() + static_cast<std::ptrdiff_t>(line) + 1, argument.end());
  } else {
    request.mailbox_name = argument;
  }
  // The name must have 1 to 64 bytes, so "\nhello" fails here with an empty name.
  return !request.mailbox_name.empty() && request.mailbox_name.size() <= 64;
}

// Only produces bytes; charging and sending are left to offer_action_answer. False means the
// answer cannot be put in a frame as it stands, either because a text body is not UTF-8 or because
// the encoder refused the packet or its relay wrapper.
bool Hx48ServiceSession::Impl::encode_action_answer(const std::string& to, const std::string& relay,
                                                    std::uint32_t action_id, thx::Hx48ActionStatus status,
                                                    std::optional<thx::Hx48StatusDetail> detail,
                                                    const std::vector<std::uint8_t>& body,
                                                    std::vector<std::uint8_t>& out, AnswerBody kind) const {
  // Heard entries are binary and would often fail this test, so body_kind has to travel with the
  // body through the retry queue and the remembered answers.
  if (kind == AnswerBody::text && !thx::valid_utf8(body)) return false;
  Packet packet;
  packet.type = PacketType::action_answer;
  packet.source = options.callsign;
  packet.destination = to;
  packet.fields = thx::Hx48ActionResponseFields{action_id, status, detail};
  packet.payload = body;
  if (relay.empty()) {
    packet.local_only = local_only_wanted(to, std::nullopt);
    return thx::encode_hx48_packet(packet, out);
  }
  std::vector<std::uint8_t> inner;
  if (!thx::encode_hx48_packet(packet, inner)) return false;
  return thx::encode_hx48_packet(relay_wrapper(relay, std::move(inner)), out);
}

// One attempt to put an answer on the channel. The result steers the callers: 0 submitted, 1 the
// channel took no frame and a retry makes sense, 2 the answer cannot be encoded, 3 automatic
// sending is blocked or the budget is spent. last_charge_refused is true afterwards only for
// result 3.
int Hx48ServiceSession::Impl::offer_action_answer(const PendingActionAnswer& answer) {
  last_charge_refused = false;
  std::vector<std::uint8_t> bytes;
  if (!encode_action_answer(answer.to, answer.relay, answer.action_id, answer.status, answer.detail, answer.body, bytes,
                            answer.body_kind)) {
    return 2;
  }
  // The profile is that of the next station to hear the frame, which is the relay when there is
  // one.
  const std::optional<Hx48ChannelProfile> profile = answer_profile(answer.relay.empty() ? answer.to : answer.relay);
  if (automatic_transmissions_blocked) {
    ++stats.automatic_refusals;
    last_charge_refused = true;
    return 3;
  }
  // An estimate of zero or less is raised to 1 ms, so every attempt charges the budget something.
  const auto airtime = std::chrono::milliseconds(std::max<std::int64_t>(1, frame_airtime(bytes.size(), profile)));
  if (tx_budget && !tx_budget->try_charge(transport::AutomaticTxClass::answer, airtime, now)) {
    ++stats.automatic_refusals;
    last_charge_refused = true;
    return 3;
  }
  const PacketView view{bytes.data(), bytes.size()};
  const std::uint64_t ticket = profile ? channel.submit_frame_at(view, *profile) : channel.submit_frame(view);
  if (ticket == 0) {
    // The charge was taken before the channel was asked. Giving back the same class and airtime
    // keeps a retried answer from being charged again for each failed attempt.
    if (tx_budget) tx_budget->refund(transport::AutomaticTxClass::answer, airtime, now);
    return 1;
  }
  note_turn_ticket(ticket);
  note_submitted(ticket, Frames{bytes}, profile);
  return 0;
}

// Keeps what was answered so that a repeated question can be served without running the action
// again. An entry already known is left untouched: resent copies pass through here too, and
// refreshing the entry would reset its time and its copy count. New entries go to the back and the
// oldest leaves at the cap, which keeps the queue in order of age.
void Hx48ServiceSession::Impl::remember_answer(const PendingActionAnswer& answer) {
  const std::string station = ascii_lower(answer.to);
  for (const AnsweredRequest& known : answered_requests) {
    if (known.station == station && known.action_id == answer.action_id) return;
  }
  if (answered_requests.size() >= kHx48AnsweredRequestCap) answered_requests.pop_front();
  answered_requests.push_back(
      AnsweredRequest{station, answer.action_id, now, answer.status, answer.detail, answer.body, 0, answer.body_kind});
}

// True means the answer was sent or queued for retry, false that it was given up. An answer that
// cannot be encoded is replaced by a bare error and tried once more.
bool Hx48ServiceSession::Impl::send_action_answer(PendingActionAnswer answer) {
  const int result = offer_action_answer(answer);
  if (result == 0) {
    ++stats.action_answers_sent;
    remember_answer(answer);
    return true;
  }
  // A blocked or unaffordable answer is neither queued nor remembered, so a new first-time
  // question with this id is handled from the start when it is repeated.
  if (result == 3) return false;
  ++stats.transmit_failures;
  if (result == 2) {
    // Ends the recursion. The replacement below has exactly this form, so if even a bare error
    // cannot be encoded there is nothing smaller to try.
    if (answer.status == thx::Hx48ActionStatus::error && !answer.detail && answer.body.empty()) return false;
    answer.status = thx::Hx48ActionStatus::error;
    answer.detail.reset();
    answer.body.clear();
    answer.body_kind = AnswerBody::text;
    return send_action_answer(std::move(answer));
  }
  if (pending_action_answers.size() >= kHx48PendingAnswerCap) {
    ++stats.action_answers_dropped;
    return false;
  }
  answer.due = now + kHx48AnswerRetry;
  answer.deadline = now + kHx48AnswerLife;
  ++stats.action_answers_deferred;
  // Remembered while still waiting, so a repeat of the question during the retries does not run
  // the action a second time. It must come before the move on the next line.
  remember_answer(answer);
  pending_action_answers.push_back(std::move(answer));
  return true;
}

bool Hx48ServiceSession::Impl::send_action_response(const std::string& to, const std::string& relay,
                                                    std::uint32_t action_id, thx::Hx48ActionStatus status,
                                                    std::optional<thx::Hx48StatusDetail> detail,
                                                    std::vector<std::uint8_t> body, AnswerBody kind) {
  PendingActionAnswer answer;
  answer.to = to;
  answer.relay = relay;
  answer.action_id = action_id;
  answer.status = status;
  answer.detail = detail;
  answer.body = std::move(body);
  answer.body_kind = kind;
  return send_action_answer(std::move(answer));
}

void Hx48ServiceSession::Impl::drop_pending_action_answers() {
  stats.work_dropped += pending_action_answers.size();
  pending_action_answers.clear();
}

// Retries the queued answers that are due. An answer leaves the queue when it is sent, when it can
// no longer be offered, or when the channel refuses it after its deadline.
void Hx48ServiceSession::Impl::service_pending_action_answers(TimePoint at) {
  if (pending_action_answers.empty()) return;
  if (automatic_traffic_held) {
    // While automatic traffic is held the whole queue is discarded, not paused, so nothing old
    // goes out when the hold ends.
    drop_pending_action_answers();
    return;
  }
  for (auto it = pending_action_answers.begin(); it != pending_action_answers.end();) {
    if (it->due > at) {
      ++it;
      continue;
    }
    const int result = offer_action_answer(*it);
    if (result == 0) {
      ++stats.action_answers_sent;
      it = pending_action_answers.erase(it);
    } else if (result == 2 || result == 3) {
      // Unlike send_action_answer, no bare error is tried here, and a budget refusal is final for
      // a queued answer.
      ++stats.transmit_failures;
      ++stats.action_answers_dropped;
      it = pending_action_answers.erase(it);
    } else {
      // Counts each refusal by the channel, not each answer, so one answer may add to it many
      // times.
      ++stats.action_answers_deferred;
      if (it->deadline > at) {
        // A refusal ends the pass, and answers behind this one wait for the next call even if they
        // are due. The deadline is tested only after an attempt: one refused at 29.8 s is still
        // tried at about 30.3 s and dropped if refused again.
        it->due = at + kHx48AnswerRetry;
        return;
      }
      ++stats.action_answers_dropped;
      it = pending_action_answers.erase(it);
    }
  }
}

void Hx48ServiceSession::Impl::set_note(const char* note) {
  if (current_frame) current_frame->note = note;
}

// Both request handlers call this first, so that a repeated mailbox write, for example, is not
// carried out twice. True means the question is a known one and the caller must stop, whether or
// not a copy went out.
bool Hx48ServiceSession::Impl::answer_copy_of_answered(const std::string& asker, const std::string& relay,
                                                       std::uint32_t action_id, TimePoint at) {
  // Answers are forgotten after 300 seconds. Looking only at the front is enough because entries
  // are added in order of time; after that the same id from the same station counts as a new
  // question.
  while (!answered_requests.empty() && at - answered_requests.front().answered_at > std::chrono::seconds(300)) {
    answered_requests.pop_front();
  }
  const std::string station = ascii_lower(asker);
  const auto found = std::find_if(answered_requests.begin(), answered_requests.end(), [&](const AnsweredRequest& a) {
    return a.station == station && a.action_id == action_id;
  });
  if (found == answered_requests.end()) return false;
  ++stats.duplicates_suppressed;
  if (automatic_traffic_bounded && !actions.policy().enabled) {
    set_note("not answered: automatic replies are off");
  } else if (automatic_traffic_held || at - found->answered_at < std::chrono::seconds(20) || found->copies_sent >= 2) {
    // A copy goes out only from 20 seconds after the first answer, and at most twice. With the
    // answer at 0 s, a repeat at 5 s stays silent, repeats at 25 s and 40 s get copies, and one at
    // 60 s gets nothing. The 20 seconds run from the first answer, not from the last copy.
    set_note("not answered: already answered");
  } else {
    // Counted before the attempt, so a copy that could not be sent also uses up one of the two.
    ++found->copies_sent;
    PendingActionAnswer copy;
    copy.to = asker;
    // The copy returns by the route of this repeat, which may differ from the route of the first
    // question.
    copy.relay = relay;
    copy.action_id = action_id;
    copy.status = found->status;
    copy.detail = found->detail;
    copy.body = found->body;
    copy.body_kind = found->body_kind;
    set_note(send_action_answer(std::move(copy)) ? "answered again: the same question" : "not answered");
  }
  return true;
}

// Reports an answer for callers that did not go through answer_action_request. Group and relay are
// set only when given, so an unset field means a direct answer to one station.
void Hx48ServiceSession::Impl::note_answer_sent(const std::string& to, const std::string& relay,
                                                std::uint32_t action_id, StationActionKind kind,
                                                StationActionStatus status, const std::vector<std::uint8_t>& body,
                                                const std::string& group) {
  ZvkActionAnswerSent sent;
  sent.station = to;
  sent.action_id = action_id;
  sent.kind = static_cast<std::uint8_t>(kind);
  sent.status = static_cast<std::uint8_t>(status);
  sent.answer = hx48_text_or_empty(body);
  if (!group.empty()) sent.group = group;
  if (!relay.empty()) sent.relayed_from = relay;
  // Looked up by the next hop, the same way offer_action_answer chooses the profile.
  if (const auto profile = answer_profile(relay.empty() ? to : relay)) {
    sent.physical_profile = profile_label(profile->mode, profile->fec);
  }
  push_event(std::move(sent));
}

// Empties the service's list of attentions after a request. All of them take the relayed flag of
// that request.
void Hx48ServiceSession::Impl::queue_attentions(bool relayed) {
  StationActionAttention attention;
  while (actions.poll_attention(attention)) {
    push_event(ZvkActionAttention{attention.station, attention.kind == StationActionAttention::Kind::alert,
                                  attention.text, relayed});
  }
}

// Runs the action and sends its answer at once if the service gives one. Without an answer the
// request is still reported, with answered left unset. observed is taken by value because it is
// completed here and then moved into the event.
bool Hx48ServiceSession::Impl::answer_action_request(const StationActionRequest& request,
                                                     ZvkActionRequestObserved observed, TimePoint at) {
  const std::optional<StationActionAnswer> answer =
      actions.handle_semantic(request, at, std::chrono::system_clock::now());
  bool sent = false;
  std::optional<ZvkActionAnswerSent> report;
  if (answer) {
    Hx48WireStatus wire = hx48_wire_status_of(answer->status);
    std::vector<std::uint8_t> body = answer->payload;
    // The room depends on the relay wrapper and on whether a detail is carried, so the wire status
    // has to be settled before the body is measured.
    if (body.size() > answer_capacity(request.station, request.relay, wire.detail.has_value())) {
      // Too long for one frame: the asker learns of an error instead.
      body.clear();
      wire = {thx::Hx48ActionStatus::error, std::nullopt};
    }
    sent = send_action_response(request.station, request.relay, observed.action_id, wire.status, wire.detail, body,
                                AnswerBody::text);
    if (sent) {
      observed.answered = true;
      observed.status = static_cast<std::uint8_t>(answer->status);
      ZvkActionAnswerSent prepared;
      prepared.station = request.station;
      prepared.action_id = observed.action_id;
      prepared.kind = static_cast<std::uint8_t>(request.kind);
      prepared.status = static_cast<std::uint8_t>(answer->status);
      prepared.answer = hx48_text_or_empty(body);
      if (!request.relay.empty()) prepared.relayed_from = request.relay;
      // Held back so that listeners see the question before its answer, although the answer has
      // already been handed over by then.
      report = std::move(prepared);
    }
  }
  push_event(std::move(observed));
  if (report) push_event(std::move(*report));
  queue_attentions(request.relayed);
  return sent;
}

// For wire kinds without a semantic form. No request event is pushed, since there is no kind to
// put in it; the frame's note is the only trace. Whether this asker may be refused again is asked
// last, when a refusal would really go out.
void Hx48ServiceSession::Impl::answer_without_kind(const std::string& asker, const std::string& relay,
                                                   std::uint32_t action_id, TimePoint at) {
  if (automatic_traffic_held) {
    ++stats.work_dropped;
    set_note("not answered: automatic traffic held");
  } else if (!actions.policy().enabled) {
    set_note("not answered");
  } else if (!actions.refusal_permitted(asker, at)) {
    set_note("not answered: already refused");
  } else {
    set_note(send_action_response(asker, relay, action_id, thx::Hx48ActionStatus::unsupported, std::nullopt, {},
                                  AnswerBody::text)
                 ? "answered: not implemented here"
                 : "not answered");
  }
}

void Hx48ServiceSession::Impl::refuse_unsplit(const std::string& relay, ZvkActionRequestObserved observed,
                                              StationActionKind kind, TimePoint at) {
  // Asker and id are copied because observed is moved into its event before note_answer_sent needs
  // them.
  const std::string asker = observed.station;
  const std::uint32_t action_id = observed.action_id;
  bool sent = false;
  // The policy switch counts only while automatic traffic is bounded; the limit on repeated
  // refusals to one asker applies either way.
  if ((!automatic_traffic_bounded || actions.policy().enabled) && actions.refusal_permitted(asker, at)) {
    sent = send_action_response(asker, relay, action_id, thx::Hx48ActionStatus::refused,
                                thx::Hx48StatusDetail::invalid, {}, AnswerBody::text);
  }
  if (sent) {
    observed.answered = true;
    observed.status = static_cast<std::uint8_t>(StationActionStatus::invalid);
  }
  set_note(sent ? "answered" : "not answered");
  push_event(std::move(observed));
  if (sent) note_answer_sent(asker, relay, action_id, kind, StationActionStatus::invalid, {}, {});
}

// Takes a request heard directly through a fixed order of gates: repeat, unknown kind, held
// traffic, malformed argument, signal report hold, and only then the action itself. The copy check
// has to stay ahead of the rest, as later steps may have effects that must not happen twice.
void Hx48ServiceSession::Impl::handle_action_request(const Packet& packet, const thx::Hx48ActionRequestFields& fields,
                                                     const FrameEvent& event, TimePoint at) {
  const std::string& asker = packet.source;
  if (answer_copy_of_answered(asker, {}, fields.request_id, at)) return;
  const std::optional<StationActionKind> kind = semantic_kind_for(static_cast<std::uint8_t>(fields.kind));
  if (!kind) {
    answer_without_kind(asker, {}, fields.request_id, at);
    return;
  }
  ZvkActionRequestObserved observed;
  observed.station = asker;
  observed.kind = static_cast<std::uint8_t>(*kind);
  observed.action_id = fields.request_id;
  observed.argument = hx48_text_or_empty(packet.payload);
  if (current_frame) {
    observed.physical_profile = current_frame->profile_label;
    observed.reception = current_frame->facts;
  }
  // The request is still reported to listeners, but it is not run and not kept for later.
  if (automatic_traffic_held) {
    ++stats.work_dropped;
    set_note("not answered: automatic traffic held");
    push_event(std::move(observed));
    return;
  }
  StationActionRequest request;
  request.station = asker;
  request.kind = *kind;
  // The service hands the id back with answers it delays.
  request.message_ids = {fields.request_id, 0};
  // Taken from the raw payload and not from observed.argument, which is empty when the bytes are
  // not UTF-8.
  const std::string argument(packet.payload.begin(), packet.payload.end());
  if (!split_mailbox_argument(*kind, argument, request)) {
    refuse_unsplit({}, std::move(observed), *kind, at);
    return;
  }
  // A reading is copied only with its flag, so the service can tell a real 0 dB from no
  // measurement.
  if (event.metrics.snr_valid) {
    request.snr_db = event.metrics.snr_db;
    request.has_snr = true;
  }
  if (event.metrics.frequency_offset_valid) {
    request.offset_hz = event.metrics.frequency_offset_hz;
    request.has_offset = true;
  }
  // If the report is held, this method ends with no answer, event or note of its own. observed
  // must therefore not have been moved before this point.
  if (hold_signal_report(request, observed, event, at)) return;
  set_note(answer_action_request(request, std::move(observed), at) ? "answered" : "not answered");
}

// The relayed counterpart of handle_action_request. It works with the session's now, carries the
// relay along so the answer goes back the same way, and has no signal report hold.
void Hx48ServiceSession::Impl::handle_relayed_action_request(const Packet& packet,
                                                             const thx::Hx48ActionRequestFields& fields,
                                                             const std::string& relay) {
  const std::string& asker = packet.source;
  if (answer_copy_of_answered(asker, relay, fields.request_id, now)) return;
  // Taken out before the semantic lookup because its answer is a body of encoded entries, which
  // the text path of answer_action_request cannot carry.
  if (fields.kind == thx::Hx48ActionKind::heard_list) {
    answer_relayed_heard_request(packet, fields, relay);
    return;
  }
  const std::optional<StationActionKind> kind = semantic_kind_for(static_cast<std::uint8_t>(fields.kind));
  if (!kind) {
    answer_without_kind(asker, relay, fields.request_id, now);
    return;
  }
  ZvkActionRequestObserved observed;
  observed.station = asker;
  observed.kind = static_cast<std::uint8_t>(*kind);
  observed.action_id = fields.request_id;
  observed.argument = hx48_text_or_empty(packet.payload);
  if (current_frame) observed.physical_profile = current_frame->profile_label;
  observed.relayed = true;
  observed.relayed_from = relay;
  if (automatic_traffic_held) {
    ++stats.work_dropped;
    push_event(std::move(observed));
    return;
  }
  // Keyed by asker and id together, since two stations may choose the same id. A repeat by another
  // relay overwrites the entry, so the latest route counts.
  relayed_request_relays[{asker, fields.request_id}] = relay;
  while (relayed_request_relays.size() > kHx48RelayedRequestCap) relayed_request_relays.erase(relayed_request_relays.begin());
  StationActionRequest request;
  request.station = asker;
  request.kind = *kind;
  request.relayed = true;
  request.relay = relay;
  request.message_ids = {fields.request_id, 0};
  const std::string argument(packet.payload.begin(), packet.payload.end());
  if (!split_mailbox_argument(*kind, argument, request)) {
    refuse_unsplit(relay, std::move(observed), *kind, now);
    return;
  }
  // No FrameEvent is passed on this path, so the readings come from the current frame and are left
  // out when there is none.
  if (current_frame && current_frame->measurement.snr_valid) {
    request.snr_db = current_frame->measurement.snr_db;
    request.has_snr = true;
  }
  if (current_frame && current_frame->measurement.frequency_offset_valid) {
    request.offset_hz = current_frame->measurement.frequency_offset_hz;
    request.has_offset = true;
  }
  set_note(answer_action_request(request, std::move(observed), now) ? "answered" : "not answered");
}

// Answers a relayed heard list request here instead of in the action service, so the policy checks
// are made by hand. A refusal is first chosen and then sent in one place, under the limit on
// repeated refusals.
void Hx48ServiceSession::Impl::answer_relayed_heard_request(const Packet& packet,
                                                            const thx::Hx48ActionRequestFields& fields,
                                                            const std::string& relay) {
  const std::string& asker = packet.source;
  if (automatic_traffic_held) {
    ++stats.work_dropped;
    set_note("not answered: automatic traffic held");
    return;
  }
  const StationActionPolicy& policy = actions.policy();
  std::optional<Hx48WireStatus> refusal;
  // Bounded traffic has to pass every policy switch and the rate limit. Otherwise only
  // answer_relayed is looked at.
  if (automatic_traffic_bounded) {
    if (!policy.enabled) {
      ++stats.heard_list_requests_refused;
      set_note("not answered: automatic replies are off");
      return;
    }
    if (!policy.answer_relayed) {
      refusal = Hx48WireStatus{thx::Hx48ActionStatus::refused, thx::Hx48StatusDetail::denied};
    } else if (!policy.answer_heard_list) {
      refusal = Hx48WireStatus{thx::Hx48ActionStatus::disabled, std::nullopt};
    } else {
      const auto interval = std::chrono::seconds(policy.answer_interval_s);
      // Entries whose interval has passed are removed first, so an asker still in the table is
      // asking too soon. With an interval of 60 s, a list granted at 0 s makes a request at 59 s
      // busy and lets one at 60 s through.
      for (auto it = heard_list_answered_at.begin(); it != heard_list_answered_at.end();) {
        it = now - it->second >= interval ? heard_list_answered_at.erase(it) : std::next(it);
      }
      // The table holds at most 256 askers. When it is full, a new asker is also told rate_limited
      // until an entry expires.
      if (!heard_list_answered_at.contains(asker) && heard_list_answered_at.size() <= 255) {
        // The turn is used up here, before the list is built, so a list that then fails to go out
        // still counts against the interval.
        heard_list_answered_at[asker] = now;
      } else {
        refusal = Hx48WireStatus{thx::Hx48ActionStatus::busy, thx::Hx48StatusDetail::rate_limited};
      }
    }
  } else if (!policy.answer_relayed) {
    refusal = Hx48WireStatus{thx::Hx48ActionStatus::refused, thx::Hx48StatusDetail::denied};
  }
  if (refusal) {
    ++stats.heard_list_requests_refused;
    if (!actions.refusal_permitted(asker, now)) {
      set_note("not answered: already refused");
      return;
    }
    set_note(send_action_response(asker, relay, fields.request_id, refusal->status, refusal->detail, {},
                                  AnswerBody::text)
                 ? "answered: refused"
                 : "not answered");
    return;
  }
  const std::size_t room = answer_capacity(asker, relay, false);
  std::vector<thx::Hx48HeardEntry> entries = heard_entries_for(asker, 0);
  std::vector<std::uint8_t> body;
  bool encoded = thx::encode_hx48_heard_entries(entries, body);
  // Entries are dropped from the back one at a time and the rest encoded again until the body
  // fits, so the front of the list survives. The test for an empty list stops the loop when even
  // no entries would be too long.
  while (encoded && body.size() > room && !entries.empty()) {
    entries.pop_back();
    encoded = thx::encode_hx48_heard_entries(entries, body);
  }
  bool sent = false;
  // Reached when encoding failed or when an empty list is still too long for the room. The asker
  // gets a bare error, not silence.
  if (!encoded || body.size() > room) {
    sent = send_action_response(asker, relay, fields.request_id, thx::Hx48ActionStatus::error, std::nullopt, {},
                                AnswerBody::text);
  } else {
    // The heard_entries mark keeps the UTF-8 test in encode_action_answer from rejecting this
    // binary body.
    sent = send_action_response(asker, relay, fields.request_id, thx::Hx48ActionStatus::ok, std::nullopt, body,
                                AnswerBody::heard_entries);
  }
  set_note(sent ? "answered" : "not answered");
}

// Clears whatever still waits to be answered or relayed. Sizes are added to work_dropped before
// each clear, since afterwards they would read 0. The memory of answered requests is kept, so
// repeats are still recognised.
void Hx48ServiceSession::Impl::cancel_pending_station_actions() {
  actions.cancel_pending();
  drop_pending_action_answers();
  stats.work_dropped += group_answers_due.size();
  group_answers_due.clear();
  drop_signal_report_holds();
  stats.work_dropped += relay_pending.size();
  relay_pending.clear();
}

// Public station-action settings.

void Hx48ServiceSession::set_station_action_policy(const StationActionPolicy& policy) {
  // Stored twice: station_action_policy reads this copy, while the service acts on its own. A
  // policy set on only one of them would make the getter disagree with the behaviour.
  impl_->options.station_action_policy = policy;
  impl_->actions.set_policy(policy);
}

const StationActionPolicy& Hx48ServiceSession::station_action_policy() const {
  return impl_->options.station_action_policy;
}

void Hx48ServiceSession::set_station_action_profile(const StationActionProfile& profile) {
  // A copy is needed because software_note is overwritten, whatever the caller put there. The
  // options take their copy before the profile is moved into the service.
  StationActionProfile copy = profile;
  copy.software_note = "HX48 ZVK/1";
  impl_->options.station_action_profile = copy;
  impl_->actions.set_profile(std::move(copy));
}

void Hx48ServiceSession::set_station_action_mailbox(IAx25MailboxStore* store) { impl_->actions.set_mailbox_store(store); }

void Hx48ServiceSession::set_station_action_library_host(StationActionLibraryHost* host) {
  impl_->actions.set_library_host(host);
}

StationActionStats Hx48ServiceSession::station_action_stats() const { return impl_->actions.station_action_stats(); }

std::uint64_t Hx48ServiceSession::pending_action_answer_count() const {
  // Counts only answers waiting for a retry; group answers not yet due and held signal reports are
  // kept elsewhere and not included.
  return impl_->pending_action_answers.size();
}

void Hx48ServiceSession::set_answers_in_askers_profile(bool on) {
  impl_->answers_in_askers_profile = on;
  // Switching off also forgets the profiles learned so far, so switching on again starts with none
  // and does not use old ones.
  if (!on) impl_->asker_profiles.clear();
}

void Hx48ServiceSession::cancel_pending_station_actions() { impl_->cancel_pending_station_actions(); }

}  // namespace tandrel::hx48
