// Any bytes read as a TDN2 packet and then as a mail packet must give no
// message or a valid one that the carriage writes again. The packet's
// CRC-32C is patched in first, then the mail payload's own CRC-32C and the
// packet's again, so the search reaches the mail fields behind both.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "core/ax25/crc32c.h"
#include "core/ax25/zvk_mail_adapter.h"

namespace {

// Writes the CRC-32C of all but the last four bytes into those four.
void zvk_mail_tdn2_seal(std::uint8_t* bytes, std::size_t size) {
  if (size < 4) return;
  const std::uint32_t crc = tandrel::transport::ax25::crc32c(std::span(bytes, size - 4));
  for (int i = 0; i < 4; ++i) bytes[size - 4 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tandrel::transport;
  std::vector<std::uint8_t> bytes(data, data + size);
  zvk_mail_tdn2_seal(bytes.data(), bytes.size());
  ax25::Tdn2PacketView view;
  if (!ax25::decode_tdn2_packet(bytes, view)) return 0;
  if (view.type == ax25::Tdn2PacketType::zvk_mail && view.payload.size() >= 8) {
    // The payload points into `bytes`; seal it, then the packet around it.
    const std::size_t at = static_cast<std::size_t>(view.payload.data() - bytes.data());
    zvk_mail_tdn2_seal(bytes.data() + at, view.payload.size());
    zvk_mail_tdn2_seal(bytes.data(), bytes.size());
    if (!ax25::decode_tdn2_packet(bytes, view)) std::abort();  // only check values changed
  }
  ZvkMailMessage message;
  if (!ax25::decode_zvk_mail_tdn2(view, message)) return 0;
  if (view.type != ax25::Tdn2PacketType::zvk_mail || !zvk_mail_message_valid(message)) std::abort();
  // The reader takes packets of any length; only those that fit a frame
  // must be writable again, and what is written must read back the same.
  tandrel::PacketBuffer out;
  if (size > tandrel::kMaxPacketBytes) return 0;
  if (!ax25::encode_zvk_mail_tdn2(view.group, message, out)) std::abort();
  ax25::Tdn2PacketView again_view;
  ZvkMailMessage again;
  if (!ax25::decode_tdn2_packet({out.bytes.data(), out.length}, again_view) ||
      !ax25::decode_zvk_mail_tdn2(again_view, again) || !(again == message) || again_view.group != view.group) {
    std::abort();
  }
  return 0;
}
