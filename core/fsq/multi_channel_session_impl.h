#pragma once

// Private state of MultiChannelSession, shared by its source files only.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/fsq/fsq_protocol_session.h"
#include "core/fsq/multi_channel_session.h"
#include "core/station/group_signal_report.h"

namespace tandrel {

// A map that forgets its oldest insertion once it holds `capacity` keys, so
// tables fed from the air stay bounded; each forgotten key is counted.
template <typename Value>
class BoundedKeyMap {
 public:
  explicit BoundedKeyMap(std::size_t capacity, std::uint64_t* drops) : capacity_(capacity), drops_(drops) {}

  const Value* find(const std::string& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  bool contains(const std::string& key) const { return map_.count(key) != 0; }
  void put(const std::string& key, Value value) {
    auto it = map_.find(key);
    if (it != map_.end()) {
      it->second = std::move(value);
      return;
    }
    while (map_.size() >= capacity_ && !order_.empty()) {
      map_.erase(order_.front());
      order_.pop_front();
      if (drops_) ++*drops_;
    }
    map_.emplace(key, std::move(value));
    order_.push_back(key);
  }
  std::size_t size() const { return map_.size(); }

 private:
  std::size_t capacity_;
  std::uint64_t* drops_;
  std::unordered_map<std::string, Value> map_;
  std::deque<std::string> order_;
};

// Why a queued entry was dropped before it went out, on its row as the
// history keeps it: stored as it stands, like every delivery detail.
inline constexpr std::string_view kDroppedBudget =
    "Not sent: the airtime this station allows itself for automatic traffic was used up.";
inline constexpr std::string_view kDroppedTooWide =
    "Not sent: automatic traffic may not use a signal this wide on this band.";
inline constexpr std::string_view kDroppedExpired = "Not sent: it waited more than 120 s for its turn on the channel.";
inline constexpr std::string_view kDroppedStopped = "Not sent: the transmitter was stopped.";
inline constexpr std::string_view kDroppedRelayOff = "Not sent: relaying for others was turned off.";

struct MultiChannelSession::Impl {
  using TimePoint = MultiChannelSession::TimePoint;

  // Bounds of the tables the air can feed and nothing else trims. Head
  // message keys only matter while a head's log still holds the message.
  static constexpr std::size_t kCopyTableCapacity = 8192;
  static constexpr std::size_t kAnswerTimesCapacity = 512;
  static constexpr std::size_t kMaxKeptMessages = 512;
  static constexpr std::size_t kMaxDecodes = 4096;
  static constexpr std::size_t kMaxMailboxEntries = 512;

  enum class Origin : std::int32_t { by_operator = 0, automatic = 1, presence = 2, uncharged = 3 };

  struct Layout {
    std::vector<std::uint64_t> head_slot;
    std::vector<std::vector<std::uint64_t>> slot_heads;
    std::vector<std::uint64_t> slot_own_head;
    std::vector<bool> wider_than_own;
  };

  struct Pending {
    std::string id;
    SendRequest request;
    std::string peer;
    ConversationMessage message;
    std::string reply_key;
    TimePoint not_before{};
    bool head_wait_started = false;
    TimePoint head_wait_since{};
    transport::AutomaticTxClass tx_class = transport::AutomaticTxClass::answer;
    bool by_operator = false;
    bool charged_exchange = false;
    bool uncharged = false;
    TimePoint enqueued_at{};
    std::string relay_source;
    std::string relay_next_hop;
    std::uint64_t relay_head = 0;
    bool relay_expects_answer = false;
    std::optional<std::int64_t> holdoff_ms;
    bool presence = false;
  };

  struct Dispatched {
    std::string entry_id;
    std::string head_message_id;
    std::uint64_t slot = 0;
    std::uint64_t head = 0;
    std::string peer;
    bool stopped = false;
    std::string text;
    std::string destination;
    std::string first_hop;
    MessageRole role = MessageRole::none;
    std::string carry_key;
    bool presence = false;
    std::int64_t airtime_ms = 0;
  };

  struct HeardOn {
    TimePoint at{};
    std::uint64_t head = 0;
  };

  struct Decode {
    std::string head_key;
    TimePoint first_seen{};
    std::optional<double> snr;
    std::uint32_t assurance = 0;
    std::uint64_t head = 0;
    bool clean_framing = true;
    double symbol_rate = 0.0;
    std::optional<double> speed_misfit;
    bool verified = false;
    // Kept to recognise a misread copy of the same transmission.
    std::string source;       // lowered
    std::optional<double> fit;  // speed misfit of the first copy, whatever the option
  };

  struct AssuranceOverride {
    std::uint32_t assurance = 0;
    bool crc_valid = false;
    bool crc16_verified = false;
    bool recovered_framing = false;
    std::uint32_t assurance_flags = 0;
    std::optional<bool> crc16_present;
  };

  struct DeferredReply {
    TimePoint due{};
    std::string requester_key;
    std::string source_key;
    DirectedCommand command = DirectedCommand::None;
    SendRequest request;
    std::string answer_key;
    bool is_echo = false;
    bool echo_counted = true;
  };

  struct GroupAnswer {
    TimePoint due{};
    std::string requester_key;
    SendRequest request;
    std::string answer_key;
  };

  struct ReverseHop {
    std::string via;
    TimePoint at{};
  };

  struct OwedRelayRefusal {
    std::string requester;
    std::string source;
    std::string next_hop;
    std::uint64_t head = 0;
  };

  enum class RelayRefusalReason : std::uint8_t { Busy = 0, NotRelaying = 1 };

  // What the snapshot keeps of one head between calls: the head's own
  // revision and the session's render revision it was built at.
  struct HeadView {
    // The head's own snapshot, kept while its revision stands.
    bool raw_valid = false;
    std::uint64_t raw_revision = 0;
    SessionSnapshot raw;
    // The rendered rows and heard list built from it.
    bool valid = false;
    std::uint64_t head_revision = 0;
    std::uint64_t render_revision = 0;
    std::vector<HeardStation> heard;
    std::vector<SlotMessage> rows;
  };

  // Mirrors what the head's monitor reports say is being received.
  struct HeadReception {
    std::string from;
    std::string text;
  };

  Impl(MultiChannelSessionOptions o, WallClock clock);

  WallTime wall_now() const;

  // Structure.
  WallClock wall_clock;
  MultiChannelSessionOptions options;
  SlotCoordinator coordinator;
  std::vector<std::unique_ptr<FsqProtocolSession>> sessions;
  Layout layout;
  std::vector<std::string> key_prefixes;
  std::uint32_t reshape_generation = 0;
  std::optional<std::chrono::milliseconds> ptt_tail_override;
  std::deque<SlotMessage> retired_messages;
  std::vector<TimePoint> head_ticked_at;
  std::vector<HeadReception> head_receptions;

  // Outgoing traffic.
  std::deque<Pending> pending;
  std::uint64_t next_entry_number = 1;
  std::optional<Dispatched> dispatched;
  std::deque<SlotAction> actions;
  std::deque<SlotMessage> dropped_messages;
  bool transmit_start_permitted = true;
  bool whole_channel_clear = true;
  bool holding_for_clear_channel = false;
  bool clear_wait_started = false;
  TimePoint clear_wait_since{};
  std::shared_ptr<transport::AutomaticTxBudget> automatic_tx_budget;
  AutomaticTrafficLimits automatic_traffic_limits;
  bool automatic_traffic_bounds = false;
  std::uint64_t automatic_budget_refusals = 0;
  // Why `admit_automatic` refused last: the dropped entry's row says it.
  std::string_view admission_refusal;
  std::uint64_t automatic_bandwidth_refusals = 0;
  std::uint64_t automatic_expired = 0;
  std::uint64_t queue_full_refusals = 0;
  std::uint64_t relay_off_refusals = 0;
  std::uint64_t answer_head_refusals = 0;
  std::uint64_t recovered_framing_not_relayed = 0;
  std::uint64_t table_drops = 0;
  std::uint64_t dispatch_refusals = 0;
  TimePoint latest_now{};
  BoundedKeyMap<std::string> dispatched_entry_ids{kCopyTableCapacity, &table_drops};
  bool refusal_drain = false;

  // Incoming traffic.
  std::optional<double> rx_observed_seconds;
  std::optional<double> rx_speed_misfit;
  std::optional<double> rx_fit;  // speed misfit of this reception, computed whatever the option
  std::optional<double> rx_calibrated_snr;
  bool rx_snr_calibrated = false;
  bool rx_overheard = false;
  std::unordered_map<std::string, HeardOn> heard_on;
  std::unordered_map<std::string, Decode> decodes;
  BoundedKeyMap<bool> duplicate_copies{kCopyTableCapacity, &table_drops};
  BoundedKeyMap<AssuranceOverride> assurance_overrides{kCopyTableCapacity, &table_drops};
  BoundedKeyMap<double> copy_best_snr{kCopyTableCapacity, &table_drops};
  BoundedKeyMap<std::optional<double>> copy_calibrated_snr{kCopyTableCapacity, &table_drops};
  BoundedKeyMap<double> copy_observed_seconds{kCopyTableCapacity, &table_drops};
  std::unordered_map<std::string, TimePoint> carried_keys;
  std::string current_answer_key;
  TimePoint dispatched_finished_at{};
  std::optional<TimePoint> relay_hold_from;
  TimePoint relay_hold_until{};
  std::uint64_t presence_transmissions = 0;

  // Automatic services.
  EchoGate echo_gate{EchoOptions{}};
  RepeatMemory local_repeats{1800, 128};
  std::shared_ptr<SharedRepeatMemory> shared_repeats;
  std::function<RepeatFit(std::string_view)> repeat_fit;
  std::function<void(std::vector<HeardStation>&)> heard_figures;
  BoundedKeyMap<TimePoint> answer_times{kAnswerTimesCapacity, &table_drops};
  std::deque<DeferredReply> deferred_replies;
  std::deque<GroupAnswer> group_answers;
  GroupAnswerMemory group_answer_memory{std::chrono::seconds(45), 256};
  std::vector<std::string> subscribed_group_keys;
  std::map<std::string, ReverseHop> reverse_hops;
  std::map<std::string, TimePoint> relay_memory;
  std::map<std::string, TimePoint> relay_refusal_memory;
  std::map<std::string, TimePoint> refusal_memory;
  std::vector<OwedRelayRefusal> owed_relay_refusals;
  bool refusal_in_flight = false;
  bool net_quiet = false;
  bool presence_armed = false;
  TimePoint presence_since{};
  std::string pending_announcement;
  std::uint64_t announcements_sent = 0;
  std::map<std::string, std::string> mailbox;
  std::uint32_t jitter_state = 0x9E3779B9u;

  // Snapshot reuse: bumped when rendering may have changed for every head
  // (a reshape, a bounded table forgetting keys).
  std::uint64_t render_revision = 1;
  // Bumped whenever the retired or dropped messages change.
  std::uint64_t kept_revision = 1;
  mutable std::vector<HeadView> head_views;
  mutable std::vector<HeardStation> merged_heard;
  // Head and kept rows in timestamp order; they point into head_views and the kept deques.
  mutable std::vector<const SlotMessage*> merged_rows;
  mutable std::uint64_t merged_table_drops = 0;
  mutable std::uint64_t merged_kept_revision = 0;
  mutable std::size_t merged_head_count = 0;

  // Layout (layout.cpp).
  static Layout compute_layout(const std::vector<Slot>& slots, const std::vector<ReceiveHead>& heads);
  static SlotCoordinator::Options coordinator_options(const std::vector<Slot>& slots, std::int64_t sticky_seconds);
  std::unique_ptr<FsqProtocolSession> make_head_session(std::uint64_t head) const;
  bool explicit_heads() const { return !options.heads.empty(); }
  double head_symbol_rate(std::uint64_t head) const;
  double head_bandwidth_hz(std::uint64_t head) const;
  std::optional<FsqMode> head_mode(std::uint64_t head) const;
  bool any_slot_busy() const;
  int reshape_blocker(TimePoint now) const;
  bool reshape(Reshape reshape, TimePoint now);

  // Outgoing queue and dispatch.
  std::string enqueue_internal(const SendRequest& request, std::string reply_key, Origin origin);
  void maybe_dispatch(TimePoint now);
  void dispatch(Pending entry, const SlotChoice& choice, TimePoint now, std::optional<std::uint64_t> head);
  Pending take_pending(std::deque<Pending>::iterator entry);
  // `detail` says why the entry will not go out; the operator's own cancel
  // gives none.
  void drop_pending(std::deque<Pending>::iterator entry, std::string_view detail);
  void keep_message(std::deque<SlotMessage>& list, SlotMessage message);
  SendRequest& answer_through(SendRequest& request, std::uint64_t head);
  std::optional<std::uint64_t> reply_tx_head(const Pending& entry) const;
  std::string wire_case(const std::string& callsign) const;
  std::optional<SlotMessage> render_head_message(std::uint64_t head, const ConversationMessage& message) const;
  // The snapshot renders the head whose message key this is again.
  void rendering_changed(const std::string& key);
  void publish(std::uint64_t slot, ProtocolAction action);

  // Turns, timing and the tick.
  void tick(TimePoint now);
  bool turn_wait(const Pending& entry, TimePoint now) const;
  bool gate_applies() const { return options.whole_channel_wait && !whole_channel_clear; }
  bool gate_holds(TimePoint now);
  bool wide_wait_applies() const {
    return options.wide_head_wait && !options.whole_channel_wait && !whole_channel_clear;
  }
  // True while the entry's wide-head wait holds; a wait that ran out clears the request's head.
  bool wide_wait_holds(Pending& entry, TimePoint now);
  void bookkeeping_pass(TimePoint now);
  std::int64_t estimated_airtime_at(const SendRequest& request, double symbol_rate) const;
  bool queued_transmit_startable(TimePoint now) const;
  void emergency_stop(TimePoint now);
  void notify_transmit(std::uint64_t slot, TimePoint now, bool complete);

  // Admission of automatic traffic.
  bool admit_automatic(Pending& entry, std::uint64_t head, TimePoint now);
  void expire_automatic(TimePoint now);
  bool custody_for_others_permitted(TimePoint now, std::uint64_t count) const;

  // Incoming path.
  void drain(std::uint64_t head, TimePoint now);
  bool on_message_persisted(std::uint64_t head, const std::string& id, TimePoint now);
  bool misread_copy(std::uint64_t head, const ConversationMessage& message) const;
  int absorbed_as_duplicate(const std::string& key, std::uint64_t head, const ConversationMessage& message,
                            TimePoint now);
  static std::string decode_key(const ConversationMessage& message);
  std::string head_message_key(std::uint64_t head, const std::string& id) const;
  void note_wake(const ConversationMessage& message, std::uint64_t head);
  static bool verified(const ConversationMessage& message);
  std::optional<double> speed_misfit(std::uint64_t head, std::string_view text, double seconds) const;
  void note_monitor(std::uint64_t head, const transport::MonitorEvent& event);
  // The head session's snapshot, copied again only when the head changed.
  const SessionSnapshot& head_snapshot(std::uint64_t head) const;
  // Runs a hand-in to the head with the reception's SNR set around it.
  template <typename HandIn>
  void with_snr(std::uint64_t head, std::optional<double> snr, bool calibrated, HandIn&& hand_in) {
    FsqProtocolSession& s = *sessions[head];
    s.note_calibrated_snr(snr, calibrated);
    hand_in(s);
    s.note_calibrated_snr(std::nullopt, false);
  }
  MultiChannelSnapshot snapshot() const;
  // Busy per slot as the heads last ticked and the coordinator saw it.
  std::vector<bool> slots_seen_busy() const;

  // Automatic replies.
  std::uint32_t next_jitter();
  void maybe_auto_reply(const ConversationMessage& message, std::uint64_t head, TimePoint now);
  void reply_destination(SendRequest& request, const ConversationMessage& message) const;
  void enqueue_reply(SendRequest request, TimePoint now);
  bool defer_reply(std::string_view requester, std::string_view source, DirectedCommand command,
                   SendRequest request, TimePoint due);
  void note_auto_reply(std::uint64_t head, const ConversationMessage& message, std::string_view note);
  static std::string carry_key_of(const Pending& entry);
  void answer_common(const ConversationMessage& message, std::uint64_t head, TimePoint now, std::string text,
                     MessageRole role = MessageRole::automatic);
  SendRequest answer_request(const ConversationMessage& message, std::uint64_t head, std::string text,
                             MessageRole role);
  std::optional<std::string> repeat_lookup(const ConversationMessage& message, TimePoint now);
  std::string format_heard_list() const;
  void release_deferred(TimePoint now);
  void release_group_answers(TimePoint now);
  void apply_release_holdoff(const std::string& id);

  // Echo, relay and reverse hops.
  bool maybe_echo(const ConversationMessage& message, std::uint64_t head, TimePoint now);
  void echo_refusal(const ConversationMessage& message, std::uint64_t head, TimePoint now, EchoVerdict verdict);
  void relay_request(const ConversationMessage& message, std::uint64_t head, TimePoint now);
  void refuse_not_relaying(const ConversationMessage& message, std::uint64_t head, TimePoint now);
  void refuse_relay(const std::string& requester, const std::string& source, const std::string& next_hop,
                    RelayRefusalReason reason, std::uint64_t head, TimePoint now);
  void flush_owed_relay_refusals(TimePoint now);
  bool refusal_permitted(const std::string& station, TimePoint now);
  void note_reverse_hop(const std::string& requester, const std::string& source, TimePoint now);
  std::string reverse_hop_for(const std::string& next_hop, const std::string& source, const std::string& requester,
                              TimePoint now);

  // Group signal reports and mailbox.
  void maybe_answer_group_signal_report(const ConversationMessage& message, std::uint64_t head, TimePoint now);
  void mailbox_write(const ConversationMessage& message, std::uint64_t head, TimePoint now);
  // The answer text of a mailbox read; empty when the request went to the library.
  std::optional<std::string> mailbox_read(const ConversationMessage& message, std::uint64_t head);

  // Presence and announcements.
  SendRequest presence_request() const;
  std::string enqueue_presence(const SendRequest& request, Origin origin);
  void queue_announcement();
};

// Present and not empty.
inline bool nonempty(const std::optional<std::string>& s) { return s && !s->empty(); }

// Without leading and trailing space, tab, carriage return and line feed.
std::string trimmed(std::string_view text);

}  // namespace tandrel
