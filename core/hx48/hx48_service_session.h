#pragma once

// The HX48 waveform's service session: it turns the hub's service commands
// into HX48 packets on an IHx48FrameChannel and the frames, outcomes and
// measurements coming back into service events. It owns no thread and no
// timer; time arrives with tick().

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/ax25/file_store.h"
#include "core/hx48/hx48_envelope.h"
#include "core/hx48/hx48_radio_runtime.h"
#include "core/runtimes/bearer_capabilities.h"
#include "core/services/capability_record.h"
#include "core/services/station_action_service.h"
#include "core/services/zvk_chat_arq.h"
#include "core/services/zvk_file_transfer_manager.h"
#include "core/services/zvk_mail_custody_manager.h"
#include "core/services/zvk_receipt_protocol.h"
#include "core/station/automatic_tx_budget.h"
#include "core/station/link_quality.h"
#include "core/station/service_session.h"

namespace tandrel {

// The record an older HX48 capability word stands for; with the relay bit the
// hop limit (capped at 14) becomes the record's hop nibble.
CapabilityRecord capability_record_from_hx48(std::uint16_t word, std::uint8_t hop_limit);

}  // namespace tandrel

namespace tandrel::hx48 {

// The custody-mail parameters the session hands on, in the order of the
// custody configuration's own fields.
struct Hx48MailOptions {
  std::int64_t schedule_jitter_ms = 60000;
  std::int64_t announce_spacing_ms = 120000;
  std::uint8_t max_attempts = 3;
  std::int64_t answer_idle_ms = 30000;
  std::int64_t confirm_idle_ms = 60000;
  std::int64_t answer_deadline_ms = 360000;
  std::int64_t retention_hours = 168;
  std::int64_t receipt_hours = 720;
  std::int64_t silence_ms = 600000;
  std::int64_t acknowledged_keep_hours = 0;
  bool honor_letter_expiry = false;
  bool accept_body_objects = false;
  bool rearm_when_addressed = false;
  bool announce_on_accept = false;
  bool serial_fetch = false;
  std::int64_t quiet_delay_ms = 0;
  std::uint32_t seed = 0;  // 0: derived from the callsign
  bool accept_custody = true;
};

struct Hx48UndirectedGateOptions {
  bool answer_group_queries = false;
  bool enabled = true;
  std::int64_t answer_jitter_ms = 10000;
  std::int64_t answer_spacing_s = 60;
  std::uint64_t max_waiting = 8;
  std::int64_t stale_after_s = 30;
};

struct Hx48ServiceSessionOptions {
  std::string callsign;
  std::vector<std::string> subscribed_groups;
  bool presence_enabled = false;
  std::int64_t presence_interval_minutes = 30;
  std::string presence_text;
  std::uint8_t presence_flags = 0;
  bool presence_at_start = true;
  bool presence_clock_at_start = false;
  std::uint16_t capability_flags = 0;
  std::uint8_t maximum_relay_hops = 2;
  std::uint64_t event_queue_limit = 256;
  std::uint64_t reassembly_timeout_seconds = 60;
  transport::ZvkChatArqConfig chat_arq{};
  std::filesystem::path receive_store_root;
  transport::ax25::Ax25StoreLayout receive_store_layout{};
  bool receive_files = true;
  std::uint64_t max_incoming_transfers = 16;
  std::uint64_t max_incoming_per_sender = 4;
  std::uint64_t incoming_quota_bytes = 67108864;
  bool bounded_busy_budget = false;
  std::uint64_t file_session_entropy = 0;
  std::optional<transport::ZvkFileTransferManagerConfig> file_config;
  // The receive store's writes on a thread of their own (the desktop's
  // sessions); acknowledgements wait for them.
  bool file_store_writer = false;
  // Sees every file step of the receive store before it is made (on the
  // writer's thread when there is one); a refused step fails as the disk would.
  transport::ax25::Ax25FsObserver receive_store_observer;
  Hx48MailOptions mail{};
  Hx48UndirectedGateOptions undirected_answer_gate{};
  StationActionPolicy station_action_policy{};
  StationActionProfile station_action_profile{};
  bool application_relay_enabled = false;
  std::uint64_t relay_delay_min_ms = 150;
  std::uint64_t relay_delay_max_ms = 650;
  std::uint32_t relay_random_seed = 0;
  bool relay_refusal_notices = true;
  std::uint64_t relay_carry_window_ms = 2000;
  bool local_only_by_default = false;
  std::uint64_t group_answer_spread_ms = 10000;
  std::uint32_t action_id_seed = 0;
  // The wall time the message and action ids are seeded from; unset, the
  // clock is read at construction. A harness that must replay the same
  // frames from the same input sets it.
  std::optional<std::chrono::system_clock::time_point> ids_seeded_at{};
};

struct Hx48ServiceSessionStats {
  std::uint64_t frames_received = 0;
  std::uint64_t frames_undecodable = 0;
  std::uint64_t own_frames_heard = 0;
  std::uint64_t duplicates_suppressed = 0;
  std::uint64_t frames_for_others = 0;
  std::uint64_t work_dropped = 0;
  std::uint64_t echoes_sent = 0;
  std::uint64_t echoes_refused = 0;
  std::uint64_t probes_sent = 0;
  std::uint64_t probe_failures = 0;
  std::uint64_t probes_dropped = 0;
  std::uint64_t probes_dropped_while_held = 0;
  std::uint64_t capability_answers_sent = 0;
  std::uint64_t capability_answer_failures = 0;
  std::uint64_t capability_answers_dropped = 0;
  std::uint64_t deferred_for_file_exchange = 0;
  std::uint64_t action_answers_sent = 0;
  std::uint64_t action_answers_deferred = 0;
  std::uint64_t action_answers_dropped = 0;
  std::uint64_t group_answers_scheduled = 0;
  std::uint64_t group_answers_sent = 0;
  std::uint64_t group_answers_failed = 0;
  std::uint64_t events_dropped = 0;
  std::uint64_t transmit_failures = 0;
  std::uint64_t relay_changes_announced = 0;
  std::uint64_t capability_changes_announced = 0;
  std::uint64_t first_contact_reprobes = 0;
  std::uint64_t reassemblies_expired = 0;
  std::uint64_t answers_from_wrong_station = 0;
  std::uint64_t relays_forwarded = 0;
  std::uint64_t relays_declined = 0;
  std::uint64_t relay_hop_limit_reached = 0;
  std::uint64_t relay_duplicates = 0;
  std::uint64_t relay_unsupported = 0;
  std::uint64_t heard_requests_sent = 0;
  std::uint64_t relayed_questions_sent = 0;
  std::uint64_t relay_refusals_sent = 0;
  std::uint64_t relay_refusals_suppressed = 0;
  std::uint64_t late_measurements_matched = 0;
  std::uint64_t late_measurements_unmatched = 0;
  std::uint64_t signal_reports_held_for_measurement = 0;
  std::uint64_t held_signal_reports_measured = 0;
  std::uint64_t verified_frames_withdrawn = 0;
  std::uint64_t automatic_refusals = 0;
  std::uint64_t capability_requests_refused = 0;
  std::uint64_t capability_answers_ignored = 0;
  std::uint64_t heard_list_requests_refused = 0;
  // Memories the air could otherwise grow without end make room and count it.
  std::uint64_t reassemblies_dropped = 0;
  std::uint64_t outgoing_chats_dropped = 0;
  // Verified chats failed because their bursts' outcomes never came back.
  std::uint64_t verified_outcomes_overdue = 0;
  // Station names the capability memories (answered, probed, answers
  // waiting) had to forget to stay within their bounds.
  std::uint64_t capability_memory_dropped = 0;
};

// How full each bounded memory is, for the bounds checks of tests and fuzzing.
struct Hx48SessionMemorySizes {
  std::size_t events = 0;
  std::size_t heard = 0;
  std::size_t asker_profiles = 0;
  std::size_t recent_frames = 0;
  std::size_t handled_frames = 0;
  std::size_t reassemblies = 0;
  std::size_t verified_receivers = 0;
  std::size_t completed_verified_chats = 0;
  std::size_t pending_chats = 0;
  std::size_t outgoing_chats = 0;
  std::size_t verified_senders = 0;
  std::size_t submitted_frames = 0;
  std::size_t automatic_tickets = 0;
  std::size_t turn_tickets = 0;
  std::size_t outstanding_actions = 0;
  std::size_t pending_services = 0;
  std::size_t answer_counters = 0;
  std::size_t latest_counters = 0;
  std::size_t relay_pending = 0;
  std::size_t relay_digests = 0;
  std::size_t relay_refusals = 0;
  std::size_t recently_carried = 0;
  std::size_t probed_stations = 0;
  std::size_t probe_memory = 0;
  std::size_t answered_stations = 0;
  std::size_t first_contact_probes = 0;
  std::size_t capability_answers = 0;
  std::size_t recent_capability_answers = 0;
  std::size_t capability_answer_accepted_at = 0;
  std::size_t probe_sent_at = 0;
  std::size_t heard_list_answered_at = 0;
  std::size_t undirected_mail_askers = 0;
  std::size_t held_mail_answers = 0;
  std::size_t mail_bursts = 0;
  std::size_t pending_action_answers = 0;
  std::size_t answered_requests = 0;
  std::size_t relayed_request_relays = 0;
  std::size_t group_answers_due = 0;
  std::size_t signal_report_holds = 0;
  std::size_t echo_texts_sent = 0;
};

inline constexpr std::size_t kHx48HeardCap = 64;
inline constexpr std::size_t kHx48DuplicateCap = 128;
inline constexpr std::size_t kHx48HandledFramesCap = 128;
inline constexpr std::size_t kHx48VerifiedReassemblyCap = 32;
inline constexpr std::size_t kHx48PeerMapCap = 256;
inline constexpr std::size_t kHx48LiveReassemblyCap = 64;
inline constexpr std::size_t kHx48OutgoingChatCap = 256;
inline constexpr std::size_t kHx48PendingChatCap = 64;
inline constexpr std::size_t kHx48TicketListCap = 32;
inline constexpr std::size_t kHx48SubmittedFramesCap = 1024;
inline constexpr std::size_t kHx48OutstandingActionCap = 32;
// Questions that timed out whose answer may still come: how many are kept,
// and for how long after the time-out a late answer is still taken.
inline constexpr std::size_t kHx48LateActionCap = 32;
inline constexpr std::chrono::seconds kHx48LateAnswerWindow{1800};
inline constexpr std::size_t kHx48RelayPendingCap = 16;
inline constexpr std::size_t kHx48RelayDigestCap = 128;
inline constexpr std::size_t kHx48RelayRefusalCap = 64;
inline constexpr std::size_t kHx48RelayCarriedCap = 64;
inline constexpr std::size_t kHx48PendingAnswerBound = 16;
inline constexpr std::size_t kHx48AnsweredRequestBound = 64;

// Estimated airtime of one frame of `bytes` envelope bytes in `profile`,
// leads included.
std::int64_t hx48_frame_airtime_ms(std::uint64_t bytes, Hx48ChannelProfile profile, std::int64_t ptt_lead_ms,
                                   std::int64_t audio_lead_ms);

struct Hx48ChatAckWaitInputs {
  std::uint8_t mode = 0;
  std::uint8_t fec = 0;
  std::uint64_t frame_bytes = 0;
  std::int64_t turnaround_ms = 0;
  std::int64_t ptt_lead_ms = 0;
  std::int64_t audio_lead_ms = 0;
};
inline constexpr std::int64_t kDefaultTurnaround = 1500;
// How long a verified sender waits for the answer to a round.
std::int64_t hx48_verified_chat_ack_wait(const Hx48ChatAckWaitInputs& inputs);

// " 2/5" for the second of five fragments; empty for a single fragment.
std::string fragment_words(std::uint8_t index, std::uint8_t count);
std::string ascii_lower(std::string text);
// The bytes as text when they are non-empty valid UTF-8; empty otherwise.
std::string channel_text_of(std::span<const std::uint8_t> bytes);
// The channel-log description of a packet heard (false) or sent (true).
ZvkChannelFrame describe_channel_frame(const transport::hx48::Hx48Packet& packet, bool transmitted);

// The station-action vocabularies of the wire and of the station-action
// service; empty where one has no form in the other.
std::optional<StationActionKind> semantic_kind_for(std::uint8_t wire_kind);
std::optional<std::uint8_t> wire_kind_for(std::uint8_t semantic_kind);
// The service's status for an answer's wire status, or its detail when sent.
std::uint8_t hx48_answer_status(std::uint8_t wire_status, std::optional<std::uint8_t> detail);

// Bytes a file block needs around it in a type-48 packet.
inline constexpr std::size_t kHx48FileBlockOverhead = 17;

struct ZvkFilePipelineDiagnostics {
  bool burst_in_flight = false;
  std::uint64_t burst_ticket = 0;
  std::vector<std::uint64_t> burst_intents;
  Hx48SubmissionDiagnostics submission;
  transport::ZvkFileManagerDiagnostics manager;
  bool automatic_traffic_held = false;
  std::uint64_t transmit_queue_room = 0;
};

// One row of the host's heard list, on any waveform.
struct HostHeardStation {
  std::string callsign;
  std::chrono::system_clock::time_point last_heard{};
  std::optional<double> snr_db;
  bool snr_above_range = false;
};

class Hx48ServiceSession final : public IZvkServiceSession {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  Hx48ServiceSession(IHx48FrameChannel& channel, Hx48ServiceSessionOptions options,
                     BearerCapabilities capabilities);
  ~Hx48ServiceSession() override;
  Hx48ServiceSession(const Hx48ServiceSession&) = delete;
  Hx48ServiceSession& operator=(const Hx48ServiceSession&) = delete;

  ZvkSubmitResult submit(const ZvkServiceCommand& command) override;
  bool poll_event(ZvkServiceEvent& event) override;
  void tick(TimePoint now) override;
  const BearerCapabilities& bearer_capabilities() const override;

  Hx48ServiceSessionStats stats() const;
  Hx48SessionMemorySizes memory_sizes() const;

  void note_transmitter_fault();
  void set_automatic_transmissions_blocked(bool blocked);
  void set_automatic_traffic_held(bool held);
  void set_automatic_traffic_bounds(bool bounded);
  void set_automatic_tx_budget(std::shared_ptr<transport::AutomaticTxBudget> budget);
  void set_shared_repeat_memory(std::shared_ptr<SharedRepeatMemory> memory);

  std::vector<std::uint64_t> turn_tickets() const;
  std::vector<std::uint64_t> service_tickets() const;

  // Handles one envelope as if the channel had heard it.
  void test_receive_envelope(std::span<const std::uint8_t> bytes, TimePoint now);

  std::optional<LinkQualityTracker::State> link_quality(std::string_view station) const;
  LinkQualityTracker link_quality_state() const;
  void restore_link_quality(LinkQualityTracker tracker);

  void set_local_only_by_peer(std::map<std::string, bool> choices);
  void set_local_only_by_default(bool local_only);
  std::map<std::string, bool> local_only_by_peer() const;
  bool cancel_chat(std::uint64_t message_id);
  void discard_pending_chat(const std::string& reason);
  std::size_t verified_chat_count() const;
  std::size_t pending_chat_count() const;

  // Relaying for others.
  void set_application_relay_enabled(bool enabled);
  bool application_relay_enabled() const;
  void set_maximum_relay_hops(std::uint8_t hops);
  std::uint8_t maximum_relay_hops() const;

  // Heard lists and groups.
  void set_host_heard_stations(std::function<std::vector<HostHeardStation>()> source);
  std::vector<ZvkHeardListEntry> heard_stations(std::chrono::system_clock::time_point wall) const;
  void set_subscribed_groups(std::vector<std::string> groups);
  const std::vector<std::string>& subscribed_groups() const;

  // Files.
  std::uint64_t send_file(const std::string& station, std::shared_ptr<transport::IZvkFileSource> source,
                          const std::string& file_name, const std::string& media_type, std::string* refusal);
  bool pause_file(std::uint64_t transfer_id);
  bool cancel_file(std::uint64_t transfer_id);
  bool resume_file(std::uint64_t transfer_id);
  std::vector<transport::ZvkFileTransferSnapshot> file_transfers() const;
  bool files_available() const;
  // Waits until the receive store has written what it was given (hosts on a
  // simulated clock call it each turn).
  void settle_files();
  void abandon_files();
  std::uint64_t stop_outgoing_work(const std::string& detail, transport::ZvkFileSenderFailureReason reason);
  ZvkFilePipelineDiagnostics file_pipeline_diagnostics() const;

  // Station actions asked of another station or a group; 0 when refused,
  // with the reason in `refusal`.
  std::uint32_t send_station_action(const std::string& destination, StationActionKind kind,
                                    const std::string& argument, std::string* refusal,
                                    std::optional<bool> local_only = std::nullopt);
  std::uint32_t send_station_action_via(const std::string& destination, const std::string& relay,
                                        StationActionKind kind, const std::string& argument, std::string* refusal);

  // Station actions answered for others.
  void set_station_action_policy(const StationActionPolicy& policy);
  const StationActionPolicy& station_action_policy() const;
  void set_station_action_profile(const StationActionProfile& profile);
  void set_station_action_mailbox(IAx25MailboxStore* store);
  void set_station_action_library_host(StationActionLibraryHost* host);
  StationActionStats station_action_stats() const;
  std::uint64_t pending_action_answer_count() const;
  void set_answers_in_askers_profile(bool on);
  void cancel_pending_station_actions();
  std::uint64_t scheduled_group_answer_count() const;
  // Texts of echoes put on the air, oldest first.
  bool poll_echo_sent(std::string& text);

  // Custody mail.
  bool park_mail(const transport::ZvkMailCustodyRecord& record);
  bool deposit_mail(const transport::ZvkMailCustodyRecord& record, const std::string& custodian);
  void respond_mail_deposit(const std::string& message_id, bool accept, std::uint32_t object_id);
  void confirm_mail_delivery(const std::string& message_id, bool accept);
  std::vector<std::string> pending_mail_confirmations() const;
  bool nudge_mail(const std::string& message_id);
  std::uint8_t nudge_mail_result(const std::string& message_id, transport::ZvkMailNudgeBy by);
  void mail_body_transfer_started(const std::string& message_id);
  void mail_body_transfer_failed(const std::string& message_id);
  void rebind_mail_body(const std::string& message_id, std::uint32_t object_id, std::uint32_t body_size,
                        const transport::ZvkMailBodyDigest& digest);
  void mail_body_send_completed(const std::string& message_id);
  void mail_body_send_failed(const std::string& message_id);
  void seed_mail_announce(const std::string& station, std::chrono::system_clock::time_point last);
  void seed_mail_receipt(const std::string& text, std::chrono::system_clock::time_point at);
  std::vector<transport::ZvkMailHoldingSnapshot> mail_holdings() const;
  std::vector<transport::ZvkMailDepositSnapshot> mail_deposits() const;
  void mail_body_received(const std::string& message_id, const std::string& station);
  bool send_mail_query(const std::string& station);
  bool cancel_mail(const std::string& message_id);
  bool stop_mail(const std::string& message_id);

  // Delivery receipts, directly or through a relay (empty: direct).
  bool submit_zvk_receipt(const std::string& station, const transport::ZvkReceipt& receipt,
                          const std::string& relay);

  // Presence and capability records.
  bool request_scheduled_presence();
  bool presence_pending() const;
  std::optional<CapabilityRecord> capability_record() const;
  void set_capability_record(std::optional<CapabilityRecord> record);
  void announce_capability_change_since(const CapabilityRecord& previous);
  void set_capability_software(std::optional<std::string> software);
  std::optional<std::string> capability_software() const;
  bool capability_traffic_scheduled() const;
  void set_shared_files_available(std::function<bool(const std::string&)> available);
  void set_shared_files_advertised(bool advertised);
  bool shared_files_advertised() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tandrel::hx48
