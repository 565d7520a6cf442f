#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tandrel {

// The mailbox entry a request names, or one named after the fallback (the sender).
std::string mailbox_entry_name(const std::optional<std::string>& name, const std::string& fallback);
// Both non-empty, equal length, equal ignoring ASCII case.
bool is_synthetic_mailbox_name(std::string_view entry, std::string_view call);

}  // namespace tandrel
