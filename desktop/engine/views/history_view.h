#pragma once

// What a page that follows the conversation history reads of the hub: the
// rows, the revision they stand at, and the ids touched since an earlier one.
// Shared by the pages that show history (the station panel, the map).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/station/conversation.h"
#include "desktop/engine/hub/message_list.h"
#include "desktop/engine/views/hub_view.h"

namespace tandrel::desktop {

class HistoryView : public virtual HubView {
 public:
  virtual const MessageList& messages() const = 0;
  // Null when no row has that id.
  virtual const SlotMessage* historyRow(const std::string& id) const = 0;
  virtual std::uint64_t currentHistoryRevision() const = 0;
  // The ids touched since `counter`; none when the journal forgot some.
  virtual std::optional<std::vector<std::string>> historyChangesSince(std::uint64_t counter) const = 0;
};

}  // namespace tandrel::desktop
