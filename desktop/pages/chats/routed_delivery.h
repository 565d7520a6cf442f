#pragma once

// A chat that will go out through a relay and what the routed-room line under
// the compose box says of it: how many bytes a relayed message may still
// take on AX1200, that it is too long, or that the chat format cannot carry
// a route at all.

#include <QString>

#include <cstddef>
#include <optional>

namespace tandrel::desktop {

// The relayed chat a compose line stands for.
struct RoutedChatDraft {
  QString destination;  // the station the relayed chat is for
  qsizetype bytes = 0;  // UTF-8 length of the text that will be relayed
};

struct RoutedRoomNote {
  QString text;       // empty: the line stays hidden
  bool over = false;  // the line cannot be relayed as it stands
};

// `needsFullFormat`: the running AX1200 session's chat format cannot carry
// routes. `capacity`: the bytes a relayed chat to the destination may take,
// none where the waveform sets no such limit (FSQ, HX48).
RoutedRoomNote routed_room_note(qsizetype bytes, bool needsFullFormat, std::optional<std::size_t> capacity);

}  // namespace tandrel::desktop
