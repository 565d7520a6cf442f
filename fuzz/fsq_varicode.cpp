// Any bytes must encode to valid FSQ symbols without fault, every symbol pair
// must decode to a defined result, and the receiver's text stage must take
// any symbol stream.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/fsq/fsq_alphabet.h"
#include "core/fsq/fsq_reception_events.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::uint8_t> symbols;
  tandrel::native::detail::encode_text(text, symbols);
  if (symbols.size() > 2 * size) __builtin_trap();
  for (std::uint8_t s : symbols) {
    if (s > 31) __builtin_trap();
  }
  if (tandrel::native::fsq_text_symbol_count(text) != symbols.size()) __builtin_trap();
  static tandrel::native::detail::FsqReceptionEvents stage(tandrel::native::detail::next_modem_instance_id());
  stage.open_reception(1, 0);
  for (std::size_t i = 0; i < size; ++i) {
    const auto d = tandrel::native::detail::decode_codeword(data[i], i + 1 < size ? data[i + 1] : 0);
    if (d.status == tandrel::native::detail::DecodedCodeword::Status::character && (d.length == 0 || !d.text)) {
      __builtin_trap();
    }
    tandrel::native::SymbolDecisionEvidence e;
    e.sequence = i;
    stage.process_decoded_symbol(data[i] & 31, e);
  }
  while (stage.poll_physical_event()) {
  }
  while (stage.poll_event()) {
  }
  stage.reception = 0;
  return 0;
}
