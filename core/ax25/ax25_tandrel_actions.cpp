// Station actions: requests asked of other stations (checked, held for the
// peer's capabilities, a relay check or the station's turn, then sent), the
// requests received from others with their answer cache, the answers that
// come back, and the one event queue that reports every outcome.

#include <algorithm>

#include "core/ax25/ax25_tandrel.h"
#include "core/ax25/ax25_tandrel_impl.h"

namespace tandrel::transport::ax25 {

namespace {

// Bounds the event queue for a host that polls slowly; push_station_action drops one event per new
// one once 128 are waiting.
constexpr std::size_t kActionEventLimit = 128;
constexpr std::size_t kActionPayloadLimit = 256;
// The test in refuse_station_action is size() > 255, so the table of refusal times can hold 256
// stations before a further one gets no refusal.
constexpr std::size_t kActionRefusalLimit = 255;
constexpr std::size_t kLateWorkLimit = 16;
// Late work is bounded twice: up to 16 stations are kept, and up to 8 requests for each of them.
constexpr std::size_t kLateWorkRetained = 8;
// Bit 12 (0x1000) of the peer's feature word. route_station_action refuses a request when the
// peer's capabilities are known and this bit is clear.
constexpr std::uint32_t kPeerAnswersActions = 1u << 12;
// The deadline a turn is given when its request is handed over. service_action_turns ends the turn
// then even without an answer, so one silent station cannot block the requests held behind it.
constexpr auto kActionTurnOpen = std::chrono::seconds(180);
constexpr auto kActionRefusalSpacing = std::chrono::seconds(60);

bool actions_is_mailbox(Tdn2StationAction a) {
  return a == Tdn2StationAction::mailbox_write || a == Tdn2StationAction::mailbox_read;
}

// The mailbox payload of {mailbox, body}; nothing when the encoder refuses.
std::optional<std::vector<std::uint8_t>> actions_wrap_mailbox(const std::string& mailbox,
                                                              const std::vector<std::uint8_t>& body) {
  Tdn2MailboxPayload m;
  m.mailbox = mailbox;
  m.text.assign(body.begin(), body.end());
  PacketBuffer out{};
  if (!encode_tdn2_mailbox_payload(m, out)) return std::nullopt;
  // The copy stops at 384 bytes, which is above the payload limit of 256. Callers therefore
  // measure the wrapped result again and answer too_large when it does not fit.
  return std::vector<std::uint8_t>(
      out.bytes.begin(),
      out.bytes.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(out.length, 384)));
}

}  // namespace

// ---- requests ----

TransportTransmitResult Ax25TandrelEndpoint::submit_station_action(Ax25StationActionRequest request) {
  // The public entry takes the lock and the Impl method takes none, so Impl methods can call one
  // another while it is held. Code inside Impl must not come back through this entry.
  std::lock_guard lock(mutex_);
  return impl_->submit_station_action(std::move(request));
}

// Checks and normalises a request, then hands it to route_station_action. A result of invalid or
// too_large from the checks here comes without an event, so the return value is all the host
// learns about it.
TransportTransmitResult Ax25TandrelEndpoint::Impl::submit_station_action(Ax25StationActionRequest request) {
  if (!config.station_actions_enabled || config.aprs_mode) return TransportTransmitResult::not_carried;
  if (!valid_station_action(request.action)) return TransportTransmitResult::invalid;
  // Group names branch off before the relay, flags and payload checks below, so the group path
  // receives those fields just as the host gave them.
  if (valid_tdn2_group_name(request.destination)) return submit_group_station_action(request);
  if (!valid_action_destination(request.destination)) return TransportTransmitResult::invalid;
  if (!request.relay.empty()) {
    // A relay has to be a third station: neither the destination itself nor this station.
    if (!valid_action_destination(request.relay) || same_ax25_station(request.relay, request.destination) ||
        same_ax25_station(request.relay, config.local_callsign)) {
      return TransportTransmitResult::invalid;
    }
    request.relay = lower_copy(request.relay);
  }
  if (request.flags != 0) return TransportTransmitResult::invalid;
  if (actions_is_mailbox(request.action)) {
    // A mailbox request always names its mailbox.
    auto wrapped = actions_wrap_mailbox(request.mailbox, request.payload);
    if (!wrapped) return TransportTransmitResult::invalid;
    // From here the payload is the encoded mailbox form, so the size check below counts the
    // mailbox name along with the text.
    request.payload = std::move(*wrapped);
  }
  // The validator below also tests the size but can only say yes or no. Testing it first lets the
  // host tell too_large from invalid.
  if (request.payload.size() > kActionPayloadLimit) return TransportTransmitResult::too_large;
  if (!valid_station_action_payload(request.action, request.payload)) return TransportTransmitResult::invalid;
  // An id of 0 means the host chose none, and one is drawn here. Zero must not travel on, because
  // the progress and not-sent reports take a token with request id 0 as belonging to no request.
  const std::uint64_t id = request.request_id != 0 ? request.request_id : take_request_id();
  request.destination = lower_copy(request.destination);
  return route_station_action(request, id);
}

// Shared by requests and answers. An empty mailbox payload passes because an answer may carry
// none, while a request has already been wrapped by then. Non-text actions take either nothing or
// exactly one block of kTdn2SignalMetricsBytes, and the rest must be valid UTF-8.
bool Ax25TandrelEndpoint::Impl::valid_station_action_payload(Tdn2StationAction action,
                                                             std::span<const std::uint8_t> payload) {
  if (payload.size() > kActionPayloadLimit) return false;
  if (actions_is_mailbox(action)) {
    Tdn2MailboxPayload m;
    return payload.empty() || decode_tdn2_mailbox_payload(payload, m);
  }
  if (!station_action_payload_is_text(action))
    return payload.empty() || payload.size() == kTdn2SignalMetricsBytes;
  return valid_utf8_text({reinterpret_cast<const char*>(payload.data()), payload.size()}, true);
}

// Reports a request that waits in pending_actions. It has no session or message number yet; those
// come with the second queued event, which send_station_action pushes once the frame is handed
// over.
void Ax25TandrelEndpoint::Impl::push_action_queued(const Ax25StationActionRequest& request,
                                                   std::uint64_t request_id, const char* detail,
                                                   bool relay_check) {
  Ax25StationActionEvent e;
  e.type = Ax25StationActionEvent::Type::queued;
  e.station = lower_copy(request.destination);
  e.action = request.action;
  e.request_id = request_id;
  e.flags = request.flags;
  e.reference = request.reference;
  e.detail = detail;
  e.relay_check = relay_check;
  push_station_action(std::move(e));
}

// Decides between sending now, waiting and refusing. The chosen relay is settled first, then the
// peer's capabilities, then the station's turn. A waiting request is parked in pending_actions,
// and its relay_check and held_for_turn fields record what it waits for.
TransportTransmitResult Ax25TandrelEndpoint::Impl::route_station_action(
    const Ax25StationActionRequest& request, std::uint64_t request_id) {
  // The limit applies only where a request has to wait. With a limit of 4 and 4 requests waiting,
  // one for a station with known capabilities and no open turn still goes out.
  const bool full = pending_actions.size() >= config.pending_action_limit;
  if (!request.relay.empty()) {
    bool ask = false;
    // Gate 1 refuses the request and gate 2 parks it until the relay has been checked; other
    // values go on to the destination's own checks. The gate sets ask when a question has to be
    // sent to the relay.
    const std::uint8_t gate = relay_gate(request.relay, ask);
    if (gate == 1) {
      const Ax25FailureReason reason = relay_refusal_reason(request.relay);
      std::string text =
          reason == Ax25FailureReason::relay_declines
              ? "chosen relay does not carry application relay traffic"
              : "chosen relay last said it does not carry application relay traffic, and did not "
                "answer when asked again";
      emit_station_action_failure(request.destination, request.action, reason, std::move(text), request_id,
                                  true);
      refuse_route(request_id, reason, request.relay, 0, 0);
      return TransportTransmitResult::not_carried;
    }
    if (gate == 2) {
      if (full) return TransportTransmitResult::too_many_of_kind;
      // Naming the relay in relay_check keeps this entry out of release_pending_station_actions
      // and the turn logic, which would otherwise treat it as waiting for its destination.
      pending_actions.push_back(
          PendingStationAction{request, request_id, service_time, request.relay, false});
      if (ask) {
        if (!request_capability_packet(request.relay, {}, true)) {
          // Takes back the entry pushed above, so that no request waits for a question that was
          // not queued. The host gets too_much_waiting and no queued event.
          pending_actions.pop_back();
          return TransportTransmitResult::too_much_waiting;
        }
        note_relay_recheck(request.relay);
      }
      push_action_queued(request, request_id, "checking whether the chosen relay carries traffic", true);
      return TransportTransmitResult::accepted;
    }
  }
  const std::string station = lower_copy(request.destination);
  if (const auto caps = current_peer_capabilities(station)) {
    if ((caps->features & kPeerAnswersActions) == 0) {
      emit_station_action_failure(station, request.action, Ax25FailureReason::unsupported_by_peer,
                                  "peer does not advertise station-action support", request_id, true);
      return TransportTransmitResult::not_carried;
    }
    // With turns in use, one request at a time is open towards a station. The entry is marked
    // held_for_turn, and release_next_held_action picks it up when the current turn ends.
    if (config.action_turn_hold > 0 && action_turns.count(station) != 0) {
      if (full) return TransportTransmitResult::too_many_of_kind;
      pending_actions.push_back(PendingStationAction{request, request_id, service_time, {}, true});
      push_action_queued(request, request_id, "waiting for the answer to the previous request", false);
      return TransportTransmitResult::accepted;
    }
    return send_station_action(request, request_id);
  }
  if (full) return TransportTransmitResult::too_many_of_kind;
  pending_actions.push_back(PendingStationAction{request, request_id, service_time, {}, false});
  const auto question = questions.find(station);
  // A question already open to this station is reused when the request names no relay or the same
  // relay as the question. A request with a different relay asks again by its own route.
  const bool asked = question != questions.end() &&
                     (request.relay.empty() || equals_ci(request.relay, question->second.route));
  if (!asked && !request_capability_packet(station, request.relay, true)) {
    // As with the relay check, the entry is withdrawn when the question cannot be queued, so
    // nothing waits for an answer that was not asked for.
    pending_actions.pop_back();
    return TransportTransmitResult::too_much_waiting;
  }
  push_action_queued(request, request_id, "awaiting peer capability discovery", false);
  return TransportTransmitResult::accepted;
}

// Hands one request to the transmitter and reports the outcome itself: a final failed event, or a
// queued event plus a record in outstanding_actions. Callers need not emit anything more and look
// at the result only to decide what to do next.
TransportTransmitResult Ax25TandrelEndpoint::Impl::send_station_action(
    const Ax25StationActionRequest& request, std::uint64_t request_id) {
  const std::string station = lower_copy(request.destination);
  const std::uint32_t message = take_message_id();
  const TransportTransmitResult result = transmit_station_action(
      station, request.action, Tdn2ActionStatus::none, request.flags, request.reference, request.payload,
      true, session_id, message, request_id, request.relay, true);
  if (result != TransportTransmitResult::accepted) {
    // An invalid result comes from a packet or extension that could not be built. Other failures
    // are reported as a link that took no more.
    const bool encoding = result == TransportTransmitResult::invalid;
    emit_station_action_failure(
        station, request.action,
        encoding ? Ax25FailureReason::packet_not_built : Ax25FailureReason::link_rejected,
        encoding ? "station action could not be encoded"
                 : "station action could not be queued for transmission",
        request_id, true);
    return result;
  }
  // The record is what ties later news to this request. Progress is matched by request and message
  // number, an answer by session, message and station.
  OutstandingAction o;
  o.session_id = session_id;
  o.message_id = message;
  o.request_id = request_id;
  o.destination = station;
  o.action = request.action;
  o.flags = request.flags;
  o.reference = request.reference;
  o.relay = request.relay;
  add_outstanding_action(std::move(o));
  Ax25StationActionEvent e;
  e.type = Ax25StationActionEvent::Type::queued;
  e.station = station;
  e.action = request.action;
  e.relayed = !request.relay.empty();
  e.via = request.relay;
  e.session_id = session_id;
  e.message_id = message;
  e.reference = request.reference;
  e.flags = request.flags;
  e.request_id = request_id;
  e.detail = "waiting to go out";
  // For a request that had to wait this is the second queued event, and the first to carry the
  // session and message numbers. An example is "awaiting peer capability discovery" followed by
  // "waiting to go out".
  push_station_action(std::move(e));
  return TransportTransmitResult::accepted;
}

void Ax25TandrelEndpoint::Impl::add_outstanding_action(OutstandingAction action) {
  outstanding_actions.push_back(std::move(action));
  // The oldest request is forgotten without an event; a late answer to it
  // is reported unmatched.
  while (outstanding_actions.size() > kOutstandingActionLimit) outstanding_actions.pop_front();
}

// Values that were not measured are stored as 0.0, so a reader must look at has_snr and
// has_frequency_offset first; a zero alone does not mean a measured zero. The two packet numbers
// tie the report to the frame it describes.
Tdn2SignalMetricsReport Ax25TandrelEndpoint::Impl::reception_report(const Ax25Candidate& c) {
  Tdn2SignalMetricsReport r;
  r.has_snr = c.reception.snr_valid;
  r.snr_db = c.reception.snr_valid ? c.reception.snr_db : 0.0;
  r.has_frequency_offset = c.reception.frequency_offset_valid;
  r.frequency_offset_hz = c.reception.frequency_offset_valid ? c.reception.frequency_offset_hz : 0.0;
  r.session_id = c.packet_ids[0];
  r.object_id = c.packet_ids[1];
  return r;
}

// Builds and queues the frame for requests, answers and refusals alike. operator_request selects
// the request form, which is not charged to the automatic traffic budget; the other form is
// charged before queueing and refunded if it fails. No event is pushed from here, so reporting is
// left to the caller.
TransportTransmitResult Ax25TandrelEndpoint::Impl::transmit_station_action(
    const std::string& destination, Tdn2StationAction action, Tdn2ActionStatus status,
    std::uint8_t extension_flags, std::uint32_t reference, std::span<const std::uint8_t> payload,
    bool operator_request, std::uint32_t session, std::uint32_t message, std::uint64_t request_id,
    std::string_view route, bool single_station) {
  Tdn2StationActionExtension ext;
  ext.version = 1;
  ext.action = action;
  ext.status = status;
  ext.flags = extension_flags;
  ext.reference = reference;
  std::array<std::uint8_t, kTdn2StationActionExtensionBytes> ext_bytes{};
  if (!encode_tdn2_station_action_extension(ext, ext_bytes)) return TransportTransmitResult::invalid;

  // 0x20 marks a request and is the bit process_station_action tests. Answers carry 0x40, plus
  // 0x80 when they have a status. A request to one station is thus 0x24 and a refusal 0xC4, before
  // the name flag is added.
  std::uint8_t flags = operator_request
                           ? 0x20
                           : static_cast<std::uint8_t>(0x40 | (status != Tdn2ActionStatus::none ? 0x80 : 0));
  if (single_station) flags |= 0x04;
  // Answers go back the way the request came.
  const std::string via =
      operator_request || !route.empty() ? std::string(route) : relay_return_route(destination);
  // Through a relay the packet must name its final destination, since the outer frame goes to the
  // relay. Sent directly, the name is whatever packet_destination returns, and the flag is set
  // whenever a name is present, also for a single station.
  const std::string name = via.empty() ? std::string(packet_destination(destination)) : destination;
  if (!name.empty()) flags |= kTdn2FlagGroup;

  Tdn2PacketView p;
  p.type = Tdn2PacketType::station_action;
  p.flags = flags;
  p.session_id = session;
  p.object_id = message;
  p.group = name;
  p.extension = ext_bytes;
  p.payload = payload;

  TokenContext t;
  t.kind = kTokenControl;
  t.destination = destination;
  t.message_id = message;
  t.request_id = request_id;
  t.operator_frame = operator_request;

  // A destination of 6 characters with a payload of 34 bytes costs 6 + 34 + 8 = 48. The refund
  // below must use the same sum and class, or the budget would drift with each failed answer.
  const std::uint64_t cost = destination.size() + payload.size() + 8;
  const bool charged = !operator_request;
  if (charged && !charge_automatic(cost, AutomaticTxClass::answer))
    return TransportTransmitResult::too_much_waiting;
  TransportTransmitResult result = TransportTransmitResult::accepted;
  if (!via.empty()) {
    // A false result here becomes too_much_waiting whatever its cause, while the direct path below
    // can tell an encoding failure apart as invalid.
    if (!enqueue_tdn2_via_relay(p, via, kPriorityControl, std::move(t)))
      result = TransportTransmitResult::too_much_waiting;
  } else {
    PacketBuffer encoded{};
    if (!encode_tdn2_packet(p, encoded)) {
      result = TransportTransmitResult::invalid;
    } else {
      // Both calls work on the token, so they have to come before it is moved into the queue.
      describe_frame(p, t);
      mark_turn_frame(p, t);
      if (!enqueue_application({encoded.bytes.data(), std::min<std::size_t>(encoded.length, kMaxPacketBytes)},
                               destination, kPriorityControl, std::move(t), false)) {
        result = TransportTransmitResult::too_much_waiting;
      }
    }
  }
  if (charged && result != TransportTransmitResult::accepted)
    refund_automatic(cost, AutomaticTxClass::answer);
  return result;
}

// Settles the requests that waited for one station's capabilities: start sends them on, otherwise
// they fail with the given reason. Requests still waiting for a relay check and those for other
// stations stay where they are. A caller passing final as false marks the failure as not yet the
// last word.
void Ax25TandrelEndpoint::Impl::release_pending_station_actions(std::string_view station, bool start,
                                                                Ax25FailureReason reason,
                                                                std::string_view text, bool final) {
  std::deque<PendingStationAction> work;
  // The list is taken over whole, because the calls in the loop may work on pending_actions
  // themselves. What is added meanwhile is appended behind the kept entries at the end, which
  // preserves the order.
  work.swap(pending_actions);
  std::deque<PendingStationAction> kept;
  for (PendingStationAction& p : work) {
    if (!p.relay_check.empty() || !equals_ci(p.request.destination, station)) {
      kept.push_back(std::move(p));
      continue;
    }
    if (start) {
      // With three requests waiting and turns in use, all three are marked as held and the call at
      // the end releases the first. Without turns all three are sent here, and send_station_action
      // reports any that fail.
      if (config.action_turn_hold > 0) {
        p.held_for_turn = true;
        kept.push_back(std::move(p));
      } else {
        send_station_action(p.request, p.request_id);
      }
      continue;
    }
    // A request held for its turn has its capabilities; only the transmitter
    // being off fails it.
    if (p.held_for_turn && reason == Ax25FailureReason::capabilities_unconfirmed) {
      kept.push_back(std::move(p));
      continue;
    }
    emit_station_action_failure(station, p.request.action, reason, std::string(text), p.request_id, final);
  }
  for (PendingStationAction& p : pending_actions) kept.push_back(std::move(p));
  pending_actions = std::move(kept);
  if (start && config.action_turn_hold > 0) release_next_held_action(lower_copy(station));
}

// Sends the oldest held request for a station and opens a turn for it. It does nothing while a
// turn is open, so the old turn must be erased before the call, as the answer and timer paths do.
void Ax25TandrelEndpoint::Impl::release_next_held_action(const std::string& station) {
  if (action_turns.count(station) != 0) return;
  for (;;) {
    const auto it =
        std::find_if(pending_actions.begin(), pending_actions.end(), [&](const PendingStationAction& p) {
          return p.held_for_turn && p.relay_check.empty() && equals_ci(p.request.destination, station);
        });
    if (it == pending_actions.end()) return;
    const PendingStationAction next = std::move(*it);
    // Removed before sending, so a request that fails is not found again on the next pass.
    pending_actions.erase(it);
    // A failed request has already had its event and opens no turn. Going on to the next matters,
    // because without an open turn no answer or timer would come to release the rest.
    if (send_station_action(next.request, next.request_id) != TransportTransmitResult::accepted) continue;
    HeldActionTurn turn;
    // send_station_action has just appended its record, so the last entry is this request. The
    // message number lets an answer or a lost frame be matched to the turn.
    turn.message_id = outstanding_actions.back().message_id;
    turn.deadline = service_time + kActionTurnOpen;
    // A relayed request uses the routed hold if that is at least 1, otherwise the ordinary one.
    // With holds of 20000 and 60000 ms a relayed request waits 60000, and with a routed hold of 0
    // it falls back to 20000.
    turn.answer_wait_ms = !next.request.relay.empty() && config.routed_action_turn_hold >= 1
                              ? static_cast<std::int64_t>(config.routed_action_turn_hold)
                              : static_cast<std::int64_t>(config.action_turn_hold);
    action_turns[station] = turn;
    return;
  }
}

// Turns transmitter news about a frame into events. Until the request is sent, progress of other
// types is reported once; the sent event follows once and closes the sequence. Two progress calls
// and two sent calls therefore give two events.
void Ax25TandrelEndpoint::Impl::report_station_action_progress(const TokenContext& token,
                                                               Ax25StationActionEvent::Type type) {
  if (token.kind != kTokenControl || !token.operator_frame || token.request_id == 0) return;
  const auto it =
      std::find_if(outstanding_actions.begin(), outstanding_actions.end(), [&](const OutstandingAction& o) {
        return o.request_id == token.request_id && o.message_id == token.message_id;
      });
  if (it == outstanding_actions.end() || it->sent) return;
  const bool sent = type == Ax25StationActionEvent::Type::sent;
  if (!sent && it->progress_reported) return;
  it->sent = sent;
  it->progress_reported = true;
  Ax25StationActionEvent e;
  e.type = type;
  e.station = it->group.empty() ? it->destination : it->group;
  e.group = it->group;
  e.action = it->action;
  e.flags = it->flags;
  e.session_id = it->session_id;
  e.message_id = it->message_id;
  e.reference = it->reference;
  e.request_id = it->request_id;
  e.relayed = !it->relay.empty();
  e.via = it->relay;
  push_station_action(std::move(e));
  if (sent) ++action_counters.sent;
}

// Ends a request whose frame will not go out: its record is removed and a final failure pushed.
// False means no open request matched the token and no event was given.
bool Ax25TandrelEndpoint::Impl::report_station_action_not_sent(const TokenContext& token,
                                                               Ax25FailureReason reason, std::string text) {
  if (token.request_id == 0) return false;
  const auto it =
      std::find_if(outstanding_actions.begin(), outstanding_actions.end(), [&](const OutstandingAction& o) {
        return o.request_id == token.request_id && o.message_id == token.message_id;
      });
  if (it == outstanding_actions.end()) return false;
  // Copied because the erase below invalidates the iterator while the event still needs the
  // record.
  const OutstandingAction o = *it;
  outstanding_actions.erase(it);
  emit_station_action_failure(o.group.empty() ? o.destination : o.group, o.action, reason, std::move(text),
                              o.request_id, true);
  return true;
}

void Ax25TandrelEndpoint::Impl::emit_station_action_failure(std::string_view station,
                                                            Tdn2StationAction action,
                                                            Ax25FailureReason reason, std::string text,
                                                            std::uint64_t request_id, bool final) {
  Ax25StationActionEvent e;
  e.type = Ax25StationActionEvent::Type::failed;
  e.station = lower_copy(station);
  e.action = action;
  e.failure = reason;
  e.detail = std::move(text);
  e.request_id = request_id;
  e.final = final;
  push_station_action(std::move(e));
  ++action_counters.refusals;
}

// Single entry to the event queue, so the size limit and the drop counter hold for all outcomes
// reported here.
void Ax25TandrelEndpoint::Impl::push_station_action(Ax25StationActionEvent event) {
  if (action_events.size() >= kActionEventLimit) {
    // A final event pushes out an open one first: the owner must see how
    // each request ended.
    auto victim = action_events.begin();
    if (event.final) {
      const auto open = std::find_if(action_events.begin(), action_events.end(),
                                     [](const Ax25StationActionEvent& e) { return !e.final; });
      // When the new event is open itself, or no open one is queued, the oldest event goes, even
      // if it is final.
      if (open != action_events.end()) victim = open;
    }
    action_events.erase(victim);
    ++action_counters.events_dropped;
  }
  action_events.push_back(std::move(event));
}

// ---- reception ----

Ax25TandrelEndpoint::Impl::StationActionCacheEntry* Ax25TandrelEndpoint::Impl::find_station_action(
    std::string_view station, std::uint32_t session, std::uint32_t message, Tdn2StationAction action) {
  // All four parts must match, so a message number used again in another session counts as a new
  // request. Station names are compared without regard to case.
  for (StationActionCacheEntry& e : action_cache) {
    if (e.session_id == session && e.message_id == message && e.action == action &&
        equals_ci(e.station, station)) {
      return &e;
    }
  }
  return nullptr;
}

void Ax25TandrelEndpoint::Impl::remember_station_action(const Ax25Candidate& c,
                                                        const Tdn2StationActionExtension& ext) {
  // With a limit of 0 nothing is remembered, so a repeated request reaches the host again as a new
  // one.
  if (config.action_cache_limit == 0) return;
  while (action_cache.size() >= config.action_cache_limit) action_cache.pop_front();
  StationActionCacheEntry e;
  e.station = lower_copy(c.source);
  e.session_id = c.packet_ids[0];
  e.message_id = c.packet_ids[1];
  e.action = ext.action;
  e.reference = ext.reference;
  e.flags = ext.flags;
  e.expires_at = service_time + std::chrono::minutes(config.action_cache_minutes);
  action_cache.push_back(std::move(e));
}

// Works out how a packet travelled. The path is the first digipeater that is not a reserved alias,
// so (alias, DIGI1) gives digi1. A known relay station is preferred over it for via, but the relay
// field is filled only for a packet that was unwrapped from a relay.
void Ax25TandrelEndpoint::Impl::note_action_provenance(Ax25StationActionEvent& e, const Ax25Candidate& c) {
  std::string path;
  for (const std::string& d : c.metadata.digipeaters) {
    if (!is_reserved_path_alias(d)) {
      path = lower_copy(d);
      break;
    }
  }
  const std::string relay = lower_copy(c.metadata.relay_station);
  if (c.metadata.relay_unwrapped) {
    e.relayed = true;
    e.via = !relay.empty() ? relay : path;
    e.relay = relay;
  } else if (!path.empty()) {
    e.relayed = true;
    e.via = !relay.empty() ? relay : path;
  } else {
    // Not marked as relayed, though via still passes on the relay station if the metadata names
    // one.
    e.relayed = false;
    e.via = relay;
  }
}

void Ax25TandrelEndpoint::Impl::note_action_reception(Ax25StationActionEvent& e, const Ax25Candidate& c) {
  e.metrics = reception_report(c);
  e.first_sample = c.metadata.start_sample;
  e.end_sample = c.metadata.end_sample;
  e.sample_rate = c.metadata.sample_rate;
  // A mailbox payload is handed over split; anything else as it came.
  Tdn2MailboxPayload m;
  if (actions_is_mailbox(e.action) && !c.payload.empty() && decode_tdn2_mailbox_payload(c.payload, m)) {
    e.mailbox = m.mailbox;
    e.payload.assign(m.text.begin(), m.text.end());
  } else {
    // This also takes a mailbox payload that is empty or does not decode, so the host gets the raw
    // bytes and the event is not lost.
    e.payload = c.payload;
  }
  note_action_provenance(e, c);
}

// Handles a received action packet in three groups: questions to a group, requests to this
// station, and answers to its own requests. New requests are cached and passed to the host,
// repeats are served from the cache, and answers close the matching record.
void Ax25TandrelEndpoint::Impl::process_station_action(const Ax25Candidate& c) {
  Tdn2StationActionExtension ext;
  if (!decode_tdn2_station_action_extension(c.extension, ext)) {
    ++counters.malformed_packets_refused;
    refuse_admitted_packet(c, "TDN2 station action extension failed to decode");
    return;
  }
  const std::string sender = lower_copy(c.source);
  const std::uint32_t session = c.packet_ids[0];
  const std::uint32_t message = c.packet_ids[1];
  const bool request = (c.packet_flags & 0x20) != 0;
  const bool enabled = config.station_actions_enabled && !config.aprs_mode;

  const auto received = [&](std::string group) {
    // Remembered before the event is pushed, so a repeat of the same packet finds an entry and is
    // not shown to the host twice.
    remember_station_action(c, ext);
    Ax25StationActionEvent e;
    e.type = Ax25StationActionEvent::Type::request_received;
    e.station = sender;
    e.action = ext.action;
    e.flags = ext.flags;
    e.session_id = session;
    e.message_id = message;
    e.reference = ext.reference;
    e.group = std::move(group);
    note_action_reception(e, c);
    push_station_action(std::move(e));
    ++action_counters.requests_received;
  };

  if (c.to_group) {
    // The group checks run from general to specific and the first that fails gives the reason. No
    // refusal is sent on the air for any of them.
    if (!request || ext.action != Tdn2StationAction::signal_report) {
      refuse_admitted_packet(
          c, "group station action refused - only a signal report request may be addressed to a group");
    } else if (equals_ci(c.source, own_address)) {
      refuse_admitted_packet(c, "group signal report request - this station's own question, not answered");
    } else if (std::none_of(config.subscribed_groups.begin(), config.subscribed_groups.end(),
                            [&](const std::string& g) { return equals_ci(g, c.destination); })) {
      refuse_admitted_packet(c, "valid group signal report request - not subscribed");
    } else if (c.metadata.relay_unwrapped) {
      refuse_admitted_packet(c, "group signal report request refused - a group question is never relayed");
    } else if (!c.payload.empty() || ext.flags != 0) {
      refuse_admitted_packet(c, "group signal report request refused - it carries a payload or flags");
    } else if (!enabled) {
      refuse_admitted_packet(c, "group signal report request - station actions are off here");
    } else if (find_station_action(sender, session, message, ext.action) != nullptr) {
      // A group question is never answered twice.
      ++action_counters.duplicates;
    } else {
      received(lower_copy(c.destination));
    }
    return;
  }

  if (request) {
    if (!enabled) {
      // With automatic traffic bounded, a switched-off station stays silent and just counts the
      // request in both counters; otherwise it answers with the disabled status.
      if (automatic_traffic_bounds) {
        ++action_counters.refusals;
        ++action_counters.refusals_not_sent;
      } else {
        refuse_station_action(c, ext, Tdn2ActionStatus::disabled);
      }
      return;
    }
    if (actions_is_mailbox(ext.action)) {
      Tdn2MailboxPayload m;
      if (c.payload.empty() || !decode_tdn2_mailbox_payload(c.payload, m)) {
        // Refused before the cache is touched, so a repeat of this packet is judged afresh and may
        // be refused again, within the spacing that refuse_station_action keeps.
        refuse_station_action(c, ext, Tdn2ActionStatus::invalid);
        return;
      }
    }
    if (StationActionCacheEntry* kept = find_station_action(sender, session, message, ext.action)) {
      ++action_counters.duplicates;
      // Not answered yet: the host is still working on it.
      if (!kept->answered) return;
      // Under the bounds a stored answer is repeated while resends is 0 or 1, so counting from 0
      // two repeats go out and a third is withheld. Without the bounds there is no such limit.
      const bool again = !automatic_traffic_bounds || (!automatic_traffic_held && kept->resends <= 1);
      if (!again) {
        ++action_counters.duplicate_answers_not_repeated;
        return;
      }
      if (transmit_station_action(kept->station, kept->action, kept->status, kept->flags, kept->reference,
                                  kept->answer_payload, false, session, message, 0, {},
                                  true) == TransportTransmitResult::accepted) {
        // Counts only repeats that were queued, so a full transmitter does not use up the
        // allowance.
        ++kept->resends;
      }
      return;
    }
    received({});
    return;
  }

  // An answer, whatever the switch says: it ends a request of this station.
  Ax25StationActionEvent e;
  e.type = Ax25StationActionEvent::Type::answer_received;
  e.station = sender;
  e.action = ext.action;
  e.status = ext.status;
  e.response = true;
  e.final = true;
  e.session_id = session;
  e.message_id = message;
  e.reference = ext.reference;
  e.flags = ext.flags;
  std::string turn_ended;
  const auto it =
      std::find_if(outstanding_actions.begin(), outstanding_actions.end(), [&](const OutstandingAction& o) {
        // An answer to a group question may come from any station, so its source is not compared.
        // For a single destination the sender must be the station that was asked.
        return o.session_id == session && o.message_id == message &&
               (!o.group.empty() || same_ax25_station(o.destination, c.source));
      });
  // An answer without a record is still reported below, but no request id is filled in, so the
  // host can see it belongs to no open request.
  if (it != outstanding_actions.end()) {
    e.request_id = it->request_id;
    if (!it->group.empty()) {
      // A group record stays open until its deadline because several stations may answer it. The
      // first answer after the deadline removes the record and is reported without the group,
      // though still with the request id.
      if (it->group_deadline >= service_time) {
        e.group = it->group;
      } else {
        outstanding_actions.erase(it);
      }
    } else {
      const auto turn = action_turns.find(it->destination);
      // Only the answer to the message that opened the turn ends it. The station name is copied
      // because the record holding it is erased on the next line.
      if (turn != action_turns.end() && turn->second.message_id == message) turn_ended = it->destination;
      outstanding_actions.erase(it);
    }
  }
  note_action_reception(e, c);
  push_station_action(std::move(e));
  ++action_counters.answers_received;
  // Done after the answer event is pushed, so the host sees this answer before the queued event of
  // the next request. The turn has to go first, or the release would return at once.
  if (!turn_ended.empty()) {
    action_turns.erase(turn_ended);
    release_next_held_action(turn_ended);
  }
}

// Sends an automatic refusal if the traffic rules allow it. Each call counts as a refusal, and
// those the rules keep off the air are counted in refusals_not_sent as well.
void Ax25TandrelEndpoint::Impl::refuse_station_action(const Ax25Candidate& c,
                                                      const Tdn2StationActionExtension& ext,
                                                      Tdn2ActionStatus status) {
  ++action_counters.refusals;
  const std::string station = lower_copy(c.source);
  if (automatic_traffic_bounds) {
    if (automatic_traffic_held) {
      ++action_counters.refusals_not_sent;
      return;
    }
    // Entries older than the spacing are removed first, so being in the table is enough to mean
    // refused recently. After a refusal at 0 s, a request at 59 s gets silence and one at 60 s is
    // refused on the air again. Times ahead of service_time are discarded too.
    std::erase_if(action_refusal_times, [&](const auto& entry) {
      return service_time - entry.second >= kActionRefusalSpacing || entry.second > service_time;
    });
    if (action_refusal_times.count(station) != 0 || action_refusal_times.size() > kActionRefusalLimit) {
      ++action_counters.refusals_not_sent;
      return;
    }
    // Noted before sending, so the spacing also runs for a refusal that could not be queued.
    action_refusal_times[station] = service_time;
  }
  // A refusal that cannot be queued is dropped.
  transmit_station_action(station, ext.action, status, 0, ext.reference, {}, false, c.packet_ids[0],
                          c.packet_ids[1], 0, {}, true);
}

// ---- answers from the owner ----

TransportTransmitResult Ax25TandrelEndpoint::submit_station_action_response(
    Ax25StationActionResponse response) {
  std::lock_guard lock(mutex_);
  return impl_->submit_station_action_response(std::move(response));
}

// Sends the host's answer to a request and keeps it in the cache for repeats. The session, message
// and action must be those of the request event, since they are how the asking station and the
// cache recognise it.
TransportTransmitResult Ax25TandrelEndpoint::Impl::submit_station_action_response(
    Ax25StationActionResponse r) {
  if (!config.station_actions_enabled || config.aprs_mode) return TransportTransmitResult::not_carried;
  if (!valid_station_action(r.action) || !valid_action_status(r.status) ||
      !valid_action_destination(r.station) || r.flags != 0) {
    return TransportTransmitResult::invalid;
  }
  // Unlike a request, an answer may leave the mailbox name empty. Its payload must then be empty
  // or already in the encoded mailbox form to pass the check below.
  if (actions_is_mailbox(r.action) && !r.mailbox.empty()) {
    auto wrapped = actions_wrap_mailbox(r.mailbox, r.payload);
    if (!wrapped) return TransportTransmitResult::invalid;
    r.payload = std::move(*wrapped);
  }
  if (r.payload.size() > kActionPayloadLimit) return TransportTransmitResult::too_large;
  if (!valid_station_action_payload(r.action, r.payload)) return TransportTransmitResult::invalid;
  const std::string station = lower_copy(r.station);
  const TransportTransmitResult result = transmit_station_action(
      station, r.action, r.status, 0, r.reference, r.payload, false, r.session_id, r.message_id, 0, {}, true);
  // The cache entry is left unanswered on failure, so the host can submit again and repeats from
  // the other station stay unanswered until it does.
  if (result != TransportTransmitResult::accepted) return result;
  ++action_counters.answers_sent;
  // The answer is sent even if the entry has gone, and then a repeated request counts as new. The
  // payload is moved into the entry only here, after the transmit call has read it. The entry's
  // lifetime starts again from the answer.
  if (StationActionCacheEntry* e = find_station_action(station, r.session_id, r.message_id, r.action)) {
    e->answered = true;
    e->status = r.status;
    e->answer_payload = std::move(r.payload);
    e->reference = r.reference;
    e->flags = 0;
    e->expires_at = service_time + std::chrono::minutes(config.action_cache_minutes);
  }
  return TransportTransmitResult::accepted;
}

bool Ax25TandrelEndpoint::poll_station_action_event(Ax25StationActionEvent& out) {
  std::lock_guard lock(mutex_);
  auto& q = impl_->action_events;
  // An empty queue leaves out unchanged, so the host must check the result before reading it.
  if (q.empty()) return false;
  out = std::move(q.front());
  q.pop_front();
  return true;
}

// ---- late capability answers ----

bool Ax25TandrelEndpoint::Impl::retain_late_capability_work(const std::string& key, SteadyTime now) {
  // Keeps copies of the requests waiting for a station's capabilities so that a late answer can
  // still start them. The waiting list itself is not changed. Returns false when nothing was kept:
  // the window is off, no request qualifies or the table is full.
  if (config.late_capability_window_s <= 0) return false;
  std::deque<PendingStationAction> copies;
  for (const PendingStationAction& p : pending_actions) {
    if (copies.size() >= kLateWorkRetained) break;
    // Requests held for a turn already have their capabilities, and those in a relay check wait
    // for another station, so neither kind is copied.
    if (!p.held_for_turn && p.relay_check.empty() && equals_ci(p.request.destination, key))
      copies.push_back(p);
  }
  if (copies.empty()) return false;
  const SteadyTime deadline = now + std::chrono::seconds(config.late_capability_window_s);
  const auto it = late_capability_work.find(key);
  if (it != late_capability_work.end()) {
    // Replacing the set of a station already in the table adds no entry, so this comes before the
    // limit test, which concerns new stations only.
    it->second = LateCapabilityWork{std::move(copies), deadline};
    return true;
  }
  if (late_capability_work.size() >= kLateWorkLimit) return false;
  late_capability_work.emplace(key, LateCapabilityWork{std::move(copies), deadline});
  return true;
}

// Puts the kept requests back on the waiting list when a station answers late. Nothing is sent
// from here; they go out when release_pending_station_actions next runs for that station.
void Ax25TandrelEndpoint::Impl::revive_late_capability_work(const std::string& key, SteadyTime now) {
  const auto it = late_capability_work.find(key);
  if (it == late_capability_work.end()) return;
  if (it->second.deadline <= now) {
    late_capability_work.erase(it);
    // Counts stations whose window ran out, while late_revived below counts single requests.
    ++action_counters.late_expired;
    return;
  }
  for (PendingStationAction& p : it->second.retained) {
    // Revived requests obey the same limit as new ones. Those that find no room are dropped with
    // the entry.
    if (pending_actions.size() >= config.pending_action_limit) break;
    pending_actions.push_back(std::move(p));
    ++action_counters.late_revived;
  }
  late_capability_work.erase(it);
}

// ---- timers ----

void Ax25TandrelEndpoint::Impl::service_action_turns(SteadyTime now) {
  for (auto it = late_capability_work.begin(); it != late_capability_work.end();) {
    if (it->second.deadline <= now) {
      it = late_capability_work.erase(it);
      ++action_counters.late_expired;
    } else {
      ++it;
    }
  }
  // Names are collected first because ending a turn erases from action_turns and may insert a new
  // one, which must not happen while the loop is walking the map.
  std::vector<std::string> ended;
  for (const auto& [station, turn] : action_turns) {
    bool ends = turn.deadline <= now;
    if (!ends && !turn.sent) {
      // The request's frame left the table without going on the air.
      const std::uint32_t message = turn.message_id;
      // A turn not yet marked sent lives as long as a control token carries its message number.
      // When none is left no answer can be expected, so the turn ends now and does not wait out
      // its 180 seconds.
      ends = std::none_of(tokens.begin(), tokens.end(), [&](const auto& t) {
        return t.second.kind == kTokenControl && t.second.message_id == message;
      });
    }
    if (ends) ended.push_back(station);
  }
  for (const std::string& station : ended) {
    action_turns.erase(station);
    release_next_held_action(station);
  }
}

void Ax25TandrelEndpoint::Impl::expire_action_cache(SteadyTime now) {
  while (!action_cache.empty() && action_cache.front().expires_at <= now) action_cache.pop_front();
}

// ---- cancelling ----

bool Ax25TandrelEndpoint::Impl::cancel_pending_station_actions(std::uint64_t request_id,
                                                               Ax25FailureReason reason,
                                                               const std::string& text,
                                                               std::vector<std::string>& waited_on) {
  // Stays false when only late copies were removed, so true means a waiting request was ended and
  // a final failure was reported.
  bool cancelled = false;
  for (auto it = pending_actions.begin(); it != pending_actions.end();) {
    if (it->request_id != request_id) {
      ++it;
      continue;
    }
    emit_station_action_failure(it->request.destination, it->request.action, reason, text, request_id, true);
    // Tells the caller which station the request was waiting on: the relay during a relay check,
    // otherwise the destination. Read before the erase below, which destroys the entry.
    waited_on.push_back(lower_copy(it->relay_check.empty() ? it->request.destination : it->relay_check));
    it = pending_actions.erase(it);
    cancelled = true;
  }
  // Copies kept for a late answer go silently: their request is over.
  for (auto it = late_capability_work.begin(); it != late_capability_work.end();) {
    std::erase_if(it->second.retained,
                  [&](const PendingStationAction& p) { return p.request_id == request_id; });
    it = it->second.retained.empty() ? late_capability_work.erase(it) : std::next(it);
  }
  return cancelled;
}

// A request in a relay check counts as waiting on the relay and not on its destination. With relay
// R being checked for a request to D, this is true for R and, if nothing else waits, false for D.
bool Ax25TandrelEndpoint::Impl::station_actions_wait_on(std::string_view station) const {
  return std::any_of(pending_actions.begin(), pending_actions.end(), [&](const PendingStationAction& p) {
    return equals_ci(p.relay_check.empty() ? p.request.destination : p.relay_check, station);
  });
}

}  // namespace tandrel::transport::ax25
