// Feeds arbitrary frame bodies to the HX48 envelope reader. Whatever decodes
// must encode again to as many bytes that read back as the same record (the
// codec's own tags may move to the front), and a relay's inner packet goes
// through the same check.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/hx48/hx48_envelope.h"

namespace hx = tandrel::transport::hx48;

namespace {

void hx48_fuzz_check(std::span<const std::uint8_t> bytes, int depth) {
  hx::Hx48Packet packet;
  if (hx::decode_hx48_packet(bytes, packet) != hx::Hx48DecodeResult::ok) return;
  std::vector<std::uint8_t> again;
  if (!hx::encode_hx48_packet(packet, again)) {
    // Only a body longer than one frame, or a tag-1 value the reader left in
    // the list, can read but not be written.
    if (bytes.size() <= hx::kHx48MaxPacketBytes && hx::hx48_find_extension(packet, 1) == nullptr) __builtin_trap();
    return;
  }
  hx::Hx48Packet back;
  if (again.size() != bytes.size()) __builtin_trap();
  if (hx::decode_hx48_packet(again, back) != hx::Hx48DecodeResult::ok || !(back == packet)) __builtin_trap();
  if (hx::hx48_payload_capacity(packet.type, packet.source, packet.destination) > hx::kHx48MaxPacketBytes) {
    __builtin_trap();
  }
  if (packet.type == hx::Hx48PacketType::relay && depth < 4) hx48_fuzz_check(packet.payload, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  hx48_fuzz_check(std::span<const std::uint8_t>(data, size), 0);
  return 0;
}
