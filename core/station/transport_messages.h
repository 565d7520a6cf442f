#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/fsq/fsq_assurance.h"
#include "core/fsq/physical_reception_key.h"
#include "core/station/link_transport_kind.h"

namespace tandrel::transport {

// Result of handing outbound traffic to an endpoint or a session.
enum class TransportTransmitResult : std::uint32_t {
  accepted = 0,
  too_much_waiting = 1,
  not_carried = 2,
  invalid = 3,
  too_large = 4,
  link_not_ready = 5,
  too_many_of_kind = 6,
};

// Service class of outbound traffic and of a received packet.
enum class ServiceKind : std::uint32_t {
  none = 0,
  directed_chat = 1,
  broadcast_chat = 2,
  unused_3 = 3,
  custody_mail = 4,
  file_offer = 5,
  file_traffic = 6,
  relay = 7,
  station_action = 8,
  group_message = 9,
  presence = 10,
  capabilities = 11,
  signal_report = 12,
};

enum class Ax25DeliveryMode : std::uint8_t {
  automatic = 0,
  live = 1,
  verified = 2,
};

enum class RelayRefusalReason : std::uint8_t {
  busy = 0,
  not_relaying = 1,
};

// Ties together the copies of one FSQ candidate heard on several receive heads.
struct ChannelCandidateKey {
  std::uint64_t stream_epoch = 0;
  std::uint64_t burst = 0;
  std::uint32_t slot = 0;
  std::uint32_t ordinal = 0;

  friend bool operator==(const ChannelCandidateKey&, const ChannelCandidateKey&) = default;
};

// Decision on whether a received frame may trigger an automatic action.
struct AutomaticActionVerdict {
  std::uint32_t disposition = 0;
  std::uint32_t reasons = 0;

  friend bool operator==(const AutomaticActionVerdict&, const AutomaticActionVerdict&) = default;
};

// Bit the FSQ admission sets when an exact known-callsign match was reviewed.
inline constexpr std::uint32_t kReasonKnownCallsignReview = 0x80000;
inline constexpr std::uint32_t kReasonSenderCrcOverriddenByCrc16 = 0x40000;
// A received message whose sender is this station's own address: another
// station is using the callsign, so it is never shown as this station's.
inline constexpr std::uint32_t kReasonSenderIsOwnAddress = 0x800000;

struct FsqRouting {
  std::uint8_t scope = 0;
  std::uint8_t disposition = 0;
};

struct FsqOverrideScores {
  bool present = false;
  double minimum_confidence_threshold = 0.0;
  double mean_confidence_threshold = 0.0;
};

struct FsqPolicyVersion {
  std::uint16_t major = 1;
  std::uint16_t minor = 0;
};

// FSQ reception facts of one frame candidate.
struct FsqMessageMetadata {
  std::uint64_t modem = 0;
  std::uint64_t epoch = 0;
  std::uint64_t reception = 0;
  std::uint64_t candidate = 0;
  std::uint64_t completed_monotonic_ns = 0;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  bool has_sample_span = false;
  std::uint64_t start_sample = 0;
  std::uint64_t end_sample = 0;
  std::uint32_t continuity_id = 0;
  bool full_bot = false;
  bool linefeed_first = false;
  // 1 address-only frame, 2 complete header with a trigger, 3 header ran to the end.
  std::uint8_t header_class = 0;
  FsqRouting routing;
  bool destination_present = false;
  bool destination_applicable = false;
  bool sender_crc_present = false;
  bool sender_crc_encoding_valid = false;
  bool callsign_crc_valid = false;
  std::uint8_t sender_crc_received = 0;
  std::uint8_t sender_crc_calculated = 0;
  // 2 when the frame ended in '.' and four letters (the message CRC-16).
  std::uint8_t crc16_state = 0;
  bool logical_crc_present = false;
  bool logical_crc_encoding_valid = false;
  bool crc16_verified = false;
  bool logical_crc_required = false;
  std::uint16_t logical_crc_received = 0;
  std::uint16_t logical_crc_calculated = 0;
  // 0 none, 1 sender CRC overridden by the CRC-16, 2 known-callsign review.
  std::uint8_t admission_override = 0;
  std::uint8_t logical_integrity_state = 0;
  bool sender_text_received = false;
  bool sender_syntax_valid = false;
  bool exact_known_callsign_match = false;
  bool configured_callsign_match = false;
  bool learned_callsign_match = false;
  std::uint8_t known_callsign_source = 0;
  std::uint32_t recovery_hypotheses_tested = 0;
  std::uint32_t crc16_valid_hypotheses = 0;
  std::uint32_t known_callsign_hypotheses = 0;
  FsqOverrideScores override_scores;
  std::uint32_t recovery_low_confidence_run_limit = 0;
  bool assurance_upgrade = false;
  FsqAssuranceClass assurance_class = FsqAssuranceClass::monitor_only;
  std::uint8_t start_kind = 0;
  std::uint8_t terminator_kind = 0;
  std::uint8_t discarded_prefix = 0;
  std::uint8_t discarded_suffix = 0;
  std::uint8_t recovered_start = 0;
  std::uint8_t recovered_end = 0;
  bool next_frame_boundary = false;
  char trigger = 0;
  double minimum_confidence = 0.0;
  double mean_confidence = 0.0;
  std::uint32_t maximum_low_run = 0;
  bool continuity_complete = false;
  bool delivery_complete = false;
  bool erasure = false;
  bool tail_complete = false;
  double quality_p10_db = 0.0;
  std::uint32_t quality_samples = 0;
  std::uint64_t confidence_first = 0;
  std::uint64_t confidence_last = 0;
  std::string raw_frame;
  std::string speed_text;
  std::vector<float> evidence;  // one decoder confidence per character
  std::uint32_t record_version = 2;
  FsqPolicyVersion policy_version;
  // 0 reject, 1 monitor only, 2 manual review, 3 admit.
  std::int32_t verdict = 3;
  std::uint32_t reasons = 0;
  bool duplicate_suppressed = false;
  std::optional<ChannelCandidateKey> channel_candidate;
  std::optional<AutomaticActionVerdict> automatic_action;
  std::optional<double> snr_db;
};

// AX.25 reception facts of a received or sent frame.
struct Ax25MessageMetadata {
  std::string source_address;
  std::string destination_address;
  std::vector<std::string> digipeaters;
  std::uint8_t control = 0;
  std::uint8_t pid = 0;
  bool fcs_ok = false;
  bool recovered = false;  // outer frame check failed, inner CRC-32 passed
  bool aprs_wrapped = false;
  std::string physical_profile;
  std::uint64_t message_key = 0;
  std::uint64_t frame_sequence = 0;
  std::optional<double> snr_db;
  std::uint64_t start_sample = 0;
  std::uint64_t end_sample = 0;
  std::uint32_t sample_rate = 0;
  std::uint8_t envelope_kind = 0;  // 1 TDN1, 2 TDN2
  std::uint32_t session_id = 0;
  std::uint32_t object_id = 0;
  std::uint32_t fragment_index = 0;
  std::uint32_t fragment_count = 0;
  std::uint32_t unit_count = 0;
  std::uint8_t delivery_mode = 0;
  std::uint8_t protocol_version = 2;
  std::uint8_t presentation = 0;
  std::uint8_t delivery_state = 0;
  bool multi_fragment = false;
  bool gap_before = false;
  bool fills_gap = false;
  bool partial = false;
  bool repaired = false;
  bool fec_recovered = false;
  bool duplicate = false;
  std::uint8_t receive_branch = 0;
  bool relayed = false;
  bool relay_unwrapped = false;
  std::string relay_station;
  std::string file_name;
  std::string mime_type;
  std::string local_file_path;
  std::uint64_t file_size = 0;
  std::vector<std::uint8_t> own_payload;
};

struct M17MessageMetadata {};

// HX48 reception facts of a message.
struct Hx48MessageMetadata {
  std::uint32_t profile = 0;
  std::optional<double> snr_db;
  bool snr_above_range = false;
  std::uint64_t start_sample = 0;
  std::uint64_t end_sample = 0;
  std::uint32_t sample_rate = 0;
  std::string profile_label;
};

using MessageMetadata = std::variant<std::monostate, FsqMessageMetadata, Ax25MessageMetadata,
                                     M17MessageMetadata, Hx48MessageMetadata>;

// Reception checks as the endpoint judged them.
struct ReceptionMarks {
  bool frame_complete = false;
  bool sender_ok = false;
  bool destination_ok = false;
  bool continuity_complete = false;
  bool delivery_complete = false;
  bool end_complete = false;
};

struct RoutingCodes {
  std::uint32_t integrity = 0;  // 1 no verified check, 2 payload CRC-8, 3 frame check or CRC-16
  std::uint32_t sender_verified = 0;
  std::uint32_t packet_format = 0;  // 2 for a TDN2 packet, else 1
};

struct InboundFlags {
  bool addressed = false;
  bool broadcast = false;
  bool local_only = false;
};

// One admitted received message.
struct InboundMessage {
  LinkTransportKind transport_kind = LinkTransportKind::fsq;
  std::uint32_t application_profile = 0;
  std::uint64_t endpoint_id = 0;
  std::uint64_t sequence = 0;
  // The physical reception the message came from; absent where the bearer has none.
  std::optional<PhysicalReceptionKey> reception_timing;
  ReceptionMarks reception_marks;
  RoutingCodes routing_codes;
  std::uint64_t reserved = 0;
  std::string source;
  std::string destination;
  std::uint16_t message_type = 0;
  std::vector<std::uint8_t> payload;
  InboundFlags flags;
  MessageMetadata metadata;
  ServiceKind service = ServiceKind::none;
  std::string file_name;
  std::string stored_name;
  std::string stored_path;
  std::uint64_t file_size = 0;

  std::uint64_t reception_count() const { return reception_timing.has_value() ? 1 : 0; }
};

struct FsqOutboundMetadata {
  char trigger = 0;
  bool logical_crc = false;
  bool logical_crc_set = false;
  bool local_only = false;
};

struct Ax25OutboundMetadata {
  Ax25DeliveryMode delivery = Ax25DeliveryMode::automatic;
  bool full_format = false;  // travel as TDN2 without waiting for the peer's capabilities
  bool parity_wanted = false;
  std::uint64_t message_id = 0;  // 0 lets the session or the endpoint number it
  std::string name;
  std::string content_type = "application/octet-stream";
  std::string group;
  std::optional<bool> local_only;
  std::string route;
  bool automatic = false;
};

using OutboundMetadata = std::variant<std::monostate, FsqOutboundMetadata, Ax25OutboundMetadata>;

struct OutboundOptions {
  bool integrity_required = false;
  // Options no endpoint carries yet; a message with either set is refused.
  bool reserved_a = false;
  bool reserved_b = false;
};

// One message to send.
struct OutboundMessage {
  std::string destination;
  bool flag = false;  // broadcast: set for "allcall", "cqcqcq" and an empty destination
  std::uint16_t message_type = 0;
  std::shared_ptr<const std::vector<std::uint8_t>> payload;
  ServiceKind delivery = ServiceKind::directed_chat;
  // 0 none, 1 directed, 2 broadcast; other endpoints know further values.
  std::uint32_t addressing = 0;
  OutboundOptions options;
  OutboundMetadata metadata;
};

// One thing seen or done on the channel.
struct MonitorEvent {
  std::uint32_t kind = 0;
  std::uint32_t bearer = 0;
  std::string text;
  std::string source;
  std::string destination;
  std::string body;
  std::optional<PhysicalReceptionKey> reception;
  std::uint32_t verdict = 0;
  std::uint32_t reasons = 0;
  std::uint32_t sub_kind = 0;
  std::uint32_t chunk_flags = 0;
  std::uint8_t traffic_class = 0;
  std::uint8_t direction = 0;
  bool own_transmission = false;
  bool operator_traffic = false;
  bool sender_known = false;
  std::uint8_t duplicate = 0;
  std::optional<FsqMessageMetadata> fsq;
  std::optional<Ax25MessageMetadata> ax25;
  std::optional<ChannelCandidateKey> channel_candidate;
  std::optional<AutomaticActionVerdict> automatic_action;
  std::optional<double> snr_db;
  std::vector<std::uint8_t> signal_report_metrics;
};

// What an endpoint can carry.
struct TransportCapabilities {
  std::array<bool, 12> flags{};
  std::uint64_t reserved = 0;
  std::uint64_t max_payload_bytes = 0;
};

struct TransportRuntimeStats {
  std::array<std::uint64_t, 12> counters{};
  std::array<bool, 4> flags{};
};

// A waveform's application endpoint.
class ITransportEndpoint {
 public:
  virtual ~ITransportEndpoint() = default;
  virtual void service() = 0;
  virtual bool poll_monitor_event(MonitorEvent& event) = 0;
  virtual bool poll_inbound_message(InboundMessage& message) = 0;
  virtual TransportCapabilities capabilities() const = 0;
  virtual TransportRuntimeStats runtime_stats() const = 0;
  virtual TransportTransmitResult submit_outbound(OutboundMessage message) = 0;
};

}  // namespace tandrel::transport
