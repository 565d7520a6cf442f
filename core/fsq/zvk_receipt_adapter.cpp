/*
 * Wraps a delivery receipt as prefixed base-26 text and reads it back, leaving the spelling to the
 * shared envelope helpers.
 */
#include "core/fsq/zvk_receipt_adapter.h"

#include "core/fsq/zvk_file_adapter.h"

namespace tandrel::transport::fsq_legacy {

bool is_zvk_receipt_envelope(std::string_view text) {
  // The bare prefix with no letters after it does not count as an envelope.
  return text.size() > kZvkReceiptPrefix.size() && text.substr(0, kZvkReceiptPrefix.size()) == kZvkReceiptPrefix;
}

std::optional<std::string> encode_zvk_receipt_fsq(const ZvkReceipt& receipt, std::size_t max_chars) {
  // An invalid receipt stops here, before any bytes are spelled.
  if (!zvk_receipt_valid(receipt)) return std::nullopt;
  return spell_envelope(kZvkReceiptPrefix, encode_zvk_receipt(receipt), max_chars);
}

// The receipt form ends in its own CRC-32C, which the receipt decoder checks.
std::optional<ZvkReceipt> decode_zvk_receipt_fsq(std::string_view text) {
  const auto bytes = open_envelope(kZvkReceiptPrefix, text);
  if (!bytes) return std::nullopt;
  return decode_zvk_receipt(*bytes);
}

}  // namespace tandrel::transport::fsq_legacy
