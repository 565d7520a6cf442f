/*
 * Carries service commands out as packets on a frame channel and queues what comes back as events
 * for the host. The public methods are thin: they forward to, or edit, one Impl that holds the
 * state they share. submit() sends at once and records what it sent, tick() does the timed work in
 * a fixed order, and poll_event() hands out the results. A numbered question waits among the
 * outstanding actions, moves to the late actions when it times out, and can be revived from there
 * by its answer. Nothing here takes a lock, so calls must come one at a time.
 */
#include "core/hx48/hx48_service_session.h"

#include <algorithm>

#include "core/hx48/hx48_service_session_impl.h"

namespace tandrel::hx48 {

namespace {

namespace thx = transport::hx48;

}  // namespace

// Members are initialised in declaration order, whatever the order written here, so options must
// stay declared ahead of actions, which is built from two of its fields. The body then brings
// names to lower case, seeds the id counters and builds the mail and file managers.
Hx48ServiceSession::Impl::Impl(IHx48FrameChannel& channel_in, Hx48ServiceSessionOptions options_in,
                               BearerCapabilities capabilities_in)
    : channel(channel_in),
      options(std::move(options_in)),
      capabilities(std::move(capabilities_in)),
      actions(options.station_action_policy, options.station_action_profile) {
  // Lower case is the form used for comparing names, as submit() lowers destinations too. It must
  // come before the relay seed below, which hashes the callsign, so that the same station gives
  // the same seed however its callsign was typed.
  options.callsign = ascii_lower(std::move(options.callsign));
  for (std::string& group : options.subscribed_groups) group = ascii_lower(std::move(group));
  const auto wall = options.ids_seeded_at.value_or(std::chrono::system_clock::now());
  const auto seconds =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count());
  // Each second of wall time opens a block of 256 ids, so a restart a few seconds later begins
  // above the ids used before unless more than 256 a second were spent. At 1700000000 s the first
  // id is 1408303104. The 32-bit range wraps after 2^24 seconds, about 194 days, and an id of 0 is
  // replaced by 1.
  next_message_id = (seconds * 256U) % (std::uint64_t{1} << 32);
  if (next_message_id == 0) next_message_id = 1;
  if (options.action_id_seed != 0) {
    next_action_id = options.action_id_seed;
  } else {
    // Keeps the low 24 bits of the seconds and forces the last bit on, so the seed is odd and
    // cannot be 0. At 1700000000 s it is 5501185, and the following second gives the same number.
    next_action_id = static_cast<std::uint32_t>((seconds & 0xFFFFFEU) | 1U);
  }
  relay_rng = options.relay_random_seed;
  // A seed of 0 means unset, and the callsign's hash then gives stations with different callsigns
  // different relay sequences.
  if (relay_rng == 0) relay_rng = hx48_session_callsign_hash(options.callsign);
  build_mail_manager();
  now = std::chrono::steady_clock::now();
  build_file_manager();
}

// Drops the oldest event to make room, so a host that polls too slowly loses old news rather than
// new, and the loss is counted. The test for an empty queue matters with a limit of 0: pop_front()
// on an empty queue would be undefined, so the queue then still holds the one newest event.
void Hx48ServiceSession::Impl::push_event(ZvkServiceEvent event) {
  if (!events.empty() && events.size() >= options.event_queue_limit) {
    events.pop_front();
    ++stats.events_dropped;
  }
  events.push_back(std::move(event));
}

// Dispatches on the command's type. A send that is turned down gives status 1 and leaves no record
// behind, since the notes and counters are updated only after the send has succeeded.
ZvkSubmitResult Hx48ServiceSession::Impl::submit(const ZvkServiceCommand& command) {
  ZvkSubmitResult result;
  result.status = 5;
  if (const auto* chat = std::get_if<ZvkChatCommand>(&command)) {
    result = submit_chat(*chat, true, std::nullopt);
    // Only an accepted chat sent straight to one station may trigger a capability probe. A
    // broadcast or group has no single station to ask, and a routed chat does not go directly to
    // its destination.
    if (result.status == 0 && !chat->broadcast && chat->route.empty() && !result.group) {
      probe_on_first_contact(ascii_lower(chat->destination));
    }
    return result;
  }
  if (const auto* presence = std::get_if<ZvkPresenceCommand>(&command)) {
    if (!send_presence(presence->text, true)) {
      result.status = 1;
      return result;
    }
    last_presence_at = std::chrono::steady_clock::now();
    result.status = 0;
    return result;
  }
  if (const auto* probe = std::get_if<ZvkCapabilityProbeCommand>(&command)) {
    Packet packet;
    packet.type = PacketType::capability_request;
    packet.source = options.callsign;
    packet.destination = ascii_lower(probe->station);
    const std::uint64_t ticket = transmit_frame_ticketed(packet, std::nullopt, std::nullopt, std::nullopt);
    // Ticket 0 means the frame was not accepted. Returning before note_probe_sent() keeps the
    // station from counting as probed when nothing went out.
    if (ticket == 0) {
      result.status = 1;
      return result;
    }
    note_probe_sent(packet.destination);
    ++stats.probes_sent;
    result.status = 0;
    return result;
  }
  if (const auto* heard_request = std::get_if<ZvkHeardRequestCommand>(&command)) {
    Packet packet;
    packet.type = PacketType::heard_list_request;
    packet.source = options.callsign;
    packet.destination = ascii_lower(heard_request->station);
    packet.fields = thx::Hx48HeardRequestFields{heard_request->count};
    // Read before note_outgoing_action() advances the counter, so the number recorded and the
    // request_id returned are the same. A refused send returns earlier and uses up no number.
    const std::uint32_t id = next_action_id;
    const std::uint64_t ticket = transmit_frame_ticketed(packet, std::nullopt, std::nullopt, std::nullopt);
    if (ticket == 0) {
      result.status = 1;
      return result;
    }
    note_outgoing_action(id, ticket, static_cast<std::uint8_t>(thx::Hx48ActionKind::heard_list),
                         packet.destination, false, false);
    ++stats.heard_requests_sent;
    result.status = 0;
    result.request_id = id;
    return result;
  }
  // Command types not matched above end here with nothing sent.
  result.status = 2;
  return result;
}

// Registers a question that has been given a ticket: the action is filed by its number and the
// pending service by its ticket, so the ticket's outcome can be traced back to the action. It sets
// no deadline itself.
void Hx48ServiceSession::Impl::note_outgoing_action(std::uint32_t action_id, std::uint64_t ticket,
                                                    std::uint8_t kind, const std::string& station, bool group,
                                                    bool relayed) {
  // Wraps from 0xFFFFFFFF to 1, because 0 is what the station-action calls return for a refusal.
  next_action_id = next_action_id == 0xFFFFFFFFU ? 1U : next_action_id + 1U;
  outstanding_actions[action_id] = OutstandingAction{kind, station, group, {}, relayed};
  PendingService service;
  service.kind = 1;
  service.text = station;
  service.action_id = action_id;
  pending_services[ticket] = std::move(service);
  // With a cap of 32, the 33rd question pushes one out. The one pushed out is treated as timed
  // out, so the host still hears of it. The entry is erased last because the calls before it read
  // from it, and its deadline goes too so that a later action with the same number cannot inherit
  // it.
  while (outstanding_actions.size() > kHx48OutstandingActionCap) {
    const auto oldest = outstanding_actions.begin();
    if (time_out_action(oldest->first, oldest->second)) push_event(ZvkActionTimedOut{oldest->first, oldest->second.station});
    action_deadlines.erase(oldest->first);
    outstanding_actions.erase(oldest);
  }
}

// Decides whether the end of an action is to be reported as a time-out; the caller raises the
// event and erases the entry. A group question with at least one answer has succeeded and ends
// silently. An unanswered group question is reported but not kept for late answers.
bool Hx48ServiceSession::Impl::time_out_action(std::uint32_t action_id, const OutstandingAction& action) {
  if (action.group && !action.answered_by.empty()) return false;
  if (!action.group) {
    // Stamped with the session's current time, from which revive_late_action() measures the answer
    // window.
    late_actions[action_id] = LateAction{action, now};
    while (late_actions.size() > kHx48LateActionCap) late_actions.erase(late_actions.begin());
  }
  return true;
}

// Puts a timed-out question back among the outstanding ones when its answer arrives after all, and
// returns whether it did. A frame from another station leaves the entry in place, so the right
// station can still answer.
bool Hx48ServiceSession::Impl::revive_late_action(std::uint32_t action_id, const std::string& station) {
  const auto late = late_actions.find(action_id);
  if (late == late_actions.end()) return false;
  // Another station's frame naming the number is not the answer.
  if (late->second.action.station != station) return false;
  // The window is 1800 s with its end excluded: a question timed out at 1000 s can be revived at
  // 2799 s but not at 2800 s.
  const bool inWindow = now < late->second.timed_out_at + kHx48LateAnswerWindow;
  if (inWindow) outstanding_actions[action_id] = late->second.action;
  // Erased whether or not the window was met, so one time-out allows one revival. It must follow
  // the line that restores the action from this entry.
  late_actions.erase(late);
  return inWindow;
}

// Ends the actions whose deadline has been reached; a deadline equal to the given time counts as
// reached. A deadline whose action is already gone is simply removed, without an event.
void Hx48ServiceSession::Impl::service_action_deadlines(TimePoint at) {
  for (auto it = action_deadlines.begin(); it != action_deadlines.end();) {
    if (it->second > at) {
      ++it;
      continue;
    }
    if (const auto action = outstanding_actions.find(it->first); action != outstanding_actions.end()) {
      if (time_out_action(it->first, action->second)) push_event(ZvkActionTimedOut{it->first, action->second.station});
      outstanding_actions.erase(action);
    }
    // erase() invalidates the iterator, so the loop goes on from the one it returns.
    it = action_deadlines.erase(it);
  }
}

// Runs one turn of all timed work. The order matters: received frames are handled before the
// deadlines are checked, so an answer picked up in the same turn as its deadline is dealt with
// before the question can time out.
void Hx48ServiceSession::Impl::tick(TimePoint at) {
  // Set first, because helpers such as time_out_action() and revive_late_action() read this member
  // instead of taking the time as an argument.
  now = at;
  if (channel.transmitting() || channel.channel_busy()) last_channel_activity_at = at;
  // An idle file manager awaits nothing: it has sent and queued nothing.
  if (files && !files_idle.idle() && files->awaiting_response()) file_wait_seen_at = at;
  service_capability_answers(at);
  service_first_contact_probes(at);
  service_group_answers(at);
  service_presence(at);
  service_outgoing_ledger(at);
  send_pending_chats();
  // At most 16 channel events are taken per turn, so a backlog cannot stall the work below; the
  // rest wait. A backlog of 40 needs three turns, of 16, 16 and 8. Events of other kinds are
  // discarded but still count towards the 16.
  for (int i = 0; i < 16; ++i) {
    std::optional<FrameEvent> event = channel.poll_frame_event();
    if (!event) break;
    if (event->kind == FrameEvent::kFrame) handle_frame(*event, at);
  }
  // Taken after the frames and before the held signal reports are serviced, so a report waiting
  // for a measurement can use one that arrived in this turn.
  for (int i = 0; i < 16; ++i) {
    std::optional<Hx48LateMeasurement> measurement = channel.poll_late_measurement();
    if (!measurement) break;
    handle_late_measurement(*measurement);
  }
  service_signal_report_holds(at);
  service_verified_senders(at);
  service_pending_action_answers(at);
  service_due_action_responses(at);
  service_due_echoes(at);
  service_action_deadlines(at);
  service_relay_pending(at);
  service_file_manager(at);
  service_zvk_mail(at);
  expire_reassemblies(at);
}

Hx48ServiceSession::Hx48ServiceSession(IHx48FrameChannel& channel, Hx48ServiceSessionOptions options,
                                       BearerCapabilities capabilities)
    : impl_(std::make_unique<Impl>(channel, std::move(options), std::move(capabilities))) {}

// Defined here, where Impl is a complete type; the header only declares it, and unique_ptr cannot
// delete an incomplete type.
Hx48ServiceSession::~Hx48ServiceSession() = default;

ZvkSubmitResult Hx48ServiceSession::submit(const ZvkServiceCommand& command) { return impl_->submit(command); }

// Hands over the oldest event and removes it. When the queue is empty the caller's event is left
// untouched.
bool Hx48ServiceSession::poll_event(ZvkServiceEvent& event) {
  if (impl_->events.empty()) return false;
  event = std::move(impl_->events.front());
  impl_->events.pop_front();
  return true;
}

void Hx48ServiceSession::tick(TimePoint now) { impl_->tick(now); }

// The reference points into the session and must not be kept beyond its life.
const BearerCapabilities& Hx48ServiceSession::bearer_capabilities() const { return impl_->capabilities; }

Hx48ServiceSessionStats Hx48ServiceSession::stats() const { return impl_->stats; }

// Reports numbers of entries, not bytes. Some fields are named differently from the container they
// count, such as relay_refusals for relay_refusal_memory.
Hx48SessionMemorySizes Hx48ServiceSession::memory_sizes() const {
  const Impl& m = *impl_;
  Hx48SessionMemorySizes sizes;
  sizes.events = m.events.size();
  sizes.heard = m.heard.size();
  sizes.asker_profiles = m.asker_profiles.size();
  sizes.recent_frames = m.recent_frames.size();
  sizes.handled_frames = m.handled_frames.size();
  sizes.reassemblies = m.reassemblies.size();
  sizes.verified_receivers = m.verified_receivers.size();
  sizes.completed_verified_chats = m.completed_verified_chats.size();
  sizes.pending_chats = m.pending_chats.size();
  sizes.outgoing_chats = m.outgoing_chats.size();
  sizes.verified_senders = m.verified_senders.size();
  sizes.submitted_frames = m.submitted_frames.size();
  sizes.automatic_tickets = m.automatic_tickets.size();
  sizes.turn_tickets = m.turn_ticket_list.size();
  sizes.outstanding_actions = m.outstanding_actions.size();
  sizes.pending_services = m.pending_services.size();
  sizes.answer_counters = m.answer_counters.size();
  sizes.latest_counters = m.latest_counters.size();
  sizes.relay_pending = m.relay_pending.size();
  sizes.relay_digests = m.recent_relay_digests.size();
  sizes.relay_refusals = m.relay_refusal_memory.size();
  sizes.recently_carried = m.recently_carried.size();
  sizes.probed_stations = m.probed_stations.size();
  sizes.probe_memory = m.probe_memory.size();
  sizes.answered_stations = m.answered_stations.size();
  sizes.first_contact_probes = m.first_contact_probes.size();
  sizes.capability_answers = m.capability_answers.size();
  sizes.recent_capability_answers = m.recent_capability_answers.size();
  sizes.capability_answer_accepted_at = m.capability_answer_accepted_at.size();
  sizes.probe_sent_at = m.probe_sent_at.size();
  sizes.heard_list_answered_at = m.heard_list_answered_at.size();
  sizes.undirected_mail_askers = m.undirected_mail_askers.size();
  sizes.held_mail_answers = m.held_mail_answers.size();
  sizes.mail_bursts = m.mail_bursts.size();
  sizes.pending_action_answers = m.pending_action_answers.size();
  sizes.answered_requests = m.answered_requests.size();
  sizes.relayed_request_relays = m.relayed_request_relays.size();
  sizes.group_answers_due = m.group_answers_due.size();
  sizes.signal_report_holds = m.signal_report_holds.size();
  sizes.echo_texts_sent = m.echo_texts_sent.size();
  return sizes;
}

// Marks only the verified senders that have tickets on record, since a fault cannot have touched a
// burst that was not submitted. It only sets the flag; acting on it is left to the sender's later
// servicing.
void Hx48ServiceSession::note_transmitter_fault() {
  for (auto& [id, sender] : impl_->verified_senders) {
    if (!sender.tickets.empty()) sender.transmitter_fault = true;
  }
}

// Relaying is on offer when it is enabled and automatic transmissions are not blocked. A change of
// that offer is announced once: blocking an enabled relay announces, and repeating the same call
// does not.
void Hx48ServiceSession::set_automatic_transmissions_blocked(bool blocked) {
  Impl& m = *impl_;
  // Has to be worked out before the flag is overwritten, or no change could be seen.
  const bool old_offer = m.options.application_relay_enabled && !m.automatic_transmissions_blocked;
  m.automatic_transmissions_blocked = blocked;
  const bool new_offer = m.options.application_relay_enabled && !blocked;
  if (m.options.application_relay_enabled && old_offer != new_offer) m.announce_relay_change();
  // An announcement put off earlier goes out only when neither the hold nor the block remains;
  // set_automatic_traffic_held() makes the same check when the hold is lifted.
  if (m.announce_deferred && !m.automatic_traffic_held && !m.automatic_transmissions_blocked) {
    m.announce_relay_change();
  }
}

// Starting a hold cancels the automatic tickets and the file burst, once; repeating it only clears
// a presence request made since. Lifting the hold does not bring the cancelled tickets back.
void Hx48ServiceSession::set_automatic_traffic_held(bool held) {
  Impl& m = *impl_;
  if (held) {
    if (!m.automatic_traffic_held) {
      for (const std::uint64_t ticket : m.automatic_tickets) m.channel.cancel_ticket(ticket);
      m.automatic_tickets.clear();
      m.cancel_file_burst_on_hold();
    }
    m.presence_requested = false;
    m.automatic_traffic_held = true;
    return;
  }
  m.automatic_traffic_held = false;
  if (m.announce_deferred && !m.automatic_transmissions_blocked) m.announce_relay_change();
}

void Hx48ServiceSession::set_application_relay_enabled(bool enabled) { impl_->set_application_relay_enabled(enabled); }

bool Hx48ServiceSession::application_relay_enabled() const { return impl_->options.application_relay_enabled; }

// A limit of 0 is raised to 1, so this setter cannot store a limit of no hops; switching relaying
// off is done with set_application_relay_enabled().
void Hx48ServiceSession::set_maximum_relay_hops(std::uint8_t hops) {
  impl_->options.maximum_relay_hops = hops == 0 ? 1 : hops;
}

std::uint8_t Hx48ServiceSession::maximum_relay_hops() const { return impl_->options.maximum_relay_hops; }

void Hx48ServiceSession::set_automatic_traffic_bounds(bool bounded) { impl_->automatic_traffic_bounded = bounded; }

void Hx48ServiceSession::set_shared_repeat_memory(std::shared_ptr<SharedRepeatMemory> memory) {
  impl_->actions.set_shared_repeat_memory(std::move(memory), RepeatSource::hx48);
}

void Hx48ServiceSession::set_automatic_tx_budget(std::shared_ptr<transport::AutomaticTxBudget> budget) {
  impl_->tx_budget = std::move(budget);
}

std::vector<std::uint64_t> Hx48ServiceSession::turn_tickets() const {
  return {impl_->turn_ticket_list.begin(), impl_->turn_ticket_list.end()};
}

// Lists the automatic tickets first and the turn tickets after them, without removing duplicates.
std::vector<std::uint64_t> Hx48ServiceSession::service_tickets() const {
  std::vector<std::uint64_t> out(impl_->automatic_tickets.begin(), impl_->automatic_tickets.end());
  out.insert(out.end(), impl_->turn_ticket_list.begin(), impl_->turn_ticket_list.end());
  return out;
}

void Hx48ServiceSession::test_receive_envelope(std::span<const std::uint8_t> bytes, TimePoint now) {
  // Checked before the copy, because std::copy does not look at the room in the destination. An
  // envelope that is too long is dropped without a trace in the counters.
  if (bytes.size() > transport::hx48::kHx48MaxPacketBytes) return;
  FrameEvent event;
  event.kind = FrameEvent::kFrame;
  std::copy(bytes.begin(), bytes.end(), event.frame.bytes.begin());
  event.frame.length = static_cast<std::uint16_t>(bytes.size());
  // Frame handling reads the session's time, so it is set first, as in tick(). The timed services
  // do not run here and wait for the next tick().
  impl_->now = now;
  impl_->handle_frame(event, now);
}

std::optional<LinkQualityTracker::State> Hx48ServiceSession::link_quality(std::string_view station) const {
  return impl_->link_quality.snapshot(station);
}

LinkQualityTracker Hx48ServiceSession::link_quality_state() const { return impl_->link_quality; }

// Replaces the whole tracker rather than merging, so anything learned before the call is lost.
void Hx48ServiceSession::restore_link_quality(LinkQualityTracker tracker) {
  impl_->link_quality = std::move(tracker);
}

// Replaces all the choices at once; a station left out of the new map loses its earlier entry.
void Hx48ServiceSession::set_local_only_by_peer(std::map<std::string, bool> choices) {
  impl_->local_only_peers = std::move(choices);
}

void Hx48ServiceSession::set_local_only_by_default(bool local_only) {
  impl_->options.local_only_by_default = local_only;
}

std::map<std::string, bool> Hx48ServiceSession::local_only_by_peer() const { return impl_->local_only_peers; }

bool Hx48ServiceSession::cancel_chat(std::uint64_t message_id) { return impl_->cancel_chat(message_id); }

void Hx48ServiceSession::discard_pending_chat(const std::string& reason) { impl_->discard_pending_chat(reason); }

// Counts outgoing verified chats only; those being received are kept in a separate table.
std::size_t Hx48ServiceSession::verified_chat_count() const { return impl_->verified_senders.size(); }

std::size_t Hx48ServiceSession::pending_chat_count() const { return impl_->pending_chats.size(); }

}  // namespace tandrel::hx48
