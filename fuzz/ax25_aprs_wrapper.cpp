// Reads outside bytes as an APRS user-defined field; what decodes must encode
// back to the same text (only the canonical form is accepted) and decode again.

#include <cstdlib>
#include <cstring>

#include "core/ax25/aprs_wrapper.h"

using namespace tandrel;
using namespace tandrel::link::ax25;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PacketBuffer packet;
  if (!decode_aprs_user_defined({data, size}, packet)) {
    if (packet.length != 0) std::abort();
    return 0;
  }
  if (packet.length > kAprsMaxPacketBytes) std::abort();
  PacketBuffer text;
  if (!encode_aprs_user_defined({packet.bytes.data(), packet.length}, text)) std::abort();
  if (text.length != size || std::memcmp(text.bytes.data(), data, size) != 0) std::abort();
  PacketBuffer again;
  if (!decode_aprs_user_defined({text.bytes.data(), text.length}, again)) std::abort();
  if (again.length != packet.length || std::memcmp(again.bytes.data(), packet.bytes.data(), packet.length) != 0) {
    std::abort();
  }
  return 0;
}
