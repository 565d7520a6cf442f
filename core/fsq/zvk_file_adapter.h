#pragma once

// Zvk file messages inside FSQ text: "zvkf1:" and base-26 letters.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/services/zvk_file_protocol.h"

namespace tandrel::transport::fsq_legacy {

namespace base26 {
// Appends the spelling of the bytes: 7 letters per 4 bytes, a 2-, 4- or
// 6-letter tail for 1, 2 or 3 bytes.
void append(std::span<const std::uint8_t> bytes, std::string& out);
// Clears out, appends the decoded bytes and reports success.
bool decode(std::string_view letters, std::vector<std::uint8_t>& out);
}  // namespace base26

inline constexpr std::string_view kZvkFilePrefix = "zvkf1:";

enum class ZvkFileEnvelopeClass : std::uint8_t {
  not_envelope = 0,
  characters_lost = 1,
  crc_mismatch = 2,
  structure_invalid = 3,
  intact = 4,
};

bool is_zvk_file_envelope(std::string_view text);
std::optional<std::string> encode_zvk_file_fsq(const ZvkFileMessage& message, std::size_t max_chars);
std::optional<ZvkFileMessage> decode_zvk_file_fsq(std::string_view text);
ZvkFileEnvelopeClass classify_zvk_file_envelope(std::string_view text);
std::size_t zvk_file_fsq_maximum_message_bytes(std::size_t max_chars);
std::size_t zvk_file_fsq_recommended_block_bytes(std::size_t max_chars);

// Shared by the envelopes that carry their own check value: prefix, then letters.
std::optional<std::string> spell_envelope(std::string_view prefix, std::span<const std::uint8_t> bytes,
                                          std::size_t max_chars);
std::optional<std::vector<std::uint8_t>> open_envelope(std::string_view prefix, std::string_view text);

}  // namespace tandrel::transport::fsq_legacy
