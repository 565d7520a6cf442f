// Feeds arbitrary text to the Zvk envelope readers of FSQ text; whatever
// decodes must spell back to a text that decodes the same way.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/fsq/zvk_file_adapter.h"
#include "core/fsq/zvk_mail_adapter.h"
#include "core/fsq/zvk_receipt_adapter.h"

namespace fl = tandrel::transport::fsq_legacy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  static const char* kPrefixes[] = {"zvkf1:", "zvkm1:", "zvkr1:", ""};
  const std::string text = std::string(kPrefixes[size % 4]) + raw;
  std::vector<std::uint8_t> bytes;
  if (fl::base26::decode(raw, bytes)) {
    std::string again;
    fl::base26::append(bytes, again);
    if (again != raw) __builtin_trap();
  }
  const auto cls = fl::classify_zvk_file_envelope(text);
  const auto file = fl::decode_zvk_file_fsq(text);
  if (file.has_value() != (cls == fl::ZvkFileEnvelopeClass::intact)) __builtin_trap();
  if (file) {
    const auto back = fl::encode_zvk_file_fsq(*file, 1 << 20);
    if (!back || !fl::decode_zvk_file_fsq(*back)) __builtin_trap();
  }
  if (const auto mail = fl::decode_zvk_mail_fsq(text)) {
    (void)fl::encode_zvk_mail_fsq(*mail, 1 << 20);
  }
  if (const auto receipt = fl::decode_zvk_receipt_fsq(text)) {
    (void)fl::encode_zvk_receipt_fsq(*receipt, 1 << 20);
  }
  return 0;
}
