/*
 * Packs a mail message into one TDN2 packet and unpacks it again. Encoding checks the message and
 * destination before building a view over local bytes; decoding checks the packet type before
 * parsing the payload, and leaves the destination for the caller to read from the packet.
 */
#include "core/ax25/zvk_mail_adapter.h"

#include "core/ax25/crc32c.h"

namespace tandrel::transport::ax25 {

bool encode_zvk_mail_tdn2(std::string_view destination, const ZvkMailMessage& message,
                          PacketBuffer& out) {
  // Cleared before the checks, so a refused message cannot leave an earlier packet's length
  // behind.
  out.length = 0;
  if (!zvk_mail_message_valid(message)) return false;
  if (destination.size() > kTdn2MaxGroupBytes) return false;
  const std::vector<std::uint8_t> payload = encode_zvk_mail(message);
  const std::span<const std::uint8_t> dest_bytes(
      reinterpret_cast<const std::uint8_t*>(destination.data()), destination.size());
  Tdn2PacketView view;
  view.type = Tdn2PacketType::zvk_mail;
  // Bit 0 keeps both identities non-zero, as the packet requires.
  view.session_id = crc32c(payload) | 1u;
  view.object_id = crc32c(dest_bytes) | 1u;
  view.flags = destination.empty() ? 0 : kTdn2FlagGroup;
  view.group = destination;
  view.payload = payload;
  return encode_tdn2_packet(view, out);
}

bool decode_zvk_mail_tdn2(const Tdn2PacketView& packet, ZvkMailMessage& out) {
  if (packet.type != Tdn2PacketType::zvk_mail) return false;
  auto message = decode_zvk_mail(packet.payload);
  if (!message) return false;
  out = std::move(*message);
  return true;
}

}  // namespace tandrel::transport::ax25
