// The outgoing queue, dispatch, turns, the tick and admission of automatic traffic.

#include "core/fsq/multi_channel_session.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <utility>

#include "core/fsq/multi_channel_session_impl.h"
#include "core/station/callsign.h"
#include "core/station/group_name.h"

namespace tandrel {

namespace {

using std::chrono::nanoseconds;

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
constexpr std::int64_t kNsPerMs = 1'000'000;

// Cuts off the fraction: 4.9 s counts as 4, so a wait of 5 seconds tested with "<" ends once the
// full 5 s have passed.
std::int64_t whole_seconds(MultiChannelSession::TimePoint since, MultiChannelSession::TimePoint now) {
  return std::chrono::duration_cast<nanoseconds>(now - since).count() / kNsPerSecond;
}

nanoseconds ms(std::int64_t v) { return nanoseconds(v * kNsPerMs); }

// The FSQ varicode gives these one symbol and every other character two.
std::int64_t varicode_symbols(std::string_view text) {
  // Starts from a fixed 6 symbols, which empty text costs too. "Hi a" comes to 6 + 2 + 1 + 1 + 1 =
  // 11.
  std::int64_t symbols = 6;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // UTF-8 continuation bytes are skipped, so a multi-byte character counts once, through its
    // lead byte, as two symbols.
    if (c >= 0x80 && c <= 0xBF) continue;
    if (c == '\n' || c == ' ' || c == '.' || (c >= 'a' && c <= 'z')) {
      symbols += 1;
    } else {
      symbols += 2;
    }
  }
  return symbols;
}

}  // namespace

std::int64_t fsq_varicode_symbols(std::string_view text) { return varicode_symbols(text); }

void MultiChannelSession::Impl::publish(std::uint64_t slot, ProtocolAction action) {
  actions.push_back(SlotAction{slot, std::move(action)});
}

// Bounds the list by discarding from the front and counts what was lost in table_drops. The
// revision rises with each call, so a change shows even when the length stays the same.
void MultiChannelSession::Impl::keep_message(std::deque<SlotMessage>& list, SlotMessage message) {
  list.push_back(std::move(message));
  while (list.size() > kMaxKeptMessages) {
    list.pop_front();
    ++table_drops;
  }
  ++kept_revision;
}

// Finds the spelling under which a callsign was most recently heard on any head. On equal times
// the earlier head wins, and a callsign not heard keeps the spelling passed in.
std::string MultiChannelSession::Impl::wire_case(const std::string& callsign) const {
  std::string result = callsign;
  std::optional<WallTime> taken;
  for (const auto& s : sessions) {
    const auto h = s->heard(callsign);
    if (!h || h->display.empty()) continue;
    if (!taken || h->last_heard > *taken) {
      taken = h->last_heard;
      result = h->display;
    }
  }
  return result;
}

// The entry point for operator, automatic and presence traffic alike. Returns the new entry's id,
// or an empty string when the request is refused, in which case nothing is queued and no entry
// number is used.
std::string MultiChannelSession::Impl::enqueue_internal(const SendRequest& request, std::string reply_key,
                                                        Origin origin) {
  // Operator and presence requests are not subject to this bound.
  if (automatic_traffic_bounds && (origin == Origin::automatic || origin == Origin::uncharged) && !pending.empty()) {
    std::size_t count = 0;
    for (const Pending& p : pending) {
      // Operator entries and announcements take up no place, so a long operator queue does not
      // crowd out automatic answers.
      if (!p.by_operator && p.tx_class != transport::AutomaticTxClass::announcement) ++count;
    }
    // The limit is normally 16; while refusal_in_flight is set it is 20, so four more entries fit
    // even when ordinary traffic has filled the queue.
    if (count >= (refusal_in_flight ? 20u : 16u)) {
      ++queue_full_refusals;
      return {};
    }
  }
  if (!request.allcall && nonempty(request.destination) && !is_fsq_wire_safe_destination(*request.destination)) {
    return {};
  }
  if (nonempty(request.relayed_from) && !is_fsq_wire_safe_station(*request.relayed_from)) return {};
  for (const std::string& hop : request.route.hops) {
    if (!is_fsq_wire_safe_station(hop)) return {};
  }
  // Text needs an addressee unless it is an allcall or marked undirected. A request without text
  // passes.
  if (!request.allcall && !request.undirected && !nonempty(request.destination) && !request.text.empty()) return {};

  Pending e;
  e.id = "mc-" + std::to_string(next_entry_number++);
  e.request = request;
  SendRequest& r = e.request;
  // Normalised first because the heard tables are searched by that form, then replaced by the
  // spelling heard on the air.
  if (nonempty(r.destination)) r.destination = wire_case(normalize_callsign(*r.destination));
  if (nonempty(r.relayed_from)) r.relayed_from = wire_case(normalize_callsign(*r.relayed_from));
  if (r.destination) {
    // Runs after wire_case, so the group form replaces whatever spelling was chosen above.
    if (auto group = fsq_group_destination(*r.destination)) r.destination = std::move(*group);
  }
  for (std::string& hop : r.route.hops) hop = wire_case(normalize_callsign(hop));
  // The peer is the normalised callsign, not the on-air spelling, because entries are kept in
  // order by comparing it. Allcalls keep an empty peer and therefore share one turn.
  if (!request.allcall && request.destination) e.peer = normalize_callsign(*request.destination);

  e.message = queued_conversation_message(request, options.station, wall_now());
  e.message.id = e.id;

  e.reply_key = std::move(reply_key);
  e.by_operator = origin == Origin::by_operator;
  e.uncharged = origin == Origin::uncharged;
  if (origin == Origin::presence) {
    e.tx_class = transport::AutomaticTxClass::announcement;
  } else if (request.role == MessageRole::carried) {
    e.tx_class = transport::AutomaticTxClass::relay;
  }
  // This is the session's own time, which tick and emergency_stop set, not a clock reading; expiry
  // and the holdoff age limit count from it.
  e.enqueued_at = latest_now;
  pending.push_back(std::move(e));
  return pending.back().id;
}

// Gives a head only when the request names one that is not its slot's own head. In the other cases
// the entry goes through the ordinary slot choice.
std::optional<std::uint64_t> MultiChannelSession::Impl::reply_tx_head(const Pending& entry) const {
  if (!entry.request.head) return std::nullopt;
  const std::uint64_t h = *entry.request.head;
  if (h >= sessions.size()) return std::nullopt;
  if (layout.slot_own_head[layout.head_slot[h]] == h) return std::nullopt;
  return h;
}

// Directs an answer to the head that was asked. If that head is wider than the automatic limit,
// the request keeps its previous target and the refusal is counted.
SendRequest& MultiChannelSession::Impl::answer_through(SendRequest& request, std::uint64_t head) {
  if (!options.auto_reply.answer_on_asking_head || !explicit_heads() || head >= sessions.size()) return request;
  const auto& limit = automatic_traffic_limits.max_bandwidth_hz;
  if (limit && head_bandwidth_hz(head) > *limit) {
    ++answer_head_refusals;
    return request;
  }
  request.head = head;
  return request;
}

// Starts the wait on its first call and holds until clear_wait_seconds have passed. After that
// traffic may go although the gate still applies, so a channel that stays occupied cannot hold the
// queue for ever.
bool MultiChannelSession::Impl::gate_holds(TimePoint now) {
  if (!gate_applies()) return false;
  if (!clear_wait_started) {
    clear_wait_started = true;
    clear_wait_since = now;
  }
  return whole_seconds(clear_wait_since, now) < options.clear_wait_seconds;
}

// Makes one entry wait before it uses a head wider than the slot's own. False has two meanings: no
// wait applies, or the wait ran out, and then the requested head has been removed from the entry.
bool MultiChannelSession::Impl::wide_wait_holds(Pending& e, TimePoint now) {
  if (!wide_wait_applies()) {
    e.head_wait_started = false;
    return false;
  }
  if (!e.head_wait_started) {
    e.head_wait_started = true;
    e.head_wait_since = now;
  }
  if (whole_seconds(e.head_wait_since, now) < options.clear_wait_seconds) return true;
  e.request.head.reset();
  return false;
}

// Keeps the wait clocks running while transmissions may not start, so time spent in that state
// counts towards the waits. It dispatches nothing.
void MultiChannelSession::Impl::bookkeeping_pass(TimePoint now) {
  if (gate_applies()) {
    if (!clear_wait_started) {
      clear_wait_started = true;
      clear_wait_since = now;
    }
    holding_for_clear_channel = whole_seconds(clear_wait_since, now) < options.clear_wait_seconds;
  } else {
    holding_for_clear_channel = false;
    clear_wait_started = false;
  }
  for (Pending& e : pending) {
    if (now < e.not_before || !e.request.head || !explicit_heads()) continue;
    const auto r = reply_tx_head(e);
    if (!r) continue;
    if (layout.wider_than_own[*r] && wide_wait_applies()) {
      if (wide_wait_holds(e, now)) holding_for_clear_channel = true;
    } else {
      e.head_wait_started = false;
    }
  }
}

// Hands at most one entry to a head per call, and none while an earlier one is still out. Entries
// are tried in queue order, skipping those that have to wait.
void MultiChannelSession::Impl::maybe_dispatch(TimePoint now) {
  expire_automatic(now);
  // With nothing to send the wait is forgotten, so the next entry starts a full one.
  if (dispatched || pending.empty()) {
    holding_for_clear_channel = false;
    clear_wait_started = false;
    return;
  }
  if (!transmit_start_permitted) {
    bookkeeping_pass(now);
    return;
  }
  if (gate_holds(now)) {
    holding_for_clear_channel = true;
    return;
  }
  holding_for_clear_channel = false;

  // Peers with an entry that must wait. Later entries for the same peer are passed over to keep
  // their order: if the first message to A is held off, the second to A stays behind it while one
  // to B may go.
  std::set<std::string, std::less<>> considered;
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    Pending& e = *it;
    if (considered.count(e.peer)) continue;
    // Skips without marking the peer, so an operator message queued behind an automatic one to the
    // same peer can still go during a quiet net.
    if (net_quiet && !e.by_operator) continue;
    if (now < e.not_before || turn_wait(e, now)) {
      considered.insert(e.peer);
      continue;
    }
    std::optional<std::uint64_t> chosen_head;
    bool slot_choice = true;
    if (e.request.head && explicit_heads()) {
      const auto r = reply_tx_head(e);
      const auto& limit = automatic_traffic_limits.max_bandwidth_hz;
      // An automatic entry loses a head that is too wide and goes on to the ordinary slot choice;
      // an operator's entry keeps it.
      if (r && !e.by_operator && limit && head_bandwidth_hz(*r) > *limit) {
        e.request.head.reset();
        ++answer_head_refusals;
      } else if (r) {
        bool go_on_head = true;
        if (layout.wider_than_own[*r]) {
          // Read before the call, because a false result from wide_wait_holds does not say whether
          // the wait ran out or did not apply.
          const bool was_applying = wide_wait_applies();
          if (wide_wait_holds(e, now)) {
            holding_for_clear_channel = true;
            considered.insert(e.peer);
            continue;
          }
          // A wait that ran out dropped the head: the ordinary slot choice follows.
          if (was_applying) go_on_head = false;
        }
        if (go_on_head) {
          e.head_wait_started = false;
          const std::uint64_t s = layout.head_slot[*r];
          // An entry tied to a head waits for that head's slot; it does not move to a clear one.
          if (coordinator.slot_busy(s)) {
            considered.insert(e.peer);
            continue;
          }
          slot_choice = false;
          if (admit_automatic(e, *r, now)) {
            dispatch(take_pending(it), SlotChoice{s, SlotChoiceReason::preferred, true}, now, *r);
            return;
          }
          chosen_head = *r;
        }
      }
    }
    SlotChoice c{};
    std::uint64_t head = 0;
    if (slot_choice) {
      c = coordinator.choose_slot(e.peer, now);
      if (!c.clear) {
        considered.insert(e.peer);
        continue;
      }
      head = layout.slot_own_head[c.slot];
      const auto& limit = automatic_traffic_limits.max_bandwidth_hz;
      // Looks for the widest head on the slot that fits the limit: with a limit of 500 Hz and
      // heads of 300, 450 and 900 Hz it takes the 450 Hz one. If none fits, the slot's own head
      // stays and admission refuses the entry.
      if (e.tx_class == transport::AutomaticTxClass::announcement && !e.by_operator && limit &&
          head_bandwidth_hz(head) > *limit) {
        std::optional<std::uint64_t> widest;
        for (std::uint64_t h : layout.slot_heads[c.slot]) {
          const double bw = head_bandwidth_hz(h);
          if (bw > *limit) continue;
          if (!widest || bw > head_bandwidth_hz(*widest)) widest = h;
        }
        if (widest) {
          head = *widest;
          chosen_head = head;
        }
      }
      if (admit_automatic(e, head, now)) {
        dispatch(take_pending(it), c, now, chosen_head);
        return;
      }
    }
    // Refused by admission.
    if (e.tx_class == transport::AutomaticTxClass::announcement) {
      // Restarts the presence interval at the refusal, so the next announcement comes a full
      // interval later instead of on the next tick.
      presence_armed = true;
      presence_since = now;
    }
    // The walk must end after this: dropping the entry can invalidate the iterator, and sending
    // owed refusals may change the queue. Entries further back get their turn on a later call.
    drop_pending(it, admission_refusal);
    flush_owed_relay_refusals(now);
    return;
  }
}

// Moves the entry out before erasing it. The caller's iterator and its reference to the entry must
// not be used afterwards.
MultiChannelSession::Impl::Pending MultiChannelSession::Impl::take_pending(std::deque<Pending>::iterator entry) {
  Pending e = std::move(*entry);
  pending.erase(entry);
  return e;
}

// The entry has left the queue already: draining the head may queue answers.
void MultiChannelSession::Impl::dispatch(Pending e, const SlotChoice& choice, TimePoint now,
                                         std::optional<std::uint64_t> given_head) {
  // Without a given head the slot's own head sends.
  const std::uint64_t head = given_head ? *given_head : layout.slot_own_head[choice.slot];
  Dispatched d;
  d.entry_id = e.id;
  d.slot = choice.slot;
  d.head = head;
  d.peer = e.peer;
  d.text = e.request.text;
  if (!e.request.allcall && e.request.destination) d.destination = *e.request.destination;
  // Lower case, the form in which heard_on is searched below.
  if (!e.request.route.hops.empty()) d.first_hop = lowered(e.request.route.hops.front());
  d.role = e.request.role;
  d.carry_key = carry_key_of(e);
  d.presence = e.presence;
  // The airtime is worked out only for a message that goes through a first hop while a relay hold
  // is configured.
  if (!d.first_hop.empty() && options.auto_reply.relay_hold_base_ms > 0) {
    double hop_rate = 0.0;
    if (auto it = heard_on.find(d.first_hop); it != heard_on.end()) {
      hop_rate = head_symbol_rate(it->second.head);
    } else if (!explicit_heads()) {
      hop_rate = 2.0;
    } else {
      // The hop has not been heard, so the slowest head's rate is assumed, which gives the longest
      // estimate.
      hop_rate = head_symbol_rate(0);
      for (std::uint64_t h = 1; h < options.heads.size(); ++h) hop_rate = std::min(hop_rate, head_symbol_rate(h));
    }
    // Takes the longer of the estimates at the hop's rate and at the sending head's rate, so the
    // slower of the two decides.
    d.airtime_ms = std::max(estimated_airtime_at(e.request, hop_rate),
                            estimated_airtime_at(e.request, head_symbol_rate(head)));
  }
  d.head_message_id = sessions[head]->enqueue(e.request);
  if (d.head_message_id.empty()) {
    // The head would never report this message finished; fail it here so the
    // queue goes on and a reshape is not blocked.
    ++dispatch_refusals;
    e.message.delivery = DeliveryState::failed;
    keep_message(dropped_messages, SlotMessage{choice.slot, e.message});
    return;
  }
  // Heads number their messages independently, so the head's prefix keeps equal ids from different
  // heads apart when they are traced back to queue entries.
  dispatched_entry_ids.put(key_prefixes[head] + d.head_message_id, e.id);
  head_views[head].valid = false;
  if (choice.reason == SlotChoiceReason::first_clear) {
    ProtocolAction hop;
    hop.type = ProtocolActionType::SlotHop;
    hop.text = e.peer;
    publish(choice.slot, std::move(hop));
  }
  // Set before the head ticks, so the record is in place when drain handles what the head has just
  // produced.
  dispatched = std::move(d);
  sessions[head]->tick(now);
  head_ticked_at[head] = now;
  drain(head, now);
}

// Keeps the message as cancelled with the reason, under slot 0 because no slot had been chosen.
// The iterator is invalid afterwards.
void MultiChannelSession::Impl::drop_pending(std::deque<Pending>::iterator entry, std::string_view detail) {
  entry->message.delivery = DeliveryState::cancelled;
  entry->message.delivery_detail = std::string(detail);
  keep_message(dropped_messages, SlotMessage{0, std::move(entry->message)});
  pending.erase(entry);
}

// ---- Turns and the tick ------------------------------------------------------

bool MultiChannelSession::Impl::turn_wait(const Pending& e, TimePoint now) const {
  // tick moves dispatched_finished_at forward while a slot is busy or a message is out, so on a
  // busy channel the holdoff alone might not end. The second condition drops it once the entry is
  // a minute old.
  if (e.holdoff_ms && now - dispatched_finished_at < ms(*e.holdoff_ms) &&
      std::chrono::duration_cast<nanoseconds>(now - e.enqueued_at).count() <= 59'999'999'999) {
    return true;
  }
  // Waits while a message with the same carry key was recorded within the last carry_memory_ms.
  if (options.auto_reply.carry_memory_ms > 0) {
    const std::string key = carry_key_of(e);
    if (!key.empty()) {
      auto it = carried_keys.find(key);
      if (it != carried_keys.end() && now - it->second < ms(options.auto_reply.carry_memory_ms)) return true;
    }
  }
  // The relay hold has two stages: until relay_hold_from everything waits, and from then to
  // relay_hold_until entries wait only while some slot is busy.
  if (relay_hold_from && now < *relay_hold_from) return true;
  if (now < relay_hold_until && any_slot_busy()) return true;
  return false;
}

// The order matters: the heads are ticked and drained first, slot occupancy is then taken from
// their new state, and dispatch comes last so that it decides on this tick's facts.
void MultiChannelSession::Impl::tick(TimePoint now) {
  latest_now = now;
  release_deferred(now);
  release_group_answers(now);
  local_repeats.prune_expired(now);
  for (std::uint64_t h = 0; h < sessions.size(); ++h) {
    sessions[h]->tick(now);
    head_ticked_at[h] = now;
    drain(h, now);
  }
  for (std::uint64_t s = 0; s < layout.slot_heads.size(); ++s) {
    bool busy = false;
    // A slot is busy as soon as one of its heads reports activity.
    for (std::uint64_t h : layout.slot_heads[s]) {
      if (sessions[h]->busy(now)) {
        busy = true;
        break;
      }
    }
    coordinator.set_slot_busy(s, busy);
    if (busy) dispatched_finished_at = now;
  }
  if (dispatched) dispatched_finished_at = now;
  // Ends the hold under the same conditions by which turn_wait stops honouring it, either at its
  // end time or as soon as the slots are clear.
  if (relay_hold_from && now >= *relay_hold_from && (now >= relay_hold_until || !any_slot_busy())) {
    relay_hold_from.reset();
  }
  if (!net_quiet) {
    if (!pending_announcement.empty()) queue_announcement();
    // Presence is a filler for idle times: it needs an empty queue and no message out. The first
    // announcement comes a full interval after arming, and an interval of 0 or less turns it off.
    if (options.presence_interval > 0 && pending.empty() && !dispatched) {
      if (!presence_armed) {
        presence_armed = true;
        presence_since = now;
      } else if (now - presence_since >= std::chrono::seconds(options.presence_interval)) {
        enqueue_presence(presence_request(), Origin::presence);
        presence_since = now;
      }
    }
  }
  maybe_dispatch(now);
}

// Estimates from a text that imitates the frame: station, addressee, hops, relay source and file
// name ahead of the message. The result includes preparation and the transmitter tail.
std::int64_t MultiChannelSession::Impl::estimated_airtime_at(const SendRequest& r, double rate) const {
  std::string model = options.station + ":00";
  if (r.allcall) {
    model += "allcall";
  } else if (r.destination) {
    model += *r.destination;
  }
  for (const std::string& hop : r.route.hops) model += hop + ";";
  if (r.relayed_from) model += "[" + *r.relayed_from + "]";
  if (r.filename) model += "[" + *r.filename + "]";
  model += " ";
  model += r.text;
  const double symbols = static_cast<double>(varicode_symbols(model));
  // Adding 0.999 before the cut rounds up to whole milliseconds: 25 symbols at 3 per second give
  // 8333.3 and so 8334. The floor of 0.5 prevents a division by zero.
  const auto airtime = static_cast<std::int64_t>(symbols * 1000.0 / std::max(0.5, rate) + 0.999);
  return airtime + options.prepare_ms + options.ptt_tail_ms;
}

// Answers from the same waits as maybe_dispatch but changes no state, so a wait that has not been
// started counts as not yet served. Admission and the transmit permission are not consulted, so
// true does not promise a dispatch.
bool MultiChannelSession::Impl::queued_transmit_startable(TimePoint now) const {
  if (dispatched || pending.empty()) return false;
  if (gate_applies()) {
    if (!clear_wait_started || whole_seconds(clear_wait_since, now) < options.clear_wait_seconds) return false;
  }
  std::set<std::string, std::less<>> seen;
  for (const Pending& e : pending) {
    if (net_quiet && !e.by_operator) continue;
    // Only the first eligible entry for each peer counts, because a later one could not overtake
    // it.
    if (!seen.insert(e.peer).second) continue;
    if (now < e.not_before || turn_wait(e, now)) continue;
    const auto h = e.request.head;
    // Entries without a usable head of their own, the cases where reply_tx_head gives none, depend
    // on the ordinary slot choice.
    if (!h || !explicit_heads() || *h >= sessions.size() || layout.slot_own_head[layout.head_slot[*h]] == *h) {
      if (coordinator.choose_slot(e.peer, now).clear) return true;
      continue;
    }
    // A wider head has to wait for the whole channel. Once that wait has run out the entry falls
    // back to the slot choice, so a clear slot is what counts then.
    if (layout.wider_than_own[*h] && !options.whole_channel_wait && !whole_channel_clear) {
      if (e.head_wait_started && whole_seconds(e.head_wait_since, now) >= options.clear_wait_seconds &&
          coordinator.choose_slot(e.peer, now).clear) {
        return true;
      }
      continue;
    }
    if (!coordinator.slot_busy(layout.head_slot[*h])) return true;
  }
  return false;
}

void MultiChannelSession::Impl::notify_transmit(std::uint64_t slot, TimePoint now, bool complete) {
  if (slot >= layout.slot_heads.size()) return;
  // The message may have gone out on a head other than the slot's own, so the dispatched record
  // decides when its slot matches.
  const std::uint64_t head = dispatched && dispatched->slot == slot ? dispatched->head : layout.slot_own_head[slot];
  if (complete) {
    sessions[head]->notify_transmit_complete(now);
    drain(head, now);
  } else {
    sessions[head]->notify_transmit_refused(now);
    // Set just for this drain, so that what the head reports now can be recognised as the result
    // of a refusal.
    refusal_drain = true;
    drain(head, now);
    refusal_drain = false;
  }
}

// Empties the queue before aborting the heads, and marks the dispatched message as stopped so that
// drain can tell this from a normal finish. The record is cleared only after every head has been
// drained.
void MultiChannelSession::Impl::emergency_stop(TimePoint now) {
  latest_now = now;
  while (!pending.empty()) drop_pending(pending.begin(), kDroppedStopped);
  if (dispatched) dispatched->stopped = true;
  for (std::uint64_t h = 0; h < sessions.size(); ++h) {
    sessions[h]->abort_transmission(now);
    drain(h, now);
  }
  dispatched.reset();
  relay_hold_from.reset();
  // Cleared after the drains, so answers deferred while the heads were being aborted go as well.
  deferred_replies.clear();
  group_answers.clear();
  holding_for_clear_channel = false;
  clear_wait_started = false;
}

// ---- Admission ------------------------------------------------------------------

bool MultiChannelSession::Impl::admit_automatic(Pending& e, std::uint64_t head, TimePoint now) {
  using transport::AutomaticTxClass;
  using Pool = transport::AutomaticTxBudget::Pool;
  // Operator traffic is not refused here. A charged exchange still records its airtime, and the
  // result of the charge is ignored on purpose of that rule.
  if (e.by_operator) {
    if (e.charged_exchange && automatic_tx_budget) {
      automatic_tx_budget->try_charge(
          AutomaticTxClass::answer,
          std::chrono::milliseconds(estimated_airtime_at(e.request, head_symbol_rate(head))), now);
    }
    return true;
  }
  // Tested before the budget, so a refusal for width uses no airtime. Uncharged entries must pass
  // it too.
  const auto& limit = automatic_traffic_limits.max_bandwidth_hz;
  if (limit && head_bandwidth_hz(head) > *limit) {
    ++automatic_bandwidth_refusals;
    // Has to be set before returning false, because maybe_dispatch stores it as the reason on the
    // dropped message.
    admission_refusal = kDroppedTooWide;
    return false;
  }
  if (!automatic_tx_budget || e.uncharged) return true;
  const std::int64_t airtime = estimated_airtime_at(e.request, head_symbol_rate(head));
  bool refused = false;
  if (e.relay_expects_answer && options.auto_reply.reserve_answer_airtime) {
    // A relay that expects an answer must leave room to carry that answer: twice its own airtime,
    // at least 20 s. At 8 s it needs 8 + 20 = 28 s of remaining allowance, at 15 s it needs 15 +
    // 30 = 45 s.
    const std::int64_t reserve = std::max<std::int64_t>(2 * airtime, 20'000);
    bool unlimited = false;
    std::int64_t allowance = 0;
    {
      std::lock_guard lock(automatic_tx_budget->mutex);
      unlimited = automatic_tx_budget->forwarding_unlimited;
      allowance = automatic_tx_budget->forwarding_allowance.count();
    }
    if (!unlimited) {
      std::int64_t used = 0;
      {
        std::lock_guard lock(automatic_tx_budget->mutex);
        used = automatic_tx_budget->sum_since(Pool::forwarding, now).count();
      }
      const std::int64_t remaining = std::max<std::int64_t>(0, allowance - used);
      if (airtime + reserve > remaining) refused = true;
    }
  }
  if (!refused && automatic_tx_budget->try_charge(e.tx_class, std::chrono::milliseconds(airtime), now)) return true;
  ++automatic_budget_refusals;
  admission_refusal = kDroppedBudget;
  if (e.tx_class == AutomaticTxClass::relay && e.request.relayed_from) {
    // Only noted here; the notice is handled by flush_owed_relay_refusals after the refused entry
    // has left the queue.
    owed_relay_refusals.push_back({*e.request.relayed_from, e.relay_source, e.relay_next_hop, head});
  }
  return false;
}

void MultiChannelSession::Impl::expire_automatic(TimePoint now) {
  if (!automatic_traffic_bounds) return;
  bool owed = false;
  for (auto it = pending.begin(); it != pending.end();) {
    // Operator entries do not expire. Others go once they have waited longer than 120 s; at
    // exactly 120 s they stay.
    if (it->by_operator || now - it->enqueued_at <= std::chrono::seconds(120)) {
      ++it;
      continue;
    }
    ++automatic_expired;
    if (it->tx_class == transport::AutomaticTxClass::relay && it->request.relayed_from && !it->relay_next_hop.empty()) {
      owed_relay_refusals.push_back({*it->request.relayed_from, it->relay_source, it->relay_next_hop, it->relay_head});
      owed = true;
    }
    // Erasing can invalidate deque iterators, so the position is kept as an offset, which
    // afterwards names the entry that followed.
    const auto offset = it - pending.begin();
    drop_pending(it, kDroppedExpired);
    it = pending.begin() + offset;
  }
  // Left until the walk is over, so that changes to the queue cannot disturb the iterator.
  if (owed) flush_owed_relay_refusals(now);
}

// Tells whether count more messages could be carried within the automatic allowance. It charges
// nothing, so a yes reserves no airtime.
bool MultiChannelSession::Impl::custody_for_others_permitted(TimePoint now, std::uint64_t count) const {
  if (!automatic_traffic_limits.relay_for_others) return false;
  if (!automatic_tx_budget) return true;
  SendRequest probe;
  probe.destination = std::string(10, 'x');
  // Each message is assumed to have 220 characters, timed at the rate of the first slot's own
  // head.
  probe.text = std::string(220, 'x');
  const std::uint64_t head = layout.slot_own_head.empty() ? 0 : layout.slot_own_head[0];
  const double rate = head_symbol_rate(head);
  const std::int64_t p = estimated_airtime_at(probe, rate);
  std::int64_t total = static_cast<std::int64_t>(count) * p;
  for (const Pending& e : pending) {
    // Answers already queued come first: with two messages of 100 s each and 30 s of queued
    // answers, 230 s must still be free.
    if (!e.by_operator && e.tx_class == transport::AutomaticTxClass::answer) total += estimated_airtime_at(e.request, rate);
  }
  std::lock_guard lock(automatic_tx_budget->mutex);
  if (automatic_tx_budget->automatic_unlimited) return true;
  const std::int64_t used = automatic_tx_budget->sum_since(transport::AutomaticTxBudget::Pool::automatic, now).count();
  // At least 1 ms is required, so a spent allowance gives no even for a count of 0.
  return used + std::max<std::int64_t>(total, 1) <= automatic_tx_budget->automatic_allowance.count();
}

// ---- Public forwarding -------------------------------------------------------

std::string MultiChannelSession::enqueue(const SendRequest& request) {
  return impl_->enqueue_internal(request, {}, Impl::Origin::by_operator);
}

std::string MultiChannelSession::enqueue_charged_exchange(const SendRequest& request) {
  std::string id = impl_->enqueue_internal(request, {}, Impl::Origin::by_operator);
  // A new entry goes to the back of the queue, so that is where the flag is set; comparing the id
  // confirms it.
  if (!id.empty() && impl_->pending.back().id == id) impl_->pending.back().charged_exchange = true;
  return id;
}

std::string MultiChannelSession::enqueue_automatic(const SendRequest& request, bool for_others) {
  if (for_others && !impl_->automatic_traffic_limits.relay_for_others) {
    ++impl_->relay_off_refusals;
    return {};
  }
  return impl_->enqueue_internal(request, {}, Impl::Origin::automatic);
}

// A queued entry is simply dropped. One already handed to a head can be cancelled only if that
// head agrees, and false also covers an unknown id.
bool MultiChannelSession::cancel(std::string_view id) {
  Impl& m = *impl_;
  for (auto it = m.pending.begin(); it != m.pending.end(); ++it) {
    if (it->id != id) continue;
    m.drop_pending(it, {});
    return true;
  }
  if (!m.dispatched || m.dispatched->entry_id != id) return false;
  // Marked before asking, so the flag is in place while the head acts, and taken back if the head
  // declines.
  m.dispatched->stopped = true;
  const std::uint64_t head = m.dispatched->head;
  const bool agreed = m.sessions[head]->cancel(m.dispatched->head_message_id);
  if (agreed) {
    m.dispatched.reset();
  } else {
    m.dispatched->stopped = false;
  }
  // Drained after either answer, so that actions the head produced during the request are not left
  // until the next tick.
  m.drain(head, m.latest_now);
  return agreed;
}

void MultiChannelSession::emergency_stop(TimePoint now) { impl_->emergency_stop(now); }

std::optional<SlotAction> MultiChannelSession::poll_action() {
  if (impl_->actions.empty()) return std::nullopt;
  SlotAction a = std::move(impl_->actions.front());
  impl_->actions.pop_front();
  return a;
}

void MultiChannelSession::notify_transmit_complete(std::uint64_t slot, TimePoint now) {
  impl_->notify_transmit(slot, now, true);
}

void MultiChannelSession::notify_transmit_refused(std::uint64_t slot, TimePoint now) {
  impl_->notify_transmit(slot, now, false);
}

void MultiChannelSession::tick(TimePoint now) { impl_->tick(now); }

bool MultiChannelSession::queued_transmit_startable(TimePoint now) const {
  return impl_->queued_transmit_startable(now);
}

bool MultiChannelSession::operator_work_queued(std::string_view exclude_id) const {
  for (const auto& e : impl_->pending) {
    // An operator entry whose request is marked automatic does not count. An empty exclude_id
    // excludes nothing.
    if (e.by_operator && !e.request.automatic && (exclude_id.empty() || e.id != exclude_id)) return true;
  }
  return false;
}

// Reports queued relays, replies and automatic-role messages. Operator entries, requests marked
// automatic and announcements do not count.
bool MultiChannelSession::turn_work_queued() const {
  for (const auto& e : impl_->pending) {
    if (e.by_operator || e.request.automatic || e.tx_class == transport::AutomaticTxClass::announcement) continue;
    if (e.tx_class == transport::AutomaticTxClass::relay || !e.reply_key.empty() ||
        e.request.role == MessageRole::automatic) {
      return true;
    }
  }
  return false;
}

// Affects the start of queued entries; a message already handed to a head is not recalled.
void MultiChannelSession::set_transmit_start_permitted(bool allowed) { impl_->transmit_start_permitted = allowed; }

bool MultiChannelSession::transmit_start_permitted() const { return impl_->transmit_start_permitted; }

void MultiChannelSession::observe_whole_channel_clear(bool clear, TimePoint) { impl_->whole_channel_clear = clear; }

void MultiChannelSession::set_ptt_tail(std::chrono::milliseconds tail) {
  impl_->ptt_tail_override = tail;
  for (auto& s : impl_->sessions) s->set_ptt_tail(tail);
}

// Points a queued entry at another head, or with no head back to the ordinary slot choice. The
// wide-head wait starts afresh, since time waited for the old head does not count for the new one.
bool MultiChannelSession::retarget_reply(std::string_view id, std::optional<std::uint64_t> head) {
  for (auto& e : impl_->pending) {
    if (e.id != id) continue;
    e.request.head = head;
    e.head_wait_started = false;
    return true;
  }
  return false;
}

// The budget is shared with its other holders. A null pointer turns airtime accounting off, while
// the bandwidth limit still applies.
void MultiChannelSession::set_automatic_tx_budget(std::shared_ptr<transport::AutomaticTxBudget> budget) {
  impl_->automatic_tx_budget = std::move(budget);
}

// Switches two things together: the limit on queued automatic entries and their expiry after 120
// s.
void MultiChannelSession::set_automatic_traffic_bounds(bool on) { impl_->automatic_traffic_bounds = on; }

bool MultiChannelSession::automatic_traffic_bounds() const { return impl_->automatic_traffic_bounds; }

// The bandwidth limit is tested at dispatch, so a new value also applies to entries already in the
// queue.
void MultiChannelSession::set_automatic_traffic_limits(const AutomaticTrafficLimits& limits) {
  impl_->automatic_traffic_limits = limits;
}

AutomaticTrafficLimits MultiChannelSession::automatic_traffic_limits() const { return impl_->automatic_traffic_limits; }

bool MultiChannelSession::custody_for_others_permitted(TimePoint now, std::uint64_t count) const {
  return impl_->custody_for_others_permitted(now, count);
}

}  // namespace tandrel
