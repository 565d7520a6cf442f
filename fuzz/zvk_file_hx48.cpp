// HX48 form of the Zvk file messages: any bytes either fail to read or read
// into a message that writes back to the same bytes; read messages are then
// handed to a receiving manager, which must take any of them.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/hx48/zvk_file_adapter.h"
#include "fuzz/zvk_file_fuzz_support.h"

using namespace tandrel::transport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto message = tandrel::transport::hx48::decode_hx48_file_message(bytes);
  if (!message) return 0;
  std::vector<std::uint8_t> again;
  if (!tandrel::transport::hx48::encode_hx48_file_message(*message, again)) std::abort();
  if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  keldrin::fuzz::feed_receiving_manager(*message);
  return 0;
}
