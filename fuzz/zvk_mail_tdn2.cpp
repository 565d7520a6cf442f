// Any bytes read as a TDN2 packet and then as a mail packet must give no
// message or a valid one that the carriage writes again.
#include <cstdlib>

#include "core/ax25/zvk_mail_adapter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tandrel::transport;
  ax25::Tdn2PacketView view;
  if (!ax25::decode_tdn2_packet(std::span<const std::uint8_t>(data, size), view)) return 0;
  ZvkMailMessage message;
  if (!ax25::decode_zvk_mail_tdn2(view, message)) return 0;
  if (!zvk_mail_message_valid(message)) std::abort();
  // The reader takes packets of any length; only those that fit a frame
  // must be writable again.
  tandrel::PacketBuffer out;
  if (size <= tandrel::kMaxPacketBytes && !ax25::encode_zvk_mail_tdn2(view.group, message, out)) {
    std::abort();
  }
  return 0;
}
