#pragma once

// Delivery receipts ("ZR", version 0x10): the answer of a station that got a
// message asking for verified delivery. The writer trusts its input; every
// sender checks zvk_receipt_valid first and every receiver after decoding.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tandrel::transport {

struct ZvkReceipt {
  std::uint8_t kind{0};
  std::string addressee;
  std::string message_id;
  std::uint32_t digest{0};
  std::uint32_t receipted_at_min{0};
  bool operator==(const ZvkReceipt&) const = default;
};

std::vector<std::uint8_t> encode_zvk_receipt(const ZvkReceipt& receipt);
std::optional<ZvkReceipt> decode_zvk_receipt(std::span<const std::uint8_t> bytes);
bool zvk_receipt_valid(const ZvkReceipt& receipt);

// CRC-32C of the bytes, with 0 turned into 1 so that 0 can mean "no digest".
std::uint32_t zvk_receipt_digest(std::span<const std::uint8_t> bytes);

// "ax-<first>-<second>", or empty when either id is 0.
std::string ax_wire_message_id(std::uint32_t first, std::uint32_t second);

}  // namespace tandrel::transport
