/*
 * Words the line that tells whether a message fits through a relay, with the format problem taking
 * precedence over any byte count.
 */
#include "desktop/pages/chats/routed_delivery.h"

#include <QObject>

namespace tandrel::desktop {

RoutedRoomNote routed_room_note(qsizetype bytes, bool needsFullFormat, std::optional<std::size_t> capacity) {
  if (needsFullFormat) {
    return {QObject::tr("Relay routes need the full chat format. On the Radio page, set AX1200 Chat format to "
                        "Automatic or Full-featured."),
            true};
  }
  if (!capacity) return {};
  const auto room = static_cast<qsizetype>(*capacity);
  // An exact fit passes with 0 bytes left; 250 bytes against 200 asks for 50 fewer.
  if (room < bytes) {
    return {QObject::tr("Too long to relay: %1 of %2 bytes. Shorten it by %3 to send.").arg(bytes).arg(room).arg(bytes - room),
            true};
  }
  return {QObject::tr("%1 of %2 bytes left for a relayed message.").arg(room - bytes).arg(room), false};
}

}  // namespace tandrel::desktop
