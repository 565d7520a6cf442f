// Reads outside bytes as one KISS frame; a decoded data frame must encode to
// bytes that decode to the same frame and port.

#include <cstdlib>
#include <cstring>

#include "core/ax25/kiss.h"

using namespace tandrel;
using namespace tandrel::link::ax25;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PacketBuffer body;
  std::uint8_t port = 0;
  const KissDecodeStatus status = decode_kiss_frame({data, size}, body, port);
  if (status != KissDecodeStatus::data) {
    if (body.length != 0) std::abort();
    if (status == KissDecodeStatus::malformed && port != 0) std::abort();
    return 0;
  }
  if (body.length == 0 || body.length > kMaxPacketBytes || port > 15) std::abort();
  KissBuffer encoded;
  if (!encode_kiss_data({body.bytes.data(), body.length}, encoded, port)) std::abort();
  // Escaping is canonical, so a decoded frame re-encodes to its own bytes.
  if (encoded.length != size || std::memcmp(encoded.bytes.data(), data, size) != 0) std::abort();
  PacketBuffer again;
  std::uint8_t again_port = 0;
  if (decode_kiss_frame({encoded.bytes.data(), encoded.length}, again, again_port) != KissDecodeStatus::data) std::abort();
  if (again_port != port || again.length != body.length) std::abort();
  if (std::memcmp(again.bytes.data(), body.bytes.data(), body.length) != 0) std::abort();
  return 0;
}
