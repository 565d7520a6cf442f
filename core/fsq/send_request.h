#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/station/conversation.h"
#include "core/station/message_route.h"
#include "core/station/protocol_triggers.h"

namespace tandrel {

// One message to send over FSQ. A default-constructed request is the bare sounding.
struct SendRequest {
  std::optional<std::string> destination;
  std::string text;
  DirectedCommand command = DirectedCommand::None;
  bool allcall = false;
  bool undirected = false;
  bool automatic = false;
  MessageRole role = MessageRole::none;
  MessageRoute route;
  std::optional<std::string> filename;
  std::optional<std::string> relayed_from;
  std::optional<std::string> group_thread;
  std::optional<std::uint64_t> head;
  std::optional<bool> local_only;
};

}  // namespace tandrel
