#pragma once

// The compact binary form of the Zvk file messages carried in HX48 envelope
// packets. The form has no length or check of its own: the envelope and the
// frame provide both.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/services/zvk_file_protocol.h"

namespace tandrel::transport::hx48 {

// Appends the form of `message` to `out`. False only for an offer whose name
// or media type is over 255 bytes; `out` is then left as it was.
bool encode_hx48_file_message(const ZvkFileMessage& message, std::vector<std::uint8_t>& out);

// The message, or nothing when the bytes are not a valid form. Never throws.
std::optional<ZvkFileMessage> decode_hx48_file_message(std::span<const std::uint8_t> bytes);

}  // namespace tandrel::transport::hx48
