// Reads outside bytes as a TDN1 envelope; a decoded envelope must write back
// to the same bytes and read back to the same view.

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/ax25/tdn1_envelope.h"

using namespace tandrel;
using namespace tandrel::transport;

namespace {

void tdn1_check(const std::uint8_t* data, std::size_t size) {
  TandrelEnvelopeView view;
  if (!decode_tandrel_envelope({data, size}, view)) return;
  PacketBuffer out;
  if (!encode_tandrel_envelope(view, out)) {
    // The reader takes names and text up to 385 bytes in all; the writer stops at 384.
    if (size <= kMaxPacketBytes || out.length != 0) std::abort();
    return;
  }
  if (out.length != size || std::memcmp(out.bytes.data(), data, size) != 0) std::abort();
  TandrelEnvelopeView again;
  if (!decode_tandrel_envelope({out.bytes.data(), out.length}, again)) std::abort();
  if (again.message_type != view.message_type || again.message_id != view.message_id ||
      again.source != view.source || again.destination != view.destination ||
      again.payload.size() != view.payload.size() ||
      (!view.payload.empty() && std::memcmp(again.payload.data(), view.payload.data(), view.payload.size()) != 0)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tdn1_check(data, size);
  // The same bytes with a correct CRC appended, so the fuzzer reaches the field checks.
  std::vector<std::uint8_t> sealed(data, data + size);
  const std::uint32_t crc = crc32_ieee({data, size});
  for (int shift = 24; shift >= 0; shift -= 8) sealed.push_back(static_cast<std::uint8_t>(crc >> shift));
  tdn1_check(sealed.data(), sealed.size());
  return 0;
}
