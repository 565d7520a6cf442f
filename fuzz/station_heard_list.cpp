/*
 * Parses the input as a heard-list reply, checks the callsign and SNR range of its entries and
 * adds them to a network map; the raw text also goes to the time reader, parsed or not.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/station/callsign.h"
#include "core/station/network_map.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entries = tandrel::parse_heard_list_reply(text);
  if (entries) {
    // A fixed time instead of the clock, so an input behaves the same on every run.
    const tandrel::WallTime now{std::chrono::seconds(1'700'000'000)};
    for (const auto& entry : *entries) {
      if (!tandrel::is_valid_callsign(entry.station)) __builtin_trap();
      if (entry.snr_db && (*entry.snr_db < -40.0 || *entry.snr_db > 60.0)) __builtin_trap();
      (void)tandrel::resolve_heard_time(entry.time_text, now);
    }
    tandrel::NetworkMap map;
    map.add_report("fuzz1", *entries, now);
  }
  (void)tandrel::resolve_heard_time(text, tandrel::WallTime{});
  return 0;
}
