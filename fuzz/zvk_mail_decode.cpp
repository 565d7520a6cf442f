// Any bytes given to the mail reader must give an empty result or a message
// that passes the rules and reads back unchanged from its own encoding.
#include <cstdlib>

#include "core/services/zvk_mail_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tandrel::transport;
  const auto message = decode_zvk_mail(std::span<const std::uint8_t>(data, size));
  if (!message) return 0;
  if (!zvk_mail_message_valid(*message)) std::abort();
  const auto again = decode_zvk_mail(encode_zvk_mail(*message));
  if (!again || !(*again == *message)) std::abort();
  (void)zvk_mail_message_words(*message);
  return 0;
}
