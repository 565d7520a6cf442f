/*
 * Passes on the history's list of changed ids, but gives up the whole list once an id finds a row
 * carrying another id; an id without a row stays listed.
 */
#include "desktop/pages/common/history_touches.h"

#include "desktop/engine/views/history_view.h"

namespace tandrel::desktop {

std::optional<std::vector<std::string>> historyTouchesSince(const HistoryView& engine, std::uint64_t revision) {
  std::optional<std::vector<std::string>> touched = engine.historyChangesSince(revision);
  if (!touched) return touched;
  for (const std::string& id : *touched) {
    if (const SlotMessage* row = engine.historyRow(id); row && row->message.id != id) return std::nullopt;
  }
  return touched;
}

}  // namespace tandrel::desktop
