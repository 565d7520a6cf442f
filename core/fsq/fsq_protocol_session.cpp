/*
 * Sends queued messages one at a time once the channel is clear, and keeps the message log and
 * heard list built from what is received. tick() moves the front message through its phases, while
 * decoded messages enter the same log through record_parsed(). Neither path transmits by itself:
 * both append to one action queue, which poll_action() hands out in order. The public methods
 * forward to Impl, and those that can change the busy or transmitting flag end with note_flags().
 * After a Transmit action the queue stands still until the host reports completion or refusal, or
 * aborts.
 */
#include "core/fsq/fsq_protocol_session.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/services/capability_token.h"
#include "core/station/callsign.h"
#include "core/station/group_name.h"
#include "core/station/inbound_message_adapt.h"
#include "core/station/link_transport_kind.h"

namespace tandrel {

namespace {

using Nanos = std::chrono::nanoseconds;

// A configured count of units in nanoseconds, saturated so a huge setting
// cannot wrap into a negative limit.
Nanos saturated(std::int64_t count, std::int64_t ns_per_unit) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Dividing the limit avoids the overflow that multiplying first would cause. At 1,000,000 ns per
  // unit the largest exact count is 9,223,372,036,854; one more returns the maximum.
  if (count > kMax / ns_per_unit) return Nanos(kMax);
  if (count < kMin / ns_per_unit) return Nanos(kMin);
  return Nanos(count * ns_per_unit);
}

Nanos from_ms(std::int64_t ms) { return saturated(ms, 1'000'000); }
Nanos from_s(std::int64_t s) { return saturated(s, 1'000'000'000); }

// An empty string counts as absent, so compose() and enqueue() treat an empty destination like a
// missing one.
bool filled(const std::optional<std::string>& text) { return text && !text->empty(); }

// The caller's spelling with surrounding blanks removed: the address checks
// trim them, and a blank inside a frame header would break the frame.
std::string wire_spelling(std::string_view text) {
  // The range covers tab, line feed, vertical tab, form feed and carriage return. Unlike
  // std::isspace it does not depend on the locale or on the sign of char.
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// A destination as it goes on the air: a group in its FSQ form, anything
// else in the caller's spelling.
std::string wire_destination(std::string_view destination) {
  // The normalised form serves only the group test; a destination that is no group keeps the
  // caller's letter case.
  if (auto group = fsq_group_destination(normalize_callsign(destination))) return *group;
  return wire_spelling(destination);
}

// Two forms of one transmission: the frame keeps destination, trigger and text apart, while
// air_text joins them into one string.
struct Composed {
  OutboundFrame frame;
  std::string air_text;
};

// The frame and the whole text after the source address. The frame writer
// adds the trigger itself and takes one station as the frame's destination,
// so an undirected text carries no leading blank of its own and a route puts
// only its first hop in the header: the rest of the route travels in the
// text, where each relay finds its onward hop.
Composed compose(const SendRequest& request) {
  Composed out;
  out.frame.local_only = request.local_only;
  // The allcall case comes first, so a destination, route or command in the same request has no
  // effect on the frame.
  if (request.allcall) {
    out.frame.destination = "allcall";
    out.frame.text = request.text;
    out.air_text = "allcall " + request.text;
    return out;
  }
  if (filled(request.destination)) {
    const std::string n = wire_destination(*request.destination);
    // With destination AA, origin BB and text " hi", the frame text is "BB] hi" and the air text
    // "AA[BB] hi". Route and command are not used in this form.
    if (filled(request.relayed_from)) {
      out.frame.destination = n;
      out.frame.trigger = '[';
      out.frame.text = wire_spelling(*request.relayed_from) + "]" + request.text;
      out.air_text = n + "[" + out.frame.text;
      return out;
    }
    const char c = command_to_trigger(request.command);
    std::string body = compose_directed_body(request.command, request.text, request.filename);
    if (request.route.hops.empty()) {
      out.frame.destination = n;
      out.frame.trigger = c;
      out.frame.text = std::move(body);
      out.air_text = n + c + out.frame.text;
      return out;
    }
    // For hops R1 and R2 and destination D1, the header names R1 and the text starts "R2;D1",
    // followed by the command's own trigger and the body. The air text then starts "R1;R2;D1".
    // With a single hop the loop adds nothing.
    out.frame.destination = wire_spelling(request.route.hops.front());
    out.frame.trigger = ';';
    for (std::size_t i = 1; i < request.route.hops.size(); ++i) {
      out.frame.text += wire_spelling(request.route.hops[i]);
      out.frame.text += ';';
    }
    out.frame.text += n + c + body;
    out.air_text = out.frame.destination + ";" + out.frame.text;
    return out;
  }
  out.frame.text = request.text;
  // An empty text leaves air_text empty instead of a lone blank.
  if (!request.text.empty()) out.air_text = " " + request.text;
  return out;
}

WallTime system_now() { return std::chrono::time_point_cast<Nanos>(std::chrono::system_clock::now()); }

}  // namespace

// All session state. Methods here take the time as an argument or from wall_clock: TimePoint
// drives phases and holds, WallTime stamps messages and heard stations, and the two are not mixed.
struct FsqProtocolSession::Impl {
  using TimePoint = ProtocolSession::TimePoint;

  // Keeps its own copy of the message, because the log may drop its entry while the message still
  // waits to be sent.
  struct QueuedTx {
    std::string id;
    std::string air_text;
    OutboundFrame frame;
    ConversationMessage message;
  };

  Impl(FsqSessionOptions o, WallClock clock)
      : options(std::move(o)), wall_clock(std::move(clock)), generator(options.seed == 0 ? 1 : options.seed) {
    // Calling an empty std::function throws, so the default is put in place once here and later
    // calls need no check.
    if (!wall_clock) wall_clock = system_now;
  }

  FsqSessionOptions options;
  WallClock wall_clock;
  std::uint32_t generator;
  // Shared by received and sent messages, so the numbers do not repeat within a session: "tx-1"
  // may be followed by "rx-2".
  std::uint64_t next_id = 1;
  std::deque<ConversationMessage> log;
  std::deque<QueuedTx> queue;
  TxPhase phase = TxPhase::Idle;
  TimePoint phase_since{};
  // Means something only while clear_seen is true; the next clear tick sets it again after any
  // busy spell.
  TimePoint clear_since{};
  bool clear_seen = false;
  std::int64_t backoff_ms = 0;
  // Also moved by an IdleInterval action, which makes that action repeat once per interval rather
  // than on each tick.
  std::optional<TimePoint> last_transmit;
  std::deque<ProtocolAction> actions;
  // snapshot() takes no time argument, so its busy flag is judged at the time of the last tick.
  TimePoint last_tick{};

  std::optional<double> calibrated_snr;
  std::unordered_map<std::string, HeardStation> heard;
  std::string rx_text;
  std::string rx_sender;
  bool receiving = false;
  TimePoint last_activity{};
  bool activity_seen = false;
  bool channel_busy = false;

  std::uint64_t heard_dropped = 0;
  std::uint64_t messages_dropped = 0;
  std::uint64_t revision = 0;
  // The busy and transmitting flags as the snapshot last showed them.
  bool shown_busy = false;
  bool shown_transmitting = false;

  // The snapshot runs every pump turn: the sorted heard list is kept until
  // the list changes.
  mutable std::vector<HeardStation> heard_sorted;
  mutable bool heard_sorted_valid = false;

  // A receive hold that runs out between ticks shows here only at the next tick, whereas the
  // public busy() uses the caller's time.
  bool snapshot_busy() const { return channel_busy || receive_active(last_tick); }
  bool transmitting() const {
    // Preparing counts as transmitting although no frame is on the air yet, and the tail still
    // counts until it ends.
    return phase == TxPhase::Preparing || phase == TxPhase::Transmitting || phase == TxPhase::Tail;
  }
  // Counts a change of the snapshot's flags, so the revision covers them too.
  void note_flags() {
    // Compares with the flags last shown, so calling this after an operation that changed neither
    // flag leaves the revision alone.
    const bool busy_now = snapshot_busy();
    const bool transmitting_now = transmitting();
    if (busy_now == shown_busy && transmitting_now == shown_transmitting) return;
    shown_busy = busy_now;
    shown_transmitting = transmitting_now;
    ++revision;
  }

  // Every change to an entry or to the list itself must pass through here, or sorted_heard() would
  // go on returning the old copy.
  void heard_changed() {
    heard_sorted_valid = false;
    ++revision;
  }

  std::string take_id(std::string_view prefix) {
    std::string id(prefix);
    id += std::to_string(next_id++);
    return id;
  }

  // The meaning of the text depends on the type: a message id for Prepare, Postponed, Finished and
  // Received, the air text for Transmit, a callsign for Heard.
  void publish(ProtocolActionType type, std::string text, OutboundFrame frame = {}) {
    ProtocolAction action;
    action.type = type;
    action.text = std::move(text);
    action.frame = std::move(frame);
    actions.push_back(std::move(action));
  }

  void append_log(ConversationMessage message) {
    log.push_back(std::move(message));
    // A limit of zero or less keeps no messages: the new entry is added, dropped at once and
    // counted. With a limit of 3 and a full log, one more message pushes out the oldest.
    const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(options.max_messages, 0));
    while (log.size() > limit) {
      log.pop_front();
      ++messages_dropped;
    }
    ++revision;
  }

  void set_delivery(QueuedTx& tx, DeliveryState state) {
    // The queue's copy is updated first and regardless of the log. If the log has already dropped
    // the message, the snapshot does not change, so the revision stays.
    tx.message.delivery = state;
    const auto it = std::find_if(log.begin(), log.end(), [&](const ConversationMessage& m) { return m.id == tx.id; });
    if (it == log.end()) return;
    it->delivery = state;
    ++revision;
  }

  void draw_backoff() {
    // Equal or reversed limits give the fixed minimum and do not advance the generator.
    if (options.backoff_max_ms > options.backoff_min_ms) {
      generator = generator * 1664525u + 1013904223u;
      // A span of 2^32 wraps to 0 in 32 bits, where every state already fits.
      const auto span = static_cast<std::uint32_t>(static_cast<std::uint64_t>(options.backoff_max_ms) -
                                                   static_cast<std::uint64_t>(options.backoff_min_ms) + 1);
      // Both ends can be drawn: limits of 1000 and 3000 give a span of 2001, so the offset runs
      // from 0 to 2000.
      backoff_ms = options.backoff_min_ms + static_cast<std::int64_t>(span == 0 ? generator : generator % span);
    } else {
      backoff_ms = options.backoff_min_ms;
    }
  }

  void enter(TxPhase next, TimePoint now) {
    phase = next;
    phase_since = now;
  }

  // Sends the front message out of the session with its final state.
  void finish_front(DeliveryState state) {
    if (queue.empty()) return;
    // State and action are handled before the pop, since both read the front entry.
    set_delivery(queue.front(), state);
    publish(ProtocolActionType::Finished, queue.front().id);
    queue.pop_front();
  }

  bool receive_active(TimePoint now) const {
    // The hold is exclusive: with 5000 ms, a report 4999 ms old still counts and one 5000 ms old
    // does not. This stops a reception whose end is never reported from blocking sending forever.
    return activity_seen && receiving && now - last_activity < from_ms(options.receive_hold_ms);
  }

  // Makes room for one more station by forgetting the one heard longest ago.
  void evict_oldest_heard() {
    // A linear scan, run when a new station meets a full list.
    const auto oldest = std::min_element(heard.begin(), heard.end(), [](const auto& a, const auto& b) {
      return a.second.last_heard < b.second.last_heard;
    });
    if (oldest == heard.end()) return;
    heard.erase(oldest);
    ++heard_dropped;
  }

  // Returns false only for our own callsign, which tells record_parsed() to drop the message. A
  // missing source or a lower assurance returns true: the message is still logged, but the heard
  // list stays untouched.
  bool refresh_heard(const ParsedMessage& parsed, std::optional<double> snr, WallTime now) {
    if (!parsed.source) return true;
    if (*parsed.source == options.station) return false;
    if (parsed.assurance != MessageAssurance::trusted) return true;
    auto it = heard.find(*parsed.source);
    if (it == heard.end()) {
      // Room is made before the insertion, so the new station cannot be the one evicted and the
      // list never exceeds the bound here.
      if (heard.size() >= kMaxHeardStations) evict_oldest_heard();
      it = heard.emplace(*parsed.source, HeardStation{}).first;
    }
    HeardStation& entry = it->second;
    // An empty call marks the entry just created; first_heard is set only then.
    if (entry.call.empty()) {
      entry.call = *parsed.source;
      entry.first_heard = now;
      entry.best_snr_db = snr;
    }
    entry.display = parsed.source_text.empty() ? *parsed.source : parsed.source_text;
    entry.last_heard = now;
    // Without a figure the earlier SNR values stay. With a best of -5 dB, a new -8 dB changes only
    // the last value.
    if (snr) {
      entry.last_snr_db = snr;
      entry.best_snr_db = entry.best_snr_db ? std::max(*entry.best_snr_db, *snr) : *snr;
    }
    entry.recent = true;
    entry.last_bearer = transport::LinkTransportKind::fsq;
    entry.crc_valid = parsed.crc_valid;
    heard_changed();
    publish(ProtocolActionType::Heard, entry.call);
    return true;
  }

  void record_parsed(const ParsedMessage& parsed, std::optional<double> snr) {
    const WallTime now = wall_clock();
    // Kind 4 still refreshes the heard list but leaves no log entry and no Received action.
    if (!refresh_heard(parsed, snr, now) || parsed.kind == 4) return;

    ConversationMessage m;
    m.id = take_id("rx-");
    m.source = parsed.source;
    m.dest = parsed.dest;
    m.relayed_from = parsed.relayed_from;
    m.filename = parsed.filename;
    m.body = parsed.body;
    m.air_text = parsed.raw_text;
    m.timestamp = now;
    m.delivery = DeliveryState::sent;
    m.incoming = true;
    m.snr = snr;
    m.command = parsed.command;
    m.crc_valid = parsed.crc_valid;
    m.crc16_verified = parsed.crc16_verified;
    m.crc16_present = parsed.crc16_present;
    m.recovered_framing = parsed.recovered_framing != 0;
    m.assurance = parsed.assurance;
    m.assurance_flags = parsed.assurance_flags;

    const StationCapabilities caps = parse_capabilities(parsed.body);
    // All three signs are needed; a body with only some of them is not treated as an announcement.
    const bool announcement = caps.known_software && caps.has_token && caps.slot_plan_size != 0;
    const bool allcall_token = parsed.kind == 2 && ends_with_capability_token(parsed.body);
    const bool trusted = parsed.assurance == MessageAssurance::trusted;
    // Only plain, trusted chat sent by the station itself counts as traffic; commands, relayed
    // texts, announcements and capability tokens do not.
    if (parsed.command == DirectedCommand::None && !filled(parsed.relayed_from) && !announcement &&
        !allcall_token && parsed.source && trusted) {
      if (auto it = heard.find(*parsed.source); it != heard.end()) {
        WallTime& traffic = it->second.traffic_heard[0];
        // Moves forward only, so a wall clock set back cannot replace a later time with an earlier
        // one.
        if (traffic < now) {
          traffic = now;
          heard_changed();
        }
      }
    }
    // The first match wins, so a relay command whose body looks like an announcement is still
    // marked as carried.
    if (parsed.command == DirectedCommand::Relay) {
      m.role = MessageRole::carried;
    } else if (parsed.command == DirectedCommand::MailboxWrite || parsed.command == DirectedCommand::MailboxRead) {
      m.role = MessageRole::mailbox_service;
    } else if (announcement) {
      m.role = MessageRole::automatic;
    } else if (allcall_token) {
      m.role = MessageRole::automatic;
      m.automatic = true;
    }

    // Copied before the message is moved into the log, which may also drop it at once.
    const std::string id = m.id;
    append_log(std::move(m));
    publish(ProtocolActionType::Received, id);

    // An alert needs trusted assurance and at least one valid checksum; otherwise the message is
    // only logged. The Alert action follows the Received action for the same message.
    if (parsed.command == DirectedCommand::Alert && trusted && (parsed.crc_valid || parsed.crc16_verified)) {
      ProtocolAction alert;
      alert.type = ProtocolActionType::Alert;
      alert.text = parsed.body;
      // For a relayed alert the station is the origin and via is the one that relayed it; a direct
      // alert leaves via unset.
      if (filled(parsed.relayed_from)) {
        alert.station = *parsed.relayed_from;
        if (parsed.source) alert.via = *parsed.source;
      } else if (parsed.source) {
        alert.station = *parsed.source;
      }
      actions.push_back(std::move(alert));
    }
  }

  void age_heard() {
    const WallTime now = wall_clock();
    bool changed = false;
    // Zero or less turns the check off. The comparison is strict: with 600 s, a station heard
    // exactly 600 s ago is still recent.
    if (options.recent_window_s > 0) {
      const Nanos window = from_s(options.recent_window_s);
      for (auto& [call, entry] : heard) {
        if (entry.recent && now - entry.last_heard > window) {
          entry.recent = false;
          changed = true;
        }
      }
    }
    if (options.forget_after_s > 0) {
      const Nanos window = from_s(options.forget_after_s);
      // Forgotten stations are not added to heard_dropped, which counts only those pushed out by
      // the size bound.
      changed |= std::erase_if(heard, [&](const auto& item) { return now - item.second.last_heard > window; }) > 0;
    }
    if (changed) heard_changed();
  }

  void receive_report(const transport::MonitorEvent& event, TimePoint now) {
    if (event.kind == 0) {
      // An identical report does not move the revision, yet it still renews last_activity and so
      // extends the hold.
      if (rx_text != event.text || rx_sender != event.source) ++revision;
      rx_text = event.text;
      rx_sender = event.source;
      last_activity = now;
      activity_seen = true;
      // Text without a sender is shown as activity but does not hold back sending.
      receiving = !rx_sender.empty();
    } else if (event.kind == 8) {
      if (!rx_text.empty() || !rx_sender.empty()) ++revision;
      rx_text.clear();
      rx_sender.clear();
      receiving = false;
    }
  }

  // Takes at most one phase step per call, so even a backoff of zero needs one tick to enter
  // Waiting and another to publish Prepare.
  void tick(TimePoint now) {
    last_tick = now;
    age_heard();
    const bool rx = receive_active(now);
    const bool busy = channel_busy;
    if (rx) clear_seen = false;
    // The clear period starts at the first tick that finds the channel free, not at the moment it
    // became free.
    if (!busy && !rx && !clear_seen) {
      clear_since = now;
      clear_seen = true;
    }
    switch (phase) {
      case TxPhase::Idle:
        if (!queue.empty()) {
          enter(TxPhase::Waiting, now);
          draw_backoff();
          set_delivery(queue.front(), DeliveryState::waiting);
        } else if (!busy && options.idle_interval_s > 0 &&
                   (!last_transmit || now - *last_transmit >= from_s(options.idle_interval_s))) {
          publish(ProtocolActionType::IdleInterval, {});
          last_transmit = now;
        }
        break;
      case TxPhase::Waiting:
        // The backoff runs from the later of the two times. If Waiting began at 10 s, the channel
        // cleared at 12 s and the backoff is 1500 ms, Prepare comes at the first tick from 13.5 s
        // on.
        if (!busy && !rx && !queue.empty() && now - std::max(clear_since, phase_since) >= from_ms(backoff_ms)) {
          enter(TxPhase::Preparing, now);
          set_delivery(queue.front(), DeliveryState::transmitting);
          publish(ProtocolActionType::Prepare, queue.front().id, queue.front().frame);
        }
        break;
      case TxPhase::Preparing:
        if (queue.empty()) break;
        // Activity during preparation sends the message back to Waiting with a fresh backoff; it
        // keeps its place at the front.
        if (busy || rx) {
          enter(TxPhase::Waiting, now);
          draw_backoff();
          set_delivery(queue.front(), DeliveryState::waiting);
          publish(ProtocolActionType::Postponed, queue.front().id);
        } else if (now - phase_since >= from_ms(options.prepare_ms)) {
          enter(TxPhase::Transmitting, now);
          set_delivery(queue.front(), DeliveryState::in_flight);
          publish(ProtocolActionType::Transmit, queue.front().air_text, queue.front().frame);
          last_transmit = now;
        }
        break;
      // No timeout applies here; completion, refusal or abort ends this phase.
      case TxPhase::Transmitting:
        break;
      case TxPhase::Tail:
        if (now - phase_since >= from_ms(options.ptt_tail_ms)) {
          // The phase returns to Idle before the message leaves the queue, so the next message
          // starts on a later tick with its own backoff.
          enter(TxPhase::Idle, now);
          finish_front(DeliveryState::sent);
        }
        break;
    }
  }

  std::string enqueue(const SendRequest& request) {
    // An empty id means refusal. All checks run before take_id(), so a refused request uses no
    // number and leaves no trace in the log.
    if (!request.allcall && filled(request.destination) && !is_fsq_wire_safe_destination(*request.destination)) {
      return {};
    }
    if (filled(request.relayed_from) && !is_fsq_wire_safe_station(*request.relayed_from)) return {};
    for (const auto& hop : request.route.hops) {
      if (!is_fsq_wire_safe_station(hop)) return {};
    }
    // Text without a destination must be marked allcall or undirected, so a forgotten destination
    // is not sent out as an undirected text.
    if (!request.allcall && !request.undirected && !filled(request.destination) && !request.text.empty()) return {};

    QueuedTx tx;
    tx.id = take_id("tx-");
    Composed composed = compose(request);
    tx.air_text = std::move(composed.air_text);
    tx.frame = std::move(composed.frame);

    tx.message = queued_conversation_message(request, options.station, wall_clock());
    ConversationMessage& m = tx.message;
    m.id = tx.id;
    m.air_text = tx.air_text;

    // The log receives a copy; the queue keeps the original, and set_delivery() updates both.
    append_log(m);
    queue.push_back(std::move(tx));
    return queue.back().id;
  }

  bool cancel(std::string_view id) {
    const auto it = std::find_if(queue.begin(), queue.end(), [&](const QueuedTx& tx) { return tx.id == id; });
    if (it == queue.end()) return false;
    const bool front = it == queue.begin();
    // A frame already handed to the host cannot be called back here; stopping it takes abort().
    if (front && phase == TxPhase::Transmitting) return false;
    set_delivery(*it, DeliveryState::cancelled);
    if (front && phase != TxPhase::Idle) {
      const bool preparing = phase == TxPhase::Preparing;
      phase = TxPhase::Idle;
      // Preparing answers with Postponed, the other active phases with Finished. A message further
      // back is cancelled without an action, since the host was told nothing about it.
      publish(preparing ? ProtocolActionType::Postponed : ProtocolActionType::Finished, it->id);
    }
    queue.erase(it);
    return true;
  }

  void abort(TimePoint now) {
    const bool was_idle = phase == TxPhase::Idle;
    enter(TxPhase::Idle, now);
    // Each message is marked cancelled in the log, but only the front one gets a Finished action,
    // and only if its sending had begun.
    for (auto& tx : queue) set_delivery(tx, DeliveryState::cancelled);
    if (!was_idle && !queue.empty()) publish(ProtocolActionType::Finished, queue.front().id);
    queue.clear();
  }

  void adopt(const Impl& other) {
    for (const auto& [call, theirs] : other.heard) {
      auto it = heard.find(call);
      if (it == heard.end()) {
        if (heard.size() >= kMaxHeardStations) evict_oldest_heard();
        heard.emplace(call, theirs);
        continue;
      }
      HeardStation& ours = it->second;
      // The earliest first time and the best SNR survive from either side, whichever session heard
      // the station last.
      ours.first_heard = std::min(ours.first_heard, theirs.first_heard);
      if (theirs.best_snr_db && (!ours.best_snr_db || *ours.best_snr_db < *theirs.best_snr_db)) {
        ours.best_snr_db = theirs.best_snr_db;
        ours.best_snr_above_range = theirs.best_snr_above_range;
      }
      ours.recent = ours.recent || theirs.recent;
      // The fields describing the last reception move together from the newer entry, so they never
      // mix two receptions; equal times keep ours.
      if (ours.last_heard < theirs.last_heard) {
        ours.call = theirs.call;
        ours.display = theirs.display;
        ours.last_heard = theirs.last_heard;
        ours.last_snr_db = theirs.last_snr_db;
        ours.last_snr_above_range = theirs.last_snr_above_range;
        ours.last_bearer = theirs.last_bearer;
        ours.last_fsq_mode = theirs.last_fsq_mode;
        ours.last_physical_profile = theirs.last_physical_profile;
        ours.crc_valid = theirs.crc_valid;
        ours.traffic_heard = theirs.traffic_heard;
      }
    }
    heard_changed();
  }

  const std::vector<HeardStation>& sorted_heard() const {
    if (!heard_sorted_valid) {
      heard_sorted.clear();
      heard_sorted.reserve(heard.size());
      for (const auto& item : heard) heard_sorted.push_back(item.second);
      // Newest first; stations with equal times come in no fixed order.
      std::sort(heard_sorted.begin(), heard_sorted.end(),
                [](const HeardStation& a, const HeardStation& b) { return a.last_heard > b.last_heard; });
      heard_sorted_valid = true;
    }
    return heard_sorted;
  }
};

FsqProtocolSession::FsqProtocolSession(FsqSessionOptions options, WallClock wall_clock)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(wall_clock))) {}
FsqProtocolSession::~FsqProtocolSession() = default;
FsqProtocolSession::FsqProtocolSession(FsqProtocolSession&&) noexcept = default;
FsqProtocolSession& FsqProtocolSession::operator=(FsqProtocolSession&&) noexcept = default;

void FsqProtocolSession::ingest(const transport::InboundMessage& message, TimePoint now) {
  // Renews the hold of a reception in progress but does not start one, since receiving is left as
  // it is.
  impl_->activity_seen = true;
  impl_->last_activity = now;
  impl_->record_parsed(parsed_message_from_inbound(message), impl_->calibrated_snr);
  impl_->note_flags();
}

void FsqProtocolSession::ingest_monitor(const transport::MonitorEvent& event, TimePoint now) {
  impl_->receive_report(event, now);
  impl_->note_flags();
}

void FsqProtocolSession::observe_channel(const ChannelObservation& observation) {
  impl_->channel_busy = observation.busy;
  // Even a busy spell that begins and ends between two ticks restarts the clear period.
  if (observation.busy) impl_->clear_seen = false;
  impl_->note_flags();
}

// Queuing changes neither flag, and append_log() already moves the revision, so note_flags() is
// not needed.
std::string FsqProtocolSession::enqueue(const SendRequest& request) { return impl_->enqueue(request); }
bool FsqProtocolSession::cancel(std::string_view id) {
  const bool taken = impl_->cancel(id);
  impl_->note_flags();
  return taken;
}

void FsqProtocolSession::tick(TimePoint now) {
  impl_->tick(now);
  impl_->note_flags();
}

SessionSnapshot FsqProtocolSession::snapshot() const {
  const Impl& s = *impl_;
  SessionSnapshot out;
  out.heard = s.sorted_heard();
  out.messages.assign(s.log.begin(), s.log.end());
  out.busy = s.snapshot_busy();
  out.transmitting = s.transmitting();
  // Our own callsign as sender hides both sender and text, so our transmission is not shown as a
  // reception.
  if (!s.rx_sender.empty() && s.rx_sender != s.options.station) {
    out.receiving_from = s.rx_sender;
    out.receiving_text = s.rx_text;
  }
  return out;
}

std::optional<ProtocolAction> FsqProtocolSession::poll_action() {
  if (impl_->actions.empty()) return std::nullopt;
  ProtocolAction action = std::move(impl_->actions.front());
  impl_->actions.pop_front();
  return action;
}

void FsqProtocolSession::set_ptt_tail(std::chrono::milliseconds tail) {
  // Read at each tick, so a change also applies to a tail already running.
  if (tail.count() >= 0) impl_->options.ptt_tail_ms = tail.count();
}

void FsqProtocolSession::notify_transmit_complete(TimePoint now) {
  // Ignored in any other phase, so a late report after an abort cannot start a tail. Both phases
  // count as transmitting, so the flags stay the same.
  if (impl_->phase == TxPhase::Transmitting) impl_->enter(TxPhase::Tail, now);
}

void FsqProtocolSession::notify_transmit_refused(TimePoint now) {
  impl_->enter(TxPhase::Idle, now);
  // Fails the front message without checking the phase, so the call must belong to that message's
  // own Transmit; an empty queue is left alone.
  impl_->finish_front(DeliveryState::failed);
  impl_->note_flags();
}

void FsqProtocolSession::abort_transmission(TimePoint now) {
  impl_->abort(now);
  impl_->note_flags();
}
TxPhase FsqProtocolSession::tx_phase() const { return impl_->phase; }

void FsqProtocolSession::note_calibrated_snr(std::optional<double> snr_db, bool apply) {
  // The figure is not used up by a message: it applies until the next call replaces or withdraws
  // it.
  impl_->calibrated_snr = apply ? snr_db : std::nullopt;
}

void FsqProtocolSession::note_heard(const transport::InboundMessage& message, TimePoint) {
  impl_->refresh_heard(parsed_message_from_inbound(message), impl_->calibrated_snr, impl_->wall_clock());
}

void FsqProtocolSession::note_overheard(std::string_view callsign, bool crc_valid, TimePoint) {
  transport::InboundMessage message;
  message.source = std::string(callsign);
  ParsedMessage parsed = parsed_message_from_inbound(message);
  // Set after parsing, because the message built here carries nothing but the callsign. The entry
  // then follows the same own-station and assurance rules as a decoded message.
  parsed.crc_valid = crc_valid;
  impl_->refresh_heard(parsed, impl_->calibrated_snr, impl_->wall_clock());
}

std::optional<HeardStation> FsqProtocolSession::heard(std::string_view callsign) const {
  const auto it = impl_->heard.find(std::string(callsign));
  if (it == impl_->heard.end()) return std::nullopt;
  return it->second;
}

void FsqProtocolSession::adopt_heard(const FsqProtocolSession& other) {
  // Two moved-from sessions both hold null, and this returns before either is dereferenced.
  if (&other == this || other.impl_ == impl_) return;
  impl_->adopt(*other.impl_);
}

bool FsqProtocolSession::receive_active(TimePoint now) const { return impl_->receive_active(now); }
bool FsqProtocolSession::busy(TimePoint now) const { return impl_->channel_busy || impl_->receive_active(now); }

std::uint64_t FsqProtocolSession::heard_dropped() const { return impl_->heard_dropped; }
std::uint64_t FsqProtocolSession::messages_dropped() const { return impl_->messages_dropped; }
std::uint64_t FsqProtocolSession::snapshot_revision() const { return impl_->revision; }

// Leaves id and air_text empty; enqueue() fills them in from the queued entry.
ConversationMessage queued_conversation_message(const SendRequest& request, const std::string& station,
                                                WallTime timestamp) {
  ConversationMessage m;
  m.source = station;
  if (request.allcall) {
    m.dest = "allcall";
  } else if (request.destination) {
    m.dest = normalize_callsign(*request.destination);
  }
  m.body = request.text;
  // A carried chat starts with the blank that parts it from the origin's
  // brackets on the air; the message itself is what follows.
  if (filled(request.relayed_from) && request.command == DirectedCommand::None && m.body.starts_with(' ')) {
    // Only one blank goes: "  hi" becomes " hi". The air text is composed from the request and
    // keeps both.
    m.body.erase(0, 1);
  }
  m.timestamp = timestamp;
  m.delivery = DeliveryState::queued;
  m.incoming = false;
  m.command = request.command;
  m.automatic = request.automatic;
  // Automatic outranks carried, and both outrank the role named in the request.
  m.role = request.automatic              ? MessageRole::automatic
           : filled(request.relayed_from) ? MessageRole::carried
                                          : request.role;
  m.filename = request.filename;
  m.group_thread = request.group_thread;
  if (!request.route.hops.empty()) {
    m.relay_via = normalize_callsign(request.route.wire());
    m.relay_progress = 1;
  }
  if (request.relayed_from) m.relayed_from = normalize_callsign(*request.relayed_from);
  return m;
}

}  // namespace tandrel
