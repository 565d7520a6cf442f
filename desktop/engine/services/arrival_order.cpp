/*
 * Gives rows stamped more than kAhead past the clock a substitute time, kept in places_, so that
 * they sort sensibly among the others. placeWritten rebuilds that table from the store's writing
 * order, placeBefore later moves back the rows that still stand at or past a given time, and
 * placeOf answers from the table or else hands back the stamp.
 */
#include "desktop/engine/services/arrival_order.h"

#include <algorithm>
#include <utility>

namespace tandrel::desktop {

void ArrivalOrder::placeWritten(const Walk& written, WallTime now) {
  places_.clear();
  looked = false;
  std::vector<std::pair<const ConversationMessage*, WallTime>> rows;
  // The pointers are used after the walk ends, so `written` must hand out rows that stay put until
  // this method returns.
  written([&](const ConversationMessage& m) { rows.emplace_back(&m, m.timestamp); });
  // From the newest written back: a row ahead of the clock stands just
  // before the earliest of the rows written after it, and never after now.
  WallTime floor = now;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    const WallTime stamp = it->second;
    if (stamp > now + kAhead) {
      floor -= std::chrono::nanoseconds(1);
      places_.insert_or_assign(it->first->id.str(), floor);
    } else {
      floor = std::min(floor, stamp);
    }
  }
}

std::vector<std::string> ArrivalOrder::placeBefore(const WalkWhile& newestFirst, WallTime now,
                                                   WallTime before) {
  before = std::min(before, now);
  std::vector<std::pair<WallTime, std::string>> ahead;
  newestFirst([&](const ConversationMessage& m) {
    if (m.timestamp <= now + kAhead) return false;
    const WallTime place = placeOf(m.id.str(), m.timestamp);
    if (place >= before) ahead.emplace_back(place, m.id.str());
    return true;
  });
  std::sort(ahead.begin(), ahead.end());
  std::vector<std::string> ids;
  ids.reserve(ahead.size());
  // The rows end up one nanosecond apart just under `before`: with three rows and `before` at 100
  // they get 97, 98 and 99.
  WallTime at = before - std::chrono::nanoseconds(static_cast<std::int64_t>(ahead.size()));
  for (auto& [place, id] : ahead) {
    places_.insert_or_assign(id, at);
    at += std::chrono::nanoseconds(1);
    ids.push_back(std::move(id));
  }
  return ids;
}

WallTime ArrivalOrder::placeOf(std::string_view id, WallTime stamp) const {
  const auto it = places_.find(id);
  return it == places_.end() ? stamp : it->second;
}

}  // namespace tandrel::desktop
