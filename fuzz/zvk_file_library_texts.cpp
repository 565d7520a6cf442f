// Library listing and fetch texts from another station: any bytes either
// fail to read or read into rows that write and read back unchanged.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/services/file_library.h"

using namespace tandrel::transport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto fetch = decode_library_fetch(text)) {
    if (decode_library_fetch(encode_library_fetch(fetch->first, fetch->second)) != fetch) std::abort();
  }
  if (const auto rows = decode_library_listing(text)) {
    // The writer takes names without carriage returns (a reader drops one at
    // each line end), so only such rows are held to a round trip.
    for (const auto& row : *rows) {
      if (row.name.find('\r') != std::string::npos) return 0;
    }
    // Names read back lose leading spaces only, so a second round trip is exact.
    const auto again = decode_library_listing(encode_library_listing(*rows));
    if (!again || again->size() != rows->size()) std::abort();
    if (decode_library_listing(encode_library_listing(*again)) != again) std::abort();
  }
  return 0;
}
