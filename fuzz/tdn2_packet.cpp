// Reads outside bytes as a TDN2 packet; a decoded packet must write back to
// the same bytes (the writer only refuses packets above the 384-byte frame
// limit, which the reader does not look at) and read back to the same view.

#include <cstdlib>
#include <cstring>

#include <vector>

#include "core/ax25/crc32c.h"
#include "core/ax25/tdn2_packet.h"

using namespace tandrel;
using namespace tandrel::transport::ax25;

namespace {

bool same_span(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

void tdn2_check(const std::uint8_t* data, std::size_t size) {
  Tdn2PacketView view;
  if (!decode_tdn2_packet({data, size}, view)) return;
  if (!valid_packet_semantics(view)) std::abort();
  PacketBuffer out;
  if (!encode_tdn2_packet(view, out)) {
    if (size <= kMaxPacketBytes || out.length != 0) std::abort();
    return;
  }
  if (out.length != size || std::memcmp(out.bytes.data(), data, size) != 0) std::abort();
  Tdn2PacketView again;
  if (!decode_tdn2_packet({out.bytes.data(), out.length}, again)) std::abort();
  if (again.type != view.type || again.flags != view.flags || again.session_id != view.session_id ||
      again.object_id != view.object_id || again.fragment_index != view.fragment_index ||
      again.fragment_count != view.fragment_count || again.group != view.group ||
      !same_span(again.extension, view.extension) || !same_span(again.payload, view.payload)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tdn2_check(data, size);
  // The same bytes with a correct CRC appended, so the fuzzer reaches the type rules.
  std::vector<std::uint8_t> sealed(data, data + size);
  const std::uint32_t crc = crc32c({data, size});
  for (int shift = 24; shift >= 0; shift -= 8) sealed.push_back(static_cast<std::uint8_t>(crc >> shift));
  tdn2_check(sealed.data(), sealed.size());
  return 0;
}
