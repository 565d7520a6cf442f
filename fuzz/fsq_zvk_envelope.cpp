// Feeds the Zvk envelope readers of FSQ text; whatever decodes must spell
// back to a text that decodes the same way. The first byte picks how the
// rest is used: as text (0, or 4 to 6 with an envelope prefix put in front),
// as the bytes of a file (1), mail (2) or receipt (3) envelope with its
// CRC-32C computed and spelled in base-26 letters, so the field readers
// behind the check value are reached, or as base-26 letters alone (7).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/ax25/crc32c.h"
#include "core/fsq/zvk_file_adapter.h"
#include "core/fsq/zvk_mail_adapter.h"
#include "core/fsq/zvk_receipt_adapter.h"
#include "fuzz/zvk_mail_fuzz_support.h"

namespace fl = tandrel::transport::fsq_legacy;

namespace {

void fsq_envelope_check_text(const std::string& text) {
  const auto cls = fl::classify_zvk_file_envelope(text);
  const auto file = fl::decode_zvk_file_fsq(text);
  if (file.has_value() != (cls == fl::ZvkFileEnvelopeClass::intact)) __builtin_trap();
  if (file) {
    if (tandrel::transport::zvk_file_message_words(*file).empty()) __builtin_trap();
    const auto back = fl::encode_zvk_file_fsq(*file, 1 << 20);
    if (!back || !fl::decode_zvk_file_fsq(*back)) __builtin_trap();
    // A second spelling is exact: the first may only have dropped what the reader ignores.
    if (fl::encode_zvk_file_fsq(*fl::decode_zvk_file_fsq(*back), 1 << 20) != back) __builtin_trap();
  }
  if (const auto mail = fl::decode_zvk_mail_fsq(text)) {
    if (!tandrel::transport::zvk_mail_message_valid(*mail)) __builtin_trap();
    // Mail and receipts are canonical: what reads spells back to the same text.
    if (fl::encode_zvk_mail_fsq(*mail, 1 << 20) != text) __builtin_trap();
  }
  if (const auto receipt = fl::decode_zvk_receipt_fsq(text)) {
    const auto back = fl::encode_zvk_receipt_fsq(*receipt, 1 << 20);
    if (back.has_value() != tandrel::transport::zvk_receipt_valid(*receipt)) __builtin_trap();
    if (back && *back != text) __builtin_trap();
  }
}

std::string fsq_envelope_spell(std::string_view prefix, const std::vector<std::uint8_t>& bytes) {
  const auto text = fl::spell_envelope(prefix, bytes, 1 << 20);
  if (!text) __builtin_trap();
  const auto opened = fl::open_envelope(prefix, *text);
  if (!bytes.empty() && (!opened || *opened != bytes)) __builtin_trap();
  return *text;
}

// Mail and receipts carry their own check value: the envelope reader must
// read exactly what the binary reader reads from the same sealed bytes.
template <typename FromText, typename FromBytes>
void fsq_envelope_sealed(char kind, std::string_view prefix, std::span<const std::uint8_t> rest, FromText from_text,
                         FromBytes from_bytes) {
  const auto bytes = keldrin::fuzz::seal_zvk_frame('Z', kind, rest);
  const std::string text = fsq_envelope_spell(prefix, bytes);
  if (from_text(text) != from_bytes(bytes)) __builtin_trap();
  fsq_envelope_check_text(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0] % 8;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  const std::string raw(reinterpret_cast<const char*>(rest.data()), rest.size());
  switch (mode) {
    case 1: {
      std::vector<std::uint8_t> bytes(rest.begin(), rest.end());
      const std::uint32_t crc = tandrel::transport::ax25::crc32c(bytes);
      for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(crc >> shift));
      const std::string text = fsq_envelope_spell(fl::kZvkFilePrefix, bytes);
      // The check value is right, so the class is decided by the fields alone.
      const auto cls = fl::classify_zvk_file_envelope(text);
      if (cls == fl::ZvkFileEnvelopeClass::crc_mismatch || cls == fl::ZvkFileEnvelopeClass::not_envelope) {
        __builtin_trap();
      }
      fsq_envelope_check_text(text);
      break;
    }
    case 2:
      fsq_envelope_sealed('M', fl::kZvkMailPrefix, rest, fl::decode_zvk_mail_fsq, tandrel::transport::decode_zvk_mail);
      break;
    case 3:
      fsq_envelope_sealed('R', fl::kZvkReceiptPrefix, rest, fl::decode_zvk_receipt_fsq,
                          tandrel::transport::decode_zvk_receipt);
      break;
    case 4:
    case 5:
    case 6: {
      static constexpr std::string_view kPrefixes[] = {fl::kZvkFilePrefix, fl::kZvkMailPrefix, fl::kZvkReceiptPrefix};
      std::string text(kPrefixes[mode - 4]);
      text += raw;
      fsq_envelope_check_text(text);
      break;
    }
    case 7: {
      std::vector<std::uint8_t> bytes;
      if (fl::base26::decode(raw, bytes)) {
        std::string again;
        fl::base26::append(bytes, again);
        if (again != raw) __builtin_trap();
      }
      break;
    }
    default:
      fsq_envelope_check_text(raw);
      break;
  }
  return 0;
}
