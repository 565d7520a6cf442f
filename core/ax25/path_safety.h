#pragma once

// Names that come from the air (file names, letter names, station names)
// become one safe file-name component here, and candidate paths are checked to
// be a plain entry directly inside their folder. The Windows device names are
// refused on every system, so a folder copied to Windows stays usable.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tandrel::transport {

// CON, PRN, AUX, NUL, COM0-9, LPT0-9 (and with superscript 1-3), CONIN$,
// CONOUT$ and CLOCK$, case-insensitive, judged on the part before the first
// dot with trailing spaces and dots ignored.
bool is_reserved_device_name(std::string_view name);

// A component of 1 to max(limit, 8) bytes of [A-Za-z0-9._-], never beginning
// or ending with a dot and never a device name. Never empty.
std::string sanitize_path_component(std::string_view name, std::string_view fallback, std::uint64_t limit);

// True when `candidate` names one safe entry directly inside `root` that is
// not a symbolic link (a candidate that does not exist yet passes).
bool is_contained_component_path(const std::filesystem::path& root, const std::filesystem::path& candidate,
                                 std::uint64_t limit);

// The safe byte set shared by the helpers above.
bool is_safe_component_byte(unsigned char byte);

}  // namespace tandrel::transport
