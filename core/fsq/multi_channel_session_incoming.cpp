// The incoming path of the multi-channel session and its snapshot.

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <variant>

#include "core/fsq/fsq_mode.h"
#include "core/fsq/multi_channel_session_impl.h"
#include "core/services/capability_token.h"
#include "core/station/callsign.h"
#include "core/station/group_name.h"

namespace tandrel {

namespace {

// Event kinds that note_monitor acts on; an event of another kind leaves the head's shown
// reception as it was.
constexpr std::uint32_t kMonitorReceiving = 0;
constexpr std::uint32_t kMonitorReceptionEnded = 8;
// A speed fit worse than another by this much tells a head of another speed.
constexpr double kClearlyWorseFit = 0.15;

}  // namespace

// Builds the key under which the shared copy tables hold one head's message. render_head_message
// has to form the same key to find those facts again. There is no range check, so `head` must be a
// valid index.
std::string MultiChannelSession::Impl::head_message_key(std::uint64_t head, const std::string& id) const {
  return key_prefixes[head] + id;
}

// Finds the head by its key prefix. It is needed because a copy decoded on one head can change the
// SNR or assurance shown on a row in another head's log, which that other head's revision does not
// reveal.
void MultiChannelSession::Impl::rendering_changed(const std::string& key) {
  for (std::size_t h = 0; h < key_prefixes.size(); ++h) {
    if (key.starts_with(key_prefixes[h])) head_views[h].valid = false;
  }
}

// Identifies a transmission by its content alone. Head, message id, SNR and time stay out, so
// copies read by different heads get equal keys. The separator keeps field borders apart: "AB"
// then "C" differs from "A" then "BC". A missing optional field and an empty one give the same
// key.
std::string MultiChannelSession::Impl::decode_key(const ConversationMessage& m) {
  constexpr char us = '\x1F';
  std::string k = m.source.value_or("");
  k += us;
  k += m.dest.value_or("");
  k += us;
  k += m.relayed_from.value_or("");
  k += us;
  k += std::to_string(static_cast<std::int32_t>(m.command));
  k += us;
  k += m.body;
  return k;
}

bool MultiChannelSession::Impl::verified(const ConversationMessage& m) {
  return m.incoming && m.assurance == MessageAssurance::trusted && (m.crc_valid || m.crc16_verified);
}

namespace {

// Distance between the expected and observed duration on a log scale, so too long and too short by
// the same factor count alike. With 60 symbols at a rate of 3, 20 s gives 0, while 10 s and 40 s
// both give about 0.69. The negated comparisons also turn NaN away.
std::optional<double> misfit_of_symbols(double symbols, double rate, double seconds) {
  if (!(symbols > 0.0) || !(rate > 0.0) || !(seconds > 0.0)) return std::nullopt;
  return std::fabs(std::log(symbols / (rate * seconds)));
}

}  // namespace

std::optional<double> fsq_speed_misfit(std::string_view text, double rate, double seconds) {
  return misfit_of_symbols(static_cast<double>(fsq_varicode_symbols(text)), rate, seconds);
}

// Symbol count and duration stay fixed and just the rate changes. If this speed's rate comes out
// as 6 and another's as 3, then 60 symbols in 20 s give about 0.69 here and 0 there, so the result
// is true. Without a usable fit for this speed the answer is false.
bool fsq_fits_other_speed(double symbols, Speed speed, std::uint32_t lanes, double seconds) {
  const auto here = misfit_of_symbols(symbols, fsq_symbol_rate(speed, lanes), seconds);
  if (!here) return false;
  for (const Speed other : {Speed::baud2, Speed::baud3, Speed::baud4_5, Speed::baud6}) {
    if (other == speed) continue;
    const auto there = misfit_of_symbols(symbols, fsq_symbol_rate(other, lanes), seconds);
    // On the log scale a margin of 0.15 is a factor of about 1.16, so small timing errors do not
    // point to another speed.
    if (there && *here - *there >= kClearlyWorseFit) return true;
  }
  return false;
}

std::optional<double> MultiChannelSession::Impl::speed_misfit(std::uint64_t head, std::string_view text,
                                                              double seconds) const {
  // Heads that are not listed in the options get no fit. rx_fit then stays empty, and misread_copy
  // never rejects a message.
  if (head >= options.heads.size()) return std::nullopt;
  return fsq_speed_misfit(text, head_symbol_rate(head), seconds);
}

void MultiChannelSession::Impl::note_monitor(std::uint64_t head, const transport::MonitorEvent& event) {
  HeadReception& r = head_receptions[head];
  if (event.kind == kMonitorReceiving) {
    // The text replaces the former one; it is not appended. Clearing `from` at the end of a
    // reception is what takes it out of the snapshot, which skips receptions without a sender.
    r.text = event.text;
    r.from = event.source;
  } else if (event.kind == kMonitorReceptionEnded) {
    r.text.clear();
    r.from.clear();
  }
}

// Empties the head's action queue after something was handed to it, updates the session-wide state
// and then publishes the actions on the head's slot. `keep` carries the verdict on a Received
// action to the Alert actions behind it, until the next Received or the end of this call.
void MultiChannelSession::Impl::drain(std::uint64_t head, TimePoint now) {
  const std::uint64_t slot = layout.head_slot[head];
  bool keep = true;
  while (auto a = sessions[head]->poll_action()) {
    switch (a->type) {
      case ProtocolActionType::Finished: {
        // Both head and message id must match the transmission under way. Another Finished leaves
        // `dispatched` alone but still restarts the presence timer and is published.
        if (dispatched && dispatched->head == head && dispatched->head_message_id == a->text) {
          // A stopped transmission, or one that finishes during a refusal drain, leaves no trace
          // in the repeat memory, the carried keys or the relay hold. It still frees `dispatched`
          // further down.
          if (!dispatched->stopped && !refusal_drain) {
            // This refers into `dispatched`, so everything that reads it has to come before the
            // reset.
            const Dispatched& d = *dispatched;
            coordinator.note_transmitted(d.peer, d.slot, now);
            if (d.role == MessageRole::none) {
              if (shared_repeats) {
                // The shared memory comes with its own mutex, which must be held for both the note
                // and the pruning. The local memory needs none.
                std::lock_guard lock(shared_repeats->mutex);
                shared_repeats->memory.note_transmitted(d.destination, d.text, now, d.first_hop, 0, RepeatSource::fsq);
                shared_repeats->memory.prune_expired(now);
              } else {
                local_repeats.note_transmitted(d.destination, d.text, now, d.first_hop, 0, RepeatSource::none);
              }
            }
            if (!d.carry_key.empty() && options.auto_reply.carry_memory_ms > 0) {
              // The table is emptied as a whole once it holds 64 keys, not trimmed one by one, and
              // the lost keys go into table_drops.
              if (carried_keys.size() > 63) {
                table_drops += carried_keys.size();
                carried_keys.clear();
              }
              carried_keys[d.carry_key] = now;
            }
            if (d.presence) ++presence_transmissions;
            if (!d.first_hop.empty() && options.auto_reply.relay_hold_base_ms > 0) {
              // The floor of 0.5 keeps the division finite for a head without a usable rate. With
              // a base of 5000 ms, 30 symbols and a rate of 3, `extra` is 10000 ms and `hold` 15
              // s. The hold then starts 15 s from now and, with 8 s of airtime, ends 38 s from
              // now.
              const double rate = std::max(0.5, head_symbol_rate(head));
              const auto extra = static_cast<std::int64_t>(
                  std::ceil(static_cast<double>(options.auto_reply.relay_hold_symbols) * 1000.0 / rate));
              const std::chrono::milliseconds hold(options.auto_reply.relay_hold_base_ms + extra);
              relay_hold_from = now + hold;
              relay_hold_until = now + 2 * hold + std::chrono::milliseconds(d.airtime_ms);
            }
          }
          dispatched.reset();
          dispatched_finished_at = now;
        }
        presence_armed = true;
        presence_since = now;
        break;
      }
      case ProtocolActionType::Received:
        // False means the message was absorbed as a copy. The Received action itself is published
        // all the same; just the alerts that follow it are held back.
        keep = on_message_persisted(head, a->text, now);
        break;
      case ProtocolActionType::Heard: {
        const std::string k = lowered(a->text);
        auto it = heard_on.find(k);
        // When several heads hear a station at the same instant, the slowest one is kept whatever
        // the drain order: of heads at 3 and 6, the one at 3 stays. At equal rates the first
        // stays. A later time always replaces the record.
        const bool keep_slower = it != heard_on.end() && it->second.at == now &&
                                 head_symbol_rate(it->second.head) <= head_symbol_rate(head);
        if (!keep_slower) {
          if (it == heard_on.end() && heard_on.size() > 255) {
            table_drops += heard_on.size();
            heard_on.clear();
          }
          heard_on[k] = HeardOn{now, head};
        }
        // Overheard traffic updates heard_on above but does not tell the coordinator that the
        // station was on this slot.
        if (!rx_overheard) coordinator.note_heard(a->text, slot, now);
        break;
      }
      case ProtocolActionType::Alert:
        // Inside the switch, `continue` goes on with the while loop and so skips the publish call
        // below.
        if (!keep) continue;
        break;
      default:
        break;
    }
    publish(slot, std::move(*a));
  }
}

// Returns a reference into head_views. A later call for the same head may overwrite it once the
// head's revision has moved, so copy what must outlive further work on that head.
const SessionSnapshot& MultiChannelSession::Impl::head_snapshot(std::uint64_t head) const {
  HeadView& v = head_views[head];
  const std::uint64_t revision = sessions[head]->snapshot_revision();
  if (!v.raw_valid || v.raw_revision != revision) {
    v.raw = sessions[head]->snapshot();
    v.raw_valid = true;
    v.raw_revision = revision;
  }
  return v.raw;
}

// Runs a freshly stored message through duplicate detection, then capability tracking, then
// automatic replies. The result tells drain whether alerts may pass; an id that is no longer in
// the log returns true and changes nothing.
bool MultiChannelSession::Impl::on_message_persisted(std::uint64_t head, const std::string& id, TimePoint now) {
  const SessionSnapshot& snap = head_snapshot(head);
  const ConversationMessage* found = nullptr;
  for (auto it = snap.messages.rbegin(); it != snap.messages.rend(); ++it) {
    if (it->id == id) {
      found = &*it;
      break;
    }
  }
  if (!found) return true;
  // A copy: the automatic reply below may change the head's log and so the kept snapshot.
  const ConversationMessage m = *found;
  const std::string key = head_message_key(head, id);
  if (m.incoming) {
    // The rx_ members are filled just while ingest runs. They are saved under the message key here
    // because the snapshot is rendered later, when they have been reset.
    if (rx_observed_seconds) copy_observed_seconds.put(key, *rx_observed_seconds);
    // An empty value is stored too. A reception marked as calibrated but without a figure
    // therefore shows no SNR, in place of the head's own.
    if (rx_snr_calibrated) copy_calibrated_snr.put(key, rx_calibrated_snr);
    head_views[head].valid = false;
  }
  // 0 is a message to treat as new, 1 an absorbed copy, and 2 a verified copy of a message so far
  // unverified. A 2 skips the capability part but still reaches maybe_auto_reply.
  const int r = absorbed_as_duplicate(key, head, m, now);
  if (r == 1) return false;
  if (r == 0 && m.incoming && m.source) {
    const StationCapabilities c = parse_capabilities(m.body);
    // In relayed traffic the body belongs to the original sender, so the capabilities are booked
    // to that station and not to the relay.
    const std::string station = nonempty(m.relayed_from) ? *m.relayed_from : *m.source;
    if (c.known_software) coordinator.set_peer_multi_capable(station, true);
    if (c.known_software || (c.has_token && c.slot_plan_size != 0)) {
      // A full record takes precedence over the separate receipts flag; bit 0 of its capabilities
      // decides.
      const bool receipts = c.record ? (c.record->capabilities & 1u) != 0 : c.receipts;
      coordinator.set_peer_capability_token(station, c.slot_plan_size, c.wide_lanes, c.fast_multiplier, receipts);
      if (c.has_token) {
        // A token sent without a destination or to allcall counts as an announcement; one sent to
        // a single station counts as an answer.
        const bool announcement = !m.dest || normalize_callsign(*m.dest) == "allcall";
        ProtocolAction p;
        p.type = ProtocolActionType::CapabilityPayload;
        p.text = capability_observed_payload(
            station, c, announcement ? CapabilityRecordSource::announcement : CapabilityRecordSource::answer);
        publish(layout.head_slot[head], std::move(p));
      }
    }
  }
  // Has the same form as the keys that absorbed_as_duplicate compares with queued replies. It is
  // set just around the reply step, so later work does not pick up this message's key.
  current_answer_key = decode_key(m);
  maybe_auto_reply(m, head, now);
  current_answer_key.clear();
  return true;
}

// A head of another speed sometimes reads a transmission wrongly but still
// with a valid sender check. Such a copy disagrees with the copy from the
// head whose speed fits the reception: same sender, same slot, inside the
// duplicate window, and a clearly worse fit of the reception's duration to
// this head's speed. It is the same transmission, not a second message.
bool MultiChannelSession::Impl::misread_copy(std::uint64_t head, const ConversationMessage& m) const {
  // Without an observed duration there is nothing to compare, so the copy is not rejected.
  if (!rx_fit || !m.source || m.source->empty()) return false;
  const auto mode = head_mode(head);
  const double rate = mode ? fsq_mode_info(*mode).baud : 0.0;
  if (rate <= 0.0 || head >= layout.head_slot.size()) return false;
  const std::string source = lowered(*m.source);
  // The age of a record is not tested here. The caller must have removed expired records first, as
  // absorbed_as_duplicate does.
  for (const auto& [key, d] : decodes) {
    if (d.source != source || !d.fit || d.symbol_rate <= 0.0 || d.symbol_rate == rate) continue;
    if (d.head >= layout.head_slot.size() || layout.head_slot[d.head] != layout.head_slot[head]) continue;
    // A fit of 0.69 on this head against 0.02 on the recorded one differs by 0.67, well over the
    // margin, so this copy is the misread one.
    if (*rx_fit - *d.fit >= kClearlyWorseFit) return true;
  }
  return false;
}

int MultiChannelSession::Impl::absorbed_as_duplicate(const std::string& key, std::uint64_t head,
                                                     const ConversationMessage& m, TimePoint now) {
  // A window of zero or less turns duplicate detection off, and misread detection with it.
  if (options.duplicate_window_s <= 0 || !m.incoming) return 0;
  const auto window = std::chrono::seconds(options.duplicate_window_s);
  for (auto it = decodes.begin(); it != decodes.end();) {
    // The window runs from the first copy and later copies do not extend it. With 30 s, a copy at
    // 20 s or exactly 30 s is absorbed, while one at 31 s counts as a new message.
    it = now - it->second.first_seen > window ? decodes.erase(it) : std::next(it);
  }
  const std::string k = decode_key(m);
  const bool copy_verified = verified(m);
  const auto copy_mode = head_mode(head);
  const double copy_rate = copy_mode ? fsq_mode_info(*copy_mode).baud : 0.0;
  const auto assurance = static_cast<std::uint32_t>(m.assurance);
  // Assurance and CRC facts travel as one group, so a row never mixes the assurance of one copy
  // with the checks of another.
  const AssuranceOverride facts{assurance,           m.crc_valid,     m.crc16_verified,
                                m.recovered_framing, m.assurance_flags, m.crc16_present};
  auto it = decodes.find(k);
  // Tested just for content not seen before. The misread copy is hidden and gets no record of its
  // own, so it cannot become the reference for later copies.
  if (it == decodes.end() && misread_copy(head, m)) {
    duplicate_copies.put(key, true);
    head_views[head].valid = false;
    return 1;
  }
  if (it == decodes.end()) {
    if (decodes.size() >= kMaxDecodes) {
      // Forged traffic inside one window: forget the oldest record.
      auto oldest = std::min_element(decodes.begin(), decodes.end(), [](const auto& a, const auto& b) {
        return a.second.first_seen < b.second.first_seen;
      });
      decodes.erase(oldest);
      ++table_drops;
    }
    Decode d;
    d.head_key = key;
    d.first_seen = now;
    d.snr = m.snr;
    d.assurance = assurance;
    d.head = head;
    d.clean_framing = !m.recovered_framing;
    d.symbol_rate = copy_rate;
    d.speed_misfit = rx_speed_misfit;
    d.verified = copy_verified;
    d.source = lowered(m.source.value_or(""));
    d.fit = rx_fit;
    decodes.emplace(k, std::move(d));
    return 0;
  }
  Decode& d = it->second;
  // The first copy's row stays the visible one for good: head_key does not change, and later
  // copies only improve the facts shown on it. This copy's own row is hidden.
  duplicate_copies.put(key, true);
  head_views[head].valid = false;
  // The first copy may sit in another head's log, and its row may take a new SNR or assurance
  // below.
  rendering_changed(d.head_key);
  // Makes this copy's head the one to answer through. Replies already waiting for this message
  // move along, but just those bound to a head; one without a head stays free for the
  // coordinator's choice.
  const auto take_representative = [&] {
    d.clean_framing = !m.recovered_framing;
    d.head = head;
    d.symbol_rate = copy_rate;
    d.speed_misfit = rx_speed_misfit;
    for (Pending& p : pending) {
      if (p.reply_key == k && p.request.head) p.request.head = head;
    }
    for (DeferredReply& r : deferred_replies) {
      if (r.answer_key == k && r.request.head) r.request.head = head;
    }
    for (GroupAnswer& g : group_answers) {
      if (g.answer_key == k && g.request.head) g.request.head = head;
    }
  };
  int result = 1;
  // The first verified copy takes over whatever its speed or framing, and the result 2 lets the
  // message go through the automatic replies as verified.
  if (!d.verified && copy_verified) {
    take_representative();
    d.assurance = assurance;
    assurance_overrides.put(d.head_key, facts);
    d.verified = true;
    result = 2;
  } else {
    if (d.verified && copy_verified && copy_rate > 0.0 && d.symbol_rate > 0.0) {
      bool better = false;
      // Among verified copies the better fit to the duration decides, if the option is on and both
      // fits are known. Otherwise the slower head wins when both framings are equally clean. A tie
      // keeps the present head.
      if (options.auto_reply.speed_misfit_dedup && rx_speed_misfit && d.speed_misfit) {
        better = *d.speed_misfit > *rx_speed_misfit;
      } else if (!m.recovered_framing == d.clean_framing) {
        better = d.symbol_rate > copy_rate;
      } else {
        // Reached just when the framings differ, so this is true exactly when the new copy is
        // clean and the recorded one was recovered.
        better = !m.recovered_framing && !d.clean_framing;
      }
      if (better) take_representative();
    }
    // The numerically lower assurance value wins, and the CRC facts of the same copy go with it.
    if (d.assurance > assurance) {
      d.assurance = assurance;
      assurance_overrides.put(d.head_key, facts);
    }
  }
  // Keeps the strongest figure of all copies: -8 followed by -3 shows -3, and a weaker or equal
  // copy changes nothing.
  if (m.snr && (!d.snr || *d.snr < *m.snr)) {
    d.snr = m.snr;
    copy_best_snr.put(d.head_key, *m.snr);
  }
  return result;
}

// Publishes a wake request just for a verified command addressed to exactly this station. The text
// has two fields split by a bar: "A|" for a direct request from A, "A|B" for one from A relayed by
// B.
void MultiChannelSession::Impl::note_wake(const ConversationMessage& m, std::uint64_t head) {
  if (m.command != DirectedCommand::Wake || !verified(m) || !nonempty(m.source) || !m.dest ||
      *m.dest != options.station) {
    return;
  }
  std::string text;
  if (nonempty(m.relayed_from)) {
    if (!options.auto_reply.answer_relayed) return;
    text = *m.relayed_from + "|" + *m.source;
  } else {
    text = *m.source + "|";
  }
  ProtocolAction a;
  a.type = ProtocolActionType::Wake;
  a.text = std::move(text);
  publish(layout.head_slot[head], std::move(a));
}

std::optional<SlotMessage> MultiChannelSession::Impl::render_head_message(std::uint64_t head,
                                                                          const ConversationMessage& message) const {
  const std::string k = head_message_key(head, message.id);
  // An absorbed copy gets no row; its facts were already merged into the first copy's entry.
  if (duplicate_copies.contains(k)) return std::nullopt;
  SlotMessage out{layout.head_slot[head], message};
  ConversationMessage& m = out.message;
  // A calibrated figure outranks the best SNR of all copies, even when it is empty and so blanks
  // the value.
  if (const auto* snr = copy_calibrated_snr.find(k)) {
    m.snr = *snr;
  } else if (const auto* best = copy_best_snr.find(k)) {
    m.snr = *best;
  }
  if (const auto* o = assurance_overrides.find(k)) {
    m.assurance = static_cast<MessageAssurance>(o->assurance);
    m.crc_valid = o->crc_valid;
    m.crc16_verified = o->crc16_verified;
    m.crc16_present = o->crc16_present;
    m.recovered_framing = o->recovered_framing;
    m.assurance_flags = o->assurance_flags;
  }
  if (head < options.heads.size()) m.mode = options.heads[head].mode;
  if (const auto* seconds = copy_observed_seconds.find(k)) m.rx_seconds = *seconds;
  // A message with a recorded queue entry shows that entry's id. The others show the prefixed key,
  // not the head's bare id.
  if (const auto* entry = dispatched_entry_ids.find(k)) {
    m.id = *entry;
  } else {
    m.id = k;
  }
  return out;
}

// ---- Snapshot -------------------------------------------------------------------

namespace {

void merge_heard(std::vector<HeardStation>& merged, std::unordered_map<std::string, std::size_t>& index,
                 const HeardStation& h) {
  // The index holds positions, not pointers, because push_back may move the vector's elements.
  auto [it, inserted] = index.emplace(h.call, merged.size());
  if (inserted) {
    merged.push_back(h);
    return;
  }
  HeardStation& s = merged[it->second];
  s.first_heard = std::min(s.first_heard, h.first_heard);
  if (h.best_snr_db && (!s.best_snr_db || *h.best_snr_db > *s.best_snr_db)) s.best_snr_db = h.best_snr_db;
  s.recent = s.recent || h.recent;
  for (std::size_t i = 0; i < s.traffic_heard.size(); ++i) {
    // Takes the larger value and not the sum, since several heads can hear the same transmission:
    // 3 and 5 give 5.
    s.traffic_heard[i] = std::max(s.traffic_heard[i], h.traffic_heard[i]);
  }
  // The fields describing the last reception move together from the head that heard the station
  // latest. At equal times the entry merged first stays.
  if (h.last_heard > s.last_heard) {
    s.last_heard = h.last_heard;
    s.last_snr_db = h.last_snr_db;
    s.crc_valid = h.crc_valid;
    s.last_bearer = h.last_bearer;
    s.last_fsq_mode = h.last_fsq_mode;
    s.last_physical_profile = h.last_physical_profile;
  }
}

// Strictly earlier, as the sort and merge calls require; equal times leave the order to the
// stability of those algorithms.
bool earlier_ts(const SlotMessage& a, const SlotMessage& b) { return a.message.timestamp < b.message.timestamp; }

}  // namespace

std::vector<bool> MultiChannelSession::Impl::slots_seen_busy() const {
  std::vector<bool> busy(layout.slot_heads.size(), false);
  for (std::uint64_t h = 0; h < sessions.size(); ++h) {
    const std::uint64_t s = layout.head_slot[h];
    // Each head is asked at the time of its last tick, not at the present, so repeated calls
    // between ticks judge by the same moment. One busy head or a busy mark in the coordinator is
    // enough for the slot.
    if (busy[s] || sessions[h]->busy(head_ticked_at[h]) || coordinator.slot_busy(s)) busy[s] = true;
  }
  return busy;
}

// Although const, this refreshes the mutable caches, so it needs the same exclusion from other
// calls as a change to the session. Head, retired and dropped rows come from the caches;
// receptions and queued rows are built anew each time.
MultiChannelSnapshot MultiChannelSession::Impl::snapshot() const {
  MultiChannelSnapshot out;
  out.slot_busy = slots_seen_busy();
  // An entry can be dispatched while its head is idle; the slot is reported just when the head is
  // in a transmit phase.
  if (dispatched && sessions[dispatched->head]->tx_phase() != TxPhase::Idle) out.transmitting_slot = dispatched->slot;
  out.holding_for_clear = holding_for_clear_channel;
  out.relay_hold = relay_hold_from.has_value();
  out.queued = pending.size();
  out.automatic_budget_refusals = automatic_budget_refusals;
  out.automatic_bandwidth_refusals = automatic_bandwidth_refusals;
  out.automatic_expired = automatic_expired;
  out.queue_full_refusals = queue_full_refusals;
  out.relay_off_refusals = relay_off_refusals;
  out.answer_head_refusals = answer_head_refusals;
  out.recovered_framing_not_relayed = recovered_framing_not_relayed;
  out.dispatch_refusals = dispatch_refusals;

  // Heads whose log and heard list did not change since the last call are
  // not copied or rendered again; only the merge of changed parts is redone.
  if (merged_table_drops != table_drops) {
    // A bounded table forgot keys: any head's rendering may differ.
    for (HeadView& v : head_views) v.valid = false;
    // The counter also covers tables that rendering does not use, such as heard_on and
    // carried_keys; their losses merely cost an extra render.
    merged_table_drops = table_drops;
  }
  // merged_rows points into the retired and dropped deques. Code that changes them has to bump
  // kept_revision, or the pointers kept from the last call would be stale.
  bool changed = merged_kept_revision != kept_revision || merged_head_count != sessions.size();
  for (std::uint64_t h = 0; h < sessions.size(); ++h) {
    HeadView& v = head_views[h];
    const std::uint64_t revision = sessions[h]->snapshot_revision();
    // The head's revision covers its own log, `valid` the copy facts kept outside it, and
    // render_revision changes that concern all heads.
    if (!v.valid || v.head_revision != revision || v.render_revision != render_revision) {
      const SessionSnapshot& s = head_snapshot(h);
      v.heard = s.heard;
      if (h < options.heads.size()) {
        for (HeardStation& st : v.heard) st.last_fsq_mode = options.heads[h].mode;
      }
      // Refilling the rows invalidates the pointers merged_rows holds to them, so `changed` must
      // be set below to have it rebuilt before it is read.
      v.rows.clear();
      v.rows.reserve(s.messages.size());
      for (const ConversationMessage& m : s.messages) {
        if (auto row = render_head_message(h, m)) v.rows.push_back(std::move(*row));
      }
      v.valid = true;
      v.head_revision = revision;
      v.render_revision = render_revision;
      changed = true;
    }
    const std::uint64_t s = layout.head_slot[h];
    const HeadReception& r = head_receptions[h];
    // Filled on every call, since monitor reports do not mark the head's view as changed.
    // Receptions that name this station as sender are left out.
    if (!r.from.empty() && r.from != options.station) out.receptions.push_back({s, h, r.from, r.text});
  }
  if (changed) {
    std::vector<HeardStation> heard;
    std::unordered_map<std::string, std::size_t> index;
    for (const HeadView& v : head_views) {
      for (const HeardStation& st : v.heard) merge_heard(heard, index, st);
    }
    // Order by index and move each entry once.
    std::vector<std::size_t> order(heard.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Latest heard first. The sort compares through `heard`, so its entries may be moved out only
    // afterwards.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return heard[a].last_heard > heard[b].last_heard; });
    merged_heard.clear();
    merged_heard.reserve(order.size());
    for (std::size_t i : order) merged_heard.push_back(std::move(heard[i]));

    // Every run (a head's log, the retired and the dropped messages) is
    // nearly always in time order already; merging the runs in order keeps
    // equal times in head, retired, dropped order.
    merged_rows.clear();
    std::vector<const SlotMessage*> run;
    std::vector<const SlotMessage*> merged;
    const auto by_ts = [](const SlotMessage* a, const SlotMessage* b) { return earlier_ts(*a, *b); };
    const auto add_run = [&](auto begin, auto end) {
      run.clear();
      for (auto it = begin; it != end; ++it) run.push_back(&*it);
      if (!std::is_sorted(run.begin(), run.end(), by_ts)) std::stable_sort(run.begin(), run.end(), by_ts);
      merged.clear();
      merged.reserve(merged_rows.size() + run.size());
      // At equal times std::merge takes the element already merged first. Runs with times 1, 4 and
      // 2, 4 give 1, 2, 4, 4, with the first run's 4 ahead.
      std::merge(merged_rows.begin(), merged_rows.end(), run.begin(), run.end(), std::back_inserter(merged), by_ts);
      merged_rows.swap(merged);
    };
    for (const HeadView& v : head_views) add_run(v.rows.begin(), v.rows.end());
    add_run(retired_messages.begin(), retired_messages.end());
    add_run(dropped_messages.begin(), dropped_messages.end());
    merged_kept_revision = kept_revision;
    merged_head_count = sessions.size();
  }
  out.heard = merged_heard;

  std::vector<SlotMessage> queued;
  queued.reserve(pending.size());
  for (const Pending& e : pending) {
    SlotMessage row{0, e.message};
    // Only a forecast as of the latest known time. The slot is chosen anew in each snapshot
    // because it depends on the channel state, so these rows are not cached.
    const SlotChoice c = coordinator.choose_slot(e.peer, latest_now);
    const auto h = e.request.head;
    // An entry bound to a head other than its slot's own one is shown on that head's slot and in
    // its mode. Any other entry follows the coordinator's choice.
    if (h && explicit_heads() && *h < sessions.size() && layout.slot_own_head[layout.head_slot[*h]] != *h) {
      row.slot = layout.head_slot[*h];
      if (coordinator.slot_busy(row.slot)) row.message.delivery = DeliveryState::waiting;
      row.message.mode = head_mode(*h);
    } else {
      row.slot = c.slot;
      if (!c.clear) row.message.delivery = DeliveryState::waiting;
      if (c.slot < layout.slot_own_head.size() && layout.slot_own_head[c.slot] < options.heads.size()) {
        row.message.mode = options.heads[layout.slot_own_head[c.slot]].mode;
      }
    }
    queued.push_back(std::move(row));
  }
  std::stable_sort(queued.begin(), queued.end(), earlier_ts);
  out.messages.reserve(merged_rows.size() + queued.size());
  // Both runs are sorted; on equal times the head and kept rows come first.
  auto q = queued.begin();
  for (const SlotMessage* row : merged_rows) {
    while (q != queued.end() && earlier_ts(*q, *row)) out.messages.push_back(std::move(*q++));
    // Cached rows are copied, as later snapshots need them again; queued rows belong to this call
    // and are moved.
    out.messages.push_back(*row);
  }
  while (q != queued.end()) out.messages.push_back(std::move(*q++));
  out.table_drops = table_drops;
  return out;
}

// ---- Public forwarding -------------------------------------------------------

void MultiChannelSession::ingest(std::uint64_t head, const transport::InboundMessage& message, TimePoint now,
                                 std::optional<double> observed_seconds, std::optional<double> calibrated_snr,
                                 bool snr_calibrated) {
  Impl& m = *impl_;
  if (head >= m.sessions.size()) return;
  // These members carry the reception's figures down through drain to on_message_persisted and the
  // duplicate check, so they must be set before the message is handed in.
  m.rx_observed_seconds = observed_seconds;
  if (observed_seconds) {
    char trigger = ' ';
    if (const auto* fsq = std::get_if<transport::FsqMessageMetadata>(&message.metadata); fsq && fsq->trigger != 0) {
      trigger = fsq->trigger;
    }
    // Rebuilt just to count its symbols for the speed fit; it is not stored or sent. A missing or
    // zero trigger counts as a space.
    std::string air = message.source;
    air += ":00";
    air += message.destination;
    air += trigger;
    air.append(message.payload.begin(), message.payload.end());
    m.rx_fit = m.speed_misfit(head, air, *observed_seconds);
    // rx_fit always serves the misread check, while rx_speed_misfit is set just with the option
    // on, where it helps to pick the head that answers.
    if (m.options.auto_reply.speed_misfit_dedup) m.rx_speed_misfit = m.rx_fit;
  }
  m.rx_snr_calibrated = snr_calibrated;
  m.rx_calibrated_snr = calibrated_snr;
  // The drain belongs inside the hand-in, so the SNR is still noted on the head while the
  // resulting actions are handled.
  m.with_snr(head, calibrated_snr, snr_calibrated, [&](FsqProtocolSession& s) {
    s.ingest(message, now);
    m.drain(head, now);
  });
  // Cleared so that a later drain, for example after a monitor event, does not attach these
  // figures to another message.
  m.rx_observed_seconds.reset();
  m.rx_speed_misfit.reset();
  m.rx_fit.reset();
  m.rx_calibrated_snr.reset();
  m.rx_snr_calibrated = false;
}

void MultiChannelSession::ingest_heard(std::uint64_t head, const transport::InboundMessage& message, TimePoint now,
                                       std::optional<double> calibrated_snr, bool snr_calibrated) {
  Impl& m = *impl_;
  if (head >= m.sessions.size()) return;
  m.with_snr(head, calibrated_snr, snr_calibrated, [&](FsqProtocolSession& s) {
    s.note_heard(message, now);
    m.drain(head, now);
  });
}

void MultiChannelSession::note_overheard(std::uint64_t head, const std::string& text, bool flag, TimePoint now,
                                         std::optional<double> calibrated_snr, bool snr_calibrated) {
  Impl& m = *impl_;
  if (head >= m.sessions.size()) return;
  m.with_snr(head, calibrated_snr, snr_calibrated, [&](FsqProtocolSession& s) {
    s.note_overheard(text, flag, now);
    // Raised just around the drain, where the Heard case reads it; left set, it would keep
    // ordinary receptions from the coordinator.
    m.rx_overheard = true;
    m.drain(head, now);
    m.rx_overheard = false;
  });
}

void MultiChannelSession::ingest_monitor(std::uint64_t head, const transport::MonitorEvent& event, TimePoint now) {
  Impl& m = *impl_;
  if (head >= m.sessions.size()) return;
  m.sessions[head]->ingest_monitor(event, now);
  m.note_monitor(head, event);
  m.drain(head, now);
}

void MultiChannelSession::observe_channel(std::uint64_t slot, const ChannelObservation& observation) {
  Impl& m = *impl_;
  if (slot >= m.layout.slot_heads.size()) return;
  m.coordinator.set_slot_busy(slot, observation.busy);
  // All heads of the slot get the observation before the first one is drained, so work started by
  // a drain finds them with the same channel state.
  for (std::uint64_t h : m.layout.slot_heads[slot]) m.sessions[h]->observe_channel(observation);
  for (std::uint64_t h : m.layout.slot_heads[slot]) m.drain(h, observation.at);
}

std::optional<double> MultiChannelSession::speed_misfit(std::uint64_t head, std::string_view text,
                                                        double seconds) const {
  return impl_->speed_misfit(head, text, seconds);
}

MultiChannelSnapshot MultiChannelSession::snapshot() const { return impl_->snapshot(); }

std::uint64_t MultiChannelSession::queued_count() const { return impl_->pending.size(); }

std::vector<bool> MultiChannelSession::slots_seen_busy() const { return impl_->slots_seen_busy(); }

MultiChannelSession::TableSizes MultiChannelSession::table_sizes() const {
  const Impl& m = *impl_;
  TableSizes t;
  t.pending = m.pending.size();
  t.actions = m.actions.size();
  t.dropped_messages = m.dropped_messages.size();
  t.retired_messages = m.retired_messages.size();
  t.heard_on = m.heard_on.size();
  t.decodes = m.decodes.size();
  t.duplicate_copies = m.duplicate_copies.size();
  // The four tables share the same keys and capacity, so the fullest one is reported and not the
  // sum. The two refusal memories below are separate tables and are added up.
  t.copy_facts = std::max({m.assurance_overrides.size(), m.copy_best_snr.size(), m.copy_calibrated_snr.size(),
                           m.copy_observed_seconds.size()});
  t.dispatched_entry_ids = m.dispatched_entry_ids.size();
  t.answer_times = m.answer_times.size();
  t.deferred_replies = m.deferred_replies.size();
  t.group_answers = m.group_answers.size();
  t.reverse_hops = m.reverse_hops.size();
  t.relay_memory = m.relay_memory.size();
  t.refusal_memories = m.relay_refusal_memory.size() + m.refusal_memory.size();
  t.carried_keys = m.carried_keys.size();
  t.coordinator_peers = m.coordinator.peer_count();
  t.mailbox_entries = m.mailbox.size();
  return t;
}

}  // namespace tandrel
