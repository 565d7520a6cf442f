#pragma once

#include <QString>

namespace tandrel::desktop {

// The engine's short description of a service notice: 0 none, 1 mail sent
// to the peer, 2 mail delivered to the peer, 3 mail received from the peer,
// 4 files sent to the peer, 5 files received from the peer.
struct ServiceNoticeBrief {
  int kind = 0;
  QString peer;
};

}  // namespace tandrel::desktop
