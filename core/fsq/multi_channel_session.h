#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fsq/fsq_speed.h"
#include "core/fsq/head_plan.h"
#include "core/fsq/mailbox_entry_name.h"
#include "core/fsq/multi_channel_snapshot.h"
#include "core/fsq/protocol_session.h"
#include "core/fsq/send_request.h"
#include "core/fsq/slot_coordinator.h"
#include "core/fsq/slot_plan.h"
#include "core/fsq/slot_reception.h"
#include "core/services/echo_policy.h"
#include "core/services/repeat_memory.h"
#include "core/station/automatic_tx_budget.h"
#include "core/station/conversation.h"
#include "core/station/wall_time.h"

namespace tandrel {

// Options of the automatic services that answer other stations.
struct AutoReplyOptions {
  bool enabled = true;
  std::string qth;
  std::string qtc;
  std::string software = "Keldrin";
  std::int64_t answer_spacing_s = 10;
  bool relay_enabled = true;
  bool answer_relayed = true;
  bool answer_heard_list = true;
  bool answer_software = true;
  bool send_relay_refusals = false;
  bool acknowledge_alert = false;
  bool say_heard_list_not_shared = false;
  bool reserve_answer_airtime = false;
  std::int64_t carry_memory_ms = 0;
  std::int64_t relay_hold_base_ms = 0;
  std::uint32_t relay_hold_symbols = 0;
  std::int64_t release_holdoff_ms = 0;
  std::int64_t release_jitter_ms = 0;
  bool mailbox = true;
  bool answer_group_signal_reports = true;
  std::int64_t heard_window_s = 0;
  bool answer_on_asking_head = true;
  bool speed_misfit_dedup = false;
  EchoOptions echo;
};

// Whether a text another waveform sent can be repeated over FSQ.
enum class RepeatFit : std::uint8_t { Fits = 0, TooLong = 1, NotEncodable = 2 };

// Limits the engine hub puts on automatic traffic.
struct AutomaticTrafficLimits {
  std::optional<double> max_bandwidth_hz;
  bool relay_for_others = true;
};

struct MultiChannelSessionOptions {
  // The first twelve fields are handed to every head's protocol session.
  std::string station;
  bool enabled = true;
  std::int64_t recent_window_s = 600;
  std::int64_t forget_after_s = 0;
  std::int64_t backoff_min_ms = 50;
  std::int64_t backoff_max_ms = 500;
  std::int64_t prepare_ms = 100;
  std::int64_t ptt_tail_ms = 100;
  std::int64_t idle_interval_s = 0;
  std::uint32_t seed = 1;
  std::int64_t max_messages = 256;
  std::int64_t receive_hold_ms = 4000;

  std::vector<Slot> slots;
  // Empty: one implicit head per slot.
  std::vector<ReceiveHead> heads;
  std::int64_t sticky_seconds = 600;
  AutoReplyOptions auto_reply;
  std::vector<std::string> subscribed_groups;
  std::int64_t presence_interval = 0;
  std::string presence_text;
  std::string capability_token;
  bool whole_channel_wait = false;
  bool wide_head_wait = true;
  std::int64_t clear_wait_seconds = 30;
  std::int64_t duplicate_window_s = 2;
};

// A published action with the slot it concerns.
struct SlotAction {
  std::uint64_t slot = 0;
  ProtocolAction action;
};

// The FSQ conversation layer: one protocol session per receive head, one
// outgoing queue, the automatic services and the merged view.
class MultiChannelSession {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Reshape {
    std::vector<Slot> slots;
    std::vector<ReceiveHead> heads;
    bool whole_channel_wait = false;
    std::string capability_token;
    std::string software;
  };

  // Gives the wall-clock time stored with messages; empty reads the system clock.
  using WallClock = std::function<WallTime()>;

  explicit MultiChannelSession(MultiChannelSessionOptions options, WallClock wall_clock = {});
  ~MultiChannelSession();
  MultiChannelSession(const MultiChannelSession&) = delete;
  MultiChannelSession& operator=(const MultiChannelSession&) = delete;

  // Layout, reshape and state queries.
  bool reshape(Reshape reshape, TimePoint now);
  // 0 nothing, 1 transmitting, 2 work queued or waiting, 3 a head is receiving.
  int reshape_blocker(TimePoint now) const;
  std::uint64_t slot_count() const;
  std::uint64_t head_count() const;
  std::uint64_t head_slot(std::uint64_t head) const;
  bool slot_busy(std::uint64_t slot, TimePoint now) const;
  int tx_phase() const;
  std::optional<std::uint64_t> transmitting_slot() const;
  std::optional<std::uint64_t> dispatched_head() const;
  std::optional<std::uint64_t> automatic_answer_head(std::uint64_t head) const;
  const SlotCoordinator& coordinator() const;
  void pin_slot(std::string_view station, std::size_t slot);
  void unpin_slot(std::string_view station);
  void set_peer_multi_capable(std::string_view station, bool capable);

  // Outgoing queue and transmission. Queuing returns the entry id, or empty when refused.
  std::string enqueue(const SendRequest& request);
  std::string enqueue_charged_exchange(const SendRequest& request);
  std::string enqueue_automatic(const SendRequest& request, bool for_others);
  bool cancel(std::string_view id);
  void emergency_stop(TimePoint now);
  std::optional<SlotAction> poll_action();
  void notify_transmit_complete(std::uint64_t slot, TimePoint now);
  void notify_transmit_refused(std::uint64_t slot, TimePoint now);
  void tick(TimePoint now);
  bool queued_transmit_startable(TimePoint now) const;
  bool operator_work_queued(std::string_view exclude_id) const;
  bool turn_work_queued() const;
  void set_transmit_start_permitted(bool allowed);
  bool transmit_start_permitted() const;
  void observe_whole_channel_clear(bool clear, TimePoint now);
  void set_ptt_tail(std::chrono::milliseconds tail);
  bool retarget_reply(std::string_view id, std::optional<std::uint64_t> head);

  // Admission of automatic traffic.
  void set_automatic_tx_budget(std::shared_ptr<transport::AutomaticTxBudget> budget);
  void set_automatic_traffic_bounds(bool on);
  bool automatic_traffic_bounds() const;
  void set_automatic_traffic_limits(const AutomaticTrafficLimits& limits);
  AutomaticTrafficLimits automatic_traffic_limits() const;
  bool custody_for_others_permitted(TimePoint now, std::uint64_t count) const;

  // Incoming traffic; an unknown head or slot makes the call do nothing.
  void ingest(std::uint64_t head, const transport::InboundMessage& message, TimePoint now,
              std::optional<double> observed_seconds = std::nullopt,
              std::optional<double> calibrated_snr = std::nullopt, bool snr_calibrated = false);
  void ingest_heard(std::uint64_t head, const transport::InboundMessage& message, TimePoint now,
                    std::optional<double> calibrated_snr = std::nullopt, bool snr_calibrated = false);
  void note_overheard(std::uint64_t head, const std::string& text, bool flag, TimePoint now,
                      std::optional<double> calibrated_snr = std::nullopt, bool snr_calibrated = false);
  void ingest_monitor(std::uint64_t head, const transport::MonitorEvent& event, TimePoint now);
  void observe_channel(std::uint64_t slot, const ChannelObservation& observation);
  std::optional<double> speed_misfit(std::uint64_t head, std::string_view text, double seconds) const;
  MultiChannelSnapshot snapshot() const;
  // The snapshot's `queued` and `slot_busy` alone, for callers that read
  // them every turn without building the rest.
  std::uint64_t queued_count() const;
  std::vector<bool> slots_seen_busy() const;

  // Automatic services.
  void set_relay_enabled(bool on);
  bool relay_enabled() const;
  void set_answer_relayed(bool on);
  bool answer_relayed() const;
  void set_echo_options(EchoOptions options);
  void set_net_quiet(bool on);
  void set_subscribed_groups(std::vector<std::string> names);
  void set_shared_repeat_memory(std::shared_ptr<SharedRepeatMemory> memory,
                                std::function<RepeatFit(std::string_view)> fit);
  // The figures the host holds for the stations heard, put into the heads'
  // heard lists before a heard-list answer is worded, so the answer says the
  // figure the host shows; without it each head's own reading is said.
  void set_heard_figures(std::function<void(std::vector<HeardStation>&)> figures);
  void set_capability_advertisement(std::string token, std::string software);
  void announce_capability_change(std::string tag);
  bool capability_announcement_owed() const;
  std::uint64_t capability_announcements_sent() const;
  bool send_presence_now(bool by_operator);
  std::uint64_t presence_transmissions() const;
  bool presence_queued() const;
  const std::map<std::string, std::string>& mailbox() const;
  void set_mailbox_entry(const std::string& name, const std::string& text);
  void erase_mailbox_entry(const std::string& name);

  // How full the session's bounded tables are, for soak checks and diagnostics.
  struct TableSizes {
    std::size_t pending = 0;
    std::size_t actions = 0;
    std::size_t dropped_messages = 0;
    std::size_t retired_messages = 0;
    std::size_t heard_on = 0;
    std::size_t decodes = 0;
    std::size_t duplicate_copies = 0;
    std::size_t copy_facts = 0;  // the largest of the per-copy tables
    std::size_t dispatched_entry_ids = 0;
    std::size_t answer_times = 0;
    std::size_t deferred_replies = 0;
    std::size_t group_answers = 0;
    std::size_t reverse_hops = 0;
    std::size_t relay_memory = 0;
    std::size_t refusal_memories = 0;  // relay refusals and echo or mailbox refusals
    std::size_t carried_keys = 0;
    std::size_t coordinator_peers = 0;
    std::size_t mailbox_entries = 0;
  };
  TableSizes table_sizes() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Symbols the FSQ varicode needs for a text, with the frame's fixed six.
std::int64_t fsq_varicode_symbols(std::string_view text);
// Symbols per second of a speed at a lane count (0 read as 1): the mode
// table's rate when it has that pair, else the lanes times the speed's rate.
double fsq_symbol_rate(Speed speed, std::uint32_t lanes);
// How far a frame's time on the air is from what its text needs at `rate`:
// |ln(symbols / (rate x seconds))|, 0 when it fits exactly. Empty unless
// rate and seconds are above 0.
std::optional<double> fsq_speed_misfit(std::string_view text, double rate, double seconds);
// Whether a frame of `symbols` read by a head of `speed` and `lanes` is of
// another speed: some other speed at those lanes fits its time on the air
// clearly better (by 0.15 or more) than the head's own.
bool fsq_fits_other_speed(double symbols, Speed speed, std::uint32_t lanes, double seconds);

}  // namespace tandrel
