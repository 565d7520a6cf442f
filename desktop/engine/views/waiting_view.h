#pragma once

// What a page reads and asks of the hub about the traffic waiting to go out:
// the list, taking it back, and the notes each taking back leaves. Shared by
// the pages that send (Chats, Files, Radio) and the waiting-traffic dialog.

#include <QString>

#include <cstdint>
#include <utility>
#include <vector>

#include "desktop/engine/hub/waiting_item.h"
#include "desktop/engine/views/hub_view.h"

namespace tandrel::desktop {

class WaitingTrafficView : public virtual HubView {
 public:
  virtual std::vector<WaitingItem> waitingTraffic(bool withLetters) const = 0;
  // Counts on with each change to what can be taken back.
  virtual std::uint64_t cancelRevision() const = 0;
  virtual WaitingCancel cancelWaiting(const WaitingItem& item) = 0;
  virtual std::vector<std::pair<WaitingItem, WaitingCancel>> cancelWaitingItems(
      const std::vector<WaitingItem>& items) = 0;
  virtual QString cancelNote(const QString& key) const = 0;
  virtual bool cancelTakenBack(const QString& key) const = 0;
  // Whether a send's refusal says the outgoing queue is full.
  virtual bool refusalIsQueueFull(const QString& text) const = 0;
};

}  // namespace tandrel::desktop
