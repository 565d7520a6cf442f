#pragma once

// One complete FSQ station in process: captured audio in, transmit audio out,
// the multi-head receiver, the conversation session and the Zvk file, mail
// and receipt services over FSQ. Every call comes from one thread (the hub's
// pump) with the steady-clock time handed in.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ax25/file_store.h"
#include "core/fsq/fsq_mode.h"
#include "core/fsq/head_plan.h"
#include "core/fsq/monitor_stream.h"
#include "core/fsq/multi_channel_session.h"
#include "core/fsq/multi_head_receiver.h"
#include "core/fsq/rx_equalizer.h"
#include "core/fsq/slot_plan.h"
#include "core/services/capability_record.h"
#include "core/services/known_callsign_store.h"
#include "core/services/repeat_memory.h"
#include "core/services/zvk_file_transfer_manager.h"
#include "core/services/zvk_mail_custody_manager.h"
#include "core/services/zvk_receipt_protocol.h"
#include "core/station/link_quality.h"
#include "core/station/message_route.h"

namespace tandrel {

// Custody-mail timing and limits, in the order the custody configuration
// holds them after its station.
struct FsqEngineCustodyOptions {
  std::int64_t schedule_jitter_ms = 60000;
  std::int64_t announce_spacing_ms = 120000;
  std::uint8_t max_attempts = 3;
  std::int64_t answer_idle_ms = 30000;
  std::int64_t confirm_idle_ms = 60000;
  std::int64_t answer_deadline_ms = 360000;
  std::int64_t retention_hours = 168;
  std::int64_t receipt_hours = 720;
  std::int64_t silence_ms = 600000;  // the query interval
  std::int64_t acknowledged_keep_hours = 0;
  bool honor_letter_expiry = false;
  bool accept_body_objects = false;
  bool rearm_when_addressed = false;
  bool announce_on_accept = false;
  bool serial_fetch = false;
  std::int64_t quiet_delay_ms = 0;
};

// Settings of the gate that spaces answers to undirected mail queries.
struct FsqMailAnswerGateOptions {
  bool enabled = true;
  std::int64_t answer_delay_ms = 30000;
  std::int64_t spacing_s = 60;
  std::uint64_t max_held = 8;
  std::int64_t valid_s = 30;  // how long a released held answer may still go
};

struct FsqEngineOptions {
  std::string callsign;
  bool rx_emphasis_adaptive = true;
  double rx_emphasis_seed_db_per_octave = 0.0;
  std::vector<std::string> subscribed_groups;
  Speed speed = Speed::baud3;
  std::uint32_t lanes = 1;
  SlotPlanMode slot_plan_mode = SlotPlanMode::compatible;
  SlotPlanOptions slot_plan;
  HeadPlanOptions head_plan;
  double busy_margin_db = 3.0;
  std::uint32_t device_sample_rate = 48000;
  std::uint32_t seed = 0;
  std::uint64_t holdoff_min_ms = 50;
  std::uint64_t holdoff_max_ms = 500;
  std::uint64_t ptt_lead_ms = 100;
  std::uint64_t ptt_tail_ms = 100;
  std::uint64_t lead_tone_ms = 0;
  std::uint64_t preroll_ms = 0;
  std::uint64_t postroll_ms = 250;
  AutoReplyOptions auto_reply;
  bool wide_lanes_enabled = false;
  bool advertise_receipts = true;
  bool shared_files_advertised = false;
  bool payload_crc = false;
  bool local_only_by_default = false;
  std::uint64_t whole_clear_wait_s = 30;
  bool whole_channel_wait = true;
  std::uint64_t presence_interval_s = 0;
  std::string presence_status;
  std::uint8_t receive_effort = 2;
  std::uint64_t recent_window_s = 600;
  std::uint64_t forget_after_s = 0;
  std::vector<KnownCallsignEntry> known_callsigns;
  std::uint64_t max_learned_callsigns = 128;
  std::uint64_t learned_retention_days = 60;
  std::filesystem::path store_root;
  transport::ax25::Ax25StoreLayout store_layout;
  bool receive_files = true;
  std::uint64_t max_incoming_transfers = 16;
  std::uint64_t max_incoming_per_sender = 4;
  std::uint64_t incoming_quota_bytes = 67108864;
  bool bounded_busy_budget = false;
  FsqEngineCustodyOptions custody;
  std::uint32_t mail_seed = 0;
  bool accept_custody = true;
  bool group_query_switch = false;
  FsqMailAnswerGateOptions mail_answer_gate;
  bool answer_steering = false;
  // The receive side's signal work runs on a thread of its own, handing the
  // caller's thread its decoded events and measurements in order. Off, all
  // of it runs inside push_rx_audio.
  bool receive_worker = false;
  // Called on the receive worker before each block's signal work (a test
  // seam: holding it holds the worker inside a block).
  std::function<void()> receive_worker_entry;
  // How long the ticks of one turn wait in all for the worker before a tick
  // that may key is held instead. A worker that keeps up finishes a turn's
  // block well inside it, so the tick decides and keys in its own turn; only
  // a starved worker leaves the decision to a later tick, and then the
  // caller's thread has waited no longer than this. (A test that slows the
  // worker on purpose on a busy machine gives it longer.)
  std::chrono::milliseconds receive_worker_tick_wait{20};
  // The file receive store's disk work runs on a writer thread of the file
  // manager's own, so an arriving file never holds the caller's thread; a
  // reply that depends on a write goes out on a later tick.
  bool file_store_writer = false;
  // Sees every file step of the file receive store before it is made (on the
  // writer's thread when there is one); a refused step fails as the disk would.
  transport::ax25::Ax25FsObserver receive_store_observer;
};

// Sets speed and lanes from the mode; a mode whose compatible plan holds one
// slot also gets the single-slot plan.
void apply_fsq_mode(FsqEngineOptions& options, FsqMode mode);
std::optional<FsqMode> fsq_mode_of(const FsqEngineOptions& options);

// Seeds and service configurations as the engine derives them from its options.
std::uint32_t fsq_engine_session_seed(const FsqEngineOptions& options);
std::uint32_t fsq_engine_mail_seed(const FsqEngineOptions& options);
std::uint64_t fsq_engine_file_session_identity(const FsqEngineOptions& options);
std::filesystem::path fsq_engine_store_folder(const FsqEngineOptions& options);
transport::ZvkFileTransferManagerConfig fsq_engine_file_config(const FsqEngineOptions& options,
                                                               std::uint64_t session_identity);
transport::ZvkMailCustodyConfig fsq_engine_custody_config(const FsqEngineOptions& options);

class FsqEngine {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct ChannelPacket {
    MonitorCandidateObservation observation;
    std::uint64_t slot = 0;
    std::uint64_t head = 0;
    double center_hz = 0.0;
    int kind = 0;
    std::string text;
    TimePoint at{};
  };

  struct DecoderHeadSnapshot {
    std::uint64_t head = 0;
    std::uint64_t slot = 0;
    int activity = 0;  // 0 listening, 1 slot busy, 2 receiving a candidate
    std::string first_text;
    std::string second_text;
    SignalMetrics metrics{};
  };

  // A message this station originated, heard going out again from a relay.
  struct CarryObservation {
    std::string carrier;
    std::string destination;
    std::string text;
  };

  struct ReceiptObservation {
    std::string station;
    transport::ZvkReceipt receipt;
  };

  explicit FsqEngine(FsqEngineOptions options);
  ~FsqEngine();
  FsqEngine(const FsqEngine&) = delete;
  FsqEngine& operator=(const FsqEngine&) = delete;

  // Settings and accessors.
  std::optional<FsqMode> mode() const;
  const std::vector<Slot>& plan() const;
  const std::vector<ReceiveHead>& heads() const;
  MultiChannelSession& session();
  const MultiChannelSession& session() const;
  const FsqEngineOptions& options() const;
  void set_tx_gain(float gain);
  float tx_gain() const;
  void set_ptt_tail(std::chrono::milliseconds tail);
  // The samples written to the card but not yet played, read at `now`.
  void set_tx_output_backlog(std::uint64_t samples, TimePoint now);
  void set_net_mode(bool on);
  void set_local_only_by_peer(std::map<std::string, bool> map);
  std::map<std::string, bool> local_only_by_peer() const;
  void set_local_only_by_default(bool on);
  void set_monitor_squelch_db(double db);
  double monitor_squelch_db() const;
  void set_shared_repeat_memory(std::shared_ptr<SharedRepeatMemory> memory,
                                std::function<bool(std::string_view)> text_test);
  // The host's figures for the stations heard, said by heard-list answers.
  void set_heard_figures(std::function<void(std::vector<HeardStation>&)> figures);
  bool shared_files_advertised() const;
  void set_shared_files_advertised(bool on);
  const std::optional<CapabilityRecord>& capability_record() const;
  void set_capability_record(std::optional<CapabilityRecord> record);
  void announce_capability_change_since(const CapabilityRecord& previous);
  // The software string and capability token the session advertises.
  std::pair<std::string, std::string> capability_advertisement() const;
  std::vector<KnownCallsignEntry> known_callsigns() const;
  std::uint64_t known_callsign_revision() const;
  bool test_learn_known_callsign(std::string_view callsign, KnownCallsignSource source, std::int64_t wall_ms);
  // The lookup the receive heads use; it finds nothing once the engine is gone.
  transport::KnownCallsignLookup known_callsign_lookup() const;
  bool whole_channel_gate_active() const;
  bool whole_channel_clear() const;
  std::uint64_t channel_stream_epoch() const;
  const std::filesystem::path& store_folder() const;

  // Audio pump and transmissions.
  // With the receive worker, a block is copied to the worker and its session
  // half runs at a later push or tick; a block the full worker cannot take is
  // dropped, counted, and the receive side restarts after it as after a
  // capture loss.
  void push_rx_audio(const float* samples, std::size_t count, TimePoint now);
  void tick(TimePoint now);
  // Waits for the receive worker and runs every block it holds to its end.
  void settle_receive();
  // Another waveform of the station may key and heeds this engine's carrier:
  // while `prompt`, the receive worker starts on every block at once, as
  // while this engine may key. Turning it on first hears the blocks pushed
  // so far (waiting for the worker at most receive_worker_tick_wait), so the
  // carrier read next includes them.
  void set_receive_prompt(bool prompt);
  bool receive_prompt() const;
  std::uint64_t rx_samples_dropped() const;
  // Received samples (at the heads' rate) passed as silence while every head
  // was at rest, not analysed.
  std::uint64_t rx_samples_at_rest() const;
  std::size_t pull_tx_audio(float* out, std::size_t capacity, TimePoint now);
  std::optional<SlotAction> poll_action();
  std::string send(const SendRequest& request);
  bool cancel(std::string_view id);
  void emergency_stop(TimePoint now);
  bool begin_tune(std::size_t slot, std::int64_t duration_ms);
  void end_tune();
  bool tuning() const;
  bool transmitting() const;
  bool operator_work_queued() const;
  std::optional<std::chrono::milliseconds> tx_rendered_duration() const;
  bool tx_audio_handed_over() const;
  std::uint64_t tx_drain_stalls() const;

  // Receive side.
  bool poll_carry_observation(CarryObservation& out);
  void reset_rx_continuity(bool report);
  void take_rx_emphasis_events(std::vector<std::pair<std::size_t, native::RxEmphasisEvent>>& out);
  std::optional<std::size_t> authoritative_rx_emphasis_head() const;
  double rx_emphasis_db_per_octave(std::size_t head) const;
  std::size_t head_slot(std::size_t head) const;
  std::size_t slot_transmit_head(std::size_t slot) const;

  // Channel packets.
  bool poll_channel_packet(ChannelPacket& out);
  std::uint64_t channel_packets_past_bound() const;
  std::uint64_t synthesized_channel_packets() const;
  bool test_queue_channel_packet(std::size_t head, const transport::MonitorEvent& event, TimePoint now);
  // Test seam: kept-frame matching of a finished frame heard on `head` of
  // `slot`; the index of the kept frame it matched or was kept as.
  std::optional<std::size_t> test_match_finished_frame(std::size_t slot, std::size_t head,
                                                       transport::MonitorEvent& event);

  // Snapshots, link quality and monitor.
  MultiChannelSnapshot snapshot() const;
  std::vector<DecoderHeadSnapshot> decoder_head_snapshots() const;
  NoiseStats noise_stats(std::size_t slot) const;
  NoiseStats head_noise_stats(std::size_t head) const;
  std::string monitor_text(std::size_t head) const;
  std::vector<MonitorSegment> monitor_segments(std::size_t head, std::uint64_t after) const;
  std::string raw_monitor_text(std::size_t slot) const;
  std::optional<LinkQualityTracker::State> link_quality(std::string_view station) const;
  std::optional<LinkQualityTracker::State> link_quality_at_reception(std::string_view station) const;
  LinkQualityTracker link_quality_state() const;
  void restore_link_quality(LinkQualityTracker tracker);

  // Zvk files.
  std::uint64_t send_zvk_file(const std::string& destination, std::shared_ptr<transport::IZvkFileSource> source,
                              const std::string& name, const std::string& media_type, std::string* error);
  bool pause_zvk_file(std::uint64_t transfer_id);
  bool resume_zvk_file(std::uint64_t transfer_id);
  bool cancel_zvk_file(std::uint64_t transfer_id);
  void abandon_zvk_files();
  bool poll_zvk_file_event(transport::ZvkFileTransferEvent& out);
  std::vector<transport::ZvkFileTransferSnapshot> zvk_file_transfers() const;
  std::optional<FsqMode> zvk_file_rx_mode(std::string_view station) const;
  // Waits until the file store has done the work it was given (hosts on a
  // simulated clock call it each turn).
  void settle_zvk_files();

  // Zvk mail.
  bool park_mail(const transport::ZvkMailCustodyRecord& record);
  bool deposit_mail(const transport::ZvkMailCustodyRecord& record, const std::string& custodian);
  std::vector<std::string> pending_mail_confirmations() const;
  std::optional<transport::ZvkMailHeadlineNote> mail_headline_outcome(const std::string& mail_id) const;
  void mail_body_transfer_started(const std::string& mail_id);
  void rebind_mail_body(const std::string& mail_id, std::uint32_t object_id, std::uint32_t body_size,
                        const transport::ZvkMailBodyDigest& fingerprint);
  void seed_mail_announce(const std::string& station, transport::ZvkWallTime last);
  void seed_mail_receipt(const std::string& mail_id, transport::ZvkWallTime wall);
  bool poll_zvk_mail_event(transport::ZvkMailEvent& out);
  std::vector<transport::ZvkMailHoldingSnapshot> mail_holdings() const;
  std::vector<transport::ZvkMailDepositSnapshot> mail_deposits() const;
  bool send_mail_query(const std::string& target);
  void mail_body_received(const std::string& mail_id, const std::string& stored_path);
  void respond_mail_deposit(const std::string& mail_id, bool accept, std::uint32_t reason);
  void confirm_mail_delivery(const std::string& mail_id, bool accept);
  bool nudge_mail(const std::string& mail_id);
  std::uint8_t nudge_mail_result(const std::string& mail_id, transport::ZvkMailNudgeBy by);
  bool cancel_mail(const std::string& mail_id);
  bool stop_mail(const std::string& mail_id);
  void mail_body_send_completed(const std::string& mail_id);
  void mail_body_send_failed(const std::string& mail_id);
  void mail_body_transfer_failed(const std::string& mail_id);
  void test_ingest_mail_envelope(const transport::InboundMessage& message, std::string_view envelope,
                                 const std::string& origin, TimePoint now);
  // Test seam: a message as receive head `head` hands it up, through the whole
  // receive path (the sender heard, then the envelope's service). A head this
  // engine does not have is taken as its first.
  void test_receive_inbound(std::size_t head, const transport::InboundMessage& message, TimePoint now);

  // Zvk receipts.
  bool send_receipt(const std::string& station, const transport::ZvkReceipt& receipt, const MessageRoute& route);
  bool poll_receipt_observation(ReceiptObservation& out);

  // Mode change and groups.
  int mode_change_blocker(TimePoint now) const;
  bool change_mode(FsqMode mode, SlotPlanMode plan_mode, TimePoint now);
  // The next change is refused as a session that will not take the new
  // layout refuses it, after the receive side was rebuilt.
  void test_refuse_next_reshape();
  void set_subscribed_groups(std::vector<std::string> groups);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tandrel
