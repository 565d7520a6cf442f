#pragma once

// Delivery receipts inside FSQ text: "zvkr1:" and the base-26 spelling of the receipt.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/services/zvk_receipt_protocol.h"

namespace tandrel::transport::fsq_legacy {

inline constexpr std::string_view kZvkReceiptPrefix = "zvkr1:";

bool is_zvk_receipt_envelope(std::string_view text);
std::optional<std::string> encode_zvk_receipt_fsq(const ZvkReceipt& receipt, std::size_t max_chars);
std::optional<ZvkReceipt> decode_zvk_receipt_fsq(std::string_view text);

}  // namespace tandrel::transport::fsq_legacy
