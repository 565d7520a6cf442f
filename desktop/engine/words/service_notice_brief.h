#pragma once

#include <QString>

namespace tandrel::desktop {

// The engine's short description of a service notice, carried with the
// notice sentence so the main window can word it shorter when space is tight.
struct ServiceNoticeBrief {
  // 0 none, 1 mail sent to the peer, 2 mail delivered to the peer, 3 mail
  // received from the peer, 4 files sent to the peer, 5 files received.
  int kind = 0;
  QString peer;  // the other station
};

}  // namespace tandrel::desktop
