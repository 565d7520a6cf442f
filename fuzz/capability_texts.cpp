/*
 * Reads one input both as raw bytes and as text, and traps when a decoded record does not survive
 * re-encoding or a parsed value leaves its range. The parsed capabilities also feed the payload
 * built at the end.
 */
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/services/capability_record.h"
#include "core/services/capability_token.h"

// Capability records, tags, software texts and observed-capability payloads as heard on the air.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto record = tandrel::decode_capability_record(std::span<const std::uint8_t>(data, size))) {
    // Both sides are optionals, so a second decode that fails compares unequal and traps too.
    if (tandrel::decode_capability_record(tandrel::encode_capability_record(*record)) != record) __builtin_trap();
    if (tandrel::parse_capability_record_tag(tandrel::format_capability_record_tag(*record)) != record)
      __builtin_trap();
  }
  (void)tandrel::find_capability_record_tag(text);
  if (tandrel::strip_capability_record_tag(text).size() > text.size()) __builtin_trap();
  (void)tandrel::capability_software_valid(text);
  const auto read = tandrel::parse_capabilities(text);
  if (read.fast_multiplier == 0) __builtin_trap();
  if (read.record_counter > 999) __builtin_trap();
  (void)tandrel::ends_with_capability_token(text);
  if (const auto observed = tandrel::parse_capability_observed_payload(text)) {
    if (observed->software.empty() || observed->software.find('|') != std::string::npos) __builtin_trap();
  }
  // Only the text before the first '|' becomes the software field: "ab|c" gives "ab". An empty
  // text or a leading '|' leaves it empty, so the check below skips those.
  const auto payload = tandrel::capability_observed_payload(text.substr(0, text.find('|')), read,
                                                            tandrel::CapabilityRecordSource::presence);
  if (!text.empty() && text.front() != '|' && !tandrel::parse_capability_observed_payload(payload)) __builtin_trap();
  return 0;
}
