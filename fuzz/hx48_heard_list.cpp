// Feeds arbitrary heard-list payloads to the reader; every list it accepts
// holds valid stations and encodes back to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/hx48/hx48_envelope.h"

namespace hx = tandrel::transport::hx48;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  std::vector<hx::Hx48HeardEntry> entries;
  if (!hx::decode_hx48_heard_entries(bytes, entries)) return 0;
  for (const auto& entry : entries) {
    if (!hx::valid_hx48_callsign(entry.station)) __builtin_trap();
  }
  std::vector<std::uint8_t> again;
  if (!hx::encode_hx48_heard_entries(entries, again)) __builtin_trap();
  if (!std::equal(again.begin(), again.end(), bytes.begin(), bytes.end())) __builtin_trap();
  return 0;
}
