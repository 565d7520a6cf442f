/*
 * Runs file transfers in both directions between messages from the air, a store writer and a host
 * that transmits. Inbound messages and service turns change the state of a transfer, and what is
 * to be sent lands in a pending queue, which the host empties and answers with one outcome per
 * action. Received blocks and finishes become jobs for the writer, and replies that depend on
 * storage wait until the job's outcome is taken. Outgoing transfers run one at a time, with a new
 * request or block made only when nothing is queued or with the host. What the user should learn
 * is collected as events.
 */
#include "core/services/zvk_file_transfer_manager.h"

#include "core/ax25/sha256.h"
#include "core/services/zvk_store_writer.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <random>
#include <utility>

namespace tandrel::transport {

namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using EventType = ZvkFileTransferEventType;
using S = ZvkFileSenderState;
using K = ZvkFileRequestKind;
using Reason = ZvkFileSenderFailureReason;

// Takes the place of a seed of 0. The generator below only shifts and xors its state, so a state
// of 0 would stay 0 and allocate_session_id would loop without end.
constexpr std::uint64_t kDefaultSeed = 0x9E3779B97F4A7C15ULL;
// Upper limit in milliseconds, one minute, on the delay a peer can ask for in its reply.
constexpr std::int64_t kMaximumPeerRetryAfter = 60000;
// One nanosecond short of an hour, because service compares with `>`: a pass exactly one hour
// after the last expiry already submits the next.
constexpr auto kPartialExpiryInterval = std::chrono::nanoseconds(3599999999999LL);

// Changes A to Z only and leaves other bytes alone, so the result does not depend on the locale.
// Stations are compared and used as table keys in this form.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

double seconds_between(TimePoint a, TimePoint b) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count() / 1e9;
}

std::chrono::milliseconds ms(std::int64_t v) { return std::chrono::milliseconds(v); }

std::int64_t wall_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Keeps the cap itself usable: a timeout of 0 gives 1 ms, 20000 stays as it is, and 90000 gives
// 60000.
std::int64_t clamp_retry_cap(std::int64_t total_timeout_ms) {
  return std::clamp<std::int64_t>(total_timeout_ms, 1, kMaximumPeerRetryAfter);
}

// Measures a byte rate from (time, running total) samples. While a transfer runs, live gives the
// rate between the first and the latest sample; at its end freeze fixes one final figure that
// later calls return unchanged.
struct RateClock {
  bool has_samples = false;
  TimePoint first_at{};
  TimePoint last_at{};
  std::uint64_t first_value = 0;
  std::uint64_t latest_value = 0;
  std::optional<TimePoint> start_override;
  std::optional<TimePoint> end_at;
  std::optional<double> frozen_rate;
  bool frozen = false;

  void note(TimePoint t, std::uint64_t bytes) {
    if (!has_samples) {
      has_samples = true;
      first_at = last_at = t;
      first_value = bytes;
    } else {
      // A sample no later than the first one replaces the starting total. Totals of 1000 and 2000
      // at the same instant leave 2000 as the base, so the live rate counts only bytes that came
      // after that instant.
      if (t <= first_at) first_value = bytes;
      if (t > last_at) last_at = t;
    }
    latest_value = bytes;
  }

  std::optional<double> live() const {
    // Without a positive time span there is no rate, which also keeps the division from having a
    // zero divisor.
    if (!has_samples || !(first_at < last_at) || latest_value < first_value) return std::nullopt;
    // Example: 1000 bytes at the first sample and 5000 two seconds later give 4000 / 2 = 2000
    // bytes per second.
    return static_cast<double>(latest_value - first_value) / seconds_between(first_at, last_at);
  }

  // The final rate, computed once and kept.
  std::optional<double> freeze(TimePoint end, std::uint64_t delivered) {
    // The first call decides, even if it finds no rate: later calls with another end time get the
    // same answer.
    if (!frozen) {
      frozen = true;
      // The override lets the time start at the offer rather than at the first stored or
      // transmitted block.
      const TimePoint start = start_override.value_or(first_at);
      if (has_samples && start < end) frozen_rate = static_cast<double>(delivered) / seconds_between(start, end);
    }
    return frozen_rate;
  }
};

}  // namespace

struct ZvkFileTransferManager::Impl {
  // One session a station has opened towards this one. It stays in the table for a while after its
  // end, so that repeated questions still get their answer.
  struct IncomingTransfer {
    // The station as it was written in the offer, used for replies and events; peer_key is its
    // lower-cased form, used for comparing.
    std::string reply_to;
    std::string peer_key;
    std::uint32_t session_id = 0;
    ZvkStoredManifest stored;
    std::unique_ptr<ZvkFileReceiverArq> arq;
    // Set when a repeated block differs from what the store holds for that index. From then on
    // data is ignored and polls are answered with protocol_violation.
    bool conflicted = false;
    // Kept as sent, so that a repeated offer gets the same acceptance without opening the store
    // again.
    ZvkFileOfferReply offer_reply;
    std::optional<ZvkCompletedFile> completed_file;
    bool finished = false;
    TimePoint finished_at{};
    TimePoint created_at{};
    TimePoint last_heard{};
    std::int64_t started_ms = 0;
    // Counts bytes written during this session; blocks resumed from an earlier one are left out
    // and so do not raise the rate.
    std::uint64_t bytes_stored = 0;
    RateClock rate;
    // Store work in the writer's queue. A poll is answered, and a finish
    // settled, only from the outcome of the job it waits for.
    std::vector<bool> writing;
    std::optional<ZvkFilePoll> held_poll;
    // The id of the make_durable job the held poll waits for. A newer poll replaces both fields,
    // and the outcome of the older job then answers nothing.
    std::uint64_t held_poll_job = 0;
    bool finalize_queued = false;
  };

  // An offer whose receive the store is still opening.
  struct OpeningOffer {
    std::string reply_to;
    ZvkFileOffer offer;
    TimePoint asked_at{};
    TimePoint received_at{};
  };

  // One file this station sends. It survives restarts: session_id, arq and the block size can be
  // replaced while transfer_id stays the same for the user.
  struct OutgoingTransfer {
    std::uint64_t transfer_id = 0;
    std::string destination;
    std::string destination_key;
    ZvkFileManifest manifest;
    std::shared_ptr<IZvkFileSource> source;
    std::unique_ptr<ZvkFileSenderArq> arq;
    std::uint32_t session_id = 0;
    std::uint32_t resync_count = 0;
    // Blocks of the current burst that have not been reported as transmitted yet. A refused block
    // stays in it and is therefore made again.
    std::deque<std::uint32_t> burst_queue;
    bool burst_active = false;
    // The burst size the receiver granted in its acceptance; 0 means no limit has been given.
    std::uint8_t burst_cap = 0;
    // Decides how a cancel works: once an offer has been transmitted the peer may hold a session,
    // so an abort has to be sent.
    bool offer_on_air = false;
    std::uint8_t data_refusals = 0;
    std::optional<TimePoint> hold_off_until;
    std::optional<TimePoint> ready_probe_at;
    // How much of the machine's blocks_resent is already in the counters; only the difference is
    // added. It returns to 0 with a new machine.
    std::uint64_t resent_counted = 0;
    bool accepted = false;
    bool ended = false;
    // Raised when the session is replaced. Queued actions carry the number they were made under,
    // so the late outcome of an old one does not touch the new session.
    std::uint32_t generation = 0;
    std::uint32_t fallbacks_used = 0;
    std::uint64_t bytes_transmitted = 0;
    // A reason found here and not by the state machine. When set, it takes precedence and turns an
    // ending as cancelled into one as failed.
    Reason local_failure = Reason::none;
    std::int64_t started_at_ms = 0;
    // One flag per block of the present geometry, telling a block's first transmission from a
    // repeat.
    std::vector<bool> on_air;
    std::uint32_t blocks_on_air = 0;
    std::uint64_t data_transmitted = 0;
    std::uint64_t repeats_transmitted = 0;
    bool restart_pending = false;
    bool cancel_requested = false;
    bool cancel_waits_for_offer = false;
    bool abandoned = false;
    // When the cancel was reported to the user while the abort exchange was still going on. The
    // ending that follows later produces no second event.
    std::optional<TimePoint> settled_at;
    std::optional<TimePoint> busy_since;
    std::uint32_t busy_replies = 0;
    std::optional<TimePoint> watchdog_since;
    std::optional<TimePoint> ended_at;
    std::optional<TimePoint> last_reply_at;
    // Set by resume after a real pause: the receiver may have dropped the session in the meantime.
    // A reply clears it.
    bool maybe_lapsed = false;
    std::optional<TimePoint> last_transmitted_at;
    // What the receiver already had at the first acceptance. It is subtracted from the final rate,
    // because those bytes were not sent in this run.
    std::uint64_t bytes_held_at_start = 0;
    RateClock rate;
  };

  // A message on its way to the host. Replies keep transfer_id 0, so nothing has to be looked up
  // for their outcome. request_kind has a meaning for requests alone; data actions carry `offer`
  // there as a filler.
  struct QueuedAction {
    std::uint64_t intent_id = 0;
    std::string peer;
    ZvkFileMessage message;
    std::uint8_t action_class = 0;
    K request_kind = K::offer;
    std::uint32_t block = 0;
    std::uint64_t transfer_id = 0;
    std::uint32_t generation = 0;
  };

  using IncomingKey = std::pair<std::string, std::uint32_t>;

  ZvkFileTransferManagerConfig config;
  std::shared_ptr<IZvkTransferStore> store;
  // Every store operation goes through it, in order; with its thread the
  // waits for the disk leave the host's.
  std::unique_ptr<ZvkStoreWriter> writer;
  std::map<IncomingKey, OpeningOffer> opening;
  std::deque<OutgoingTransfer> outgoing;
  std::map<IncomingKey, IncomingTransfer> incoming;
  // When incoming file data last passed its check.
  std::optional<TimePoint> last_data_received;
  // Made here but not yet pulled by the host. An action moves on to in_flight when pulled and
  // leaves that queue when its outcome arrives.
  std::deque<QueuedAction> pending;
  std::deque<QueuedAction> in_flight;
  // Intent ids the host is asked to take back. The actions stay in in_flight until their outcome
  // is reported.
  std::deque<std::uint64_t> recalled;
  std::uint64_t last_watched = 0;
  std::deque<ZvkFileTransferEvent> events;
  std::uint64_t rng_state = kDefaultSeed;
  std::uint64_t next_intent_id = 1;
  std::uint64_t transfer_counter = 0;
  TimePoint latest_time{};
  TimePoint last_service{};
  std::optional<TimePoint> last_partial_expiry;
  // Jobs this manager asked of the writer whose outcome it has not taken
  // yet. The writer keeps an outcome for each of them and for nothing else
  // (a sharing service's tasks keep none), so at 0 no take can find one.
  std::uint64_t outcomes_owed = 0;
  ZvkFileManagerCounters counters;
  std::uint64_t out_of_order_outcomes = 0;
  std::uint32_t out_of_order_block = 0;
  std::uint32_t out_of_order_front = 0;
  std::uint64_t out_of_order_queue_length = 0;

  Impl(ZvkFileTransferManagerConfig c, std::shared_ptr<IZvkTransferStore> s)
      : config(std::move(c)), store(std::move(s)) {
    writer = std::make_unique<ZvkStoreWriter>(store, config.store_writer_thread);
    // The tie-break between two crossing offers compares this with a lower-cased station key, so
    // both must be in the same form.
    config.own_station = lower_ascii(config.own_station);
    rng_state = config.rng_seed == 0 ? kDefaultSeed : config.rng_seed;
  }

  // Callers may report times out of order, such as a transmission that ended before the last
  // service turn; the latest time does not go back.
  void note_time(TimePoint t) { latest_time = std::max(latest_time, t); }

  // Every job the manager asks of the store goes through here.
  std::uint64_t submit_job(ZvkStoreJob job) {
    const std::uint64_t id = writer->submit(std::move(job));
    // An id of 0 means the job was not taken. It will have no outcome, so it must not be counted.
    if (id != 0) ++outcomes_owed;
    return id;
  }

  // ---- randomness ----------------------------------------------------------

  std::uint64_t rng_next() {
    // A xorshift step: it spreads ids and delays and needs a state other than 0, which the
    // constructor provides.
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 7;
    rng_state ^= rng_state << 17;
    return rng_state;
  }

  std::uint32_t allocate_session_id() {
    for (;;) {
      // Takes the low 32 bits and draws again on 0, since a session id of 0 is refused by the
      // receiving side.
      const auto low = static_cast<std::uint32_t>(rng_next());
      if (low != 0) return low;
    }
  }

  std::int64_t offer_backoff_jitter() {
    const std::int64_t lo = config.backoff_min_ms;
    const std::int64_t hi = config.backoff_max_ms;
    // The delay lies from lo up to but not including hi: 500 and 1500 give 500 to 1499. If hi is
    // not above lo, the span is 1 and the result is lo, so the remainder below has no zero
    // divisor.
    const auto span = static_cast<std::uint64_t>(std::max(lo + 1, hi) - lo);
    return lo + static_cast<std::int64_t>(rng_next() % span);
  }

  // ---- events --------------------------------------------------------------

  void push_event(ZvkFileTransferEvent e) {
    // Progress that directly follows progress of the same transfer replaces it. Only neighbours
    // are merged, so the order of events is kept and a slow reader does not collect a long run of
    // them.
    if (e.type == EventType::outgoing_progress && !events.empty() &&
        events.back().type == EventType::outgoing_progress && events.back().transfer_id == e.transfer_id) {
      events.back() = std::move(e);
      return;
    }
    if (events.size() >= kZvkFileQueueBound) {
      // Progress goes first, then other non-final events; an event that ends
      // a transfer is never the one lost.
      auto victim = std::find_if(events.begin(), events.end(), [](const ZvkFileTransferEvent& q) {
        return q.type == EventType::outgoing_progress || q.type == EventType::incoming_progress;
      });
      if (victim == events.end()) {
        victim = std::find_if(events.begin(), events.end(),
                              [](const ZvkFileTransferEvent& q) { return !zvk_file_event_is_final(q.type); });
      }
      if (victim != events.end()) {
        events.erase(victim);
        ++counters.events_dropped;
      } else if (!zvk_file_event_is_final(e.type)) {
        ++counters.events_dropped;
        return;
      }
      // Every queued event and the new one are final: keep them all. Their
      // number is bounded by the transfers the manager keeps.
    }
    events.push_back(std::move(e));
  }

  // ---- queues --------------------------------------------------------------

  void push_recalled(std::uint64_t intent) {
    // A full list loses its oldest entry. The action concerned is still in flight, and its outcome
    // is then handled as usual.
    if (recalled.size() >= kZvkFileQueueBound) {
      recalled.pop_front();
      ++counters.recalled_dropped;
    }
    recalled.push_back(intent);
  }

  static std::uint8_t kind_of(const ZvkFileMessage& m) { return static_cast<std::uint8_t>(m.index()); }

  // Statuses differ by round. Without this, queue_response would take the answer to a newer poll
  // for a repeat of the older one.
  static std::uint32_t round_of(const ZvkFileMessage& m) {
    if (const auto* s = std::get_if<ZvkFileStatus>(&m)) return s->summary.round;
    return 0;
  }

  static std::pair<std::uint32_t, std::uint32_t> ids_of(const ZvkFileMessage& m) {
    return std::visit(
        [](const auto& v) -> std::pair<std::uint32_t, std::uint32_t> {
          using T = std::decay_t<decltype(v)>;
          // An offer has its object id inside the manifest; the other messages have it as a field
          // of their own.
          if constexpr (std::is_same_v<T, ZvkFileOffer>) {
            return {v.session_id, v.manifest.object_id};
          } else {
            return {v.session_id, v.object_id};
          }
        },
        m);
  }

  // Queues a reply, or overwrites one that still waits for the same station with the same kind,
  // ids and round. A repeated question thus costs one transmission and gets the newer answer in
  // the older one's place.
  void queue_response(std::string_view station, ZvkFileMessage message) {
    const std::string key = lower_ascii(station);
    const auto kind = kind_of(message);
    const auto ids = ids_of(message);
    const auto round = round_of(message);
    for (auto& q : pending) {
      if (q.action_class == kZvkActionResponse && kind_of(q.message) == kind && lower_ascii(q.peer) == key &&
          ids_of(q.message) == ids && round_of(q.message) == round) {
        q.message = std::move(message);
        return;
      }
    }
    std::size_t responses = 0;
    for (const auto& q : pending) responses += q.action_class == kZvkActionResponse ? 1 : 0;
    if (responses >= kZvkFileQueueBound) {
      // A flood of questions must not grow the queue without end: the oldest
      // waiting reply is dropped (the asker repeats its question).
      const auto oldest = std::find_if(pending.begin(), pending.end(),
                                       [](const QueuedAction& q) { return q.action_class == kZvkActionResponse; });
      pending.erase(oldest);
      ++counters.responses_dropped;
    }
    QueuedAction a;
    a.intent_id = next_intent_id++;
    a.peer = std::string(station);
    a.message = std::move(message);
    a.action_class = kZvkActionResponse;
    pending.push_back(std::move(a));
  }

  // Looks at both queues. As long as this is true for a transfer, an outcome for it can still
  // arrive.
  bool has_pipeline_action_for(std::uint64_t id) const {
    const auto mine = [&](const QueuedAction& q) { return q.action_class != kZvkActionResponse && q.transfer_id == id; };
    return std::any_of(pending.begin(), pending.end(), mine) || std::any_of(in_flight.begin(), in_flight.end(), mine);
  }

  void recall_outstanding_for(std::uint64_t id) {
    // Only asks the host to take them back. If one is transmitted all the same, its outcome is
    // still matched by intent id.
    for (const auto& q : in_flight) {
      if (q.action_class != kZvkActionResponse && q.transfer_id == id) push_recalled(q.intent_id);
    }
  }

  void drop_queued_for(std::uint64_t id) {
    // Replies are spared, since they belong to incoming sessions.
    std::erase_if(pending,
                  [&](const QueuedAction& q) { return q.action_class != kZvkActionResponse && q.transfer_id == id; });
  }

  void take_back_actions(OutgoingTransfer& t) {
    recall_outstanding_for(t.transfer_id);
    drop_queued_for(t.transfer_id);
  }

  static void clear_burst(OutgoingTransfer& t) {
    t.burst_queue.clear();
    t.burst_active = false;
  }

  // ---- finding -------------------------------------------------------------

  OutgoingTransfer* find_outgoing(std::uint64_t id) {
    for (auto& t : outgoing) {
      if (t.transfer_id == id) return &t;
    }
    return nullptr;
  }

  // The first transfer that is neither ended nor paused. Transfers therefore run in the order they
  // were added, and pausing one lets the next take its turn.
  OutgoingTransfer* active_outgoing() {
    for (auto& t : outgoing) {
      if (!t.ended && t.arq->state() != S::paused) return &t;
    }
    return nullptr;
  }

  // The session id alone is not enough: another station may use the same number, so the
  // destination has to match too. An ended transfer is skipped, and a late reply to it has no
  // effect.
  OutgoingTransfer* outgoing_by_session(const std::string& key, std::uint32_t session) {
    for (auto& t : outgoing) {
      if (!t.ended && t.session_id == session && t.destination_key == key) return &t;
    }
    return nullptr;
  }

  // ---- incoming ------------------------------------------------------------

  ZvkFileTransferEvent incoming_event(EventType type, const IncomingTransfer& t) const {
    ZvkFileTransferEvent e;
    e.type = type;
    e.station = t.reply_to;
    e.file_name = t.stored.manifest.file_name;
    e.session_id = t.session_id;
    e.object_id = t.stored.manifest.object_id;
    e.blocks_done = t.arq ? t.arq->blocks_held() : 0;
    e.block_count = t.stored.manifest.block_count;
    e.file_size = t.stored.manifest.file_size;
    return e;
  }

  std::optional<double> incoming_final_rate(IncomingTransfer& t, bool completed) {
    // A completed file is timed up to the receipt of the finish, so waiting for the store does not
    // lower the rate. Other endings use the latest known time.
    const TimePoint end = completed && t.rate.end_at ? *t.rate.end_at : latest_time;
    return t.rate.freeze(end, t.bytes_stored);
  }

  void end_incoming(IncomingTransfer& t, TimePoint at) {
    t.finished = true;
    t.finished_at = at;
  }

  // A refusal leaves no session behind; a repeat of the same offer is judged afresh.
  void refuse_offer(std::string_view station, const ZvkFileOffer& offer, ZvkFileOfferResult result,
                    std::uint32_t retry_after_ms = 0) {
    ZvkFileOfferReply r;
    r.session_id = offer.session_id;
    r.object_id = offer.manifest.object_id;
    r.result = static_cast<std::uint8_t>(result);
    r.retry_after_ms = retry_after_ms;
    queue_response(station, r);
  }

  // Judges an offer in stages: a repeat first, then a collision with an own offer, then the
  // manifest, and last the limits. An offer that passes is only queued as an open job here;
  // offer_opened accepts it once the store has answered.
  void handle_offer(std::string_view station, const ZvkFileOffer& offer, TimePoint now, TimePoint t_rx) {
    const std::string key = lower_ascii(station);
    if (offer.session_id == 0) {
      refuse_offer(station, offer, ZvkFileOfferResult::invalid_manifest);
      return;
    }
    const IncomingKey map_key{key, offer.session_id};
    // The store is still opening this session: its reply follows.
    if (opening.contains(map_key)) return;
    if (auto it = incoming.find(map_key); it != incoming.end()) {
      IncomingTransfer& t = it->second;
      if (t.stored.manifest == offer.manifest) {
        t.last_heard = now;
        // Until a block is stored, the rate's start moves to the latest offer, so time lost to
        // unanswered offers is not counted.
        if (t.bytes_stored == 0) t.rate.start_override = t_rx;
        queue_response(station, t.offer_reply);
        return;
      }
      // A live session keeps its manifest, and a different one under the same id is refused. If
      // the old session has ended, its entry makes way for the new offer.
      if (!t.finished) {
        refuse_offer(station, offer, ZvkFileOfferResult::session_conflict);
        return;
      }
      incoming.erase(it);
    }
    // Both stations offering to each other: the one whose callsign sorts
    // first keeps its own offer.
    if (const OutgoingTransfer* mine = active_outgoing();
        mine && mine->destination_key == key &&
        (mine->arq->state() == S::offer_dispatched || mine->arq->state() == S::awaiting_offer_reply) &&
        config.own_station < key) {
      // The other station runs the same comparison with the names exchanged and does not refuse,
      // so of two crossing offers just one gives way. The random delay spreads the next attempt.
      refuse_offer(station, offer, ZvkFileOfferResult::busy, static_cast<std::uint32_t>(offer_backoff_jitter()));
      return;
    }
    if (!config.accept_incoming || offer.manifest.file_size == 0) {
      refuse_offer(station, offer, ZvkFileOfferResult::declined);
      return;
    }
    if (const auto v = validate_zvk_file_manifest(offer.manifest, config.limits); v != ZvkFileOfferResult::accepted) {
      refuse_offer(station, offer, v);
      return;
    }
    std::uint64_t live = 0;
    std::uint64_t live_here = 0;
    std::uint64_t live_bytes = 0;
    for (const auto& [k, t] : incoming) {
      if (t.finished) continue;
      // A sender that restarts offers the same object under a new session id. Its old session is
      // left out of the count, or it could block its own successor.
      if (t.peer_key == key && t.session_id != offer.session_id &&
          t.stored.manifest.object_id == offer.manifest.object_id) {
        continue;  // about to be superseded
      }
      ++live;
      live_here += t.peer_key == key ? 1 : 0;
      live_bytes += t.stored.manifest.file_size;
    }
    // Offers the store is still opening count as well. Otherwise several arriving close together
    // would each be measured against a table that does not show the others.
    for (const auto& [k, o] : opening) {
      ++live;
      live_here += k.first == key ? 1 : 0;
      live_bytes += o.offer.manifest.file_size;
    }
    if (live >= config.max_incoming || live_here >= config.max_incoming_per_station) {
      refuse_offer(station, offer, ZvkFileOfferResult::busy, static_cast<std::uint32_t>(offer_backoff_jitter()));
      return;
    }
    if (live_bytes + offer.manifest.file_size > config.max_incoming_bytes) {
      refuse_offer(station, offer, ZvkFileOfferResult::no_room);
      return;
    }
    if (!writer->has_store()) {
      refuse_offer(station, offer, ZvkFileOfferResult::storage_failure);
      return;
    }
    ZvkStoreJob job;
    job.kind = ZvkStoreJobKind::open;
    job.stored = ZvkStoredManifest{key, offer.manifest};
    job.session_id = offer.session_id;
    // A full queue drops the offer unanswered; the sender offers again.
    if (submit_job(std::move(job)) == 0) return;
    // Entered only after the job was taken; an entry without a job would swallow repeats of this
    // offer, with no outcome ever to remove it.
    opening.emplace(map_key, OpeningOffer{std::string(station), offer, now, t_rx});
  }

  // The rest of an offer once the store has opened (or failed to open) its
  // receive: the acceptance announces only a resume state already on disk.
  void offer_opened(ZvkStoreOutcome& done) {
    const IncomingKey map_key{done.job.stored.peer, done.job.session_id};
    const auto found = opening.find(map_key);
    if (found == opening.end()) return;  // abandoned meanwhile
    const OpeningOffer o = std::move(found->second);
    opening.erase(found);
    const std::string_view station = o.reply_to;
    const ZvkFileOffer& offer = o.offer;
    const std::string& key = map_key.first;
    // The session is dated from the offer's arrival, not from the moment the store finished.
    const TimePoint now = o.asked_at;
    const TimePoint t_rx = o.received_at;
    IncomingTransfer t;
    t.reply_to = o.reply_to;
    t.peer_key = key;
    t.session_id = offer.session_id;
    t.stored = std::move(done.job.stored);
    const ZvkResumeState& resume = done.resume;
    if (!done.ok) {
      const bool no_room = done.error == ZvkStoreError::no_room;
      refuse_offer(station, offer, no_room ? ZvkFileOfferResult::no_room : ZvkFileOfferResult::storage_failure);
      return;
    }
    t.arq = std::make_unique<ZvkFileReceiverArq>(offer.manifest.block_count);
    // A resume map of another length cannot be matched to these blocks, so the transfer then
    // starts with nothing held.
    const bool fits = resume.held_blocks.size() == offer.manifest.block_count;
    const auto summary = t.arq->start(fits ? resume.held_blocks : std::vector<bool>{});
    if (!summary) {
      refuse_offer(station, offer, ZvkFileOfferResult::storage_failure);
      return;
    }
    // An older session for the same object ends only now that the new one is open. Had the store
    // refused, the old one would have stayed alive.
    for (auto& [k, old] : incoming) {
      if (!old.finished && old.peer_key == key && old.session_id != offer.session_id &&
          old.stored.manifest.object_id == offer.manifest.object_id) {
        end_incoming(old, now);
        auto e = incoming_event(EventType::incoming_cancelled, old);
        e.superseded = true;
        e.rate = incoming_final_rate(old, false);
        push_event(std::move(e));
      }
    }
    // The smallest of what the sender offers, what is configured here and 16: an offer of 16 with
    // a limit of 8 grants 8.
    const auto granted = std::min<std::uint8_t>({offer.manifest.burst_blocks, config.burst_limit, 16});
    t.offer_reply = ZvkFileOfferReply{offer.session_id, offer.manifest.object_id, 0, 0, granted, *summary, 0};
    t.created_at = t.last_heard = now;
    t.rate.start_override = t_rx;
    t.started_ms = wall_ms_now();
    push_event(incoming_event(EventType::incoming_started, t));
    // Copied first, because the next line moves the transfer into the table.
    const ZvkFileOfferReply reply = t.offer_reply;
    incoming.emplace(map_key, std::move(t));
    queue_response(station, reply);
  }

  void fail_incoming_storage(IncomingTransfer& t, ZvkStoreError err, TimePoint now) {
    t.arq->on_storage_failure();
    end_incoming(t, now);
    auto e = incoming_event(EventType::incoming_failed, t);
    // An event that reports a failure carries a reason, so `none` is replaced by the general
    // `failed`.
    e.store_error = static_cast<std::uint8_t>(err == ZvkStoreError::none ? ZvkStoreError::failed : err);
    // A storage failure is reported as 0 of 0 blocks, whatever had been held before.
    e.blocks_done = 0;
    e.block_count = 0;
    e.rate = incoming_final_rate(t, false);
    push_event(std::move(e));
  }

  IncomingTransfer* incoming_for(const ZvkStoreJob& job) {
    const auto it = incoming.find({job.stored.peer, job.session_id});
    return it == incoming.end() ? nullptr : &it->second;
  }

  // The job gets its own copy of the manifest, so it does not depend on the transfer's entry still
  // being there when the writer reaches it.
  std::uint64_t submit_for(const IncomingTransfer& t, ZvkStoreJobKind kind, TimePoint now, TimePoint t_rx,
                           std::uint32_t index = 0, std::vector<std::uint8_t> bytes = {}) {
    ZvkStoreJob job;
    job.kind = kind;
    job.stored = t.stored;
    job.session_id = t.session_id;
    job.asked_at = now;
    job.received_at = t_rx;
    job.index = index;
    job.bytes = std::move(bytes);
    return submit_job(std::move(job));
  }

  // Checks a block and hands it to the writer. Nothing is answered here: the sender learns of
  // stored and missing blocks from the next status.
  void handle_data(std::string_view station, const ZvkFileData& data, TimePoint now, TimePoint t_rx) {
    auto it = incoming.find({lower_ascii(station), data.session_id});
    if (it == incoming.end()) return;
    IncomingTransfer& t = it->second;
    if (t.finished || t.conflicted || !zvk_file_data_valid(data, t.session_id, t.stored.manifest)) return;
    last_data_received = now;
    t.last_heard = now;
    // `writing` is empty until the first write is queued, hence the test of its size.
    const bool writing = data.block_index < t.writing.size() && t.writing[data.block_index];
    if (t.arq->is_held(data.block_index) || writing) {
      // Read back after the write queued before it, if any. A full queue
      // skips the check: the block is already held or on its way.
      submit_for(t, ZvkStoreJobKind::compare, now, t_rx, data.block_index, data.bytes);
      return;
    }
    // A full queue drops the block unconfirmed; the sender sends it again.
    if (submit_for(t, ZvkStoreJobKind::write, now, t_rx, data.block_index, data.bytes) == 0) return;
    if (t.writing.empty()) t.writing.assign(t.stored.manifest.block_count, false);
    // Marked only after the writer took the job. Marked earlier, a block refused by a full queue
    // would look as if it were on its way and its repeats would only be compared, not written.
    t.writing[data.block_index] = true;
  }

  void block_written(const ZvkStoreOutcome& done) {
    IncomingTransfer* found = incoming_for(done.job);
    if (found == nullptr) return;
    IncomingTransfer& t = *found;
    // Cleared on success and failure alike, and before the test for an ended transfer, since the
    // job is over in each case.
    if (done.job.index < t.writing.size()) t.writing[done.job.index] = false;
    if (t.finished) return;
    const TimePoint t_rx = done.job.received_at;
    if (done.ok) {
      // Only from here on does a status report the block as held.
      t.arq->on_block_committed(done.job.index);
      t.bytes_stored += zvk_file_expected_block_length(t.stored.manifest.file_size, t.stored.manifest.block_size,
                                                       t.stored.manifest.block_count, done.job.index);
      // Uses the time the block was received, so the rate shows the radio path and not the speed
      // of the disk.
      t.rate.note(t_rx, t.bytes_stored);
      auto e = incoming_event(EventType::incoming_progress, t);
      e.rate = t.rate.live();
      push_event(std::move(e));
      return;
    }
    fail_incoming_storage(t, done.error, done.job.asked_at);
  }

  void block_compared(const ZvkStoreOutcome& done) {
    IncomingTransfer* t = incoming_for(done.job);
    // A comparison that did not succeed marks the session. It is not ended here; the sender is
    // told by the answer to its next poll.
    if (t != nullptr && !done.ok) t->conflicted = true;
  }

  // Starts the answer to a poll. An unknown or conflicted session is answered at once; for the
  // others the poll is kept until the make_durable job queued here has finished.
  void handle_poll(std::string_view station, const ZvkFilePoll& poll, TimePoint now) {
    auto it = incoming.find({lower_ascii(station), poll.session_id});
    ZvkFileStatus status;
    status.session_id = poll.session_id;
    status.object_id = poll.object_id;
    // Echoes the round that was asked for, with no block confirmed; a normal answer replaces it
    // later.
    status.summary = {poll.round, 0, 0};
    if (it == incoming.end()) {
      status.result = static_cast<std::uint8_t>(ZvkFileStatusResult::unknown_session);
      queue_response(station, status);
      return;
    }
    IncomingTransfer& t = it->second;
    // Object id 0 is let through; another one that does not match is ignored without a reply.
    if (poll.object_id != 0 && poll.object_id != t.stored.manifest.object_id) return;
    t.last_heard = now;
    if (t.conflicted) {
      status.result = static_cast<std::uint8_t>(ZvkFileStatusResult::protocol_violation);
      queue_response(t.reply_to, status);
      return;
    }
    // The status confirms blocks to the sender: it waits until every block
    // written so far is on disk. A full queue leaves the poll unanswered.
    const std::uint64_t job = submit_for(t, ZvkStoreJobKind::make_durable, now, now);
    if (job == 0) return;
    t.held_poll = poll;
    t.held_poll_job = job;
  }

  void made_durable(const ZvkStoreOutcome& done) {
    IncomingTransfer* found = incoming_for(done.job);
    if (found == nullptr) return;
    IncomingTransfer& t = *found;
    // The failure is entered first, so that the status built below already comes from the failed
    // state.
    if (!done.ok && !t.finished) fail_incoming_storage(t, done.error, done.job.asked_at);
    if (!t.held_poll || t.held_poll_job != done.job.id) return;  // a later poll waits for a later job
    const ZvkFilePoll poll = *t.held_poll;
    t.held_poll.reset();
    ZvkFileStatus status;
    status.session_id = poll.session_id;
    status.object_id = poll.object_id;
    status.summary = {poll.round, 0, 0};
    if (t.conflicted) {
      status.result = static_cast<std::uint8_t>(ZvkFileStatusResult::protocol_violation);
      queue_response(t.reply_to, status);
      return;
    }
    const auto answer = t.arq->on_poll(poll.round);
    if (!answer) return;
    status.result = static_cast<std::uint8_t>(answer->first);
    status.summary = answer->second;
    // A delay is sent only with `wait`; with the other results the field stays 0.
    status.retry_after_ms =
        answer->first == ZvkFileStatusResult::wait ? static_cast<std::uint32_t>(config.ready_probe_ms) : 0;
    queue_response(t.reply_to, status);
  }

  // Handles a finish along three paths: a session no longer known is looked up in the store, an
  // ended or unready one is answered from the state machine, and one with its blocks complete gets
  // a finalize job whose outcome brings the reply.
  void handle_finish(std::string_view station, const ZvkFileFinish& finish, TimePoint now, TimePoint t_rx) {
    const std::string key = lower_ascii(station);
    ZvkFileFinishReply reply;
    reply.session_id = finish.session_id;
    reply.object_id = finish.object_id;
    auto it = incoming.find({key, finish.session_id});
    if (it == incoming.end()) {
      if (!writer->has_store()) {
        reply.result = static_cast<std::uint8_t>(ZvkFileFinishResult::unknown);
        queue_response(station, reply);
        return;
      }
      ZvkStoreJob job;
      job.kind = ZvkStoreJobKind::lookup;
      // Fills in just the peer, the object id and the first eight digest bytes, the three things
      // by which a store knows a transfer.
      job.stored.peer = key;
      job.stored.manifest.object_id = finish.object_id;
      std::copy(finish.digest_prefix.begin(), finish.digest_prefix.end(), job.stored.manifest.sha256.begin());
      job.session_id = finish.session_id;
      job.reply_to = std::string(station);
      submit_job(std::move(job));  // a full queue leaves it unanswered; the sender asks again
      return;
    }
    IncomingTransfer& t = it->second;
    t.last_heard = now;
    const auto& m = t.stored.manifest;
    // The finish must name the file that was offered, by object id and digest prefix; otherwise
    // the state machine is not touched.
    if (finish.object_id != m.object_id || !std::equal(finish.digest_prefix.begin(), finish.digest_prefix.end(),
                                                       m.sha256.begin())) {
      reply.result = static_cast<std::uint8_t>(ZvkFileFinishResult::digest_mismatch);
      queue_response(t.reply_to, reply);
      return;
    }
    // The store is placing the file: the reply follows its outcome.
    if (t.finalize_queued) return;
    // Has to be asked before on_finish, because on_finish moves the machine to finalizing. With a
    // full queue the finish is left unanswered and the state unchanged, so the sender's repeat can
    // succeed.
    if (t.arq->state() == ZvkFileReceiverState::all_received && writer->outstanding() >= kZvkStoreJobBound) return;
    const ZvkFileFinishResult r = t.arq->on_finish();
    // The result alone is not enough: a finalize is queued only if the machine has also entered
    // that state.
    if (r != ZvkFileFinishResult::finalizing || t.arq->state() != ZvkFileReceiverState::finalizing) {
      reply.result = static_cast<std::uint8_t>(r);
      queue_response(t.reply_to, reply);
      return;
    }
    if (submit_for(t, ZvkStoreJobKind::finalize, now, t_rx) == 0) {
      // Refused in the moment between the check and the submit: report the
      // store's trouble as any failed finalize is.
      ZvkStoreOutcome refused;
      refused.job.stored = t.stored;
      refused.job.session_id = t.session_id;
      refused.job.asked_at = now;
      refused.job.received_at = t_rx;
      refused.error = ZvkStoreError::failed;
      // finalized ignores an outcome without this flag, so it has to be set even for a job that
      // was not queued.
      t.finalize_queued = true;
      finalized(refused);
      return;
    }
    t.finalize_queued = true;
  }

  void lookup_answered(const ZvkStoreOutcome& done) {
    ZvkFileFinishReply reply;
    reply.session_id = done.job.session_id;
    reply.object_id = done.job.stored.manifest.object_id;
    reply.result = static_cast<std::uint8_t>(done.ok ? ZvkFileFinishResult::complete : ZvkFileFinishResult::unknown);
    queue_response(done.job.reply_to, reply);
  }

  // Settles a finish from the store's outcome: it moves the machine on, reports the event and
  // queues the reply. The flag checked first makes an outcome count once for the session that
  // asked for it.
  void finalized(ZvkStoreOutcome& done) {
    IncomingTransfer* found = incoming_for(done.job);
    if (found == nullptr || !found->finalize_queued) return;
    IncomingTransfer& t = *found;
    t.finalize_queued = false;
    // Ended meanwhile (the radio stopped): the store keeps what it placed and
    // answers a later finish from its receipt.
    if (t.finished) return;
    const TimePoint now = done.job.asked_at;
    const TimePoint t_rx = done.job.received_at;
    const auto& m = t.stored.manifest;
    ZvkFileFinishReply reply;
    reply.session_id = t.session_id;
    reply.object_id = m.object_id;
    if (done.ok) {
      ZvkCompletedFile& completed = done.completed;
      t.arq->on_finalized();
      // A copy stays with the transfer for its snapshot; the event further down takes the rest by
      // move, so this line must come first.
      t.completed_file = completed;
      end_incoming(t, now);
      // Set before the event is built, since the final rate is worked out and frozen there.
      t.rate.end_at = t_rx;
      auto e = incoming_event(EventType::incoming_completed, t);
      e.blocks_done = m.block_count;
      e.completed = std::move(completed);
      e.rate = incoming_final_rate(t, true);
      push_event(std::move(e));
      reply.result = static_cast<std::uint8_t>(ZvkFileFinishResult::complete);
      queue_response(t.reply_to, reply);
      return;
    }
    ZvkStoreError err = done.error;
    if (err == ZvkStoreError::none) err = ZvkStoreError::failed;
    if (err == ZvkStoreError::incomplete) {
      t.arq->on_finalize_failed(ZvkFileFinishResult::storage_failure);
      reply.result = static_cast<std::uint8_t>(ZvkFileFinishResult::incomplete);
    } else if (err == ZvkStoreError::digest_mismatch) {
      t.arq->on_finalize_failed(ZvkFileFinishResult::digest_mismatch);
      // A digest mismatch is the one ending here that also queues an abandon job. Nothing waits
      // for its outcome.
      submit_for(t, ZvkStoreJobKind::abandon, now, t_rx);
      end_incoming(t, now);
      reply.result = static_cast<std::uint8_t>(ZvkFileFinishResult::digest_mismatch);
    } else {
      t.arq->on_finalize_failed(ZvkFileFinishResult::storage_failure);
      end_incoming(t, now);
      reply.result = static_cast<std::uint8_t>(ZvkFileFinishResult::storage_failure);
    }
    auto e = incoming_event(EventType::incoming_failed, t);
    e.store_error = static_cast<std::uint8_t>(err);
    e.blocks_done = 0;
    e.block_count = 0;
    e.rate = incoming_final_rate(t, false);
    push_event(std::move(e));
    queue_response(t.reply_to, reply);
  }

  // Takes the store's finished work, in the order it was asked for.
  void take_store_outcomes() {
    // Asked every service turn. With no outcome owed the writer is not
    // asked: its lock, on an object nothing else in an idle turn touches,
    // was the dearest step of the manager's idle pass.
    if (outcomes_owed == 0) return;
    ZvkStoreOutcome done;
    while (writer->take(done)) {
      // Counted down for each outcome, including those the switch ignores, so that the count
      // returns to 0 and idle turns can skip the writer again.
      --outcomes_owed;
      switch (done.job.kind) {
        case ZvkStoreJobKind::open: offer_opened(done); break;
        case ZvkStoreJobKind::write: block_written(done); break;
        case ZvkStoreJobKind::compare: block_compared(done); break;
        case ZvkStoreJobKind::make_durable: made_durable(done); break;
        case ZvkStoreJobKind::finalize: finalized(done); break;
        case ZvkStoreJobKind::lookup: lookup_answered(done); break;
        // Nothing depends on how these ended; they are taken from the writer and dropped.
        case ZvkStoreJobKind::abandon:
        case ZvkStoreJobKind::expire:
        case ZvkStoreJobKind::task: break;  // a task keeps no outcome here
      }
    }
  }

  // Ends an incoming session at the sender's request. A repeated abort gets the machine's answer
  // again but no second event, because the transfer is already marked as finished.
  void handle_abort(std::string_view station, const ZvkFileAbort& abort, TimePoint now) {
    ZvkFileAbortReply reply;
    reply.session_id = abort.session_id;
    reply.object_id = abort.object_id;
    auto it = incoming.find({lower_ascii(station), abort.session_id});
    if (it == incoming.end()) {
      reply.result = static_cast<std::uint8_t>(ZvkFileAbortResult::unknown);
      queue_response(station, reply);
      return;
    }
    IncomingTransfer& t = it->second;
    if (abort.object_id != 0 && abort.object_id != t.stored.manifest.object_id) return;
    t.last_heard = now;
    const ZvkFileAbortResult r = t.arq->on_abort();
    if (r == ZvkFileAbortResult::aborted && !t.finished) {
      end_incoming(t, now);
      auto e = incoming_event(EventType::incoming_cancelled, t);
      e.rate = incoming_final_rate(t, false);
      push_event(std::move(e));
    }
    reply.result = static_cast<std::uint8_t>(r);
    queue_response(t.reply_to, reply);
  }

  void expire_idle_incoming(TimePoint now) {
    // A value of 0 or less turns the lapse off, and a silent session then stays until something
    // else ends it.
    if (config.session_lapse_min <= 0) return;
    const auto lapse = std::chrono::minutes(config.session_lapse_min);
    for (auto it = incoming.begin(); it != incoming.end();) {
      IncomingTransfer& t = it->second;
      if (!t.finished && now - t.last_heard >= lapse) {
        t.arq->expire();
        end_incoming(t, now);
        auto e = incoming_event(EventType::incoming_expired, t);
        e.rate = incoming_final_rate(t, false);
        push_event(std::move(e));
        // Removed at once, unlike other endings. A later poll finds no entry and is told the
        // session is unknown, on which the sender can start anew.
        it = incoming.erase(it);
      } else {
        ++it;
      }
    }
  }

  void prune_incoming(TimePoint now) {
    const auto keep = std::chrono::minutes(config.ended_retention_min);
    // The first limit is age; the second, below, is number.
    std::erase_if(incoming, [&](const auto& kv) { return kv.second.finished && now - kv.second.finished_at >= keep; });
    // Ended transfers are kept only to answer repeats; a station that opens
    // and aborts sessions quickly must not grow the table without end, so
    // beyond the bound the longest-ended go first.
    std::vector<std::pair<TimePoint, IncomingKey>> ended;
    for (const auto& [k, t] : incoming) {
      if (t.finished) ended.emplace_back(t.finished_at, k);
    }
    if (ended.size() <= kZvkFileQueueBound) return;
    // Pairs sort by time first, so the longest-ended stand in front. With 5 ended entries and a
    // bound of 3, the loop erases entries 0 and 1.
    std::sort(ended.begin(), ended.end());
    for (std::size_t i = 0; i + kZvkFileQueueBound < ended.size(); ++i) incoming.erase(ended[i].second);
  }

  // ---- outgoing: building and stamping -------------------------------------

  ZvkFileArqConfig sender_arq_config(const OutgoingTransfer& t) const {
    ZvkFileArqConfig c;
    c.block_count = t.manifest.block_count;
    c.burst_blocks = config.burst_limit;
    c.stall_round_limit = config.stall_round_limit;
    c.offer_timing = config.offer_timing;
    c.poll_timing = config.poll_timing;
    c.finish_timing = config.finish_timing;
    c.abort_timing = config.abort_timing;
    // With a busy window configured, handle_offer_reply limits the busy replies itself, and the
    // machine must not count them as well.
    c.busy_replies_count_as_retries = config.busy_window_ms <= 0;
    return c;
  }

  // Turns acknowledged blocks into bytes. For 2500 bytes in blocks of 1024 with blocks 0 and 2
  // acknowledged: 2 * 1024 = 2048, less 1024 for the last block, plus its real 452, gives 1476.
  static std::uint64_t acknowledged_bytes(const OutgoingTransfer& t) {
    const auto& m = t.manifest;
    const std::uint32_t count = t.arq->acknowledged_count();
    if (count == 0) return 0;
    // Every block has the full size but the last one; no walk over the map.
    std::uint64_t bytes = std::uint64_t{count} * m.block_size;
    if (m.block_count > 0 && t.arq->is_acknowledged(m.block_count - 1)) {
      const std::uint32_t last = zvk_file_expected_block_length(m.file_size, m.block_size, m.block_count,
                                                                m.block_count - 1);
      bytes = bytes - m.block_size + last;
    }
    return bytes;
  }

  ZvkFileTransferEvent outgoing_event(EventType type, OutgoingTransfer& t) {
    ZvkFileTransferEvent e;
    e.type = type;
    e.transfer_id = t.transfer_id;
    e.station = t.destination;
    e.file_name = t.manifest.file_name;
    e.session_id = t.session_id;
    e.object_id = t.manifest.object_id;
    // A restart reports 0, since the new session has confirmed nothing yet.
    e.blocks_done = type == EventType::outgoing_restarted ? 0 : t.arq->acknowledged_count();
    e.block_count = t.manifest.block_count;
    e.file_size = t.manifest.file_size;
    e.bytes_transmitted = t.bytes_transmitted;
    stamp_outgoing(e, t);
    return e;
  }

  void stamp_outgoing(ZvkFileTransferEvent& e, OutgoingTransfer& t) {
    e.blocks_on_air = t.blocks_on_air;
    e.data_transmitted = t.data_transmitted;
    e.repeats_transmitted = t.repeats_transmitted;
    e.retries = t.arq->retries_used();
    // The final rate is frozen only once `ended` is set. The functions that end a transfer
    // therefore set the flag before they build the last event.
    if (!t.ended) {
      e.rate = t.rate.live();
      return;
    }
    const std::uint64_t acked = acknowledged_bytes(t);
    // Leaves out what the receiver held from the start: 10240 bytes acknowledged with 4096 held
    // before count as 6144 delivered.
    const std::uint64_t delivered = acked > t.bytes_held_at_start ? acked - t.bytes_held_at_start : 0;
    const TimePoint end =
        e.type == EventType::outgoing_completed && t.rate.end_at ? *t.rate.end_at : latest_time;
    e.rate = t.rate.freeze(end, delivered);
  }

  void reset_on_air(OutgoingTransfer& t) {
    t.on_air.assign(t.manifest.block_count, false);
    t.blocks_on_air = 0;
  }

  // Checks a file and adds it to the outgoing list; the first offer is made by a later service
  // turn. The id returned is at least 1, because the counter is raised before use, so 0 can mean
  // refused.
  std::uint64_t send_file(std::string_view destination, std::shared_ptr<IZvkFileSource> source,
                          const ZvkFileManifest& manifest, std::string* error) {
    const auto refuse = [&](const char* text) -> std::uint64_t {
      if (error) *error = text;
      return 0;
    };
    const std::string key = lower_ascii(destination);
    // These names address no single station, and a transfer needs one peer that answers.
    if (key.empty() || key == "allcall" || key == "cq") {
      return refuse("reliable file transfer needs one specific destination station");
    }
    if (!source) return refuse("no file source");
    if (manifest.file_size == 0) return refuse("the file is empty");
    if (source->size() != manifest.file_size) return refuse("file size does not match the manifest");
    ZvkFileManifest copy = manifest;
    // A type that is too long is replaced by the general one instead of failing the file.
    if (copy.media_type.size() > std::min<std::uint64_t>(config.limits.max_media_type_length, 127)) {
      copy.media_type = "application/octet-stream";
    }
    if (validate_zvk_file_manifest(copy, config.limits) != ZvkFileOfferResult::accepted) {
      return refuse("the manifest fails local validation");
    }
    OutgoingTransfer t;
    t.transfer_id = ++transfer_counter;
    t.destination = std::string(destination);
    t.destination_key = key;
    t.manifest = std::move(copy);
    // Set after validation: the burst size offered is the one configured here, whatever the
    // caller's manifest said.
    t.manifest.burst_blocks = config.burst_limit;
    t.source = std::move(source);
    t.session_id = allocate_session_id();
    t.started_at_ms = wall_ms_now();
    t.arq = std::make_unique<ZvkFileSenderArq>(sender_arq_config(t));
    if (!t.arq->start()) return refuse("the transfer could not be started");
    reset_on_air(t);
    const std::uint64_t id = t.transfer_id;
    outgoing.push_back(std::move(t));
    return id;
  }

  // Builds the request the machine wants and queues it.
  void emit_request(OutgoingTransfer& t, K kind) {
    ZvkFileMessage message;
    switch (kind) {
      case K::offer:
        message = ZvkFileOffer{t.session_id, t.manifest};
        ++counters.offers;
        if (t.arq->retries_used() != 0) ++counters.repeated_offers;
        break;
      case K::poll: {
        const auto round = t.arq->poll_round();
        // Without a round to ask for there is nothing to send, and the machine has not been told
        // of a dispatch.
        if (!round) return;
        message = ZvkFilePoll{t.session_id, t.manifest.object_id, *round};
        ++counters.polls;
        if (t.arq->retries_used() != 0) ++counters.repeated_polls;
        break;
      }
      case K::finish: {
        ZvkFileFinish f;
        f.session_id = t.session_id;
        f.object_id = t.manifest.object_id;
        std::copy_n(t.manifest.sha256.begin(), 8, f.digest_prefix.begin());
        message = f;
        break;
      }
      case K::abort:
        message = ZvkFileAbort{t.session_id, t.manifest.object_id, 0};
        break;
    }
    // The machine must agree before the message is queued; otherwise the outcome would reach a
    // state that does not expect it.
    if (!t.arq->on_request_dispatched(kind)) return;
    queue_for_transfer(t, std::move(message), kZvkActionRequest, kind, 0);
  }

  void queue_for_transfer(const OutgoingTransfer& t, ZvkFileMessage message, std::uint8_t action_class, K kind,
                          std::uint32_t block) {
    QueuedAction a;
    a.intent_id = next_intent_id++;
    a.peer = t.destination;
    a.message = std::move(message);
    a.action_class = action_class;
    a.request_kind = kind;
    a.block = block;
    a.transfer_id = t.transfer_id;
    a.generation = t.generation;
    pending.push_back(std::move(a));
  }

  // Reads one block from the source, adds its check value and queues it. The caller can tell from
  // the pending queue whether that worked: poll_tx_burst tests for exactly one new entry.
  void emit_data(OutgoingTransfer& t, std::uint32_t block) {
    const auto& m = t.manifest;
    const std::uint32_t length = zvk_file_expected_block_length(m.file_size, m.block_size, m.block_count, block);
    if (length != 0) {
      ZvkFileData d;
      d.session_id = t.session_id;
      d.object_id = m.object_id;
      d.block_index = block;
      d.bytes.assign(length, 0);
      // The offset is computed in 64 bits, as index times block size may pass 4 GiB.
      if (t.source->read(std::uint64_t{block} * m.block_size, d.bytes)) {
        d.check = zvk_file_data_crc(d.session_id, d.object_id, block, d.bytes);
        ++counters.data_messages;
        queue_for_transfer(t, std::move(d), kZvkActionData, K::offer, block);
        return;
      }
    }
    // The source could not deliver. The reason is kept, the peer is sent an abort if the machine
    // allows one, and the transfer ends as failed because of local_failure.
    t.local_failure = Reason::source_unreadable;
    clear_burst(t);
    if (!t.arq->request_abort()) finish_outgoing(t, EventType::outgoing_failed);
  }

  // Makes the next step for one transfer, but only while both queues are empty. Waiting replies
  // thus go out first, and a request is not made while an earlier action is open.
  void service_outgoing(OutgoingTransfer& t, TimePoint now) {
    if (t.ended || t.arq->state() == S::paused || !pending.empty() || !in_flight.empty()) return;
    if (t.hold_off_until) {
      // Each delay is cleared when it has passed, and the turn then goes on as usual.
      if (now < *t.hold_off_until) return;
      t.hold_off_until.reset();
    }
    if (t.ready_probe_at && t.arq->state() == S::waiting_for_receiver) {
      if (now < *t.ready_probe_at) return;
      t.ready_probe_at.reset();
      t.arq->request_ready_probe();
    }
    // Requests go before data: a transfer that has an abort or a poll due does not start another
    // burst.
    if (const auto kind = t.arq->pending_request()) {
      emit_request(t, *kind);
      return;
    }
    if (t.arq->state() == S::sending_data) {
      const auto burst = t.arq->build_next_burst();
      if (!burst) return;
      counters.resent_blocks += t.arq->blocks_resent() - t.resent_counted;
      t.resent_counted = t.arq->blocks_resent();
      t.burst_queue.assign(burst->blocks.begin(), burst->blocks.end());
      // Cuts the burst to what the receiver granted: 16 blocks with a grant of 8 leave the first
      // 8.
      if (t.burst_cap != 0 && t.burst_cap < t.burst_queue.size()) t.burst_queue.resize(t.burst_cap);
      t.burst_active = true;
    }
    // Makes just the front block. It leaves the queue when its outcome says it was transmitted, so
    // a refused block is made again by the next call.
    if (t.arq->state() == S::burst_in_flight && !t.burst_queue.empty()) emit_data(t, t.burst_queue.front());
  }

  // ---- outgoing: the host's side -------------------------------------------

  static ZvkFileTxAction to_action(const QueuedAction& q) {
    return ZvkFileTxAction{q.intent_id, q.peer, q.message, q.action_class};
  }

  std::optional<ZvkFileTxAction> poll_tx_action() {
    // One pull at a time: nothing more is handed out until the outcome of the last action is
    // known.
    if (!in_flight.empty() || pending.empty()) return std::nullopt;
    in_flight.push_back(std::move(pending.front()));
    pending.pop_front();
    return to_action(in_flight.back());
  }

  // Hands out a whole run of data blocks for hosts that can send them together. Requests and
  // replies still go alone. The extra blocks are made on the spot and moved straight into
  // in_flight.
  std::vector<ZvkFileTxAction> poll_tx_burst(std::uint64_t most) {
    std::vector<ZvkFileTxAction> out;
    if (!in_flight.empty() || pending.empty() || most == 0) return out;
    in_flight.push_back(std::move(pending.front()));
    pending.pop_front();
    out.push_back(to_action(in_flight.back()));
    const QueuedAction& head = in_flight.back();
    if (head.action_class != kZvkActionData) return out;
    const std::uint64_t id = head.transfer_id;
    const std::uint32_t generation = head.generation;
    OutgoingTransfer* t = find_outgoing(id);
    // An action left over from an earlier session must not be extended with blocks of the present
    // one.
    if (!t || t->ended || t->generation != generation) return out;
    while (out.size() < most && out.size() < t->burst_queue.size() && in_flight.size() < kZvkFileQueueBound) {
      const std::size_t before = pending.size();
      // The action pulled first is the front of burst_queue, at index 0, so the number already
      // taken is the index of the next block.
      emit_data(*t, t->burst_queue[out.size()]);
      // If the source failed, emit_data has queued no block and may have ended the transfer; the
      // blocks already taken are still returned.
      if (pending.size() != before + 1) break;
      const QueuedAction& made = pending.back();
      if (made.action_class != kZvkActionData || made.transfer_id != id || made.generation != generation) break;
      in_flight.push_back(std::move(pending.back()));
      pending.pop_back();
      out.push_back(to_action(in_flight.back()));
    }
    return out;
  }

  // Takes the host's report on one action. It frees the pipeline, books the transmission, tells
  // the state machine and then makes the next action, so the host can pull again without waiting
  // for a service turn.
  void on_tx_outcome(std::uint64_t intent, ZvkFileTxOutcome outcome, TimePoint sent_at,
                     std::optional<TimePoint> on_air_end) {
    note_time(sent_at);
    const auto it = std::find_if(in_flight.begin(), in_flight.end(),
                                 [&](const QueuedAction& q) { return q.intent_id == intent; });
    // An intent that is not in flight is ignored, so a second report for the same action changes
    // nothing.
    if (it == in_flight.end()) return;
    const QueuedAction action = std::move(*it);
    in_flight.erase(it);
    if (action.action_class == kZvkActionResponse) return;
    OutgoingTransfer* tp = find_outgoing(action.transfer_id);
    if (!tp || tp->ended) return;
    OutgoingTransfer& t = *tp;
    const bool transmitted = outcome == ZvkFileTxOutcome::transmitted;
    if (transmitted) t.last_transmitted_at = sent_at;
    // The action belonged to a session that has since been replaced. It only made room in the
    // queue, so the present session may go on.
    if (action.generation != t.generation) {
      service_outgoing(t, sent_at);
      return;
    }
    // The end of the transmission, if the host knows it, gives a better time for the rate than the
    // moment of sending.
    const TimePoint on_air = on_air_end.value_or(sent_at);
    if (action.action_class == kZvkActionData) {
      if (!transmitted) {
        // Only a refusal of the block at the front counts, so one refused run is not counted once
        // for each of its blocks.
        if (!t.burst_queue.empty() && t.burst_queue.front() == action.block && t.arq->state() == S::burst_in_flight) {
          ++t.data_refusals;
          // With a limit of 3 the fourth refusal in a row gives up; a transmitted block sets the
          // count back to 0.
          if (t.data_refusals > config.data_refusal_limit) {
            t.local_failure = Reason::transmitter_refused;
            t.arq->request_abort();
            clear_burst(t);
          }
        }
      } else {
        t.data_refusals = 0;
        const auto length = static_cast<std::uint64_t>(std::get<ZvkFileData>(action.message).bytes.size());
        t.bytes_transmitted += length;
        ++t.data_transmitted;
        if (action.block < t.on_air.size()) {
          if (t.on_air[action.block]) {
            ++t.repeats_transmitted;
          } else {
            t.on_air[action.block] = true;
            ++t.blocks_on_air;
          }
        }
        t.rate.note(on_air, t.bytes_transmitted);
        // Looked up by number, because the outcomes of a run can arrive in another order than the
        // blocks were handed out.
        const auto pos = std::find(t.burst_queue.begin(), t.burst_queue.end(), action.block);
        if (pos != t.burst_queue.end()) {
          if (pos != t.burst_queue.begin()) {
            ++out_of_order_outcomes;
            out_of_order_block = action.block;
            out_of_order_front = t.burst_queue.front();
            out_of_order_queue_length = t.burst_queue.size();
          }
          t.burst_queue.erase(pos);
        }
        // The last outstanding block closes the burst. burst_active makes sure the machine hears
        // of it once.
        if (t.burst_queue.empty() && t.burst_active) {
          t.burst_active = false;
          t.arq->on_burst_transmitted();
        }
        push_event(outgoing_event(EventType::outgoing_progress, t));
      }
    } else if (t.cancel_waits_for_offer && action.request_kind == K::offer) {
      // The cancel came while the host had the offer. If it was not sent, the peer knows nothing
      // and the transfer can end silently; if it was, an abort has to follow.
      t.cancel_waits_for_offer = false;
      if (!transmitted) {
        finish_silent_cancel(t);
        return;
      }
      t.offer_on_air = true;
      // The machine has to learn that the offer went out before it is asked for the abort.
      t.arq->on_request_transmitted(K::offer, sent_at);
      if (t.arq->request_abort()) {
        settle_cancel_now(t);
      } else {
        cancel(t);
        return;
      }
    } else if (!transmitted) {
      if (t.arq->state() != S::paused && !t.arq->on_request_not_transmitted(action.request_kind) &&
          (t.arq->state() == S::aborted || t.arq->state() == S::failed)) {
        finish_from_arq(t);
        return;
      }
    } else {
      if (action.request_kind == K::offer) {
        t.offer_on_air = true;
        // Until an acceptance arrives, each offer sent moves the start, so the rate begins with
        // the latest one.
        if (!t.accepted) t.rate.start_override = on_air;
      }
      // The finish marks the end of the sending time; waiting for the reply to it is not counted.
      if (action.request_kind == K::finish) t.rate.end_at = on_air;
      t.arq->on_request_transmitted(action.request_kind, sent_at);
    }
    if (!t.ended) service_outgoing(t, sent_at);
  }

  // ---- outgoing: replies and endings ---------------------------------------

  void note_reply(OutgoingTransfer& t, TimePoint now) {
    t.last_reply_at = now;
    t.maybe_lapsed = false;
  }

  bool session_may_have_lapsed(const OutgoingTransfer& t, TimePoint now) const {
    // True after a pause, or when the last reply is as old as the time after which a receiver with
    // the same setting drops a session.
    if (t.maybe_lapsed) return true;
    return t.last_reply_at && config.session_lapse_min > 0 &&
           now - *t.last_reply_at >= std::chrono::minutes(config.session_lapse_min);
  }

  // Applies the answer to an offer. An acceptance starts the data, a busy answer sets a delay
  // before the next offer, and a refusal ends the transfer.
  void handle_offer_reply(std::string_view peer, const ZvkFileOfferReply& reply, TimePoint now) {
    OutgoingTransfer* tp = outgoing_by_session(lower_ascii(peer), reply.session_id);
    if (!tp) return;
    OutgoingTransfer& t = *tp;
    // Object id 0 passes, as in some refusals; a different id is counted and otherwise ignored.
    if (reply.object_id != 0 && reply.object_id != t.manifest.object_id) {
      ++counters.mismatched_replies;
      return;
    }
    note_reply(t, now);
    const auto result = static_cast<ZvkFileOfferResult>(reply.result);
    // Taken before the machine sees the reply, so the first burst is already cut to the grant.
    if (result == ZvkFileOfferResult::accepted && reply.burst_blocks != 0) t.burst_cap = reply.burst_blocks;
    const bool took = t.arq->on_offer_reply(result, reply.summary, true);
    if (!took) {
      if (t.arq->state() == S::resync_needed) begin_resync(t, now);
      return;
    }
    const bool come_back = result == ZvkFileOfferResult::busy || result == ZvkFileOfferResult::busy_elsewhere;
    if (come_back && t.arq->state() != S::failed) {
      std::int64_t delay = 0;
      if (config.busy_window_ms <= 0) {
        delay = offer_backoff_jitter();
      } else {
        // The window runs from the first busy reply in a row and is cleared by an acceptance.
        if (!t.busy_since) {
          t.busy_since = now;
        } else if (now - *t.busy_since >= ms(config.busy_window_ms)) {
          t.local_failure = Reason::peer_silent;
          finish_outgoing(t, EventType::outgoing_failed);
          return;
        }
        // The second limit is the number of busy replies: with 3 retries the sixth in a row ends
        // the transfer.
        if (t.busy_replies + 1 >= 2u * config.offer_timing.retries) {
          t.local_failure = Reason::peer_silent;
          finish_outgoing(t, EventType::outgoing_failed);
          return;
        }
        // Doubles the random delay with each busy reply, up to 32 times from the sixth on: a draw
        // of 500 ms becomes 500, 1000, 2000 and so on.
        delay = offer_backoff_jitter() << std::min<std::uint32_t>(t.busy_replies, 5);
        ++t.busy_replies;
      }
      if (reply.retry_after_ms != 0) {
        const std::int64_t asked = std::min<std::int64_t>(reply.retry_after_ms,
                                                          clamp_retry_cap(config.offer_timing.total_timeout_ms));
        // The longer delay wins. The peer can lengthen the wait up to the cap but cannot shorten
        // the backoff.
        delay = std::max(delay, asked);
      }
      t.hold_off_until = now + ms(delay);
      return;
    }
    if (t.arq->state() == S::failed) {
      finish_outgoing(t, EventType::outgoing_failed);
      return;
    }
    t.busy_since.reset();
    t.busy_replies = 0;
    if (!t.accepted) {
      t.accepted = true;
      t.restart_pending = false;
      // Read right after the machine took the summary, so it holds just what the receiver had
      // before this run.
      t.bytes_held_at_start = acknowledged_bytes(t);
      push_event(outgoing_event(EventType::outgoing_accepted, t));
    } else if (t.restart_pending) {
      // After a restart the user sees progress instead of a second acceptance.
      t.restart_pending = false;
      push_event(outgoing_event(EventType::outgoing_progress, t));
    }
    service_outgoing(t, now);
  }

  // Applies a status. The object id has to match exactly here; 0 is not let through as in the
  // other replies.
  void handle_status(std::string_view peer, const ZvkFileStatus& status, TimePoint now) {
    OutgoingTransfer* tp = outgoing_by_session(lower_ascii(peer), status.session_id);
    if (!tp) return;
    OutgoingTransfer& t = *tp;
    if (status.object_id != t.manifest.object_id) {
      ++counters.mismatched_replies;
      return;
    }
    note_reply(t, now);
    // Remembered so that a status that confirms nothing new does not produce a progress event.
    const std::uint32_t before = t.arq->acknowledged_count();
    const bool took = t.arq->on_status(static_cast<ZvkFileStatusResult>(status.result), status.summary);
    if (t.arq->state() == S::resync_needed) {
      begin_resync(t, now);
      return;
    }
    if (t.arq->state() == S::failed) {
      finish_outgoing(t, EventType::outgoing_failed);
      return;
    }
    if (t.arq->state() == S::waiting_for_receiver) {
      // The receiver asked for time. Its own delay is used within the cap, otherwise the
      // configured one, and service_outgoing then polls again.
      const std::int64_t delay =
          status.retry_after_ms != 0
              ? std::min<std::int64_t>(status.retry_after_ms, clamp_retry_cap(config.poll_timing.total_timeout_ms))
              : config.ready_probe_ms;
      t.ready_probe_at = now + ms(delay);
    }
    if (took && t.arq->acknowledged_count() != before) push_event(outgoing_event(EventType::outgoing_progress, t));
    service_outgoing(t, now);
  }

  void handle_finish_reply(std::string_view peer, const ZvkFileFinishReply& reply, TimePoint now) {
    OutgoingTransfer* tp = outgoing_by_session(lower_ascii(peer), reply.session_id);
    if (!tp) return;
    OutgoingTransfer& t = *tp;
    if (reply.object_id != 0 && reply.object_id != t.manifest.object_id) {
      ++counters.mismatched_replies;
      return;
    }
    const auto result = static_cast<ZvkFileFinishResult>(reply.result);
    // `ended` after a long silence is taken as a lapsed session, which a new one can continue.
    // This must be tested before note_reply, which clears the very signs it looks at.
    if (result == ZvkFileFinishResult::ended && t.arq->state() == S::awaiting_finish_reply &&
        session_may_have_lapsed(t, now)) {
      note_reply(t, now);
      begin_resync(t, now);
      return;
    }
    note_reply(t, now);
    if (!t.arq->on_finish_reply(result)) return;
    switch (t.arq->state()) {
      case S::completed:
        finish_outgoing(t, EventType::outgoing_completed);
        return;
      case S::failed:
        finish_outgoing(t, EventType::outgoing_failed);
        return;
      case S::resync_needed:
        begin_resync(t, now);
        return;
      // The receiver is still placing the file, so the finish is due again. Without a delay from
      // the peer the next one waits 500 ms.
      case S::finish_pending: {
        const std::int64_t delay =
            reply.retry_after_ms != 0
                ? std::min<std::int64_t>(reply.retry_after_ms, clamp_retry_cap(config.finish_timing.total_timeout_ms))
                : 500;
        t.hold_off_until = now + ms(delay);
        return;
      }
      default:
        service_outgoing(t, now);
        return;
    }
  }

  void handle_abort_reply(std::string_view peer, const ZvkFileAbortReply& reply) {
    OutgoingTransfer* tp = outgoing_by_session(lower_ascii(peer), reply.session_id);
    if (!tp) return;
    OutgoingTransfer& t = *tp;
    if (reply.object_id != 0 && reply.object_id != t.manifest.object_id) {
      ++counters.mismatched_replies;
      return;
    }
    if (!t.arq->on_abort_reply(static_cast<ZvkFileAbortResult>(reply.result))) return;
    // An abort can arrive after the file was complete; if the machine says completed, that is what
    // the user is told.
    finish_outgoing(t, t.arq->state() == S::completed ? EventType::outgoing_completed : EventType::outgoing_cancelled);
  }

  void finish_from_arq(OutgoingTransfer& t) {
    switch (t.arq->state()) {
      case S::completed:
        finish_outgoing(t, EventType::outgoing_completed);
        break;
      case S::aborted:
        finish_outgoing(t, EventType::outgoing_cancelled);
        break;
      case S::failed:
        finish_outgoing(t, EventType::outgoing_failed);
        break;
      default:
        break;
    }
  }

  // The common ending of an outgoing transfer. A cancel that was already reported ends without an
  // event, and a failure may first turn into a restart with smaller blocks; otherwise queued work
  // is taken back and one final event is pushed.
  void finish_outgoing(OutgoingTransfer& t, EventType type) {
    if (t.settled_at) {
      end_settled_quietly(t);
      return;
    }
    if (type == EventType::outgoing_failed && try_geometry_fallback(t, latest_time)) return;
    // Set before the event is built, so that stamp_outgoing freezes the final rate.
    t.ended = true;
    take_back_actions(t);
    const Reason reason = t.local_failure != Reason::none ? t.local_failure : t.arq->failure_reason();
    // An abort sent because of a local failure comes back as cancelled; the user must see the
    // failure that caused it.
    if (t.local_failure != Reason::none && type == EventType::outgoing_cancelled) type = EventType::outgoing_failed;
    auto e = outgoing_event(type, t);
    if (type == EventType::outgoing_failed) e.failure_reason = static_cast<std::uint8_t>(reason);
    if (type == EventType::outgoing_cancelled) {
      if (t.arq->abort_unanswered() || t.abandoned) {
        e.cancel_outcome = kZvkCancelNoAnswer;
      } else {
        // 0 is the peer's confirmation. Another answer still ends the transfer but is reported as
        // such.
        e.cancel_outcome = t.arq->abort_result() == 0 ? kZvkCancelAbortConfirmed : kZvkCancelAbortAnsweredOtherwise;
      }
    }
    push_event(std::move(e));
    if (type == EventType::outgoing_completed) ++counters.completed;
    if (type == EventType::outgoing_failed) {
      ++counters.failed;
      if (reason == Reason::no_progress) ++counters.stalled;
    }
  }

  // ---- outgoing: recovery --------------------------------------------------

  void restart_session(OutgoingTransfer& t, TimePoint now) {
    // A fresh id keeps late replies to the old session from matching the new one.
    t.session_id = allocate_session_id();
    clear_burst(t);
    t.burst_cap = 0;
    t.data_refusals = 0;
    t.resent_counted = 0;
    t.arq = std::make_unique<ZvkFileSenderArq>(sender_arq_config(t));
    // The machine starts again from the offer. What the receiver already holds comes back in the
    // summary of its acceptance.
    t.arq->start();
    t.hold_off_until = now + ms(offer_backoff_jitter());
    // The flags are rebuilt because the number of blocks may have changed.
    reset_on_air(t);
    t.restart_pending = true;
    push_event(outgoing_event(EventType::outgoing_restarted, t));
  }

  void begin_resync(OutgoingTransfer& t, TimePoint now) {
    ++t.resync_count;
    ++counters.resyncs;
    // With a limit of 2 the third resync gives up. This ending does not pass through
    // finish_outgoing, so no smaller block size is tried.
    if (t.resync_count > config.resync_limit) {
      t.ended = true;
      take_back_actions(t);
      ++counters.failed;
      auto e = outgoing_event(EventType::outgoing_failed, t);
      e.failure_reason = static_cast<std::uint8_t>(Reason::peer_silent);
      push_event(std::move(e));
      return;
    }
    // Old actions are recalled and dropped, and the higher generation then makes the outcomes of
    // those already with the host harmless.
    take_back_actions(t);
    ++t.generation;
    restart_session(t, now);
  }

  // Tries again with blocks of half the size when data does not get through. It applies to a
  // stall, or to silence after data was sent and before all of it was confirmed; a cancelled
  // transfer is not revived.
  bool try_geometry_fallback(OutgoingTransfer& t, TimePoint now) {
    if (!config.geometry_fallback || t.cancel_requested) return false;
    const Reason reason = t.local_failure != Reason::none ? t.local_failure : t.arq->failure_reason();
    const bool stalled = reason == Reason::no_progress;
    const bool silent_mid_data =
        reason == Reason::peer_silent && t.arq->blocks_sent() != 0 && !t.arq->all_acknowledged();
    if (!stalled && !silent_mid_data) return false;
    // At most three halvings, and none once the minimum is reached: 1024 goes to 512, 256 and 128,
    // or with a minimum of 200 to 512, 256 and 200.
    if (config.min_block_size >= t.manifest.block_size || t.manifest.block_count == 0 || t.fallbacks_used >= 3) {
      return false;
    }
    ++t.fallbacks_used;
    ++counters.fallbacks;
    take_back_actions(t);
    ++t.generation;
    const auto block_size = std::max<std::uint16_t>(static_cast<std::uint16_t>(t.manifest.block_size / 2),
                                                    config.min_block_size);
    const auto count = zvk_file_block_count_for(t.manifest.file_size, block_size);
    if (!count) return false;
    t.manifest.block_size = block_size;
    t.manifest.block_count = *count;
    // The old reason must go, or the next ending would report it and could not be judged by its
    // own cause.
    t.local_failure = Reason::none;
    t.resync_count = 0;
    // The manifest now describes other blocks, so nothing counts as held beforehand.
    t.bytes_held_at_start = 0;
    restart_session(t, now);
    return true;
  }

  // Takes back a request the host has not pulled yet and tells the machine, which otherwise would
  // wait for an outcome.
  bool withdraw_unpulled_request(OutgoingTransfer& t) {
    const auto it = std::find_if(pending.begin(), pending.end(), [&](const QueuedAction& q) {
      return q.action_class == kZvkActionRequest && q.transfer_id == t.transfer_id && q.generation == t.generation;
    });
    if (it == pending.end()) return false;
    const K kind = it->request_kind;
    pending.erase(it);
    return t.arq->on_request_withdrawn(kind);
  }

  void recover_orphaned_request(OutgoingTransfer& t) {
    const S s = t.arq->state();
    std::optional<K> kind;
    if (s == S::offer_dispatched) kind = K::offer;
    if (s == S::poll_dispatched) kind = K::poll;
    if (s == S::finish_dispatched) kind = K::finish;
    if (s == S::abort_dispatched) kind = K::abort;
    // The machine says dispatched but no queue holds the action, so no outcome will come.
    // Withdrawing it makes the request due again.
    if (kind && !has_pipeline_action_for(t.transfer_id)) t.arq->on_request_withdrawn(*kind);
  }

  // ---- outgoing: operator and host controls --------------------------------

  bool pause(std::uint64_t id) {
    OutgoingTransfer* tp = find_outgoing(id);
    if (!tp || tp->ended) return false;
    OutgoingTransfer& t = *tp;
    // An open burst is closed first, so that the machine is not left waiting for blocks this pause
    // removes.
    if (t.burst_active && t.arq->state() == S::burst_in_flight) t.arq->on_burst_transmitted();
    withdraw_unpulled_request(t);
    if (!t.arq->request_pause()) return false;
    // Recalled only if the pause took effect now. If the machine deferred it, the request with the
    // host still has to run its course.
    if (t.arq->state() == S::paused) recall_outstanding_for(t.transfer_id);
    drop_queued_for(t.transfer_id);
    clear_burst(t);
    return true;
  }

  bool resume(std::uint64_t id) {
    OutgoingTransfer* tp = find_outgoing(id);
    if (!tp || tp->ended) return false;
    const bool was_paused = tp->arq->state() == S::paused;
    if (!tp->arq->resume()) return false;
    // Only a real pause raises the doubt; taking back a deferred one does not.
    if (was_paused) tp->maybe_lapsed = true;
    tp->watchdog_since.reset();
    return true;
  }

  // Reports a cancel without waiting for the peer, if configured. The abort exchange goes on
  // unseen until it ends or supervise_outgoing stops it after cancel_settle_ms.
  bool settle_cancel_now(OutgoingTransfer& t) {
    if (config.cancel_settle_ms <= 0 || t.settled_at) return false;
    t.settled_at = latest_time;
    auto e = outgoing_event(EventType::outgoing_cancelled, t);
    e.cancel_outcome = kZvkCancelSettledAtOnce;
    push_event(std::move(e));
    return true;
  }

  void finish_silent_cancel(OutgoingTransfer& t) {
    t.ended = true;
    t.cancel_waits_for_offer = false;
    take_back_actions(t);
    auto e = outgoing_event(EventType::outgoing_cancelled, t);
    e.cancel_outcome = kZvkCancelSilent;
    push_event(std::move(e));
  }

  void end_settled_quietly(OutgoingTransfer& t) {
    t.ended = true;
    take_back_actions(t);
    clear_burst(t);
  }

  // Ends a transfer for the user in the mildest way that fits: an abort if the peer may know the
  // session, a wait for the outcome if the offer is with the host, and otherwise a silent end.
  bool cancel(OutgoingTransfer& t) {
    t.cancel_requested = true;
    if (t.offer_on_air) {
      if (t.arq->request_abort()) {
        take_back_actions(t);
        clear_burst(t);
        settle_cancel_now(t);
        return true;
      }
      const S s = t.arq->state();
      // A second cancel while the abort is under way succeeds without doing anything more.
      if (s == S::abort_pending || s == S::abort_dispatched || s == S::awaiting_abort_reply) return true;
      // The machine cannot send an abort from its present state, so the transfer ends here without
      // an answer from the peer.
      t.ended = true;
      take_back_actions(t);
      clear_burst(t);
      auto e = outgoing_event(EventType::outgoing_cancelled, t);
      e.cancel_outcome = kZvkCancelNoAnswer;
      push_event(std::move(e));
      return true;
    }
    const bool offer_with_host = std::any_of(in_flight.begin(), in_flight.end(), [&](const QueuedAction& q) {
      return q.action_class == kZvkActionRequest && q.transfer_id == t.transfer_id && q.request_kind == K::offer;
    });
    if (offer_with_host) {
      // The offer is recalled, but whether it went out is known only from its outcome;
      // on_tx_outcome then completes the cancel.
      t.cancel_waits_for_offer = true;
      take_back_actions(t);
      return true;
    }
    finish_silent_cancel(t);
    return true;
  }

  // Ends a transfer at once, with no abort to the peer. A reason makes it a failure, none makes it
  // a cancel. cancel_requested is set as well, which rules out a restart.
  bool stop(std::uint64_t id, Reason reason) {
    OutgoingTransfer* tp = find_outgoing(id);
    if (!tp || tp->ended) return false;
    OutgoingTransfer& t = *tp;
    if (t.settled_at) {
      end_settled_quietly(t);
      return true;
    }
    t.cancel_requested = true;
    t.ended = true;
    take_back_actions(t);
    clear_burst(t);
    auto e = outgoing_event(reason != Reason::none ? EventType::outgoing_failed : EventType::outgoing_cancelled, t);
    e.failure_reason = static_cast<std::uint8_t>(reason);
    e.cancel_outcome = t.offer_on_air ? kZvkCancelNoAnswer : kZvkCancelSilent;
    push_event(std::move(e));
    return true;
  }

  void prune_terminal_outgoing(TimePoint now) {
    std::size_t ended = 0;
    for (auto& t : outgoing) {
      if (!t.ended) continue;
      ++ended;
      // Dated when first seen here, so the retention time starts at this service turn and the
      // various endings need not set it.
      if (!t.ended_at) t.ended_at = now;
    }
    // Runs every service turn: with nothing ended there is nothing to compact.
    if (ended == 0) return;
    std::size_t excess = ended > kZvkFileQueueBound ? ended - kZvkFileQueueBound : 0;
    const auto keep = std::chrono::minutes(config.ended_retention_min);
    std::deque<OutgoingTransfer> kept;
    for (auto& t : outgoing) {
      bool remove = false;
      // An ended transfer whose action is still with the host stays, so that the outcome finds it.
      if (t.ended && !has_pipeline_action_for(t.transfer_id)) {
        // Beyond the bound, the earliest in the list go first, whatever their age.
        if (excess > 0) {
          remove = true;
          --excess;
        } else if (now - *t.ended_at >= keep) {
          remove = true;
        }
      }
      if (!remove) kept.push_back(std::move(t));
    }
    // Moves the transfers into a new deque. Pointers from find_outgoing or active_outgoing do not
    // survive this call.
    outgoing = std::move(kept);
  }

  // One turn of care for the sending side: it ends settled cancels, prunes, runs the watchdog and
  // timers of the active transfer and makes its next action.
  void supervise_outgoing(TimePoint now, bool busy, bool held) {
    for (auto& t : outgoing) {
      if (!t.ended && t.settled_at && now - *t.settled_at >= ms(config.cancel_settle_ms)) end_settled_quietly(t);
    }
    prune_terminal_outgoing(now);
    OutgoingTransfer* tp = active_outgoing();
    if (!tp) return;
    OutgoingTransfer& t = *tp;
    // When another transfer becomes active, its watchdog starts afresh, so time spent in the queue
    // is not held against it.
    if (t.transfer_id != last_watched) {
      last_watched = t.transfer_id;
      t.watchdog_since.reset();
    }
    if (held) {
      // While automatic traffic is held back the watchdog does not run, and it starts from zero
      // afterwards.
      t.watchdog_since.reset();
    } else if (config.offer_watchdog_ms > 0 && !t.accepted && !t.cancel_requested) {
      if (!t.watchdog_since) {
        t.watchdog_since = now;
      } else if (now - *t.watchdog_since >= ms(config.offer_watchdog_ms)) {
        ++counters.failed;
        // Tells apart an offer that went out and got no answer from one the host never managed to
        // transmit.
        stop(t.transfer_id, t.offer_on_air ? Reason::offer_unanswered : Reason::offer_never_sent);
        return;
      }
    }
    // Comes before the timers and before service_outgoing, so that a lost request can be made
    // again in this same turn.
    recover_orphaned_request(t);
    t.arq->service(now, busy);
    if (t.arq->response_timed_out()) {
      const S before = t.arq->state();
      if (!t.arq->retry_timed_out_request()) {
        // Silence where the session may have lapsed is answered with a new session instead of a
        // failure. The state before the retry is needed because the retry has already moved the
        // machine to failed.
        if (t.arq->state() == S::failed && t.arq->failure_reason() == Reason::peer_silent &&
            (before == S::awaiting_status || before == S::awaiting_finish_reply) && session_may_have_lapsed(t, now)) {
          begin_resync(t, now);
        } else {
          finish_from_arq(t);
        }
        return;
      }
      // A repeated offer waits a random time; polls and finishes are repeated without that delay.
      if (t.arq->pending_request() == K::offer) t.hold_off_until = now + ms(offer_backoff_jitter());
    }
    service_outgoing(t, now);
  }

  // ---- whole manager -------------------------------------------------------

  void service(TimePoint now, bool busy, bool held) {
    last_service = now;
    note_time(now);
    // Outcomes come first, so blocks and answers the store has finished count before sessions are
    // checked for lapse.
    take_store_outcomes();
    // The writer holds the same store as `store`; the hour is looked at
    // first, so that an idle pass reads only the manager's own fields.
    if ((!last_partial_expiry || now - *last_partial_expiry > kPartialExpiryInterval) && store) {
      // Noted even if the writer takes no job; the next try is then due after the usual interval.
      last_partial_expiry = now;
      ZvkStoreJob job;
      job.kind = ZvkStoreJobKind::expire;
      job.max_age = std::chrono::hours(config.partial_retention_h);
      submit_job(std::move(job));
    }
    expire_idle_incoming(now);
    prune_incoming(now);
    supervise_outgoing(now, busy, held);
  }

  // Ends everything when the radio stops. Nothing more is sent to a peer; each live transfer is
  // closed here with an event.
  void abandon_all() {
    for (auto& t : outgoing) {
      if (t.ended) continue;
      // The user had already asked for the end, so it is reported as a cancel without an answer
      // and not as a failure.
      if (t.cancel_requested) {
        t.abandoned = true;
        finish_outgoing(t, EventType::outgoing_cancelled);
      } else {
        t.local_failure = Reason::radio_stopped;
        finish_outgoing(t, EventType::outgoing_failed);
      }
      t.ended = true;  // a settled cancel ends quietly and a fallback must not restart now
      // The last event is marked only if it belongs to this transfer, because a settled cancel has
      // pushed none.
      if (!events.empty() && events.back().transfer_id == t.transfer_id) events.back().radio_stopped = true;
    }
    for (auto& [k, t] : incoming) {
      if (t.finished) continue;
      end_incoming(t, latest_time);
      auto e = incoming_event(EventType::incoming_expired, t);
      e.radio_stopped = true;
      e.rate = incoming_final_rate(t, false);
      push_event(std::move(e));
    }
    // The open jobs still with the writer are not stopped; offer_opened finds no entry for them
    // and drops their outcome.
    opening.clear();
    pending.clear();
  }

  void on_inbound(std::string_view station, const ZvkFileMessage& message, TimePoint now,
                  std::optional<TimePoint> received_at) {
    note_time(now);
    const TimePoint t_rx = received_at.value_or(now);
    // The cases follow the order of alternatives in ZvkFileMessage, and std::get throws if the two
    // disagree, so a change to the variant needs a change here.
    switch (message.index()) {
      case 0: handle_offer(station, std::get<ZvkFileOffer>(message), now, t_rx); break;
      case 1: handle_offer_reply(station, std::get<ZvkFileOfferReply>(message), now); break;
      case 2: handle_data(station, std::get<ZvkFileData>(message), now, t_rx); break;
      case 3: handle_poll(station, std::get<ZvkFilePoll>(message), now); break;
      case 4: handle_status(station, std::get<ZvkFileStatus>(message), now); break;
      case 5: handle_finish(station, std::get<ZvkFileFinish>(message), now, t_rx); break;
      case 6: handle_finish_reply(station, std::get<ZvkFileFinishReply>(message), now); break;
      case 7: handle_abort(station, std::get<ZvkFileAbort>(message), now); break;
      case 8: handle_abort_reply(station, std::get<ZvkFileAbortReply>(message)); break;
      default: break;
    }
    // Work that is already done is taken at once, so its reply need not wait for the next service
    // turn.
    take_store_outcomes();
  }

  // ---- views ---------------------------------------------------------------

  bool settled(std::uint64_t id) const {
    for (const auto& t : outgoing) {
      if (t.transfer_id == id) return t.settled_at.has_value();
    }
    return false;
  }

  bool transfer_exists(std::uint64_t id) const {
    return std::any_of(outgoing.begin(), outgoing.end(), [&](const auto& t) { return t.transfer_id == id; });
  }

  bool awaiting_response() const {
    // A reply to a peer has transfer id 0 and counts. Actions of a cancel that was already
    // reported do not, so they do not make the host look busy.
    const auto counts = [&](const QueuedAction& q) {
      return q.transfer_id == 0 || !transfer_exists(q.transfer_id) || !settled(q.transfer_id);
    };
    if (std::any_of(in_flight.begin(), in_flight.end(), counts) || std::any_of(pending.begin(), pending.end(), counts)) {
      return true;
    }
    return std::any_of(outgoing.begin(), outgoing.end(),
                       [](const auto& t) { return !t.ended && !t.settled_at && t.arq->timer_armed(); });
  }

  std::optional<std::string> awaiting_response_peer() const {
    if (!awaiting_response()) return std::nullopt;
    // Narrower than the test in awaiting_response: an action whose transfer is gone names no peer
    // here. If nothing else does either, the empty string at the end says that something waits but
    // not for whom.
    const auto counts = [&](const QueuedAction& q) {
      return q.transfer_id == 0 || (transfer_exists(q.transfer_id) && !settled(q.transfer_id));
    };
    for (const auto* queue : {&in_flight, &pending}) {
      for (const auto& q : *queue) {
        if (counts(q)) return q.peer;
      }
    }
    for (const auto& t : outgoing) {
      if (!t.ended && !t.settled_at && t.arq->timer_armed()) return t.destination;
    }
    return std::string();
  }

  // Copies the state of both tables for display, ended transfers included as long as they are
  // kept.
  std::vector<ZvkFileTransferSnapshot> snapshots() const {
    std::vector<ZvkFileTransferSnapshot> out;
    out.reserve(outgoing.size() + incoming.size());
    for (const auto& t : outgoing) {
      ZvkFileTransferSnapshot s;
      s.transfer_id = t.transfer_id;
      s.outgoing = true;
      s.active = !t.ended;
      s.paused = t.arq->state() == S::paused;
      s.settling = !t.ended && t.settled_at.has_value();
      s.station = t.destination;
      s.file_name = t.manifest.file_name;
      s.file_size = t.manifest.file_size;
      s.blocks_done = t.arq->acknowledged_count();
      s.block_count = t.manifest.block_count;
      s.blocks_on_air = t.blocks_on_air;
      s.data_transmitted = t.data_transmitted;
      s.repeats_transmitted = t.repeats_transmitted;
      s.session_id = t.session_id;
      s.object_id = t.manifest.object_id;
      s.poll_round = t.arq->round();
      s.retries = t.arq->retries_used();
      s.resyncs = t.resync_count;
      if (!t.ended && !t.accepted && t.offer_on_air) {
        // Counts from 1 for display: no retry used yet is attempt 1, and 3 retries make 4
        // attempts. The cap keeps the sum inside a byte.
        s.offer_attempt = static_cast<std::uint8_t>(std::min(t.arq->retries_used() + 1, 255));
        s.offer_attempts = static_cast<std::uint8_t>(std::min(config.offer_timing.retries + 1, 255));
      }
      // The later of the last transmission and the last reply; with one of them missing, the other
      // is used, and with neither the field stays empty.
      if (t.last_transmitted_at && t.last_reply_at) {
        s.last_activity = std::max(*t.last_transmitted_at, *t.last_reply_at);
      } else if (t.last_transmitted_at) {
        s.last_activity = t.last_transmitted_at;
      } else {
        s.last_activity = t.last_reply_at;
      }
      s.started_ms = t.started_at_ms;
      s.was_accepted = t.accepted;
      s.restart_pending = t.restart_pending;
      // After the end the stored figure is read. It is empty if no rate could be worked out.
      s.rate = t.ended ? t.rate.frozen_rate : t.rate.live();
      out.push_back(std::move(s));
    }
    for (const auto& [k, t] : incoming) {
      ZvkFileTransferSnapshot s;
      s.active = !t.finished;
      s.station = t.reply_to;
      s.file_name = t.stored.manifest.file_name;
      if (t.completed_file && !t.completed_file->path.empty()) {
        // u8string yields char8_t in C++20, which does not convert to std::string, so the UTF-8
        // bytes are copied one by one.
        const auto u8 = t.completed_file->path.u8string();
        s.local_path.assign(u8.begin(), u8.end());
      }
      s.file_size = t.stored.manifest.file_size;
      s.blocks_done = t.arq->blocks_held();
      s.block_count = t.stored.manifest.block_count;
      s.session_id = t.session_id;
      s.object_id = t.stored.manifest.object_id;
      s.last_activity = t.last_heard;
      s.started_ms = t.started_ms;
      s.was_accepted = true;
      s.rate = t.finished ? t.rate.frozen_rate : t.rate.live();
      out.push_back(std::move(s));
    }
    return out;
  }

  static ZvkFilePipelineEntry entry_of(const QueuedAction& q) {
    return ZvkFilePipelineEntry{q.intent_id, q.action_class, q.transfer_id, q.generation,
                                static_cast<std::uint8_t>(q.request_kind), q.block};
  }

  // A copy of the internal queues and of the active transfer's state. The fields for the active
  // transfer keep their defaults if there is none.
  ZvkFileManagerDiagnostics diagnostics() {
    ZvkFileManagerDiagnostics d;
    for (const auto& q : in_flight) d.in_flight.push_back(entry_of(q));
    for (const auto& q : pending) d.pending.push_back(entry_of(q));
    d.recalled.assign(recalled.begin(), recalled.end());
    if (const OutgoingTransfer* t = active_outgoing()) {
      d.has_active = true;
      d.active_transfer_id = t->transfer_id;
      d.active_state = static_cast<std::uint8_t>(t->arq->state());
      d.burst_active = t->burst_active;
      d.burst_queue.assign(t->burst_queue.begin(), t->burst_queue.end());
      d.hold_off_armed = t->hold_off_until.has_value();
      d.ready_probe_armed = t->ready_probe_at.has_value();
      d.timer_armed = t->arq->timer_armed();
      d.poll_round = t->arq->round();
      d.retries = t->arq->retries_used();
    }
    for (const auto& t : outgoing) d.live_outgoing += (!t.ended && t.arq->state() != S::paused) ? 1 : 0;
    d.out_of_order_outcomes = out_of_order_outcomes;
    d.out_of_order_block = out_of_order_block;
    d.out_of_order_front = out_of_order_front;
    d.out_of_order_queue_length = out_of_order_queue_length;
    d.counters = counters;
    return d;
  }
};

ZvkFileTransferManager::ZvkFileTransferManager(ZvkFileTransferManagerConfig config,
                                               std::shared_ptr<IZvkTransferStore> store)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(store))) {}

// Defined here because unique_ptr needs the complete Impl to delete it, and the type is complete
// only in this source.
ZvkFileTransferManager::~ZvkFileTransferManager() = default;

void ZvkFileTransferManager::on_inbound(std::string_view station, const ZvkFileMessage& message, TimePoint now,
                                        std::optional<TimePoint> received_at) {
  impl_->on_inbound(station, message, now, received_at);
}

void ZvkFileTransferManager::service(TimePoint now, bool busy) { impl_->service(now, busy, automatic_traffic_held); }
bool ZvkFileTransferManager::has_outgoing() const { return !impl_->outgoing.empty(); }

// Tells until when service would have nothing to do. No value means that it must run now; with a
// store and empty tables the only thing left is the hourly expiry.
std::optional<ZvkFileTransferManager::TimePoint> ZvkFileTransferManager::idle_until() const {
  const Impl& m = *impl_;
  if (!m.opening.empty() || !m.outgoing.empty() || !m.incoming.empty() || !m.pending.empty() ||
      !m.in_flight.empty() || !m.recalled.empty() || !m.events.empty() || m.outcomes_owed != 0) {
    return std::nullopt;
  }
  // Then a pass takes no outcome, walks empty tables and queues nothing: it
  // notes its time, and submits the expiry once the interval has passed.
  if (!m.store) return TimePoint::max();
  if (!m.last_partial_expiry) return std::nullopt;
  return *m.last_partial_expiry + kPartialExpiryInterval;
}

// Records the time of a pass that was skipped, as service would have done, so latest_time does not
// lag behind.
void ZvkFileTransferManager::note_idle_pass(TimePoint now) {
  impl_->last_service = now;
  impl_->note_time(now);
}

bool ZvkFileIdleGate::runs(TimePoint now, ZvkFileTransferManager& files) {
  // `<=` fits the `>` in service: exactly at until_ the expiry is not due yet, so that pass can
  // still be skipped.
  if (idle_ && now <= until_) {
    skipped_ = now;
    return false;
  }
  wake(files);
  return true;
}

// Must be called before the manager is used after skipped passes. It hands over the time of the
// last one and resets the gate, so the next pass runs.
ZvkFileTransferManager& ZvkFileIdleGate::wake(ZvkFileTransferManager& files) {
  if (skipped_) files.note_idle_pass(*skipped_);
  *this = ZvkFileIdleGate{};
  return files;
}

// To be called after a pass has run; it reads from the manager whether the coming ones may be
// skipped.
void ZvkFileIdleGate::passed(const ZvkFileTransferManager& files) {
  const std::optional<TimePoint> until = files.idle_until();
  idle_ = until.has_value();
  if (until) until_ = *until;
}

void ZvkFileTransferManager::abandon_all() { impl_->abandon_all(); }

// Waits for the writer and then applies the results. Applying them can queue new work, such as an
// abandon after a digest mismatch, and that is not waited for.
void ZvkFileTransferManager::settle_store() {
  impl_->writer->wait_idle();
  impl_->take_store_outcomes();
}

std::size_t ZvkFileTransferManager::store_work_outstanding() const { return impl_->writer->outstanding(); }

ZvkStoreWriter& ZvkFileTransferManager::store_writer() { return *impl_->writer; }

bool ZvkFileTransferManager::poll_event(ZvkFileTransferEvent& out) {
  if (impl_->events.empty()) return false;
  out = std::move(impl_->events.front());
  impl_->events.pop_front();
  return true;
}

std::vector<ZvkFileTransferSnapshot> ZvkFileTransferManager::snapshots() const { return impl_->snapshots(); }

ZvkFileManagerDiagnostics ZvkFileTransferManager::diagnostics() const { return impl_->diagnostics(); }

std::uint64_t ZvkFileTransferManager::send_file(std::string_view destination, std::shared_ptr<IZvkFileSource> source,
                                                const ZvkFileManifest& manifest, std::string* error) {
  return impl_->send_file(destination, std::move(source), manifest, error);
}

std::optional<ZvkFileTxAction> ZvkFileTransferManager::poll_tx_action() { return impl_->poll_tx_action(); }

std::vector<ZvkFileTxAction> ZvkFileTransferManager::poll_tx_burst(std::uint64_t most) {
  return impl_->poll_tx_burst(most);
}

void ZvkFileTransferManager::on_tx_outcome(std::uint64_t intent_id, ZvkFileTxOutcome outcome, TimePoint sent_at,
                                           std::optional<TimePoint> on_air_end) {
  impl_->on_tx_outcome(intent_id, outcome, sent_at, on_air_end);
}

std::optional<std::uint64_t> ZvkFileTransferManager::poll_recalled_intent() {
  if (impl_->recalled.empty()) return std::nullopt;
  const std::uint64_t id = impl_->recalled.front();
  impl_->recalled.pop_front();
  return id;
}

bool ZvkFileTransferManager::awaiting_response() const { return impl_->awaiting_response(); }

std::optional<ZvkFileTransferManager::TimePoint> ZvkFileTransferManager::last_data_received() const {
  return impl_->last_data_received;
}

std::optional<std::string> ZvkFileTransferManager::awaiting_response_peer() const {
  return impl_->awaiting_response_peer();
}

bool ZvkFileTransferManager::cancel_transfer(std::uint64_t transfer_id) {
  auto* t = impl_->find_outgoing(transfer_id);
  if (!t || t->ended) return false;
  return impl_->cancel(*t);
}

bool ZvkFileTransferManager::pause_transfer(std::uint64_t transfer_id) { return impl_->pause(transfer_id); }

bool ZvkFileTransferManager::resume_transfer(std::uint64_t transfer_id) { return impl_->resume(transfer_id); }

bool ZvkFileTransferManager::stop_outgoing_transfer(std::uint64_t transfer_id, ZvkFileSenderFailureReason reason) {
  return impl_->stop(transfer_id, reason);
}

namespace {

// Mixes the bits of a 64-bit value so that inputs close together, such as two clock readings, give
// results far apart.
std::uint64_t splitmix_finish(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

std::atomic<std::uint64_t> g_entropy_calls{0};

}  // namespace

// Hashes a source in pieces of 64 KiB, so a large file is not held in memory: 150000 bytes are
// read as 65536, 65536 and 18928. If a read fails, the digest is left untouched.
bool zvk_file_source_digest(const IZvkFileSource& source, std::array<std::uint8_t, 32>& digest) {
  constexpr std::uint64_t kPiece = 65536;
  const std::uint64_t size = source.size();
  ax25::Sha256 sha;
  std::vector<std::uint8_t> piece;
  for (std::uint64_t offset = 0; offset < size;) {
    piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - offset)));
    if (!source.read(offset, piece)) return false;
    sha.update(piece);
    offset += piece.size();
  }
  digest = sha.finish();
  return true;
}

// Gives a seed that differs between runs and between calls. It mixes a random device with two
// clocks and a call counter, so one poor source does not decide the result.
std::uint64_t zvk_file_session_entropy() {
  std::uint64_t random = 0;
  try {
    std::random_device device("default");
    const std::uint64_t first = device();
    const std::uint64_t second = device();
    // The device yields 32 bits per call, so two draws fill the upper and the lower half.
    random = (first << 32) ^ second;
  } catch (...) {
    random = 0;  // no usable device: the clocks and the counter still differ
  }
  const auto system_ticks =
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  const auto steady_ticks = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
  // Two calls within the same clock tick still get different counter values.
  const std::uint64_t counter = g_entropy_calls.fetch_add(1);
  const std::uint64_t a = splitmix_finish(system_ticks + kDefaultSeed);
  const std::uint64_t b = splitmix_finish((steady_ticks ^ 0x5BD1E995ULL) + kDefaultSeed);
  const std::uint64_t c = splitmix_finish(counter + 0xC37D6E4ACEB75932ULL);
  const std::uint64_t result = splitmix_finish((a ^ b ^ random ^ c) + kDefaultSeed);
  // The result is never 0, which the manager's configuration would replace by its fixed default
  // seed.
  return result == 0 ? kDefaultSeed : result;
}

std::int64_t zvk_file_bounded_busy_budget(const ZvkFileTransferManagerConfig& config) {
  // Widened before multiplying: 3 retries with a quiet timeout of 4000 ms give 12000 ms.
  return static_cast<std::int64_t>(config.offer_timing.retries) * config.offer_timing.quiet_timeout_ms;
}

}  // namespace tandrel::transport
