/*
 * Runs store-and-forward custody of letters: a station holds letters for others, hands them to a
 * custodian, or receives its own. `on_frame` dispatches received messages to handlers that change
 * tables keyed by message id or station, and replies and reports go into two bounded queues the
 * host drains with `poll_action` and `poll_event`. A holding normally goes from parked to
 * announced to delivering and falls back to parked when its timer runs out; `tick` drives these
 * timeouts, the delayed sends and the expiry of old entries. Answer timers count free-channel
 * time, so they depend on the host reporting the channel through `channel_busy`. Decisions and
 * body transfers return through calls such as `respond_deposit`, `confirm_delivery`,
 * `body_received` and `mail_body_send_completed`, which release the state a handler left waiting.
 */
#include "core/services/zvk_mail_custody_manager.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <set>

namespace tandrel::transport {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Bounds for tables that traffic from the air could otherwise grow: outcome notes kept, headlines
// queued per station, remembered fetches, and stations in the `last_heard` and `last_rearm`
// tables.
constexpr std::size_t kHeadlineNotes = 16;
constexpr std::size_t kBacklogPerStation = 32;
constexpr std::size_t kRecentFetches = 512;
constexpr std::size_t kStationTables = 1024;
constexpr auto kRecentFetchLife = std::chrono::seconds(3600);
constexpr auto kAnnounceHistoryWindow = std::chrono::seconds(3600);

std::chrono::hours hours(std::int64_t h) { return std::chrono::hours(h); }

// Whole minutes since the clock's epoch, with the fraction cut off: 90 seconds give 1. An expiry
// sent in a deposit is therefore up to a minute earlier than the stored one, never later.
std::uint32_t wall_minutes(ZvkWallTime t) {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::minutes>(t.time_since_epoch()).count());
}

// Minutes come from the air; past the clock's range they stand for its end
// instead of overflowing.
ZvkWallTime minute_start(std::uint32_t minute) {
  // A 64-bit nanosecond clock ends after about 153.7 million minutes, while a 32-bit minute can
  // reach about 4.29 billion, so the limit is tested before the addition that would overflow.
  constexpr auto kLastMinute = std::chrono::duration_cast<std::chrono::minutes>(ZvkWallTime::duration::max()).count();
  if (minute >= kLastMinute) return ZvkWallTime::max();
  return ZvkWallTime{} + std::chrono::minutes(minute);
}

// A letter whose body travels as a separate object reports 0 here, because its record carries no
// inline text.
std::uint32_t inline_size(const ZvkMailCustodyRecord& r) {
  return r.object_id != 0 ? 0 : static_cast<std::uint32_t>(r.body.size());
}

ZvkMailHeadline headline_of(const ZvkMailCustodyRecord& r) {
  return {r.message_id, r.origin, inline_size(r)};
}

// Announce and query traffic and the reports about it are repeated by the
// manager's own timers, so they give way when a queue is full. Everything
// else ends a letter's exchange or asks the host for an answer.
bool droppable_event(ZvkMailEventType t) {
  // Decides which events a full queue may lose. An event type added later counts as kept unless it
  // is listed here, so one that a timer repeats should be added.
  return t == ZvkMailEventType::announcing || t == ZvkMailEventType::query_answered ||
         t == ZvkMailEventType::query_unanswered;
}

// Fetches are in the list too: a holder that hears none falls back to parked on its timer and
// announces again while it has attempts left, which prompts a new fetch. Acks, deposits,
// deliveries and notices are kept.
bool droppable_action(const ZvkMailAction& a) {
  return std::holds_alternative<ZvkMailAnnounce>(a.message) ||
         std::holds_alternative<ZvkMailQuery>(a.message) ||
         std::holds_alternative<ZvkMailEnumerate>(a.message) ||
         std::holds_alternative<ZvkMailFetch>(a.message);
}

// A FIFO with a soft bound: at the bound a droppable entry is refused, and a
// kept entry first evicts the oldest droppable one. Kept entries are never
// refused; their number is bounded by the letter tables that make them.
template <typename T, typename Droppable>
class BoundedQueue {
 public:
  BoundedQueue(std::size_t bound, Droppable droppable) : bound_(bound), droppable_(droppable) {}

  // Example with bound 3 and the queue ack, announce, ack: a new announce is refused, while a new
  // ack evicts the queued announce and the size stays 3. If nothing queued is droppable, the kept
  // entry is still appended and the queue grows past its bound.
  void push(T item) {
    if (items_.size() >= bound_) {
      if (droppable_(item)) {
        ++dropped_;
        return;
      }
      // The front is the oldest entry, so the first match is the droppable one that has waited
      // longest.
      const auto victim = std::find_if(items_.begin(), items_.end(), droppable_);
      if (victim != items_.end()) {
        items_.erase(victim);
        ++dropped_;
      }
    }
    items_.push_back(std::move(item));
  }

  std::optional<T> pop() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Takes out matching entries without changing the order of the rest, and tells whether there
  // were any. These are withdrawn on purpose, so they do not count as dropped.
  template <typename Pred>
  bool remove_if(Pred pred) {
    const auto before = items_.size();
    items_.erase(std::remove_if(items_.begin(), items_.end(), pred), items_.end());
    return items_.size() != before;
  }

  std::uint64_t dropped() const { return dropped_; }
  bool empty() const { return items_.empty(); }

 private:
  std::size_t bound_;
  Droppable droppable_;
  std::deque<T> items_;
  std::uint64_t dropped_ = 0;
};

}  // namespace

// The whole state behind the public class. It has no lock, and its methods change several tables
// in one call, so calls must not overlap.
struct ZvkMailCustodyManager::Impl {
  using IdleTimer = ZvkMailCustodyManager::IdleTimer;
  using Acknowledged = ZvkMailCustodyManager::Acknowledged;

  // A letter kept here for its final recipient. While parked it may be announced; while announced
  // or delivering its timer bounds the wait, except during an object body's transfer, when the
  // timer is off and the host's completion or failure report moves it on.
  struct Holding {
    ZvkMailCustodyRecord record;
    std::uint8_t state{kZvkMailHoldingParked};
    // Counts announces, plus fetches answered while the letter was not in the announced state. At
    // `max_attempts` the letter stays held but is no longer announced until a reset sets the count
    // back to 0.
    std::uint8_t attempts{0};
    IdleTimer timer;
    // Set when an object letter comes back from a failed deposit. Until `rebind_body` names a new
    // object, the letter is neither announced, listed nor delivered.
    bool needs_rebind{false};
    bool body_sending{false};
    // Set when the recipient is overheard fetching this letter from another station. The letter is
    // held back until the time below, so that two holders do not send it at once.
    bool other_delivering{false};
    ZvkSteadyTime other_delivering_until{};
    // When a directed query last revived a letter that had used up its attempts. `answer_query`
    // grants this once per `silence_ms`.
    ZvkSteadyTime attempts_reset_at{};
    bool attempts_reset{false};
    // The station that handed the letter over; empty for letters parked locally or returned from a
    // deposit. It decides whose quota the letter counts against, and what the offer gate is told.
    std::string depositor;
  };

  // A letter of this station's on its way to a custodian. It is waiting for the custodian to be
  // heard, scheduled, awaiting an answer on its timer, or sending its body; `schedule_deposit`
  // refuses to start a second of these on top of another.
  struct Deposit {
    ZvkMailCustodyRecord record;
    std::string custodian;
    std::uint8_t attempts{0};
    ZvkSteadyTime due{};
    bool scheduled{false};
    IdleTimer timer;
    // Keeps a repeated deposit from asking the host to send the same body again. A failed body
    // transfer clears it, so that the next deposit does ask.
    bool body_event_sent{false};
    bool body_sending{false};
  };

  struct PendingAnnounce {
    ZvkSteadyTime due{};
    // An immediate announce skips the hourly budget; one that is not immediate can still pass on a
    // station's token.
    bool immediate{false};
  };

  // A letter asked for but not here yet. It also stands for an object body offered without a
  // fetch, in which case `offer_body` creates the entry.
  struct PendingFetch {
    std::string peer;
    IdleTimer timer;
    ZvkSteadyTime started_at{};
    bool body_offered{false};
    std::uint32_t object_id{0};
    // Chooses the answer once the body is in: a deposit ack if the letter came as a deposit, else
    // a plain ack.
    bool by_deposit{false};
  };

  // Outlives the pending fetch, so that a delivery arriving after the fetch timed out is still
  // known to have been asked for.
  struct RecentFetch {
    std::string peer;
    ZvkSteadyTime until{};
  };

  // A letter handed to the host and not yet confirmed. Nothing has been acknowledged to the peer
  // at this point, and the entry lapses silently at its deadline.
  struct PendingConfirm {
    std::string peer;
    bool by_deposit{false};
    ZvkSteadyTime deadline{};
  };

  struct PendingOffer {
    ZvkMailDeposit deposit;
    std::string depositor;
    ZvkSteadyTime deadline{};
  };

  // Members initialise in declaration order, and `config` is declared ahead of `rng` and the
  // queues, so reading `config.seed` here sees the value moved in. Seed 0 becomes 1 because the
  // multiplicative generator would stay at 0 for good.
  explicit Impl(ZvkMailCustodyConfig c)
      : config(std::move(c)),
        rng(config.seed == 0 ? 1 : config.seed),
        actions(kMaxQueuedActions, droppable_action),
        events(kMaxQueuedEvents, [](const ZvkMailEvent& e) { return droppable_event(e.type); }) {}

  // Oldest note in front, at most one per message id; see `note_headline`.
  std::deque<std::pair<std::string, ZvkMailHeadlineNote>> headline_notes;
  ZvkMailCustodyConfig config;
  bool busy = false;
  // Another station has transmitted since the channel was last reported free, so the coming free
  // report opens a quiet period.
  bool quiet_pending = false;
  bool quiet_set = false;
  ZvkSteadyTime quiet_start{};
  std::int64_t quiet_length_ms = 0;
  OfferGate offer_gate;
  ZvkSteadyTime timer_clock{};
  bool timer_clock_set = false;
  // Free-channel time under one millisecond, carried to the next advance
  // so that frequent turns still count every nanosecond of free channel.
  nanoseconds timer_carry{0};
  std::uint32_t rng;
  std::map<std::string, Holding> holdings;
  std::map<std::string, PendingFetch> pending_fetches;
  // When each letter for this station was received, in wall time so that the host can save it and
  // bring it back with `seed_receipt`. A letter found here is acknowledged again and not shown
  // again.
  std::map<std::string, ZvkWallTime> receipts_seen;
  std::map<std::string, ZvkSteadyTime> last_heard;
  std::map<std::string, ZvkSteadyTime> last_announce;
  std::map<std::string, ZvkSteadyTime> last_rearm;
  std::map<std::string, PendingAnnounce> pending_announces;
  std::map<std::string, Deposit> deposits;
  std::map<std::string, PendingOffer> pending_offers;
  std::map<std::string, PendingConfirm> pending_confirms;
  std::map<std::string, Acknowledged> acknowledged;
  std::map<std::string, RecentFetch> recent_fetches;
  std::vector<ZvkSteadyTime> delivery_stamps;
  std::vector<ZvkSteadyTime> redelivery_stamps;
  // Stations that have just acknowledged a letter. Each token lets one further announce through
  // after the hourly budget is spent, so a recipient that is evidently answering can be told about
  // its remaining letters.
  std::set<std::string> announce_tokens;
  std::map<std::string, std::vector<ZvkSteadyTime>> announce_history;
  // Stations whose last enumeration said they hold more than they listed; `tick` queries them
  // again once the fetches pending with them are done.
  std::set<std::string> more_waiting;
  // Headlines put aside while another fetch from the same station is pending. The flag keeps
  // whether they came by announce, because `handle_headlines` treats an enumeration differently.
  std::map<std::string, std::deque<std::pair<ZvkMailHeadline, bool>>> headline_backlog;
  IdleTimer query_timer;
  std::string query_station;
  BoundedQueue<ZvkMailAction, bool (*)(const ZvkMailAction&)> actions;
  BoundedQueue<ZvkMailEvent, bool (*)(const ZvkMailEvent&)> events;

  // ----- generator, timers, channel -----

  std::uint32_t draw() {
    // The minimal standard generator, as in `std::minstd_rand`. The 64-bit product is needed: a
    // state near 2^31 times 48271 does not fit 32 bits. From seed 1 the first two draws are 48271
    // and 182605794.
    rng = static_cast<std::uint32_t>((std::uint64_t{rng} * 48271u) % 2147483647u);
    return rng;
  }

  // A random wait from 0 up to one millisecond less than `schedule_jitter_ms`, so that stations
  // reacting to the same transmission do not all answer together. The early return also keeps the
  // modulus from being zero.
  milliseconds jitter() {
    if (config.schedule_jitter_ms <= 0) return milliseconds(0);
    return milliseconds(static_cast<std::int64_t>(draw() % static_cast<std::uint64_t>(
                                                              config.schedule_jitter_ms)));
  }

  // Sets two limits at once: `ms` of free channel, and `answer_deadline_ms` of real time. The
  // second ends the wait even on a channel that stays busy and so never uses up the first.
  void arm(IdleTimer& t, std::int64_t ms, ZvkSteadyTime now) const {
    t.armed = true;
    t.remaining_ms = ms;
    t.deadline = now + milliseconds(config.answer_deadline_ms);
  }

  static bool expired(const IdleTimer& t, ZvkSteadyTime now) {
    return t.armed && (t.remaining_ms <= 0 || now >= t.deadline);
  }

  // Charges the time since the last call to the armed timers, using the busy state that held
  // during that time. A caller that changes `busy` must therefore call this first, as
  // `channel_busy` does.
  void advance_timers(ZvkSteadyTime now) {
    // The first call has no earlier moment to measure from, so it just sets the clock.
    if (!timer_clock_set) {
      timer_clock_set = true;
      timer_clock = now;
      return;
    }
    const auto elapsed = now - timer_clock;
    timer_clock = now;
    // Time on a busy channel is skipped, not saved up, since the clock has already moved on. A
    // clock that steps back costs the timers nothing either.
    if (busy || elapsed < nanoseconds(0)) return;
    // Turns 400 microseconds apart give totals of 0.4, 0.8 and 1.2 ms: the first two charge
    // nothing, the third charges 1 ms and carries 0.2 ms on.
    const auto total = nanoseconds(elapsed) + timer_carry;
    const auto whole = std::chrono::duration_cast<milliseconds>(total);
    timer_carry = total - whole;
    const std::int64_t ms = whole.count();
    if (ms <= 0) return;
    auto take = [ms](IdleTimer& t) {
      if (t.armed) t.remaining_ms -= ms;
    };
    for (auto& [id, h] : holdings) take(h.timer);
    for (auto& [id, f] : pending_fetches) take(f.timer);
    for (auto& [id, d] : deposits) take(d.timer);
    take(query_timer);
  }

  bool quiet_open(ZvkSteadyTime now) const {
    return quiet_set && now - quiet_start < milliseconds(quiet_length_ms);
  }

  // ----- queues -----

  void queue_action(std::string station, ZvkMailMessage message, bool charged = false) {
    actions.push(ZvkMailAction{std::move(station), std::move(message), charged});
  }

  void queue_event(ZvkMailEventType type, std::string id, std::string peer) {
    ZvkMailEvent e;
    e.type = type;
    e.message_id = std::move(id);
    e.peer = std::move(peer);
    events.push(std::move(e));
  }

  void queue_ack(const std::string& station, const std::string& id) {
    queue_action(station, ZvkMailAck{id});
  }

  // ----- limits -----

  bool own_letter(const Holding& h) const {
    // Both halves are needed: a letter that originated here but was handed back by another station
    // as a deposit has a depositor, and counts as third-party.
    return h.record.origin == config.station && h.depositor.empty();
  }

  std::size_t third_party_holdings() const {
    return static_cast<std::size_t>(std::count_if(
        holdings.begin(), holdings.end(), [this](const auto& kv) { return !own_letter(kv.second); }));
  }

  // Letters that `s` is answerable for: those it deposited, or those it wrote when no depositor is
  // known. Offers still waiting for the host are added, so that a burst of deposits cannot pass
  // the limit before the first is answered.
  std::size_t holdings_deposited_by(const std::string& s) const {
    std::size_t n = 0;
    for (const auto& [id, h] : holdings) {
      if (own_letter(h)) continue;
      const std::string& responsible = h.depositor.empty() ? h.record.origin : h.depositor;
      if (responsible == s) ++n;
    }
    for (const auto& [id, o] : pending_offers) {
      if (o.depositor == s) ++n;
    }
    return n;
  }

  // When not configured, a quarter of the capacity but at least 8: a capacity of 100 gives 25, a
  // capacity of 20 gives 8.
  std::uint64_t depositor_limit() const {
    if (config.depositor_limit != 0) return config.depositor_limit;
    return std::max<std::uint64_t>(config.holding_capacity / 4, 8);
  }

  // When not configured, half of the capacity but at least 16: a capacity of 100 gives 50, a
  // capacity of 20 gives 16.
  std::uint64_t delivery_limit() const {
    if (config.delivery_limit != 0) return config.delivery_limit;
    return std::max<std::uint64_t>(config.holding_capacity / 2, 16);
  }

  // Forgets stamps that have left the sliding window and tells whether there is room for one more.
  // It records nothing itself; `answer_fetch` adds the stamp. Deliveries and redeliveries have
  // separate budgets.
  bool delivery_budget_available(ZvkSteadyTime now, bool redelivery) {
    // Zero means no redelivery at all, unlike `config.delivery_limit`, where zero selects the
    // derived limit.
    if (redelivery && config.redelivery_limit == 0) return false;
    auto& stamps = redelivery ? redelivery_stamps : delivery_stamps;
    const std::uint64_t limit = redelivery ? config.redelivery_limit : delivery_limit();
    const auto window = std::chrono::minutes(config.delivery_window_min);
    stamps.erase(std::remove_if(stamps.begin(), stamps.end(),
                                [&](ZvkSteadyTime t) { return now - t >= window; }),
                 stamps.end());
    return stamps.size() < limit;
  }

  bool gate_allows(const ZvkMailCustodyRecord& r, bool deposited) const {
    return !offer_gate || offer_gate(r, deposited);
  }

  // ----- announces -----

  void schedule_announce(const std::string& station, ZvkSteadyTime now, bool forced) {
    // An announce already planned keeps its due time. Moving it at each call would let a station
    // heard often push its own announce back again and again.
    if (pending_announces.count(station) != 0) return;
    if (!forced) {
      const auto it = last_announce.find(station);
      if (it != last_announce.end() && now - it->second < milliseconds(config.announce_spacing_ms)) {
        return;
      }
    }
    pending_announces[station] = PendingAnnounce{now + jitter(), false};
  }

  // Counts the announces of the last hour after dropping older ones; a setting of 0 means no
  // limit.
  bool announce_budget_available(const std::string& station, ZvkSteadyTime now) {
    if (config.announces_per_hour == 0) return true;
    auto& history = announce_history[station];
    history.erase(std::remove_if(history.begin(), history.end(),
                                 [&](ZvkSteadyTime t) { return now - t >= kAnnounceHistoryWindow; }),
                  history.end());
    return history.size() < config.announces_per_hour;
  }

  std::size_t headline_limit() const {
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(config.headlines_per_announce, kZvkMailMaxHeadlines));
  }

  // Announces as many of the station's parked letters as fit in one message. Letters beyond the
  // limit stay parked and are not charged an attempt.
  void emit_announce(const std::string& station, ZvkSteadyTime now, bool immediate) {
    if (!immediate && !announce_budget_available(station, now)) {
      // Over budget, the announce needs the station's token, and `erase` spends it. Without one
      // the announce is dropped, not delayed; the letters stay parked for a later trigger.
      if (announce_tokens.erase(station) == 0) return;
    }
    std::vector<ZvkMailHeadline> headlines;
    const std::size_t limit = headline_limit();
    for (auto& [id, h] : holdings) {
      if (headlines.size() >= limit) break;
      if (h.record.final_recipient != station || h.state != kZvkMailHoldingParked || h.other_delivering ||
          h.needs_rebind || h.attempts >= config.max_attempts) {
        continue;
      }
      if (!gate_allows(h.record, !h.depositor.empty())) continue;
      headlines.push_back(headline_of(h.record));
      // The attempt is charged when the letter is announced, so `take_fetch` does not charge it
      // again when the fetch for an announced letter arrives.
      ++h.attempts;
      h.state = kZvkMailHoldingAnnounced;
      arm(h.timer, config.answer_idle_ms, now);
    }
    // With no letter to name, nothing goes out, and neither the spacing time nor the hourly
    // history is touched.
    if (headlines.empty()) return;
    last_announce[station] = now;
    announce_history[station].push_back(now);
    for (const auto& hl : headlines) queue_event(ZvkMailEventType::announcing, hl.message_id, station);
    queue_action(station, ZvkMailAnnounce{std::move(headlines)});
  }

  // ----- deposits -----

  void schedule_deposit(Deposit& d, ZvkSteadyTime now) {
    if (d.scheduled || d.timer.armed || d.body_sending) return;
    d.due = now + jitter();
    d.scheduled = true;
  }

  void emit_deposit(Deposit& d, ZvkSteadyTime now) {
    const auto& r = d.record;
    ZvkMailDeposit m;
    m.message_id = r.message_id;
    m.origin = r.origin;
    m.final_recipient = r.final_recipient;
    m.sent_at_min = r.sent_at_min;
    m.expires_at_min = wall_minutes(r.expires_at);
    m.body = r.body;
    if (r.object_id != 0) {
      m.body_kind = r.body_kind;
      m.object_id = r.object_id;
      m.body_size = r.body_size;
      m.body_digest = r.body_digest;
      // The host is asked once to send the object body. A deposit repeated after the body went out
      // carries the same description but raises no second event.
      if (!d.body_event_sent) {
        d.body_event_sent = true;
        d.body_sending = true;
        ZvkMailEvent e;
        e.type = ZvkMailEventType::body_to_send;
        e.message_id = r.message_id;
        e.peer = d.custodian;
        e.object_id = r.object_id;
        e.body_kind = r.body_kind;
        events.push(std::move(e));
      }
    }
    ++d.attempts;
    // While the body is under way the answer timer stays off; `mail_body_send_completed` arms it.
    // Otherwise a long transfer would count as silence from the custodian.
    if (!d.body_sending) arm(d.timer, config.answer_idle_ms, now);
    queue_action(d.custodian, std::move(m));
  }

  // Wraps a record with the defaults of a fresh holding: parked, no attempts used, no depositor.
  static Holding parked(ZvkMailCustodyRecord record) {
    Holding h;
    h.record = std::move(record);
    return h;
  }

  // Ends a failed deposit by taking the letter back as a holding, to be delivered from here. `id`
  // is read after the map entry is erased, so callers must not pass a reference to the map's own
  // key; `tick` passes a copy.
  void deposit_falls_back(const std::string& id) {
    const auto it = deposits.find(id);
    if (it == deposits.end()) return;
    ZvkMailCustodyRecord record = std::move(it->second.record);
    const std::string custodian = std::move(it->second.custodian);
    deposits.erase(it);
    // These two are read before the record is moved into the holding; afterwards it would be
    // empty.
    const bool object = record.object_id != 0;
    const std::string recipient = record.final_recipient;
    if (holdings.count(id) == 0) {
      Holding h = parked(std::move(record));
      // An object letter also raises `body_rebind_needed` below, naming the final recipient as the
      // peer the body must now be prepared for.
      h.needs_rebind = object;
      holdings.emplace(id, std::move(h));
    }
    queue_event(ZvkMailEventType::record_updated, id, custodian);
    if (object) {
      ZvkMailEvent e;
      e.type = ZvkMailEventType::body_rebind_needed;
      e.message_id = id;
      e.peer = recipient;
      e.final_recipient = recipient;
      events.push(std::move(e));
    }
  }

  // Removes deliveries and deposits of this letter that are still queued; what the host has
  // already polled is beyond reach. Announces and enumerations stay, since they may name other
  // letters too.
  bool withdraw_unsent(const std::string& id) {
    return actions.remove_if([&id](const ZvkMailAction& a) {
      if (const auto* d = std::get_if<ZvkMailDeliver>(&a.message)) return d->message_id == id;
      if (const auto* d = std::get_if<ZvkMailDeposit>(&a.message)) return d->message_id == id;
      return false;
    });
  }

  // ----- acknowledged letters -----

  void keep_acknowledged(const ZvkMailCustodyRecord& record, ZvkSteadyTime keep_until,
                         ZvkWallTime keep_until_wall) {
    // Room is made only when the id is new, since replacing an entry does not grow the table. A
    // capacity of 0 means no limit.
    if (config.acknowledged_capacity != 0 && acknowledged.size() >= config.acknowledged_capacity &&
        acknowledged.count(record.message_id) == 0) {
      auto earliest = acknowledged.begin();
      for (auto it = acknowledged.begin(); it != acknowledged.end(); ++it) {
        if (it->second.keep_until < earliest->second.keep_until) earliest = it;
      }
      acknowledged.erase(earliest);
    }
    Acknowledged a;
    a.record = record;
    // The limit now lives in `keep_until_wall`, so the stored copy does not carry a second one.
    a.record.acknowledged_until = ZvkWallTime{};
    a.keep_until = keep_until;
    a.keep_until_wall = keep_until_wall;
    acknowledged[record.message_id] = std::move(a);
  }

  // Ends a holding with an event of the given type. `r` refers into the map entry, so the entry is
  // erased last, after everything that reads it.
  void release(const std::string& id, ZvkMailEventType type, ZvkSteadyTime now) {
    const auto it = holdings.find(id);
    if (it == holdings.end()) return;
    const auto& r = it->second.record;
    if (type == ZvkMailEventType::delivered) {
      if (config.acknowledged_keep_hours > 0) {
        // The empty wall time means that just the steady clock and the letter's own expiry bound
        // the keeping; `kept_live` reads it so.
        keep_acknowledged(r, now + hours(config.acknowledged_keep_hours), ZvkWallTime{});
      }
      announce_tokens.insert(r.final_recipient);
      // The origin is told of the delivery, unless it is this station or the recipient itself, who
      // both know already.
      if (r.origin != config.station && r.origin != r.final_recipient) {
        queue_action(r.origin, ZvkMailDeliveredNotice{id});
      }
    }
    queue_event(type, id, r.final_recipient);
    holdings.erase(it);
  }

  // ----- inbound side -----

  void note_headline(const std::string& id, ZvkMailHeadlineNote note) {
    const auto same = std::find_if(headline_notes.begin(), headline_notes.end(),
                                   [&id](const auto& e) { return e.first == id; });
    if (same != headline_notes.end()) headline_notes.erase(same);
    if (headline_notes.size() >= kHeadlineNotes) headline_notes.pop_front();
    headline_notes.emplace_back(id, std::move(note));
  }

  // Whether this station asked `station` for the letter, now or within the last hour. A pending
  // fetch with another peer does not decide the matter: the remembered one is still looked up.
  bool fetched_from(const std::string& id, const std::string& station, ZvkSteadyTime now) const {
    if (const auto f = pending_fetches.find(id); f != pending_fetches.end()) {
      if (f->second.peer == station) return true;
    }
    if (const auto r = recent_fetches.find(id); r != recent_fetches.end()) {
      return r->second.peer == station && now < r->second.until;
    }
    return false;
  }

  void remember_fetch(const std::string& id, const std::string& station, ZvkSteadyTime now) {
    // Renewing a known id needs no room. Otherwise expired entries go first, and an entry still in
    // force is dropped only if the table is still full, choosing the one that would end soonest.
    if (recent_fetches.count(id) == 0 && recent_fetches.size() >= kRecentFetches) {
      std::erase_if(recent_fetches, [now](const auto& kv) { return kv.second.until <= now; });
      if (recent_fetches.size() >= kRecentFetches) {
        auto earliest = recent_fetches.begin();
        for (auto it = recent_fetches.begin(); it != recent_fetches.end(); ++it) {
          if (it->second.until < earliest->second.until) earliest = it;
        }
        recent_fetches.erase(earliest);
      }
    }
    recent_fetches[id] = RecentFetch{station, now + kRecentFetchLife};
  }

  bool fetch_pending_with(const std::string& station) const {
    return std::any_of(pending_fetches.begin(), pending_fetches.end(),
                       [&station](const auto& kv) { return kv.second.peer == station; });
  }

  // Decides for each headline whether to acknowledge, ignore, queue or fetch it. Notes are kept
  // for announces but not for enumerations: 0 means fetched or put in line, 1 means already
  // received or awaiting confirmation, 2 means a running fetch stands.
  void handle_headlines(const std::string& from, const std::vector<ZvkMailHeadline>& headlines,
                        ZvkSteadyTime now, bool announced) {
    auto note = [&](const std::string& id, std::uint8_t outcome, std::string asked = {}) {
      if (announced) note_headline(id, ZvkMailHeadlineNote{outcome, from, std::move(asked)});
    };
    for (const auto& h : headlines) {
      const std::string& id = h.message_id;
      if (receipts_seen.count(id) != 0) {
        // The holder is still offering a letter that was received, so its ack was probably lost;
        // sending it again lets the holder release the letter.
        queue_ack(from, id);
        note(id, 1);
        continue;
      }
      if (pending_confirms.count(id) != 0) {
        note(id, 1);
        continue;
      }
      if (const auto f = pending_fetches.find(id); f != pending_fetches.end()) {
        if (!announced) continue;
        // A repeated announce from the same peer restarts a fetch only after half the answer time,
        // unless a body has been offered. With `answer_idle_ms` at 10000, a repeat after 4000 ms
        // is ignored and one after 6000 ms fetches again.
        const bool too_soon = now - f->second.started_at < milliseconds(config.answer_idle_ms / 2) &&
                              !f->second.body_offered;
        if (f->second.peer != from || too_soon) {
          note(id, 2, f->second.peer);
          continue;
        }
        pending_fetches.erase(f);
      }
      // With `serial_fetch`, a station is asked for one letter at a time. The others wait in the
      // backlog, where an id is queued once, and `tick` takes them up one by one.
      if (config.serial_fetch && fetch_pending_with(from)) {
        auto& queue = headline_backlog[from];
        const bool known = std::any_of(queue.begin(), queue.end(),
                                       [&id](const auto& e) { return e.first.message_id == id; });
        if (!known && queue.size() < kBacklogPerStation) queue.emplace_back(h, announced);
        note(id, 0);
        continue;
      }
      PendingFetch f;
      f.peer = from;
      f.started_at = now;
      arm(f.timer, config.confirm_idle_ms, now);
      pending_fetches[id] = std::move(f);
      // Remembered at once, so that a delivery which comes after the pending entry has timed out
      // does not look unsolicited.
      remember_fetch(id, from, now);
      queue_action(from, ZvkMailFetch{id});
      note(id, 0);
    }
  }

  // Lists the letters held for the asking station. A directed query commits to the answer, marking
  // parked letters as announced and arming their timers; a general one changes no holding, since
  // several holders may answer it.
  void answer_query(const std::string& from, bool directed, ZvkSteadyTime now, ZvkWallTime wall) {
    const std::size_t limit = headline_limit();
    std::vector<ZvkMailHeadline> list;
    std::size_t eligible = 0;
    for (auto& [id, h] : holdings) {
      if (h.record.final_recipient != from || h.needs_rebind || h.other_delivering) continue;
      if (!gate_allows(h.record, !h.depositor.empty())) continue;
      // A letter on its last announce is still listed, since its fetch may be on the way.
      // Otherwise a letter with no attempts left is revived by a directed query, at most once per
      // `silence_ms`, so that repeated queries cannot keep it going without end.
      if (h.state != kZvkMailHoldingAnnounced && h.attempts >= config.max_attempts) {
        if (!directed) continue;
        if (h.attempts_reset && now - h.attempts_reset_at < milliseconds(config.silence_ms)) continue;
        h.attempts = 0;
        h.attempts_reset = true;
        h.attempts_reset_at = now;
      }
      // Counted even when the list is full, to tell the asker that more is waiting: with a limit
      // of 4 and 6 eligible letters, 4 are listed and `more` is true.
      ++eligible;
      if (list.size() >= limit) continue;
      list.push_back(headline_of(h.record));
      if (directed && h.state == kZvkMailHoldingParked) {
        ++h.attempts;
        h.state = kZvkMailHoldingAnnounced;
        arm(h.timer, config.answer_idle_ms, now);
      }
    }
    const bool more = list.size() < eligible;
    if (directed) {
      // Room left over goes to letters the station has already acknowledged, so that it can ask
      // for one again. They come after the holdings and do not set `more`.
      for (const auto& [id, a] : acknowledged) {
        if (list.size() >= limit) break;
        if (a.record.final_recipient != from || !kept_live(a, now, wall) ||
            a.redeliveries >= config.max_attempts || !gate_allows(a.record, false)) {
          continue;
        }
        list.push_back(headline_of(a.record));
      }
    }
    // A directed query gets an answer even with an empty list, which stops the asker's query
    // timer. A general query with nothing to list stays unanswered, to spare the channel.
    if (!list.empty() || directed) queue_action(from, ZvkMailEnumerate{std::move(list), more});
  }

  // Queues one delivery and charges it to the matching budget; false, with nothing queued or
  // charged, when that budget is used up. `report_body` is false for a repeat while the body is
  // already being sent, so the host does not start it twice.
  bool answer_fetch(const std::string& station, const ZvkMailCustodyRecord& r, ZvkSteadyTime now,
                    bool report_body, bool redelivery) {
    if (!delivery_budget_available(now, redelivery)) return false;
    (redelivery ? redelivery_stamps : delivery_stamps).push_back(now);
    ZvkMailDeliver d;
    d.message_id = r.message_id;
    d.origin = r.origin;
    d.final_recipient = r.final_recipient;
    d.sent_at_min = r.sent_at_min;
    if (r.object_id != 0) {
      d.body_kind = r.body_kind;
      d.object_id = r.object_id;
      d.body_size = r.body_size;
      d.body_digest = r.body_digest;
      if (report_body) {
        ZvkMailEvent e;
        e.type = ZvkMailEventType::body_to_send;
        e.message_id = r.message_id;
        e.peer = station;
        e.object_id = r.object_id;
        e.body_kind = r.body_kind;
        events.push(std::move(e));
      }
    } else {
      d.body = r.body;
    }
    queue_action(station, std::move(d));
    return true;
  }

  void take_fetch(const std::string& from, bool directed, const std::string& id, ZvkSteadyTime now,
                  ZvkWallTime wall) {
    if (const auto it = holdings.find(id); it != holdings.end()) {
      Holding& h = it->second;
      // Another holder is being asked. Twice the confirmation time leaves room for its delivery
      // and the ack; if the ack is never heard, `tick` lifts the hold and this station may offer
      // the letter again.
      if (!directed) {
        if (from == h.record.final_recipient) {
          h.other_delivering = true;
          h.other_delivering_until = now + 2 * milliseconds(config.confirm_idle_ms);
        }
        return;
      }
      // A letter is given to its final recipient and to no one else, and not while its body has no
      // valid object.
      if (from != h.record.final_recipient || h.needs_rebind) return;
      // The recipient asks again while the body is on its way: it gets the description once more,
      // but no new transfer starts and no attempt is charged.
      if (h.body_sending) {
        answer_fetch(from, h.record, now, false, false);
        return;
      }
      bool sent = false;
      // An announced letter has paid for this attempt already. One fetched while parked or
      // delivering is charged here, and only if the delivery really was queued.
      if (h.state == kZvkMailHoldingAnnounced) {
        sent = answer_fetch(from, h.record, now, true, false);
      } else if (h.attempts < config.max_attempts) {
        sent = answer_fetch(from, h.record, now, true, false);
        if (sent) ++h.attempts;
      }
      // With the delivery budget spent, the holding keeps its state and timer, as if the fetch had
      // not been heard.
      if (!sent) return;
      h.state = kZvkMailHoldingDelivering;
      h.body_sending = h.record.object_id != 0;
      // For an object body the wait for the ack starts once the transfer is complete; for inline
      // text it starts now.
      if (h.body_sending) {
        h.timer.armed = false;
      } else {
        arm(h.timer, config.confirm_idle_ms, now);
      }
      return;
    }
    if (!directed) return;
    const auto it = acknowledged.find(id);
    if (it == acknowledged.end()) return;
    Acknowledged& a = it->second;
    if (from != a.record.final_recipient || !kept_live(a, now, wall)) return;
    // A letter already acknowledged can be delivered again, up to `max_attempts` times and within
    // the redelivery budget. A repeat during its body transfer adds nothing to `redeliveries`.
    if (a.body_sending) {
      answer_fetch(from, a.record, now, false, true);
    } else if (a.redeliveries < config.max_attempts && answer_fetch(from, a.record, now, true, true)) {
      ++a.redeliveries;
      a.body_sending = a.record.object_id != 0;
    }
  }

  // Turns a pending fetch into a wait for the object body, or creates the entry if the letter was
  // not asked for. The host must begin the transfer within the confirmation time, or `tick` drops
  // the entry.
  void offer_body(const std::string& from, const std::string& id, bool by_deposit,
                  std::uint32_t object_id, ZvkSteadyTime now) {
    PendingFetch& f = pending_fetches[id];
    f.peer = from;
    f.body_offered = true;
    f.by_deposit = by_deposit;
    f.object_id = object_id;
    arm(f.timer, config.confirm_idle_ms, now);
  }

  // Copies the fields that deliveries and deposits have in common. The inline body is left out, so
  // a caller that needs it adds it.
  template <typename Letter>
  static ZvkMailEvent letter_event(ZvkMailEventType type, const std::string& from, const Letter& m) {
    ZvkMailEvent e;
    e.type = type;
    e.message_id = m.message_id;
    e.peer = from;
    e.origin = m.origin;
    e.final_recipient = m.final_recipient;
    e.sent_at_min = m.sent_at_min;
    e.object_id = m.object_id;
    e.body_kind = m.body_kind;
    e.body_size = m.body_size;
    e.body_digest = m.body_digest;
    return e;
  }

  void await_confirmation(const std::string& from, const std::string& id, bool by_deposit,
                          ZvkSteadyTime now) {
    pending_confirms[id] =
        PendingConfirm{from, by_deposit, now + milliseconds(config.answer_deadline_ms)};
  }

  // A letter has come for this station. It is acknowledged right away only if it was received
  // before; otherwise the ack waits for `confirm_delivery` or `body_received`, so the holder keeps
  // its copy until the host has the letter.
  void take_delivery(const std::string& from, const ZvkMailDeliver& m, ZvkSteadyTime now) {
    const std::string& id = m.message_id;
    if (receipts_seen.count(id) != 0) {
      queue_ack(from, id);
      pending_fetches.erase(id);
      return;
    }
    // Worked out before the pending fetch is erased below, because the answer may rest on that
    // entry.
    const bool unsolicited = !fetched_from(id, from, now);
    if (m.body_kind == 1 || m.body_kind == 2) {
      offer_body(from, id, false, m.object_id, now);
      ZvkMailEvent e = letter_event(ZvkMailEventType::body_offered, from, m);
      e.unsolicited = unsolicited;
      events.push(std::move(e));
      return;
    }
    // A second copy while the host is still deciding is dropped, so that the host is not shown the
    // letter twice.
    if (pending_confirms.count(id) != 0) return;
    pending_fetches.erase(id);
    await_confirmation(from, id, false, now);
    queue_letter_received(from, m, m.final_recipient, unsolicited);
  }

  template <typename Letter>
  void queue_letter_received(const std::string& from, const Letter& m, std::string final_recipient,
                             bool unsolicited) {
    ZvkMailEvent e;
    e.type = ZvkMailEventType::letter_received;
    e.message_id = m.message_id;
    e.peer = from;
    e.origin = m.origin;
    e.final_recipient = std::move(final_recipient);
    e.body = m.body;
    e.sent_at_min = m.sent_at_min;
    e.unsolicited = unsolicited;
    events.push(std::move(e));
  }

  void answer_deposit(const std::string& to, const std::string& id, bool accepted,
                      bool charged = false) {
    queue_action(to, ZvkMailDepositAck{id, accepted}, charged);
  }

  bool letter_too_late(std::uint32_t expires_at_min, ZvkWallTime wall) const {
    return config.honor_letter_expiry && deposit_already_expired(expires_at_min, wall);
  }

  // A deposit for this station itself is treated as a delivery, with a deposit ack as its answer.
  // Any other is a request for custody, which must pass the checks below before the host is asked.
  void take_deposit(const std::string& from, const ZvkMailDeposit& d, ZvkSteadyTime now,
                    ZvkWallTime wall) {
    const std::string& id = d.message_id;
    if (d.final_recipient == config.station) {
      if (receipts_seen.count(id) != 0) {
        answer_deposit(from, id, true, true);
        return;
      }
      if (pending_confirms.count(id) != 0) return;
      if (config.accept_body_objects && (d.body_kind == 1 || d.body_kind == 2)) {
        offer_body(from, id, true, d.object_id, now);
        ZvkMailEvent e = letter_event(ZvkMailEventType::body_offered, from, d);
        e.unsolicited = true;
        events.push(std::move(e));
        return;
      }
      await_confirmation(from, id, true, now);
      queue_letter_received(from, d, {}, true);
      return;
    }
    if (const auto it = holdings.find(id); it != holdings.end()) {
      const auto& r = it->second.record;
      // A repeated deposit of a held letter is accepted again, since the first answer may have
      // been lost. The same id with a different origin, recipient, body or sending time is refused
      // and leaves the held letter untouched.
      const bool same = r.origin == d.origin && r.final_recipient == d.final_recipient &&
                        r.body == d.body && r.sent_at_min == d.sent_at_min;
      answer_deposit(from, id, same);
      return;
    }
    if (pending_offers.count(id) != 0) return;
    // The gate sees just the names, not the body or expiry, and is told that this is a deposit. If
    // it says no, the depositor gets no answer, unlike the refusals below.
    if (offer_gate) {
      ZvkMailCustodyRecord probe;
      probe.message_id = d.message_id;
      probe.origin = d.origin;
      probe.final_recipient = d.final_recipient;
      if (!offer_gate(probe, true)) return;
    }
    // Offers still waiting for the host count as taken places: with a capacity of 10, seven
    // third-party letters and three open offers are enough to refuse the next one.
    if (letter_too_late(d.expires_at_min, wall) || !config.accept_custody ||
        third_party_holdings() + pending_offers.size() >= config.holding_capacity ||
        holdings_deposited_by(from) >= depositor_limit()) {
      answer_deposit(from, id, false);
      return;
    }
    pending_offers[id] =
        PendingOffer{d, from, now + milliseconds(config.answer_deadline_ms)};
    ZvkMailEvent e = letter_event(ZvkMailEventType::deposit_offered, from, d);
    e.body = d.body;
    e.expires_at_min = d.expires_at_min;
    events.push(std::move(e));
  }

  // Hands a received message to its handler. Messages not addressed to this station matter too:
  // overheard fetches and acks show what happens to letters it also holds.
  void on_frame(const std::string& from, const std::string& to, const ZvkMailMessage& message,
                ZvkSteadyTime now, ZvkWallTime wall) {
    if (!zvk_mail_message_valid(message)) return;
    const bool directed = to == config.station;
    std::visit(
        [&](const auto& m) {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, ZvkMailAnnounce>) {
            if (directed) handle_headlines(from, m.headlines, now, true);
          } else if constexpr (std::is_same_v<T, ZvkMailQuery>) {
            // An empty address and "allcall" mean a query to everyone; a query to another station
            // is left to that station.
            if (directed || to.empty() || to == "allcall") answer_query(from, directed, now, wall);
          } else if constexpr (std::is_same_v<T, ZvkMailEnumerate>) {
            if (!directed) return;
            // There is one query timer, so an enumeration addressed here stops it whichever
            // station sent it.
            query_timer.armed = false;
            queue_event(ZvkMailEventType::query_answered, {}, from);
            handle_headlines(from, m.headlines, now, false);
            if (m.more) {
              more_waiting.insert(from);
            } else {
              more_waiting.erase(from);
            }
          } else if constexpr (std::is_same_v<T, ZvkMailFetch>) {
            take_fetch(from, directed, m.message_id, now, wall);
          } else if constexpr (std::is_same_v<T, ZvkMailDeliver>) {
            if (directed && m.final_recipient == config.station) take_delivery(from, m, now);
          } else if constexpr (std::is_same_v<T, ZvkMailAck>) {
            const auto it = holdings.find(m.message_id);
            // The ack need not be addressed here. If the recipient acknowledges the letter to
            // another holder, this copy has served its purpose and is released as well.
            if (it != holdings.end() && from == it->second.record.final_recipient) {
              release(m.message_id, ZvkMailEventType::delivered, now);
            }
          } else if constexpr (std::is_same_v<T, ZvkMailDeposit>) {
            if (directed) take_deposit(from, m, now, wall);
          } else if constexpr (std::is_same_v<T, ZvkMailDepositAck>) {
            const auto it = deposits.find(m.message_id);
            // An answer counts only from the custodian the letter was offered to. A refusal brings
            // the letter back as a holding at once, without further attempts.
            if (it == deposits.end() || from != it->second.custodian) return;
            if (m.accepted) {
              queue_event(ZvkMailEventType::transferred, m.message_id, from);
              deposits.erase(it);
            } else {
              deposit_falls_back(m.message_id);
            }
          } else if constexpr (std::is_same_v<T, ZvkMailDeliveredNotice>) {
            if (directed) queue_event(ZvkMailEventType::delivered_notice, m.message_id, from);
          }
        },
        message);
  }

  // ----- the periodic step -----

  void tick(ZvkSteadyTime now, ZvkWallTime wall) {
    advance_timers(now);
    if (!busy) {
      std::vector<std::pair<std::string, bool>> due;
      for (auto it = pending_announces.begin(); it != pending_announces.end();) {
        if (it->second.due <= now) {
          due.emplace_back(it->first, it->second.immediate);
          it = pending_announces.erase(it);
        } else {
          ++it;
        }
      }
      for (const auto& [station, immediate] : due) emit_announce(station, now, immediate);

      const bool quiet = quiet_open(now);
      const auto hold_off = 3 * milliseconds(config.quiet_delay_ms);
      for (auto& [id, d] : deposits) {
        if (!d.scheduled || d.due > now) continue;
        // A quiet period holds deposits back, but not for longer than three times `quiet_delay_ms`
        // past their due time: with a delay of 5000 ms, one due at 0 goes out after 15000 ms at
        // the latest if the channel is free.
        if (quiet && now - d.due < hold_off) continue;
        d.scheduled = false;
        emit_deposit(d, now);
      }
    }

    // Collected first, because `deposit_falls_back` erases from the map this loop is walking.
    std::vector<std::string> used_up;
    for (auto& [id, d] : deposits) {
      if (!expired(d.timer, now)) continue;
      // Cleared before rescheduling, since `schedule_deposit` refuses a deposit whose timer is
      // armed.
      d.timer.armed = false;
      if (d.attempts < config.max_attempts) {
        schedule_deposit(d, now);
      } else {
        used_up.push_back(id);
      }
    }
    for (const auto& id : used_up) deposit_falls_back(id);

    for (auto& [id, h] : holdings) {
      if (!expired(h.timer, now)) continue;
      h.timer.armed = false;
      h.body_sending = false;
      h.state = kZvkMailHoldingParked;
      // With attempts left, the letter's announce is planned regardless of spacing. After the last
      // one the host hears `no_answer`, and the letter stays parked until its attempts are reset
      // or it expires.
      if (h.attempts < config.max_attempts) {
        schedule_announce(h.record.final_recipient, now, true);
      } else {
        queue_event(ZvkMailEventType::no_answer, id, h.record.final_recipient);
      }
    }

    for (auto& [id, h] : holdings) {
      if (h.other_delivering && h.other_delivering_until <= now) h.other_delivering = false;
    }

    for (auto it = pending_fetches.begin(); it != pending_fetches.end();) {
      if (expired(it->second.timer, now)) {
        // A station that let a fetch run out is taken to be gone, so its queued headlines are
        // dropped too and not tried one after another.
        headline_backlog.erase(it->second.peer);
        it = pending_fetches.erase(it);
      } else {
        ++it;
      }
    }

    if (!busy) {
      // The keys are copied because `handle_headlines` may change the backlog map while the
      // stations are being walked.
      std::vector<std::string> stations;
      for (const auto& [station, queue] : headline_backlog) stations.push_back(station);
      for (const auto& station : stations) {
        const auto it = headline_backlog.find(station);
        if (it == headline_backlog.end()) continue;
        if (it->second.empty()) {
          headline_backlog.erase(it);
          continue;
        }
        if (fetch_pending_with(station)) continue;
        // Moved out and popped before the call, which may append to this same queue. At most one
        // headline per station is handled in a pass, and with `serial_fetch` its fetch then blocks
        // the next.
        auto [headline, flag] = std::move(it->second.front());
        it->second.pop_front();
        handle_headlines(station, {headline}, now, flag);
      }
    }

    if (expired(query_timer, now)) {
      query_timer.armed = false;
      queue_event(ZvkMailEventType::query_unanswered, {}, query_station);
    }

    // One follow-up query per pass, since there is a single query timer. The name is copied before
    // the erase, which destroys it and ends the use of the iterator, hence the `break`.
    if (!busy && !query_timer.armed) {
      for (auto it = more_waiting.begin(); it != more_waiting.end(); ++it) {
        if (fetch_pending_with(*it)) continue;
        const std::string station = *it;
        more_waiting.erase(it);
        send_query(station, now);
        break;
      }
    }

    // Offers and confirmations the host left unanswered lapse without an event or a refusal. The
    // peer may send the letter again, and it is then presented afresh.
    std::erase_if(pending_offers, [now](const auto& kv) { return kv.second.deadline <= now; });
    std::erase_if(pending_confirms, [now](const auto& kv) { return kv.second.deadline <= now; });

    for (auto it = deposits.begin(); it != deposits.end();) {
      if (it->second.record.expires_at <= wall) {
        // The event copies the id and peer out of the entry, so it must be queued before the
        // erase.
        queue_event(ZvkMailEventType::expired, it->first, it->second.custodian);
        it = deposits.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = holdings.begin(); it != holdings.end();) {
      if (it->second.record.expires_at <= wall) {
        queue_event(ZvkMailEventType::expired, it->first, it->second.record.final_recipient);
        it = holdings.erase(it);
      } else {
        ++it;
      }
    }

    std::erase_if(acknowledged, [&](const auto& kv) { return !kept_live(kv.second, now, wall); });
    std::erase_if(recent_fetches, [now](const auto& kv) { return kv.second.until <= now; });
    // The longer of the two settings counts, so a receipt is remembered at least for
    // `retention_hours`, the time a custodian may go on offering the letter.
    const auto receipt_life = hours(std::max(config.retention_hours, config.receipt_hours));
    std::erase_if(receipts_seen, [&](const auto& kv) { return wall - kv.second > receipt_life; });
  }

  // Only one query is tracked: a new one takes over the timer and the station name, and no
  // `query_unanswered` follows for the earlier one.
  void send_query(const std::string& station, ZvkSteadyTime now) {
    queue_action(station, ZvkMailQuery{});
    query_station = station;
    arm(query_timer, config.answer_idle_ms, now);
  }
};

// ===== public face =====

ZvkMailCustodyManager::ZvkMailCustodyManager(ZvkMailCustodyConfig config)
    : impl_(std::make_unique<Impl>(std::move(config))) {}

// Defined here because destroying the `unique_ptr` needs the complete `Impl`.
ZvkMailCustodyManager::~ZvkMailCustodyManager() = default;

void ZvkMailCustodyManager::tick(ZvkSteadyTime now, ZvkWallTime wall) { impl_->tick(now, wall); }

bool ZvkMailCustodyManager::tick_has_work() const {
  // Every table the periodic step walks, and the one timer kept outside
  // them; the channel's quiet and the timer clock move in channel_busy.
  const Impl& m = *impl_;
  return !(m.pending_announces.empty() && m.deposits.empty() && m.holdings.empty() && m.pending_fetches.empty() &&
           m.headline_backlog.empty() && !m.query_timer.armed && m.more_waiting.empty() && m.pending_offers.empty() &&
           m.pending_confirms.empty() && m.acknowledged.empty() && m.recent_fetches.empty() &&
           m.receipts_seen.empty() && m.actions.empty() && m.events.empty());
}

// Told whether the channel is occupied and, if so, whether by another station. A quiet period
// starts only on the change from busy to free after someone else's transmission, not after this
// station's own and not on repeated free reports.
void ZvkMailCustodyManager::channel_busy(bool busy, ZvkSteadyTime now, bool other_station) {
  auto& m = *impl_;
  // Must come before `busy` changes, so that the time gone by is judged by the state the channel
  // was in.
  m.advance_timers(now);
  if (busy) {
    if (other_station) m.quiet_pending = true;
    m.busy = true;
    return;
  }
  const std::int64_t d = m.config.quiet_delay_ms;
  if (m.busy && m.quiet_pending && d > 0) {
    m.quiet_set = true;
    m.quiet_start = now;
    // The length lies between once and twice the delay, both included: for 1000 ms the draw modulo
    // 1001 adds 0 to 1000.
    m.quiet_length_ms = d + static_cast<std::int64_t>(m.draw() % static_cast<std::uint64_t>(d + 1));
  }
  m.quiet_pending = false;
  m.busy = false;
}

std::optional<ZvkMailAction> ZvkMailCustodyManager::poll_action() { return impl_->actions.pop(); }
std::optional<ZvkMailEvent> ZvkMailCustodyManager::poll_event() { return impl_->events.pop(); }
std::uint64_t ZvkMailCustodyManager::dropped_actions() const { return impl_->actions.dropped(); }
std::uint64_t ZvkMailCustodyManager::dropped_events() const { return impl_->events.dropped(); }

void ZvkMailCustodyManager::set_offer_gate(OfferGate gate) { impl_->offer_gate = std::move(gate); }

bool ZvkMailCustodyManager::holds(const std::string& id) const {
  return impl_->holdings.count(id) != 0;
}

// Whether hearing this station would be of use: a parked letter is held for it, or it is the
// custodian of a deposit in any stage.
bool ZvkMailCustodyManager::waiting_on(const std::string& station) const {
  for (const auto& [id, h] : impl_->holdings) {
    if (h.record.final_recipient == station && h.state == kZvkMailHoldingParked && !h.other_delivering) return true;
  }
  for (const auto& [id, d] : impl_->deposits) {
    if (d.custodian == station) return true;
  }
  return false;
}

std::size_t ZvkMailCustodyManager::third_party_holdings() const {
  return impl_->third_party_holdings();
}
std::size_t ZvkMailCustodyManager::holdings_deposited_by(const std::string& station) const {
  return impl_->holdings_deposited_by(station);
}
std::uint64_t ZvkMailCustodyManager::depositor_limit() const { return impl_->depositor_limit(); }
std::uint64_t ZvkMailCustodyManager::delivery_limit() const { return impl_->delivery_limit(); }
bool ZvkMailCustodyManager::delivery_budget_available(ZvkSteadyTime now, bool redelivery) {
  return impl_->delivery_budget_available(now, redelivery);
}

// A kept letter lives until the first of three limits: the steady time, its own expiry, or the
// wall time if one is set. `release` sets the steady limit, `park` the wall one.
bool ZvkMailCustodyManager::kept_live(const Acknowledged& a, ZvkSteadyTime now, ZvkWallTime wall) {
  return now < a.keep_until && wall < a.record.expires_at &&
         (a.keep_until_wall == ZvkWallTime{} || wall < a.keep_until_wall);
}

namespace {

bool letter_names_valid(const ZvkMailCustodyRecord& r) {
  return zvk_mail_message_id_valid(r.message_id) && zvk_mail_callsign_valid(r.origin) &&
         zvk_mail_callsign_valid(r.final_recipient);
}

}  // namespace

// Takes a letter into the tables, either as a fresh holding or, if it carries an acknowledged
// time, as one that was already delivered. False when names or body are invalid or the id is
// already present.
bool ZvkMailCustodyManager::park(const ZvkMailCustodyRecord& record) {
  auto& m = *impl_;
  if (!letter_names_valid(record)) return false;
  // The body is either an object or inline text, never both. An empty inline body is allowed here,
  // though `deposit` refuses it.
  if (record.object_id != 0 ? !record.body.empty() : record.body.size() > kZvkMailMaxBody) {
    return false;
  }
  if (m.holdings.count(record.message_id) != 0) return false;
  if (record.acknowledged_until != ZvkWallTime{}) {
    if (m.acknowledged.count(record.message_id) != 0 || m.config.acknowledged_keep_hours <= 0) {
      return false;
    }
    // A steady time cannot be carried over from an earlier run, so it is left open and the wall
    // time alone sets the keeping period.
    m.keep_acknowledged(record, ZvkSteadyTime::max(), record.acknowledged_until);
    return true;
  }
  m.acknowledged.erase(record.message_id);
  m.holdings.emplace(record.message_id, Impl::parked(record));
  return true;
}

// Registers a letter for a custodian without sending it: it is scheduled when `station_heard`
// reports the custodian, or by `nudge`. The final recipient cannot be its own custodian.
bool ZvkMailCustodyManager::deposit(const ZvkMailCustodyRecord& record,
                                    const std::string& custodian) {
  auto& m = *impl_;
  if (!letter_names_valid(record) || !zvk_mail_callsign_valid(custodian)) return false;
  if (custodian == record.final_recipient) return false;
  if (record.object_id != 0
          ? !record.body.empty()
          : (record.body.empty() || record.body.size() > kZvkMailMaxBody)) {
    return false;
  }
  if (m.holdings.count(record.message_id) != 0 || m.deposits.count(record.message_id) != 0) {
    return false;
  }
  Impl::Deposit d;
  d.record = record;
  d.custodian = custodian;
  m.deposits.emplace(record.message_id, std::move(d));
  return true;
}

std::size_t ZvkMailCustodyManager::heard_station_count() const { return impl_->last_heard.size(); }

// A sign of life from a station. It may give the station's letters new attempts, and it plans an
// announce for what is parked for it and a deposit for what it should take into custody.
void ZvkMailCustodyManager::station_heard(const std::string& station, ZvkSteadyTime now,
                                          bool addressed) {
  auto& m = *impl_;
  const auto silence = milliseconds(m.config.silence_ms);
  bool newly = false;
  const auto heard = m.last_heard.find(station);
  if (heard == m.last_heard.end()) {
    newly = true;
    if (m.last_heard.size() >= kStationTables) {
      // Stations silent for longer than the limit can go without loss: a station missing from the
      // table counts as newly heard, just as one heard that long ago does.
      std::erase_if(m.last_heard, [&](const auto& kv) { return now - kv.second > silence; });
      // Many stations heard within the silence time must not grow the table
      // without end: the one heard longest ago gives way.
      if (m.last_heard.size() >= kStationTables) {
        m.last_heard.erase(std::min_element(m.last_heard.begin(), m.last_heard.end(),
                                            [](const auto& a, const auto& b) { return a.second < b.second; }));
      }
    }
  } else {
    // Compared with the old time before that is overwritten below; the other way round no station
    // would ever be newly heard again.
    newly = now - heard->second > silence;
  }
  m.last_heard[station] = now;

  auto for_station = [&](auto fn) {
    for (auto& [id, h] : m.holdings) {
      if (h.record.final_recipient == station) fn(h);
    }
  };
  if (newly) {
    // A station back after a long silence gets a full set of attempts for all its letters,
    // including those given up on.
    for_station([](Impl::Holding& h) { h.attempts = 0; });
  } else if (addressed && m.config.rearm_when_addressed) {
    bool used_up = false;
    bool busy_letter = false;
    for_station([&](const Impl::Holding& h) {
      if (h.state == kZvkMailHoldingParked && h.attempts >= m.config.max_attempts) used_up = true;
      if (h.state != kZvkMailHoldingParked || h.body_sending) busy_letter = true;
    });
    const auto last = m.last_announce.find(station);
    const bool spaced = last == m.last_announce.end() ||
                        now - last->second >= milliseconds(m.config.announce_spacing_ms);
    const auto rearm = m.last_rearm.find(station);
    const bool rested = rearm == m.last_rearm.end() || now - rearm->second >= silence;
    if (used_up && !busy_letter && spaced && rested) {
      // Emptying the whole table keeps it bounded; the cost is that stations may be given their
      // next reset earlier than usual.
      if (m.last_rearm.size() >= kStationTables) m.last_rearm.clear();
      m.last_rearm[station] = now;
      for_station([](Impl::Holding& h) {
        if (h.state == kZvkMailHoldingParked) h.attempts = 0;
      });
    }
  }
  bool waiting = false;
  for_station([&](const Impl::Holding& h) {
    if (h.state == kZvkMailHoldingParked && !h.other_delivering) waiting = true;
  });
  // Not forced, so a station heard often is still announced to no faster than the spacing allows.
  // `emit_announce` leaves out letters with no attempts left.
  if (waiting) m.schedule_announce(station, now, false);
  for (auto& [id, d] : m.deposits) {
    if (d.custodian != station || d.scheduled || d.timer.armed || d.body_sending) continue;
    d.due = now + m.jitter();
    d.scheduled = true;
  }
}

void ZvkMailCustodyManager::send_query(const std::string& station, ZvkSteadyTime now) {
  impl_->send_query(station, now);
}

// Tries the letter again now, with its attempts reset. False if it is unknown or in a state that
// must not be disturbed. A deposit already waiting for its answer is left alone, yet the result is
// true.
bool ZvkMailCustodyManager::nudge(const std::string& id, ZvkSteadyTime now) {
  auto& m = *impl_;
  if (const auto d = m.deposits.find(id); d != m.deposits.end()) {
    if (!d->second.timer.armed) {
      d->second.due = now;
      d->second.scheduled = true;
    }
    return true;
  }
  const auto it = m.holdings.find(id);
  if (it == m.holdings.end()) return false;
  auto& h = it->second;
  if (h.other_delivering || h.needs_rebind || h.body_sending || h.state != kZvkMailHoldingParked) return false;
  h.attempts = 0;
  // Replaces any planned announce, so a jittered one becomes due at once and exempt from the
  // hourly budget.
  m.pending_announces[h.record.final_recipient] = Impl::PendingAnnounce{now, true};
  return true;
}

// Like `nudge`, but tells why nothing was done: 2 unknown, 3 another holder is delivering, 4 the
// body needs a new object, 5 the body is being sent, 6 an exchange is running. A result of 0 means
// the request was taken.
std::uint8_t ZvkMailCustodyManager::nudge_result(const std::string& id, ZvkSteadyTime now,
                                                 ZvkMailNudgeBy by) {
  auto& m = *impl_;
  if (m.deposits.count(id) != 0) {
    nudge(id, now);
    return 0;
  }
  const auto it = m.holdings.find(id);
  if (it == m.holdings.end()) return 2;
  auto& h = it->second;
  if (h.other_delivering) return 3;
  if (h.needs_rebind) return 4;
  if (h.body_sending) return 5;
  const std::string& recipient = h.record.final_recipient;
  if (h.state != kZvkMailHoldingParked) {
    // An operator may break off the wait of an announced or delivering letter and start over; for
    // the others the running exchange goes on.
    if (by != ZvkMailNudgeBy::by_operator) return 6;
    h.timer.armed = false;
    h.state = kZvkMailHoldingParked;
  } else if (by == ZvkMailNudgeBy::by_sweep) {
    // A sweep is gentler than the other callers: it keeps the attempts used, respects the hourly
    // budget and leaves a planned announce as it is.
    if (h.attempts < m.config.max_attempts && m.pending_announces.count(recipient) == 0) {
      m.pending_announces[recipient] = Impl::PendingAnnounce{now, false};
    }
    return 0;
  }
  h.attempts = 0;
  m.pending_announces[recipient] = Impl::PendingAnnounce{now, true};
  return 0;
}

// Takes the letter back to parked without giving it up, and keeps its attempts. True if there was
// anything to stop, including a delivery still in the queue.
bool ZvkMailCustodyManager::stop_delivery(const std::string& id) {
  auto& m = *impl_;
  const auto it = m.holdings.find(id);
  if (it == m.holdings.end()) return false;
  const bool withdrawn = m.withdraw_unsent(id);
  auto& h = it->second;
  const auto pending = m.pending_announces.find(h.record.final_recipient);
  if (h.state != kZvkMailHoldingParked || h.body_sending || pending != m.pending_announces.end()) {
    h.state = kZvkMailHoldingParked;
    h.timer.armed = false;
    h.body_sending = false;
    // The planned announce belongs to the recipient, not to this letter, so its other letters wait
    // for the next trigger too.
    if (pending != m.pending_announces.end()) m.pending_announces.erase(pending);
    return true;
  }
  return withdrawn;
}

// Drops the letter from whichever table holds it and reports it as cancelled. Unsent messages go
// first, so that no delivery or deposit for it leaves the queue afterwards.
bool ZvkMailCustodyManager::cancel(const std::string& id) {
  auto& m = *impl_;
  m.withdraw_unsent(id);
  if (const auto d = m.deposits.find(id); d != m.deposits.end()) {
    m.queue_event(ZvkMailEventType::cancelled, id, d->second.record.final_recipient);
    m.deposits.erase(d);
    return true;
  }
  if (const auto h = m.holdings.find(id); h != m.holdings.end()) {
    m.queue_event(ZvkMailEventType::cancelled, id, h->second.record.final_recipient);
    m.holdings.erase(h);
    return true;
  }
  if (const auto a = m.acknowledged.find(id); a != m.acknowledged.end()) {
    m.queue_event(ZvkMailEventType::cancelled, id, a->second.record.final_recipient);
    m.acknowledged.erase(a);
    return true;
  }
  return false;
}

// Restores the announce spacing after a restart by turning a saved wall time into a steady one.
// With a spacing of 600000 ms and an announce four minutes ago, the entry lies 240000 ms back and
// six minutes remain.
void ZvkMailCustodyManager::seed_last_announce(const std::string& station, ZvkWallTime last,
                                               ZvkSteadyTime now, ZvkWallTime wall) {
  if (last == ZvkWallTime{} || station.empty()) return;
  // A saved time in the future, after the wall clock was set back, counts as just now instead of
  // giving a negative age.
  const auto age = wall > last ? std::chrono::duration_cast<milliseconds>(wall - last)
                               : milliseconds(0);
  if (age < milliseconds(impl_->config.announce_spacing_ms)) {
    impl_->last_announce[station] = now - age;
  }
}

// How long a letter taken into custody is kept: the retention time, or the letter's own expiry if
// that is sooner. With 48 hours of retention, an expiry in 10 hours wins and one in 100 hours is
// cut to 48; 0 means no expiry was given.
ZvkWallTime ZvkMailCustodyManager::deposit_deadline(std::uint32_t expiry_min,
                                                    ZvkWallTime wall) const {
  const ZvkWallTime limit = wall + hours(impl_->config.retention_hours);
  if (expiry_min == 0) return limit;
  return std::min(limit, minute_start(expiry_min));
}

bool ZvkMailCustodyManager::deposit_already_expired(std::uint32_t expiry_min, ZvkWallTime wall) {
  // The minute of expiry itself already counts as expired: 500 is too late as soon as the current
  // minute is 500.
  return expiry_min != 0 && expiry_min <= wall_minutes(wall);
}

void ZvkMailCustodyManager::on_frame(const std::string& from, const std::string& to,
                                     const ZvkMailMessage& message, ZvkSteadyTime now,
                                     ZvkWallTime wall) {
  impl_->on_frame(from, to, message, now, wall);
}

std::optional<ZvkMailHeadlineNote> ZvkMailCustodyManager::headline_outcome(
    const std::string& id) const {
  for (const auto& [note_id, note] : impl_->headline_notes) {
    if (note_id == id) return note;
  }
  return std::nullopt;
}

// The host's decision on a `deposit_offered` event. The offer is taken out of its table first, so
// a second response for the same id, or one after the deadline, does nothing.
void ZvkMailCustodyManager::respond_deposit(const std::string& id, bool accept, ZvkSteadyTime now,
                                            ZvkWallTime wall, std::uint32_t object_id) {
  auto& m = *impl_;
  const auto it = m.pending_offers.find(id);
  if (it == m.pending_offers.end()) return;
  Impl::PendingOffer offer = std::move(it->second);
  m.pending_offers.erase(it);
  const ZvkMailDeposit& d = offer.deposit;
  const bool object_body = d.body_kind == 1 || d.body_kind == 2;
  // Checked once more because time has passed since the offer. An object letter also needs the
  // host's own object id, without which there would be no body to deliver later.
  if (!accept || (object_body && object_id == 0) || m.letter_too_late(d.expires_at_min, wall)) {
    m.answer_deposit(offer.depositor, id, false);
    return;
  }
  ZvkMailCustodyRecord r;
  r.message_id = d.message_id;
  r.origin = d.origin;
  r.final_recipient = d.final_recipient;
  r.body = d.body;
  r.body_size = d.body_size;
  r.body_digest = d.body_digest;
  r.sent_at_min = d.sent_at_min;
  r.object_id = object_id;
  r.body_kind = object_body ? d.body_kind : 1;
  r.expires_at = deposit_deadline(d.expires_at_min, wall);
  if (m.holdings.count(id) == 0) {
    Impl::Holding h = Impl::parked(r);
    // Marks the letter as third-party, so it counts against this depositor's limit even if it was
    // written by this station.
    h.depositor = offer.depositor;
    m.holdings.emplace(id, std::move(h));
  }
  m.answer_deposit(offer.depositor, id, true);
  if (m.config.announce_on_accept) {
    // The recipient was heard within the silence time, so it is probably within reach and can be
    // told without waiting for its next transmission.
    const auto heard = m.last_heard.find(r.final_recipient);
    if (heard != m.last_heard.end() &&
        now - heard->second <= milliseconds(m.config.silence_ms)) {
      m.schedule_announce(r.final_recipient, now, false);
    }
  }
}

// Gives a letter returned from a failed deposit the object its body is now stored under, and so
// frees it for announces and deliveries. It plans no announce itself.
void ZvkMailCustodyManager::rebind_body(const std::string& id, std::uint32_t object_id,
                                        std::uint32_t body_size,
                                        const ZvkMailBodyDigest& body_digest) {
  if (object_id == 0) return;
  const auto it = impl_->holdings.find(id);
  if (it == impl_->holdings.end()) return;
  auto& h = it->second;
  h.record.object_id = object_id;
  h.record.body_size = body_size;
  h.record.body_digest = body_digest;
  h.needs_rebind = false;
}

// The body is out, so the wait for the peer's answer begins now. A report that comes when no body
// is marked as sending arms nothing.
void ZvkMailCustodyManager::mail_body_send_completed(const std::string& id, ZvkSteadyTime now) {
  auto& m = *impl_;
  if (const auto d = m.deposits.find(id); d != m.deposits.end()) {
    if (d->second.body_sending) {
      d->second.body_sending = false;
      m.arm(d->second.timer, m.config.answer_idle_ms, now);
    }
    return;
  }
  if (const auto a = m.acknowledged.find(id); a != m.acknowledged.end()) {
    a->second.body_sending = false;
  }
  if (const auto h = m.holdings.find(id); h != m.holdings.end() && h->second.body_sending) {
    h->second.body_sending = false;
    m.arm(h->second.timer, m.config.confirm_idle_ms, now);
  }
}

void ZvkMailCustodyManager::mail_body_send_failed(const std::string& id, ZvkSteadyTime now) {
  auto& m = *impl_;
  if (const auto d = m.deposits.find(id); d != m.deposits.end()) {
    auto& dep = d->second;
    if (!dep.body_sending) return;
    dep.body_sending = false;
    // The next deposit must ask the host for the body again, since the last transfer did not
    // complete.
    dep.body_event_sent = false;
    if (dep.attempts < m.config.max_attempts) {
      m.schedule_deposit(dep, now);
    } else {
      m.deposit_falls_back(id);
    }
    return;
  }
  if (const auto a = m.acknowledged.find(id); a != m.acknowledged.end()) {
    a->second.body_sending = false;
  }
  // Same outcome as a timeout in `tick`: back to parked, then a new announce or, with no attempts
  // left, `no_answer`.
  const auto it = m.holdings.find(id);
  if (it == m.holdings.end() || !it->second.body_sending) return;
  auto& h = it->second;
  h.body_sending = false;
  h.timer.armed = false;
  h.state = kZvkMailHoldingParked;
  if (h.attempts < m.config.max_attempts) {
    m.schedule_announce(h.record.final_recipient, now, true);
  } else {
    m.queue_event(ZvkMailEventType::no_answer, id, h.record.final_recipient);
  }
}

// Once the transfer runs, its length must not be mistaken for silence, so the timer stops. The
// host then has to end the wait with `body_received` or `body_transfer_failed`.
void ZvkMailCustodyManager::body_transfer_started(const std::string& id) {
  const auto it = impl_->pending_fetches.find(id);
  if (it != impl_->pending_fetches.end() && it->second.body_offered) it->second.timer.armed = false;
}

// No answer goes to the peer. With the entry gone, the station's next queued headline can be
// fetched, and a new announce of this letter is fetched again.
void ZvkMailCustodyManager::body_transfer_failed(const std::string& id) {
  impl_->pending_fetches.erase(id);
}

// The object body is complete: this acknowledges the letter and records its receipt. Without a
// pending entry, because it timed out or the host restarted, the ack goes to `sender`; with
// neither peer nor sender known, nothing is recorded.
void ZvkMailCustodyManager::body_received(const std::string& id, ZvkSteadyTime, ZvkWallTime wall,
                                          const std::string& sender) {
  auto& m = *impl_;
  if (const auto it = m.pending_fetches.find(id); it != m.pending_fetches.end()) {
    const Impl::PendingFetch fetch = std::move(it->second);
    m.pending_fetches.erase(it);
    if (fetch.peer.empty()) return;
    if (fetch.by_deposit) {
      m.answer_deposit(fetch.peer, id, true, true);
    } else {
      m.queue_ack(fetch.peer, id);
    }
  } else {
    if (sender.empty()) return;
    m.queue_ack(sender, id);
  }
  m.receipts_seen[id] = wall;
  m.queue_event(ZvkMailEventType::receipt, id, {});
}

// The host's word on a `letter_received` event. Accepting stores the receipt and sends the ack
// that lets the holder release the letter. Refusing does neither, so a later copy is presented
// again.
void ZvkMailCustodyManager::confirm_delivery(const std::string& id, bool accept, ZvkSteadyTime,
                                             ZvkWallTime wall) {
  auto& m = *impl_;
  const auto it = m.pending_confirms.find(id);
  if (it == m.pending_confirms.end()) return;
  const Impl::PendingConfirm entry = std::move(it->second);
  m.pending_confirms.erase(it);
  if (!accept) return;
  m.receipts_seen[id] = wall;
  if (entry.by_deposit) {
    m.answer_deposit(entry.peer, id, true, true);
  } else {
    m.queue_ack(entry.peer, id);
  }
}

std::vector<std::string> ZvkMailCustodyManager::pending_delivery_confirmations() const {
  std::vector<std::string> ids;
  ids.reserve(impl_->pending_confirms.size());
  for (const auto& [id, c] : impl_->pending_confirms) ids.push_back(id);
  return ids;
}

// What the host needs to save so that `seed_receipt` can restore it and letters received before a
// restart are not shown twice.
std::vector<std::pair<std::string, ZvkWallTime>> ZvkMailCustodyManager::receipts() const {
  return {impl_->receipts_seen.begin(), impl_->receipts_seen.end()};
}

void ZvkMailCustodyManager::seed_receipt(const std::string& id, ZvkWallTime wall) {
  if (!zvk_mail_message_id_valid(id)) return;
  impl_->receipts_seen[id] = wall;
}

std::vector<ZvkMailHoldingSnapshot> ZvkMailCustodyManager::holdings() const {
  std::vector<ZvkMailHoldingSnapshot> out;
  out.reserve(impl_->holdings.size());
  for (const auto& [id, h] : impl_->holdings) {
    out.push_back(ZvkMailHoldingSnapshot{h.record, h.state, h.attempts, h.other_delivering});
  }
  return out;
}

std::vector<std::string> ZvkMailCustodyManager::delivering() const {
  std::vector<std::string> out;
  for (const auto& [id, h] : impl_->holdings) {
    if (h.state == kZvkMailHoldingDelivering) out.push_back(id);
  }
  return out;
}

std::vector<ZvkMailDepositSnapshot> ZvkMailCustodyManager::deposit_holdings() const {
  std::vector<ZvkMailDepositSnapshot> out;
  out.reserve(impl_->deposits.size());
  for (const auto& [id, d] : impl_->deposits) {
    out.push_back(
        ZvkMailDepositSnapshot{d.record, d.custodian, d.attempts, !d.scheduled && !d.timer.armed});
  }
  return out;
}

}  // namespace tandrel::transport
