#pragma once

#include <cstdint>

namespace tandrel {

// The kind of a directed request. Other tables are keyed by these numbers.
enum class DirectedCommand : std::int32_t {
  None = 0,
  SignalReport = 1,
  Repeat = 2,
  DelayedRepeat = 3,
  Location = 4,
  News = 5,
  Alert = 6,
  Reserved7 = 7,
  Relay = 8,
  MailboxWrite = 9,
  MailboxRead = 10,
  Reserved11 = 11,
  Software = 12,
  Unknown = 13,
  HeardList = 14,
  SpeedUp = 15,
  SpeedDown = 16,
  Wake = 17,
  FileTransfer = 18,
};

char command_to_trigger(DirectedCommand command);
DirectedCommand trigger_to_command(char trigger);

}  // namespace tandrel
