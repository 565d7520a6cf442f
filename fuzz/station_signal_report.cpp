/*
 * Gives the text to both SNR readers and holds a value from either to -40 to 60.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/station/network_map.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto snr : {tandrel::parse_signal_report_reply(text), tandrel::parse_reported_snr(text)}) {
    // The range is negated as a whole so that a NaN, which fails both comparisons, traps too.
    if (snr && !(*snr >= -40.0 && *snr <= 60.0)) __builtin_trap();
  }
  return 0;
}
