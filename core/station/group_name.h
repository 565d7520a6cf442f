#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tandrel {

// ASCII-only lower-casing: 'A'..'Z' become 'a'..'z', every other byte is kept.
std::string lowered(std::string_view text);

// '#' or '@' followed by 1 to 30 letters, digits, '-', '.' or '_'.
bool is_canonical_group_name(std::string_view name);

// The only group form the FSQ wire carries: '@' (or "@/n" for '#') followed by
// the name with '-', '_' and '.' escaped as "/h", "/u" and "/d".
std::optional<std::string> fsq_group_destination(std::string_view name);
std::optional<std::string> canonical_group_from_fsq(std::string_view destination);

// A per-station fixed delay, so the members of a group do not all answer at once.
std::int64_t group_answer_delay(std::string_view first, std::string_view second,
                                std::int64_t maximum_ms);

}  // namespace tandrel
