#pragma once

#include <QString>

#include "desktop/stores/channel_log/channel_log.h"

namespace tandrel::desktop {

// A plain-text dump of an AX1200 or HX48 packet record, rebuilt from its
// parsed fields (the received octets are not kept). Lines joined by "\n",
// none at the end.
QString formatAx25Frame(const Ax25PacketRecord& packet);

}  // namespace tandrel::desktop
