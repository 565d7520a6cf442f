#pragma once

// The AX.25 application endpoint: turns received UI frames into the
// station's messages and events, and the station's chat and control traffic
// into UI frames queued on the channel scheduler. Time is handed in on every
// call; the endpoint reads no clock while it works and starts no timer.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ax25/admission_decision.h"
#include "core/ax25/ax25_delivery.h"
#include "core/ax25/ax25_frame.h"
#include "core/ax25/ax25_station_action.h"
#include "core/ax25/channel_scheduler.h"
#include "core/ax25/file_store.h"
#include "core/ax25/frame_link.h"
#include "core/ax25/modem_audio.h"
#include "core/ax25/tdn2_packet.h"
#include "core/services/capability_record.h"
// Zvk custody mail and receipts
#include "core/services/zvk_mail_custody_manager.h"
#include "core/services/zvk_receipt_protocol.h"
// Zvk file carriage
#include "core/services/zvk_file_events.h"
#include "core/station/automatic_tx_budget.h"
#include "core/station/transport_messages.h"

namespace tandrel::ax1200 {
class Ax25Afsk1200Modem;
}

namespace tandrel::transport::ax25 {

// The custody-mail manager's timing and limits, in that manager's order.
struct Ax25CustodyMailValues {
  std::uint64_t schedule_jitter_ms = 60000;
  std::uint64_t announce_spacing_ms = 120000;
  std::uint8_t max_attempts = 3;
  std::uint64_t answer_idle_ms = 30000;
  std::uint64_t confirm_idle_ms = 60000;
  std::uint64_t answer_deadline_ms = 360000;
  std::uint64_t retention_hours = 168;
  std::uint64_t receipt_hours = 720;
  std::uint64_t silence_ms = 600000;
  std::uint64_t acknowledged_keep_hours = 0;
  std::uint32_t reserved_a = 0;
  std::uint8_t reserved_b = 0;
  std::uint64_t quiet_delay_ms = 0;
};

// Settings of the gate that spaces answers to undirected mail queries.
struct Ax25MailAnswerGateValues {
  bool answer_undirected = false;  // read by the mail carriage
  bool enabled = true;
  std::uint64_t answer_jitter_ms = 10000;
  std::uint64_t answer_spacing_s = 60;
  std::uint64_t max_waiting = 8;
  std::uint64_t stale_after_s = 30;
};

inline link::ax25::ChannelSchedulerConfig default_endpoint_scheduler() {
  link::ax25::ChannelSchedulerConfig c;
  c.direct = {std::chrono::milliseconds(100), std::chrono::milliseconds(100), 0.5f};
  c.via_digipeaters = {std::chrono::milliseconds(200), std::chrono::milliseconds(200), 0.25f};
  c.max_queued_frames = 256;
  c.random_seed = 0;
  c.fairness_limit = 8;
  return c;
}

struct Ax25EndpointConfig {
  std::string local_callsign;
  std::string source_address;
  std::string destination_address = "APZTV1";
  std::vector<std::string> digipeater_path;
  bool aprs_mode = false;
  bool aprs_rf_only = true;
  bool local_only_by_default = false;
  bool channel_access = true;
  std::uint64_t random_seed = 0;
  std::uint8_t chat_format = 0;  // 0 automatic, 1 compatible (TDN1 only), 2 full-featured
  link::ax25::ChannelSchedulerConfig scheduler = default_endpoint_scheduler();
  std::uint8_t fragment_window = 16;
  std::uint8_t retry_limit = 5;
  std::uint64_t ack_delay_direct_ms = 200;
  std::uint64_t ack_delay_path_ms = 600;
  std::uint64_t ack_timeout_direct_ms = 1500;
  std::uint64_t ack_timeout_path_ms = 4000;
  std::uint64_t capability_ttl_minutes = 30;
  std::uint64_t capability_retry_ms = 9000;
  std::uint8_t capability_attempts = 2;
  std::int64_t late_capability_window_s = 20;
  std::uint64_t ack_jitter_direct_ms = 100;
  std::uint64_t ack_jitter_path_ms = 300;
  std::uint64_t max_chat_bytes = 4096;
  std::uint64_t max_file_bytes = 10485760;
  bool accept_files = true;
  bool bounded_busy_budget = false;
  std::uint64_t zvk_transfer_option = 0;
  std::shared_ptr<IAx25TransferStore> transfer_store;
  // The transfer store's work (both file services') on a writer thread of its
  // own, so that the disk never holds the thread servicing the endpoint;
  // answers that depend on a write go out on a later service pass.
  bool file_store_writer = false;
  std::filesystem::path store_root;
  Ax25StoreLayout store_layout;
  std::uint64_t partial_expiry_hours = 168;
  std::uint64_t max_incoming_files = 16;
  std::uint64_t max_incoming_per_sender = 4;
  std::uint64_t max_incoming_file_bytes = 67108864;
  std::uint64_t max_chats_in_progress = 128;
  std::uint64_t max_queued_chat_bytes = 65536;
  std::uint64_t max_outgoing_files = 16;
  std::uint64_t max_outgoing_file_bytes = 67108864;
  std::uint8_t parity_group = 16;
  std::uint8_t parity_blocks = 4;
  std::vector<std::string> subscribed_groups;
  Ax25CustodyMailValues custody_mail;
  std::uint32_t mail_station_hash = 0;
  bool custody_mail_flag = true;
  Ax25MailAnswerGateValues mail_answer_gate;
  bool presence_enabled = true;
  bool advertise_receipts = true;
  bool application_relay = false;
  bool relay_unaddressed = true;
  bool relay_refusals = false;
  std::uint64_t relay_pair_spacing_ms = 0;
  std::uint64_t action_turn_hold = 0;
  std::uint64_t routed_action_turn_hold = 0;
  bool extend_capability_wait_during_transfer = false;
  std::uint8_t maximum_relay_hops = 2;
  bool automatic_signal_reports = false;
  std::int64_t signal_report_interval_s = 30;
  bool station_actions_enabled = true;
  std::uint64_t action_cache_minutes = 10;
  std::uint64_t action_cache_limit = 256;
  std::uint64_t pending_action_limit = 32;
  std::uint64_t group_answer_window_minutes = 2;
  std::int64_t relay_delay_min_ms = 150;
  std::int64_t relay_delay_max_ms = 650;
};

// A chat has been on the air (the host's delivery wording follows it).
struct Ax25ChatOnAir {
  std::uint64_t request_id = 0;
  std::uint32_t message_id = 0;
  std::chrono::steady_clock::time_point at{};
};

// One parsed received frame, as admission and every receive handler see it.
struct Ax25Candidate {
  std::string source;
  std::string heard_from;
  std::string destination;
  std::uint16_t message_kind = 0;
  bool local_only = false;
  std::vector<std::uint8_t> payload;
  std::vector<std::uint8_t> extension;
  Ax25MessageMetadata metadata;
  bool fcs_valid = false;
  bool recovered = false;
  bool ui_frame = false;
  bool application_bytes = false;
  bool envelope_parsed = false;
  bool pid_supported = false;
  bool message_id_valid = false;
  bool source_matches = false;
  bool to_local = false;
  bool to_allcall = false;
  bool to_group = false;
  std::uint64_t message_id = 0;
  std::uint8_t envelope = 0;  // 0 none, 1 TDN1, 2 TDN2
  std::uint8_t packet_type = 1;
  std::uint8_t packet_flags = 0;
  std::array<std::uint32_t, 4> packet_ids{};
  SignalMetrics reception{};
};

// Who was on the air: the sender, and the station this copy came from.
struct Ax25HeardObservation {
  std::string station;
  std::string heard_from;
  Tdn2SignalMetricsReport metrics;
  std::uint8_t extra_flag = 0;
  std::string path_text;
  bool trusted = false;
  bool repaired = false;
  bool partial = false;
};

// What was dropped or left out, as in Ax25ExtendedRuntimeStats: the link's
// counters and the endpoint's own monitor and inbound drops.
struct Ax25DropCounts {
  link::ax25::FrameLinkDropCounts link_stats;
  std::uint64_t monitor_dropped = 0;
  std::uint64_t inbound_dropped = 0;
};

struct Ax25ExtendedRuntimeStats {
  TransportRuntimeStats endpoint_stats;
  link::ax25::ChannelSchedulerStats scheduler_stats;
  link::ax25::FrameLinkRuntimeStats link_stats;
  std::uint64_t tdn1_messages_received = 0;
  std::uint64_t tdn2_packets_received = 0;
  std::uint64_t chat_fragments_received = 0;
  std::uint64_t chat_fragments_retransmitted = 0;
  std::uint64_t acks_sent = 0;
  std::uint64_t acks_received = 0;
  std::uint64_t file_blocks_received = 0;
  std::uint64_t file_blocks_rebuilt = 0;
  std::uint64_t file_blocks_retransmitted = 0;
  std::uint64_t delivery_events_dropped = 0;
  std::uint64_t file_events_dropped = 0;
  std::uint64_t file_rejections_sent = 0;
  std::uint64_t parity_blocks_refused = 0;
  std::uint64_t frames_recovered = 0;
  std::uint64_t malformed_packets_refused = 0;
  std::uint64_t held_work_failed = 0;
  std::uint64_t late_actions_revived = 0;
  std::uint64_t late_work_expired = 0;
  std::uint64_t signal_reports_not_sent = 0;
  std::uint64_t relays_dropped = 0;
  std::uint64_t relay_refusals_sent = 0;
  std::uint64_t relay_refusals_not_sent = 0;
  std::uint64_t station_actions_sent = 0;
  std::uint64_t action_requests_received = 0;
  std::uint64_t action_answers_sent = 0;
  std::uint64_t action_answers_received = 0;
  std::uint64_t action_duplicates = 0;
  std::uint64_t action_refusals = 0;
  std::uint64_t action_events_dropped = 0;
  std::uint64_t heard_observations_dropped = 0;
  std::uint64_t carry_observations_dropped = 0;
  std::uint64_t return_routes_dropped = 0;
  std::uint64_t forward_observations_dropped = 0;
  std::uint64_t receipt_observations_dropped = 0;
  std::uint64_t chat_bytes_queued = 0;
  std::uint64_t file_bytes_queued = 0;
  std::uint64_t chats_queued = 0;
  std::uint64_t files_queued = 0;
  std::uint64_t actions_held = 0;
  std::uint64_t automatic_charges_refused = 0;
  std::uint64_t duplicate_answers_not_repeated = 0;
  std::uint64_t action_refusals_not_sent = 0;
  std::uint64_t capability_questions_unanswered = 0;
  std::uint64_t capabilities_not_adopted = 0;
  std::uint64_t capability_questions_repeated = 0;
};

// What a station advertised, while it is current.
struct Ax25PeerCapabilities {
  std::string station;
  Tdn2Capabilities capabilities;
  std::chrono::steady_clock::time_point expires_at{};
  std::optional<CapabilityRecord> record;
  bool record_outdated = false;
};

// A capability record heard from a station, for the host to keep.
struct Ax25CapabilityRecordObservation {
  std::string station;
  std::optional<CapabilityRecord> record;
  CapabilityRecordSource source = CapabilityRecordSource::answer;
  std::uint16_t heard_counter = 0;
  std::optional<std::string> software;
  std::optional<double> measurement;
  std::uint8_t measurement_flag = 0;
  std::string via;
};

// Record bits for a station that advertised service flags but no record.
CapabilityRecord capability_record_from_tdn2(std::uint32_t service_flags);

// A frame this station has carried for others.
struct Ax25RelayForwardObservation {
  std::string origin;
  std::string destination;
  std::uint32_t session_id = 0;
  std::uint32_t message_id = 0;
  std::uint8_t category = 0;
  std::chrono::steady_clock::time_point heard_at{};
};

// A relay was heard carrying one of this station's own packets.
struct Ax25RelayCarryObservation {
  std::string relay;
  std::string destination;
  std::uint32_t session_id = 0;
  std::uint32_t message_id = 0;
};

// What a relay's refusal chat says: it would not carry traffic to station.
struct RelayRefusal {
  std::string station;
  RelayRefusalReason reason = RelayRefusalReason::busy;
};

// Reads a relay refusal out of received chat text; nothing for any other text.
std::optional<RelayRefusal> parse_relay_refusal(std::string_view text);

// One piece of work under way, as the owner lists and cancels it.
struct Ax25ActiveOperation {
  std::uint64_t request_id = 0;
  std::string peer;
  bool file = false;
  bool paused = false;
  std::uint32_t first_id = 0;
  std::uint32_t second_id = 0;
  std::uint32_t units_done = 0;
  std::uint32_t units_total = 0;
  bool station_action = false;
  bool zvk_transfer = false;
  std::uint64_t transfer_id = 0;
  std::uint8_t attempt = 0;
  std::uint8_t attempt_limit = 0;
  std::optional<std::chrono::steady_clock::time_point> last_activity;
};

// How full the tables fed from the air are, against their bounds.
struct Ax25AirTableSizes {
  std::size_t monitor_events = 0;
  std::size_t inbound_messages = 0;
  std::size_t reassemblies = 0;
  std::size_t pending_acks = 0;
  std::size_t duplicate_memory = 0;
  std::size_t heard_observations = 0;
  std::size_t delivery_events = 0;
  std::size_t tokens = 0;
  std::size_t return_routes = 0;
  // Station actions and signal reports.
  std::size_t action_cache = 0;
  std::size_t action_events = 0;
  std::size_t action_refusal_limiter = 0;
  std::size_t signal_report_pacing = 0;
};

enum class AdmissionVerdict : std::uint32_t {
  reject = 0,
  monitor_only = 1,
  manual_review = 2,
  admit = 3,
};

inline constexpr std::uint32_t kAdmitFcsFailed = 0x01;
inline constexpr std::uint32_t kAdmitNotUi = 0x02;
inline constexpr std::uint32_t kAdmitNoEnvelope = 0x04;
inline constexpr std::uint32_t kAdmitSourceMismatch = 0x08;
inline constexpr std::uint32_t kAdmitOtherStation = 0x10;
inline constexpr std::uint32_t kAdmitServiceRefused = 0x20;
inline constexpr std::uint32_t kAdmitUnsupportedPid = 0x40;
inline constexpr std::uint32_t kAdmitBadMessageId = 0x80;

// Stateless: one instance per endpoint, called once per received frame.
class Ax25ApplicationParser {
 public:
  // True when the candidate carries a decoded TDN2 packet or TDN1 envelope;
  // on false `monitor` (when given) holds the reason.
  bool parse(const FrameEvent& event, std::string_view local_address, Ax25Candidate& candidate,
             MonitorEvent* monitor) const;
};

class Ax25AdmissionPolicyV2 {
 public:
  AdmissionDecision evaluate(const Ax25Candidate& candidate, ServiceKind kind) const;
};

ServiceKind service_for_packet(const Ax25Candidate& candidate);

// The facts of one TDN2 packet that its monitor body is made from.
struct MonitorBodyFacts {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t id2 = 0;
  std::uint32_t id3 = 0;
  std::span<const std::uint8_t> extension{};
  std::span<const std::uint8_t> payload{};
  std::uint32_t id0 = 0;
  std::uint32_t id1 = 0;
};
std::string_view packet_type_name(std::uint8_t type);
std::string tdn2_monitor_body(const MonitorBodyFacts& facts);
std::string tdn2_monitor_body(const Ax25Candidate& candidate);
std::string admission_reasons_text(std::uint32_t reasons);

std::string address_text(const link::ax25::Ax25Address& address);
bool is_reserved_path_alias(std::string_view text);
bool valid_utf8_text(std::string_view text, bool allow_line_breaks);
std::vector<std::uint8_t> copy_payload(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> as_u8(std::span<const std::byte> bytes);
std::string lower_copy(std::string_view text);
bool equals_ci(std::string_view a, std::string_view b);
// The lower-case text of a parsable AX.25 address, SSID 0 without suffix.
std::optional<std::string> canonical_ax25_address(std::string_view text);
bool same_ax25_station(std::string_view a, std::string_view b);

// Zvk receipts: what became of one submitted receipt, and a receipt
// another station sent here.
enum class Ax25ReceiptResult : std::uint8_t {
  queued = 0,       // queued for sending, or held until the station's capabilities are known
  not_now = 1,      // budget, transmit queue, held receipts full or no capability question
  not_taken = 2,    // the station does not take receipts
  invalid = 3,      // no station, a broadcast or group, not an AX.25 address, this station, a bad receipt
};

struct Ax25ReceiptObservation {
  std::string sender;
  std::uint8_t kind = 0;
  std::string station;
  std::string message_id;
  std::uint32_t digest = 0;
  std::uint32_t minute = 0;
};

// ---- native file transfer ----
enum class Ax25FileEventKind : std::uint8_t {
  Accepted = 0,
  Progress = 1,
  Resumed = 2,
  Completed = 3,
  Failed = 4,
};

// What became of a file received (or, from the Zvk carriage, sent or
// received); the host drains these with `poll_file_event`.
struct Ax25FileEvent {
  Ax25FileEventKind kind = Ax25FileEventKind::Accepted;
  std::string peer;
  std::string name;
  std::uint32_t transfer_id = 0;
  std::uint32_t blocks_received = 0;
  std::uint32_t block_count = 0;
  std::string path;  // UTF-8; set on Completed only
  std::string text;  // failure text
  std::uint64_t request_id = 0;
  Ax25FailureReason reason = Ax25FailureReason::none;
  std::uint64_t size = 0;
  std::optional<double> rate;
  std::uint8_t zvk_completed = 0;
};
// ---- end native file transfer ----

class Ax25TandrelEndpoint final : public ITransportEndpoint {
 public:
  // The link outlives the endpoint.
  Ax25TandrelEndpoint(link::ax25::IAx25FrameLink& link, Ax25EndpointConfig config);
  // Makes and owns a frame link over the modem, which outlives the endpoint.
  Ax25TandrelEndpoint(ax1200::Ax25Afsk1200Modem& modem, Ax25EndpointConfig config);
  ~Ax25TandrelEndpoint() override;
  Ax25TandrelEndpoint(const Ax25TandrelEndpoint&) = delete;
  Ax25TandrelEndpoint& operator=(const Ax25TandrelEndpoint&) = delete;

  // ITransportEndpoint
  void service() override;
  bool poll_monitor_event(MonitorEvent& event) override;
  bool poll_inbound_message(InboundMessage& message) override;
  TransportCapabilities capabilities() const override;
  TransportRuntimeStats runtime_stats() const override;
  TransportTransmitResult submit_outbound(OutboundMessage message) override;

  void service_at(std::chrono::steady_clock::time_point now);
  // Whether a monitor event, inbound message, chat on the air, delivery
  // event, native file event, heard observation or station-action event
  // waits to be polled: one lock where the seven polls take seven.
  bool owner_events_waiting() const;
  // Whether a relay carry or forward observation, a receipt observation, or
  // a Zvk mail or file event waits to be polled.
  bool host_observations_waiting() const;

  // Controls.
  void set_transmit_permitted(bool permitted);
  void set_automatic_replies(bool enabled);
  void set_automatic_traffic_bounds(bool enabled);
  void set_automatic_frame_overhead(std::chrono::milliseconds overhead);
  void set_automatic_tx_budget(std::shared_ptr<AutomaticTxBudget> budget);
  void set_automatic_transmissions_blocked(bool blocked);
  void set_automatic_traffic_held(bool held);
  // Keys are stored lower-cased; an empty map clears every choice.
  void set_local_only_by_peer(const std::vector<std::pair<std::string, bool>>& choices);
  std::map<std::string, bool> local_only_by_peer() const;
  void set_local_only_by_default(bool local_only);

  // Cancelling and delivery.
  bool cancel_request(std::uint64_t request_id);
  bool cancel_request(std::uint64_t request_id, Ax25FailureReason reason, std::string text);
  void discard_queued_transmissions();
  void abandon_keyed_frame(Ax25FailureReason reason, std::string text);
  bool poll_delivery_event(Ax25DeliveryEvent& out);

  // Chat.
  bool poll_chat_on_air(Ax25ChatOnAir& out);
  std::size_t chat_fragment_capacity_bytes() const;
  std::size_t routed_chat_capacity_bytes(std::string_view name) const;
  bool request_live_repair(std::string_view station, std::uint32_t session_id, std::uint32_t message_id,
                           std::uint32_t fragment_index);

  // Capability exchange.
  bool announce_capabilities(const std::string& station);
  bool request_capabilities(const std::string& station, bool* direct = nullptr);
  bool announce_capability_change();
  // session announce-since: announces only when this station's own record
  // carries another change counter than `previous` (held or blocked: owed).
  void announce_capability_change_since(const CapabilityRecord& previous);
  std::optional<Ax25PeerCapabilities> peer_capabilities(std::string_view station) const;
  // Moves whenever what peer_capabilities answers may change other than by
  // an advertisement running out (a peer stored or dropped, a service record
  // touched), to a value no endpoint in the process gave before.
  std::uint64_t peer_revision() const;
  void withdraw_capability_questions(bool keep_mail_questions);
  // Asked, with the endpoint mutex held, whether files are shared with a station.
  void set_shared_files_available(std::function<bool(const std::string&)> predicate);

  // Capability records.
  void set_capability_record(std::optional<CapabilityRecord> record);
  std::optional<CapabilityRecord> capability_record() const;
  void set_capability_software(std::optional<std::string> software);
  std::optional<std::string> capability_software() const;
  std::vector<Ax25CapabilityRecordObservation> take_capability_record_observations();

  // Presence and groups.
  bool announce_presence(const std::string& text);
  void set_subscribed_groups(const std::vector<std::string>& groups);

  // Relay carrying.
  void set_application_relay_enabled(bool enabled);
  bool application_relay_advertised() const;
  void set_maximum_relay_hops(std::uint8_t hops);
  std::uint8_t maximum_relay_hops() const;
  // These two take no lock: call them only from the pump thread.
  bool poll_relay_forward_observation(Ax25RelayForwardObservation& out);
  bool poll_relay_carry_observation(Ax25RelayCarryObservation& out);

  // Routed traffic.
  std::optional<Ax25RouteRefusal> take_route_refusal(std::uint64_t request_id);

  // Native file transfer: a file to one station, its pause and resume by
  // request id, and the events of files received.
  TransportTransmitResult submit_file_source(const std::string& destination,
                                             std::shared_ptr<const IAx25FileSource> source,
                                             Ax25OutboundMetadata metadata);
  bool pause_file(std::uint64_t request_id);
  bool resume_file(std::uint64_t request_id);
  bool poll_file_event(Ax25FileEvent& out);
  // Station actions: requests asked of other stations, the events of every
  // outcome, and the owner's answers to requests received.
  TransportTransmitResult submit_station_action(Ax25StationActionRequest request);
  bool poll_station_action_event(Ax25StationActionEvent& out);
  TransportTransmitResult submit_station_action_response(Ax25StationActionResponse response);
  // A group signal-report request the owner chose not to answer: a later
  // copy of it is then taken as new.
  void release_declined_group_request(std::string_view station, std::uint32_t session_id, std::uint32_t message_id);

  // Statistics and the transmit queue.
  Ax25ExtendedRuntimeStats extended_runtime_stats() const;
  // Only the drop counters, for a caller that reads them every turn: the
  // queue statistics are not worked out for it.
  Ax25DropCounts drop_counts() const;
  std::vector<Ax25ActiveOperation> active_operations() const;
  std::uint64_t queued_transmit_frames() const;
  bool operator_frames_queued() const;
  bool turn_frames_queued() const;
  bool keyed_frame_withdrawn() const;
  bool request_frame_keyed(std::uint64_t request_id) const;
  Ax25AirTableSizes air_table_sizes() const;

  bool poll_heard_observation(Ax25HeardObservation& out);

  // Zvk custody mail: the host's requests, passed to the custody manager.
  // Without a manager each does nothing and answers false, empty or 1.
  bool park_mail(const ZvkMailCustodyRecord& record);
  bool deposit_mail(const ZvkMailCustodyRecord& record, const std::string& custodian);
  bool cancel_mail(const std::string& message_id);
  bool stop_mail(const std::string& message_id);
  bool send_mail_query(const std::string& target);
  void mail_body_received(const std::string& message_id, const std::string& sender);
  void respond_mail_deposit(const std::string& message_id, bool accept, std::uint32_t object_id);
  void confirm_mail_delivery(const std::string& message_id, bool accept);
  std::uint8_t nudge_mail_result(const std::string& message_id, ZvkMailNudgeBy by);
  bool nudge_mail(const std::string& message_id);
  std::vector<std::string> pending_mail_confirmations() const;
  void mail_body_transfer_started(const std::string& message_id);
  void rebind_mail_body(const std::string& message_id, std::uint32_t object_id, std::uint32_t body_size,
                        const ZvkMailBodyDigest& digest);
  void mail_body_send_completed(const std::string& message_id);
  void mail_body_send_failed(const std::string& message_id);
  void mail_body_transfer_failed(const std::string& message_id);
  void seed_mail_announce(const std::string& station, std::chrono::system_clock::time_point last);
  void seed_mail_receipt(const std::string& message_id, std::chrono::system_clock::time_point at);
  std::vector<ZvkMailHoldingSnapshot> mail_holdings() const;
  // The ids of the held letters being delivered, for a host that asks every
  // turn: the letters are not copied for it.
  std::vector<std::string> mail_delivering() const;
  std::vector<ZvkMailDepositSnapshot> mail_deposits() const;
  bool poll_zvk_mail_event(ZvkMailEvent& event);
  // The station a Zvk file exchange waits on (empty: data is still arriving)
  // while it holds the mail back; nothing when it does not.
  std::optional<std::string> mail_held_by_file_exchange() const;

  // Zvk file carriage: the manager's own events, and ending its transfers
  // when the radio stops or the operator stops transmitting.
  bool poll_zvk_file_event(ZvkFileTransferEvent& event);
  void abandon_zvk_files();
  void stop_outgoing_zvk_files(ZvkFileSenderFailureReason reason);
  // Waits until the transfer store has done all the work asked of it and
  // takes the results (hosts on a simulated clock call it between passes).
  void settle_files();

  // Zvk receipts. These two take no lock: call them only from the pump thread.
  Ax25ReceiptResult submit_zvk_receipt(const std::string& station, const ZvkReceipt& receipt);
  bool poll_receipt_observation(Ax25ReceiptObservation& out);

  // What construction settled, for the owner's status pages and tests.
  struct Settled {
    bool identity_valid = false;
    std::uint64_t endpoint_id = 0;
    std::string own_address;
    Ax25EndpointConfig config;  // with its corrections applied
    std::vector<std::string> local_only_path;
    std::filesystem::path store_root;  // empty when the store was handed in
    std::uint64_t next_envelope_id = 0;
    std::uint64_t next_request_id = 0;
    std::uint32_t session_id = 0;
    std::uint32_t next_message_id = 0;
    std::uint64_t file_transfer_seed = 0;
    std::uint32_t mail_station_hash = 0;
  };
  Settled settled() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  mutable std::mutex mutex_;
};

}  // namespace tandrel::transport::ax25
