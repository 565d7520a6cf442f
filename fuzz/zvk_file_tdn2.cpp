// TDN2 packets of types 17 to 25: any bytes either fail to read or read into
// a file message that writes back to the very same packet; read messages are
// then handed to a receiving manager.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/ax25/crc32c.h"
#include "core/ax25/zvk_file_adapter.h"
#include "fuzz/zvk_file_fuzz_support.h"

using namespace tandrel::transport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The check value is patched in, so the search reaches the fields behind it.
  std::vector<std::uint8_t> bytes(data, data + size);
  if (bytes.size() >= 4) {
    const std::uint32_t crc = ax25::crc32c(std::span(bytes.data(), bytes.size() - 4));
    for (int i = 0; i < 4; ++i) bytes[bytes.size() - 4 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  }
  ax25::Tdn2PacketView view;
  if (!ax25::decode_tdn2_packet(bytes, view)) return 0;
  ZvkFileMessage message;
  if (!ax25::decode_zvk_file_message_tdn2(view, message)) return 0;
  tandrel::PacketBuffer again;
  if (!ax25::encode_zvk_file_message_tdn2(view.group, message, again)) std::abort();
  if (again.length != bytes.size() || !std::equal(bytes.begin(), bytes.end(), again.bytes.begin())) std::abort();
  keldrin::fuzz::feed_receiving_manager(message);
  return 0;
}
