#pragma once

// FSQ frame checks, address rules, trigger types and frame writers.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::transport {

// How a callsign entered the known-callsign list.
enum class KnownCallsignSource : std::uint8_t {
  operator_added = 0,
  learned_verified = 1,
  learned = 2,
};

struct KnownCallsignMatch {
  KnownCallsignSource source = KnownCallsignSource::operator_added;
  bool pinned = false;
};

using KnownCallsignLookup = std::function<std::optional<KnownCallsignMatch>(std::string_view)>;

}  // namespace tandrel::transport

namespace tandrel::transport::fsq_legacy {

// The 20 trigger characters; '=' marks a local-only frame.
inline constexpr std::string_view kTriggers{" ?!~@&^$*;#+-%|><[={", 20};
inline constexpr std::string_view kFrameOpening{" \n", 2};
inline constexpr std::string_view kFrameEnd{"  \b  ", 5};
inline constexpr std::size_t kMaxPayloadBytes = 4096;
inline constexpr std::uint16_t kSoundingMessageType = 13;

bool is_trigger(char c);

// ASCII case folding ('A'..'Z' only), as station names are compared.
std::string ascii_lower(std::string_view text);
bool ascii_equal_folded(std::string_view a, std::string_view b);

std::uint8_t source_crc8(std::string_view source);
std::uint8_t payload_crc8(std::string_view source, std::string_view destination, char trigger,
                          std::span<const std::uint8_t> payload);
std::string encode_payload_crc(std::uint8_t value);
bool decode_payload_crc(std::string_view text, std::uint8_t& out);
std::uint16_t crc16_ccitt_false(std::span<const std::uint8_t> bytes);
std::uint16_t logical_message_crc16(std::string_view source, std::string_view destination, char trigger,
                                    std::span<const std::uint8_t> payload);
std::string encode_logical_crc16(std::uint16_t value);
bool decode_logical_crc16(std::string_view text, std::uint16_t& out);

bool is_valid_callsign(std::string_view text);
bool is_valid_station_callsign(std::string_view text);
bool is_fsq_ssid_base(std::string_view text);
bool is_canonical_fsq_ssid(std::string_view text);
bool is_fsq_ssid_station(std::string_view text);
bool is_valid_group_destination(std::string_view text);
bool is_subscribed_group(std::string_view text, const std::vector<std::string>& groups);
bool is_reserved_broadcast_destination(std::string_view text);
bool is_valid_directed_destination(std::string_view text);
bool is_valid_destination(std::string_view text);

std::uint16_t message_type_for_trigger(char trigger);

// 1 asks for the '.' + four-letter CRC-16 suffix; any other value writes none.
enum class LogicalCrcTransmitMode : std::uint8_t { none = 0, crc16 = 1 };

// Frame writers: an empty string means the message cannot be written.
std::string serialize_directed(std::string_view source, std::string_view destination, char trigger,
                               std::span<const std::uint8_t> payload, LogicalCrcTransmitMode mode);
std::string serialize_directed(std::string_view source, std::string_view destination, char trigger,
                               std::span<const std::uint8_t> payload, bool logical_crc);
std::string serialize_directed_local_only(std::string_view source, std::string_view destination, char trigger,
                                          std::span<const std::uint8_t> payload, LogicalCrcTransmitMode mode);
std::string serialize_sounding(std::string_view source);

// Text helpers for callers holding payloads as strings.
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace tandrel::transport::fsq_legacy
