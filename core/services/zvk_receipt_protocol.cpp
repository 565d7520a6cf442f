/*
 * Turns a receipt into a frame and back: a four-byte header ending in the kind, then two
 * length-prefixed strings, two 32-bit numbers and a CRC-32C. Decoding checks framing, lengths and
 * that a message id or a non-zero digest is present, but not how the callsign and id are spelled,
 * which zvk_receipt_valid does.
 */
#include "core/services/zvk_receipt_protocol.h"

#include "core/ax25/crc32c.h"
#include "core/services/zvk_mail_protocol.h"
#include "core/services/zvk_wire.h"

namespace tandrel::transport {

namespace {
constexpr std::uint8_t kReceiptVersion = 0x10;
}

std::vector<std::uint8_t> encode_zvk_receipt(const ZvkReceipt& receipt) {
  std::vector<std::uint8_t> out{'Z', 'R', kReceiptVersion, receipt.kind};
  zvk_wire::put_string8(out, receipt.addressee);
  zvk_wire::put_string8(out, receipt.message_id);
  zvk_wire::put_u32(out, receipt.digest);
  zvk_wire::put_u32(out, receipt.receipted_at_min);
  zvk_wire::put_crc(out);
  return out;
}

std::optional<ZvkReceipt> decode_zvk_receipt(std::span<const std::uint8_t> bytes) {
  std::span<const std::uint8_t> body;
  if (!zvk_wire::open_frame(bytes, 'Z', 'R', kReceiptVersion, body)) return std::nullopt;
  // open_frame has ensured at least 8 bytes, so index 3 exists; it leaves the kind to its caller.
  if (bytes[3] != 0 || body.empty()) return std::nullopt;
  zvk_wire::Reader r(body);
  ZvkReceipt receipt;
  receipt.kind = bytes[3];
  receipt.addressee = r.take_string8(kZvkMailMaxCallsign);
  receipt.message_id = r.take_string8(kZvkMailMaxMessageId);
  receipt.digest = r.take_u32();
  receipt.receipted_at_min = r.take_u32();
  // Reader failures stick, so this one test covers all four reads, and at_end refuses trailing
  // bytes.
  if (r.failed() || !r.at_end()) return std::nullopt;
  if (receipt.message_id.empty() && receipt.digest == 0) return std::nullopt;
  return receipt;
}

bool zvk_receipt_valid(const ZvkReceipt& receipt) {
  if (!zvk_mail_callsign_valid(receipt.addressee)) return false;
  // When an id is present it decides alone, and the digest is not looked at.
  if (!receipt.message_id.empty()) return zvk_mail_message_id_valid(receipt.message_id);
  return receipt.digest != 0;
}

std::uint32_t zvk_receipt_digest(std::span<const std::uint8_t> bytes) {
  const std::uint32_t crc = ax25::crc32c(bytes);
  return crc == 0 ? 1 : crc;
}

std::string ax_wire_message_id(std::uint32_t first, std::uint32_t second) {
  if (first == 0 || second == 0) return {};
  return "ax-" + std::to_string(first) + "-" + std::to_string(second);
}

}  // namespace tandrel::transport
