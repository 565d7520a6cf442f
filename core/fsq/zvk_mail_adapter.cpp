#include "core/fsq/zvk_mail_adapter.h"

#include "core/fsq/zvk_file_adapter.h"

namespace tandrel::transport::fsq_legacy {

bool is_zvk_mail_envelope(std::string_view text) {
  return text.size() > kZvkMailPrefix.size() && text.substr(0, kZvkMailPrefix.size()) == kZvkMailPrefix;
}

std::optional<std::string> encode_zvk_mail_fsq(const ZvkMailMessage& message, std::size_t max_chars) {
  if (!zvk_mail_message_valid(message)) return std::nullopt;
  return spell_envelope(kZvkMailPrefix, encode_zvk_mail(message), max_chars);
}

// The mail form ends in its own CRC-32C, which the mail decoder checks.
std::optional<ZvkMailMessage> decode_zvk_mail_fsq(std::string_view text) {
  const auto bytes = open_envelope(kZvkMailPrefix, text);
  if (!bytes) return std::nullopt;
  return decode_zvk_mail(*bytes);
}

}  // namespace tandrel::transport::fsq_legacy
