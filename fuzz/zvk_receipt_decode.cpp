// Any bytes given to the receipt reader must give an empty result or a
// receipt that reads back unchanged from its own encoding.
#include <cstdlib>

#include "core/services/zvk_receipt_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tandrel::transport;
  const auto receipt = decode_zvk_receipt(std::span<const std::uint8_t>(data, size));
  if (!receipt) return 0;
  if (receipt->kind != 0 || (receipt->message_id.empty() && receipt->digest == 0)) std::abort();
  const auto again = decode_zvk_receipt(encode_zvk_receipt(*receipt));
  if (!again || !(*again == *receipt)) std::abort();
  (void)zvk_receipt_valid(*receipt);
  return 0;
}
