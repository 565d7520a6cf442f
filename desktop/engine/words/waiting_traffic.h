#pragma once

// The words of the waiting-traffic list and of taking items back.

#include <QString>

#include <cstdint>
#include <utility>
#include <vector>

#include "desktop/engine/hub/waiting_item.h"

namespace tandrel::desktop {

// True for the outcomes that took the item back or gave it up (0 to 4).
bool waiting_cancel_done(WaitingCancel outcome);
// The outcome in the operator's words; the station fills "Cancelling - telling %1".
QString waiting_cancel_result(WaitingCancel outcome, const QString& station);
// The status of a waiting file.
QString waiting_file_reason(WaitingFilePhase phase, std::uint32_t offerTry, std::uint32_t offerTries,
                            std::uint32_t confirmedBlocks, std::uint32_t totalBlocks);

// Not on the air yet and still able to be taken back.
inline bool waiting_can_take_back(const WaitingItem& item) { return item.cancellable && !item.withLink; }
// The kind word, lower case: "message", "request", "file report.txt", "letter".
QString waiting_item_label(const WaitingItem& item);
// "Message to N0CALL", or the word alone when the item has no station.
QString waiting_item_line(const WaitingItem& item);
// The items addressed to one station (case ignored); a blank station has none.
std::vector<WaitingItem> waiting_items_for(const std::vector<WaitingItem>& items, const QString& station);
// "4 (1 file to N0CALL, 3 messages to N0CALL)", or "Nothing".
QString waiting_summary_text(const std::vector<WaitingItem>& items);
// The Chats page waiting bar for the open conversation; empty when nothing waits.
QString waiting_bar_text(const std::vector<WaitingItem>& items, const QString& station);
// Asked before several items are cancelled at once.
QString waiting_cancel_all_question(const std::vector<WaitingItem>& items);
// One line per item: "Message to N0CALL: Cancelled before it went out".
QString waiting_cancel_all_result(const std::vector<std::pair<WaitingItem, WaitingCancel>>& outcomes);

}  // namespace tandrel::desktop
