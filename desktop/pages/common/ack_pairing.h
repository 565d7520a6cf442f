#pragma once

#include <QString>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/station/conversation.h"
#include "desktop/engine/hub/message_list.h"

namespace tandrel::desktop::acks {

// Where a request waits for its "ack" and where an ack looks for its request.
struct PairingKey {
  int transport = 0;
  QString station;  // trimmed, lower case

  friend bool operator==(const PairingKey&, const PairingKey&) = default;
  friend bool operator<(const PairingKey& a, const PairingKey& b) {
    if (a.transport != b.transport) return a.transport < b.transport;
    return a.station < b.station;
  }
};

struct Pairing {
  std::set<std::string> acknowledgedIds;  // the requests an ack answered
  std::set<std::string> ackIds;           // the acks that answered one
};

// Alert, mailbox write and wake are confirmed by an "ack".
bool wants_ack(const ConversationMessage& m);
std::optional<PairingKey> pairing_key(const ConversationMessage& m);
// Rows in time order, oldest first.
Pairing pair_acks(const std::vector<const ConversationMessage*>& rows);
Pairing pair_acks(const SlotMessageRows& rows);

}  // namespace tandrel::desktop::acks
