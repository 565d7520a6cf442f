#pragma once

// Custody mail inside FSQ text: "zvkm1:" and the base-26 spelling of the mail message.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/services/zvk_mail_protocol.h"

namespace tandrel::transport::fsq_legacy {

inline constexpr std::string_view kZvkMailPrefix = "zvkm1:";

bool is_zvk_mail_envelope(std::string_view text);
std::optional<std::string> encode_zvk_mail_fsq(const ZvkMailMessage& message, std::size_t max_chars);
std::optional<ZvkMailMessage> decode_zvk_mail_fsq(std::string_view text);

}  // namespace tandrel::transport::fsq_legacy
