#pragma once

// The TDN2 application packet carried in the information field of a UI frame,
// its per-type rules, and the small payload records several users share.
// Multi-byte fields are big-endian; the packet ends with its CRC-32C.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/ax25/packet_buffer.h"

namespace tandrel::transport::ax25 {

enum class Tdn2PacketType : std::uint8_t {
  chat = 1,
  chat_ack = 2,
  repair_request = 3,
  capability = 4,
  capability_request = 5,
  file_offer = 6,
  file_block = 7,
  file_ack = 8,
  file_completion = 9,
  presence = 10,
  group_message = 11,
  relayed_frame = 12,
  signal_report = 13,
  station_action = 14,
  turn_end = 15,
  turn_grant = 16,
  zvk_file_offer = 17,
  zvk_file_offer_reply = 18,
  zvk_file_block = 19,
  zvk_file_poll = 20,
  zvk_file_status = 21,
  zvk_file_finish = 22,
  zvk_file_finish_reply = 23,
  zvk_file_abort = 24,
  zvk_file_abort_reply = 25,
  zvk_mail = 26,
  zvk_receipt = 27,
};

// The name the monitor and logs show; "frame" for a value outside 1..27.
std::string_view tdn2_packet_type_name(Tdn2PacketType type);

inline constexpr std::uint8_t kTdn2FlagGroup = 0x08;
inline constexpr std::size_t kTdn2FixedHeaderBytes = 26;
inline constexpr std::size_t kTdn2MinPacketBytes = 30;
inline constexpr std::size_t kTdn2MaxGroupBytes = 31;

struct Tdn2PacketView {
  Tdn2PacketType type = Tdn2PacketType::chat;
  // Bit 3 (0x08): a group name is present; other bits by type.
  std::uint8_t flags = 0;
  std::uint32_t session_id = 0;
  std::uint32_t object_id = 0;
  std::uint32_t fragment_index = 0;
  std::uint32_t fragment_count = 0;
  // These point into the caller's bytes.
  std::string_view group{};
  std::span<const std::uint8_t> extension{};
  std::span<const std::uint8_t> payload{};
};

bool encode_tdn2_packet(const Tdn2PacketView& packet, PacketBuffer& out);
// A packet that passes its CRC but breaks a type rule is refused with the view filled.
bool decode_tdn2_packet(std::span<const std::uint8_t> bytes, Tdn2PacketView& out);

// The per-type rules of flags, identifiers, extension and payload.
bool valid_packet_semantics(const Tdn2PacketView& packet);
// Well-formed UTF-8 without NUL bytes; an empty span is valid.
bool valid_utf8(std::span<const std::uint8_t> bytes);
// The names users create: '#' or '@' then letters, digits, '-', '.', '_'; 2..31 bytes.
bool valid_tdn2_group_name(std::string_view name);

// Version range and limits a station announces; the endpoint gives the limits their meaning.
struct Tdn2Capabilities {
  std::uint8_t min_version = 2;
  std::uint8_t max_version = 2;
  std::uint8_t limit_a = 16;
  std::uint8_t limit_b = 16;
  std::uint8_t count = 4;
  std::uint16_t payload_limit = 0;
  std::uint32_t size_limit = 10485760;
  std::uint32_t features = 0x1FFF;
};
inline constexpr std::size_t kTdn2CapabilitiesBytes = 16;
inline constexpr std::uint32_t kTdn2FeatureCount = 0x20;

bool encode_tdn2_capabilities(const Tdn2Capabilities& capabilities, PacketBuffer& out);
bool decode_tdn2_capabilities(std::span<const std::uint8_t> bytes, Tdn2Capabilities& out);

// How a packet (named by its two identifiers) was received.
struct Tdn2SignalMetricsReport {
  double snr_db = 0.0;
  double frequency_offset_hz = 0.0;
  bool has_snr = false;
  bool has_frequency_offset = false;
  std::uint32_t session_id = 0;
  std::uint32_t object_id = 0;
};
inline constexpr std::size_t kTdn2SignalMetricsBytes = 18;

// Values are written in thousandths, rounded half away from zero.
void encode_tdn2_signal_metrics(const Tdn2SignalMetricsReport& report,
                                std::array<std::uint8_t, kTdn2SignalMetricsBytes>& out);
bool decode_tdn2_signal_metrics(std::span<const std::uint8_t> bytes, Tdn2SignalMetricsReport& out);

enum class Tdn2StationAction : std::uint8_t {
  signal_report = 1,
  repeat = 2,
  delayed_repeat = 3,
  qth = 4,
  qtc = 5,
  heard_list = 6,
  software = 7,
  wake = 8,
  alert = 9,
  mailbox_write = 10,
  mailbox_read = 11,
  shared_files_list = 12,
  shared_file_fetch = 13,
  repeat_to_all = 14,
};

enum class Tdn2ActionStatus : std::uint8_t {
  none = 0,
  accepted = 1,
  not_found = 2,
  disabled = 3,
  unsupported = 4,
  invalid = 5,
  rate_limited = 6,
  quota_exceeded = 7,
  storage_failure = 8,
  too_large = 9,
  busy = 10,
  denied = 11,
  internal_failure = 12,
  stale_reference = 13,
  awaiting_approval = 14,
};

// Names as the operator sees them; empty for a value out of range.
std::string_view tdn2_station_action_name(Tdn2StationAction action);
std::string_view tdn2_action_status_name(Tdn2ActionStatus status);

struct Tdn2StationActionExtension {
  std::uint8_t version = 1;
  Tdn2StationAction action = Tdn2StationAction::signal_report;
  Tdn2ActionStatus status = Tdn2ActionStatus::none;
  // Low nibble 0; high nibble free.
  std::uint8_t flags = 0;
  // The object an answer refers to.
  std::uint32_t reference = 0;
};
inline constexpr std::size_t kTdn2StationActionExtensionBytes = 8;

bool encode_tdn2_station_action_extension(const Tdn2StationActionExtension& extension,
                                          std::array<std::uint8_t, kTdn2StationActionExtensionBytes>& out);
bool decode_tdn2_station_action_extension(std::span<const std::uint8_t> bytes, Tdn2StationActionExtension& out);

bool valid_station_action(Tdn2StationAction action);
bool valid_action_status(Tdn2ActionStatus status);
// Every action but the signal report carries text.
bool station_action_payload_is_text(Tdn2StationAction action);

// Room for a station-action payload in a 256-byte information field.
std::size_t tdn2_maximum_station_action_payload(std::string_view group);

// Payload of the mailbox write and read actions.
struct Tdn2MailboxPayload {
  std::string mailbox;
  std::string text;
};

bool encode_tdn2_mailbox_payload(const Tdn2MailboxPayload& payload, PacketBuffer& out);
bool decode_tdn2_mailbox_payload(std::span<const std::uint8_t> bytes, Tdn2MailboxPayload& out);

// A 6-byte capability record followed by tag, length, value entries.
inline constexpr std::size_t kTdn2CapabilityRecordBytes = 6;
inline constexpr std::size_t kTdn2CapabilityTailMaxBytes = 64;
inline constexpr std::uint8_t kTdn2CapabilityTagSoftware = 5;

bool tdn2_capability_record_tail_valid(std::span<const std::uint8_t> tail);
// The software identification text of a valid tail, or empty.
std::string tdn2_capability_record_software(std::span<const std::uint8_t> tail);

// A stable, never-zero identity of a file or mail object between two stations.
std::uint32_t tdn2_transfer_identity(std::span<const std::uint8_t> digest, std::uint64_t size,
                                     std::string_view station, std::string_view name);

}  // namespace tandrel::transport::ax25
