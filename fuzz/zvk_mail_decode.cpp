// Any bytes given to the mail reader must give an empty result or a message
// that passes the rules and reads back unchanged from its own encoding. The
// same bytes are also sealed as a mail frame (header and CRC-32C added) so
// the field readers see them, and read as fields of a message built to pass
// the rules, which must then survive the round trip whole.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

#include "core/services/zvk_mail_protocol.h"
#include "fuzz/zvk_mail_fuzz_support.h"

namespace {

void zvk_mail_decode_check(std::span<const std::uint8_t> bytes) {
  using namespace tandrel::transport;
  const auto message = decode_zvk_mail(bytes);
  if (!message) return;
  if (!zvk_mail_message_valid(*message)) std::abort();
  const auto wire = encode_zvk_mail(*message);
  // The form is canonical: whatever reads writes back to the same bytes.
  if (wire.size() != bytes.size() || !std::equal(wire.begin(), wire.end(), bytes.begin())) std::abort();
  const auto again = decode_zvk_mail(wire);
  if (!again || !(*again == *message)) std::abort();
  if (zvk_mail_message_words(*message).empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tandrel::transport;
  zvk_mail_decode_check({data, size});
  zvk_mail_decode_check(keldrin::fuzz::seal_zvk_frame('Z', 'M', {data, size}));

  FuzzedDataProvider in(data, size);
  const ZvkMailMessage built = keldrin::fuzz::fuzz_mail_message(in);
  if (!zvk_mail_message_valid(built)) std::abort();
  const auto again = decode_zvk_mail(encode_zvk_mail(built));
  if (!again || !(*again == built)) std::abort();
  return 0;
}
