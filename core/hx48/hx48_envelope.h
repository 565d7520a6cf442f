#pragma once

// The packet every HX48 frame body carries: type, sender, addressee, a few
// fixed fields per type, tag-length-value extensions, then the payload.
// Stateless codec; never throws on bad input.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tandrel::transport::hx48 {

inline constexpr std::size_t kHx48MaxPacketBytes = 384;
inline constexpr std::size_t kHx48MaxHeaderBytes = 255;
inline constexpr std::size_t kHx48MaxNameBytes = 31;
inline constexpr std::uint8_t kHx48EnvelopeMagic = 0x5A;
inline constexpr std::uint8_t kHx48EnvelopeVersion = 1;

// Extension tags the codec reads itself on the types named in the table.
inline constexpr std::uint8_t kHx48TagStatusDetail = 1;
inline constexpr std::uint8_t kHx48TagLocalOnly = 2;
// Tags the service session carries through the extension list.
inline constexpr std::uint8_t kHx48TagCapabilityRecord = 3;
inline constexpr std::uint8_t kHx48TagCapabilityCounter = 4;
inline constexpr std::uint8_t kHx48TagSoftware = 5;

enum class Hx48PacketType : std::uint8_t {
  capability_request = 1,
  capabilities = 2,
  presence = 3,
  heard_list_request = 4,
  heard_list = 5,
  action_request = 6,
  action_answer = 7,
  chat = 16,
  verified_chat = 17,
  chat_ack = 18,
  relay = 32,
  delivery_receipt = 33,
  file = 48,
  mail = 49,
};

enum class Hx48ActionKind : std::uint8_t {
  signal_report = 0,
  qth = 1,
  qtc = 2,
  software = 3,
  time = 4,
  heard_list = 5,
  wake = 6,
  alert = 7,
  mailbox_read = 8,
  mailbox_list = 9,
  shared_folder_list = 10,
  shared_folder_fetch = 11,
  link_faster = 12,
  link_slower = 13,
  relay_request = 14,
  repeat = 15,
  delayed_repeat = 16,
  mailbox_write = 17,
  repeat_to_all = 18,
};

enum class Hx48ActionStatus : std::uint8_t {
  ok = 0,
  not_found = 1,
  disabled = 2,
  refused = 3,
  unsupported = 4,
  busy = 5,
  error = 6,
};

enum class Hx48AckStatus : std::uint8_t {
  progress = 0,
  complete = 1,
  cancelled = 2,
  refused = 3,
};

// A finer reason for an action answer: the station-action status values.
enum class Hx48StatusDetail : std::uint8_t {
  invalid = 5,
  rate_limited = 6,
  quota_exceeded = 7,
  storage_failure = 8,
  too_large = 9,
  denied = 11,
  stale_reference = 13,
  awaiting_approval = 14,
};

enum class Hx48DecodeResult : std::uint8_t {
  ok = 0,
  truncated = 1,
  bad_magic = 2,
  bad_version = 3,
  unknown_type = 4,
  bad_reserved = 5,
  bad_header_length = 6,
  bad_address = 7,
  bad_fields = 8,
  bad_extension = 9,
  bad_text = 10,
};

struct Hx48CapabilityResponseFields {
  std::uint16_t capability_bits = 0;
  std::uint8_t maximum_relay_hops = 0;
  bool operator==(const Hx48CapabilityResponseFields&) const = default;
};

struct Hx48PresenceFields {
  std::uint8_t flags = 0;
  bool operator==(const Hx48PresenceFields&) const = default;
};

struct Hx48HeardRequestFields {
  std::uint8_t max_entries = 0;
  bool operator==(const Hx48HeardRequestFields&) const = default;
};

struct Hx48ChatLiveFields {
  std::uint32_t message_id = 0;
  std::uint8_t fragment_index = 0;
  std::uint8_t fragment_count = 1;
  bool operator==(const Hx48ChatLiveFields&) const = default;
};

struct Hx48ChatVerifiedFields {
  std::uint32_t message_id = 0;
  std::uint8_t fragment_index = 0;
  std::uint8_t fragment_count = 1;
  std::uint16_t message_length = 0;
  std::uint32_t message_crc = 0;
  bool operator==(const Hx48ChatVerifiedFields&) const = default;
};

struct Hx48ChatAckFields {
  std::uint32_t message_id = 0;
  Hx48AckStatus status = Hx48AckStatus::progress;
  std::uint8_t contiguous_count = 0;
  bool operator==(const Hx48ChatAckFields&) const = default;
};

struct Hx48ActionRequestFields {
  Hx48ActionKind kind = Hx48ActionKind::signal_report;
  std::uint32_t request_id = 0;
  bool operator==(const Hx48ActionRequestFields&) const = default;
};

struct Hx48ActionResponseFields {
  std::uint32_t request_id = 0;
  Hx48ActionStatus status = Hx48ActionStatus::ok;
  std::optional<Hx48StatusDetail> status_detail;
  bool operator==(const Hx48ActionResponseFields&) const = default;
};

struct Hx48RelayFields {
  std::uint8_t hop_count = 0;
  std::uint8_t hop_limit = 0;
  std::string previous_hop;
  bool operator==(const Hx48RelayFields&) const = default;
};

using Hx48PacketFields =
    std::variant<std::monostate, Hx48CapabilityResponseFields, Hx48PresenceFields, Hx48HeardRequestFields,
                 Hx48ChatLiveFields, Hx48ChatVerifiedFields, Hx48ChatAckFields, Hx48ActionRequestFields,
                 Hx48ActionResponseFields, Hx48RelayFields>;

struct Hx48Extension {
  std::uint8_t tag = 0;
  std::vector<std::uint8_t> value;
  bool operator==(const Hx48Extension&) const = default;
};

struct Hx48Packet {
  Hx48PacketType type = Hx48PacketType::capability_request;
  std::string source;
  std::string destination;
  Hx48PacketFields fields;
  bool local_only = false;
  std::vector<Hx48Extension> extensions;
  std::vector<std::uint8_t> payload;
  bool operator==(const Hx48Packet&) const = default;
};

// Clears `out` and writes the packet; false with `out` empty when any rule is broken.
bool encode_hx48_packet(const Hx48Packet& packet, std::vector<std::uint8_t>& out);
// Resets `packet` and reads one whole frame body into it.
Hx48DecodeResult decode_hx48_packet(std::span<const std::uint8_t> bytes, Hx48Packet& packet);

// The first extension with that tag, or null.
const Hx48Extension* hx48_find_extension(const Hx48Packet& packet, std::uint8_t tag);

// Bytes the envelope adds around a payload, extensions not counted; 384 for
// an unknown type.
std::size_t hx48_envelope_overhead(Hx48PacketType type, std::size_t source_length, std::size_t destination_length);
// Payload bytes that still fit in one frame body; a relay reserves a full
// previous-hop name. Extensions are the caller's to reserve.
std::size_t hx48_payload_capacity(Hx48PacketType type, std::string_view source, std::string_view destination);

// 1..31 bytes of a-z, 0-9, '-', '/'; at least one letter or digit; not
// starting with '-' or '/'.
bool valid_hx48_callsign(std::string_view name);
// '#' or '@', then 1..30 of letters, digits, '-', '.', '_'.
bool valid_hx48_group_name(std::string_view name);
// Strict UTF-8 (no overlong forms, surrogates or values above 0x10FFFF); NUL
// is an ordinary character here. An empty span is valid.
bool valid_utf8(std::span<const std::uint8_t> bytes);

// One station of a heard list: entries follow one another with nothing
// between them, each flags (0 or 1 = via relay), name length, name,
// minutes ago (big-endian) and SNR as a signed byte.
struct Hx48HeardEntry {
  std::string station;
  std::uint16_t minutes_ago = 0xFFFF;  // 0xFFFF: 65535 minutes or more
  std::int8_t snr_db = 127;            // 127: no figure
  bool via_relay = false;
  bool operator==(const Hx48HeardEntry&) const = default;
};

// Clears `out` and appends every entry; false at the first entry whose station
// is not an HX48 callsign. The caller trims the list to the packet's room.
bool encode_hx48_heard_entries(const std::vector<Hx48HeardEntry>& entries, std::vector<std::uint8_t>& out);
// True when the whole span reads as whole entries (an empty span included).
bool decode_hx48_heard_entries(std::span<const std::uint8_t> bytes, std::vector<Hx48HeardEntry>& entries);

// The words shown for a packet type; "frame" for any other value.
std::string_view hx48_packet_type_words(Hx48PacketType type);

}  // namespace tandrel::transport::hx48
