#pragma once

// Where each history row stands among the others. A row's place is its
// stored time, except a row stamped ahead of the clock (filed while the
// clock was wrong): it stands where it arrived, just before the rows that
// arrived after it, so a chat stamped a year ahead does not stay the newest
// once the clock is put right. Nothing of it is stored: the store's own
// order of writing gives it again at the next start.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/station/conversation.h"

namespace tandrel::desktop {

class ArrivalOrder {
 public:
  // A stamp this much ahead of the clock counts as ahead; less is the
  // jitter of one clock read against another.
  static constexpr std::chrono::seconds kAhead{5};

  // A walk of rows that hands each to the visit; the second kind stops
  // when the visit returns false.
  using Visit = std::function<void(const ConversationMessage&)>;
  using Walk = std::function<void(const Visit&)>;
  using VisitWhile = std::function<bool(const ConversationMessage&)>;
  using WalkWhile = std::function<void(const VisitWhile&)>;

  void clear() { places_.clear(); }

  // The rows as the store wrote them first, oldest first, visited by
  // `written`; `now` is the clock.
  void placeWritten(const Walk& written, WallTime now);
  // The rows whose stamps are ahead of now, newest stamp first, visited by
  // `newestFirst` until it is told to stop: each still placed after `before`
  // (now, or the earliest row that arrived since the last look, if earlier)
  // arrived before it and is placed just before it, in the order it held.
  // The ids placed anew.
  std::vector<std::string> placeBefore(const WalkWhile& newestFirst, WallTime now, WallTime before);

  // The row's place: its stamp unless placed apart.
  WallTime placeOf(std::string_view id, WallTime stamp) const;
  std::size_t placedApart() const { return places_.size(); }

  // The history's revision and the clock at the last look for rows ahead:
  // with no row changed and the clock not put back since, none can be.
  std::uint64_t lookedAtRevision = 0;
  WallTime lookedAt{};
  bool looked = false;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, WallTime, Hash, std::equal_to<>> places_;
};

}  // namespace tandrel::desktop
