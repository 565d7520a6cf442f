/*
 * Converts between directed commands and their one-character triggers through a string indexed by
 * command value minus one.
 */
#include "core/station/protocol_triggers.h"

#include <string_view>

namespace tandrel {
namespace {
// Trigger of each command, value 1 first.
constexpr std::string_view kTriggers = "?!~@&| ;#+ ^ $><*%";
}

char command_to_trigger(DirectedCommand command) {
  const auto value = static_cast<std::int32_t>(command);
  if (value < 1 || value > static_cast<std::int32_t>(kTriggers.size())) return ' ';
  return kTriggers[static_cast<std::size_t>(value - 1)];
}

DirectedCommand trigger_to_command(char trigger) {
  // Spaces fill positions 7, 11 and 13, so a search for one would stop at Reserved7 instead of
  // Unknown.
  if (trigger == ' ') return DirectedCommand::Unknown;
  const std::size_t index = kTriggers.find(trigger);
  if (index == std::string_view::npos) return DirectedCommand::Unknown;
  return static_cast<DirectedCommand>(index + 1);
}

}  // namespace tandrel
