/*
 * Counts arrivals against a per-station and an overall limit in windows that have no timer: each
 * public call that takes a time first lets roll close a window that has run out. Refusals gather
 * in current_ and dropped_by_station_, move to ended_ when the window closes, and stay there until
 * takeDropped collects them.
 */
#include "core/station/air_intake_budget.h"

#include <algorithm>

namespace tandrel {

void AirIntakeBudget::roll(Clock::time_point now) {
  // The next window starts at the call that finds the old one over, not on a fixed grid.
  if (window_start_ && now - *window_start_ < limits_.window) return;
  if (current_.total != 0) {
    for (const auto& [station, count] : dropped_by_station_) current_.stations.emplace_back(station, count);
    std::sort(current_.stations.begin(), current_.stations.end(),
              [](const auto& a, const auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; });
    if (ended_) {
      // Not taken yet: the windows add up.
      ended_->total += current_.total;
      ended_->others += current_.others;
      // Only stations already listed gain here, which keeps the list from growing while nobody
      // takes it. If ended_ has A with 5 and this window A with 2 and B with 3, A becomes 7 and
      // others grows by 3.
      for (const auto& entry : current_.stations) {
        auto it = std::find_if(ended_->stations.begin(), ended_->stations.end(),
                               [&](const auto& e) { return e.first == entry.first; });
        if (it != ended_->stations.end()) {
          it->second += entry.second;
        } else {
          ended_->others += entry.second;
        }
      }
    } else {
      ended_ = std::move(current_);
    }
  }
  window_start_ = now;
  admitted_ = 0;
  admitted_by_station_.clear();
  admitted_untracked_ = 0;
  current_ = Dropped{};
  current_.since = now;
  dropped_by_station_.clear();
}

bool AirIntakeBudget::admit(const std::string& station, Clock::time_point now) {
  roll(now);
  std::size_t* mine = nullptr;
  if (auto it = admitted_by_station_.find(station); it != admitted_by_station_.end()) {
    mine = &it->second;
  } else if (admitted_by_station_.size() < kStationsTracked) {
    mine = &admitted_by_station_[station];
  } else {
    // Past the stations tracked, the untracked share one station's allowance.
    mine = &admitted_untracked_;
  }
  // A refused arrival uses up neither allowance.
  if (admitted_ < limits_.overall && *mine < limits_.per_station) {
    ++admitted_;
    ++*mine;
    return true;
  }
  noteDropped(station, 1);
  return false;
}

void AirIntakeBudget::countDropped(std::uint64_t arrivals, Clock::time_point now) {
  if (arrivals == 0) return;
  roll(now);
  noteDropped({}, arrivals);
}

void AirIntakeBudget::noteDropped(const std::string& station, std::uint64_t arrivals) {
  current_.total += arrivals;
  if (auto it = dropped_by_station_.find(station); it != dropped_by_station_.end()) {
    it->second += arrivals;
  } else if (dropped_by_station_.size() < kStationsTracked) {
    dropped_by_station_.emplace(station, arrivals);
  } else {
    current_.others += arrivals;
  }
}

std::optional<AirIntakeBudget::Dropped> AirIntakeBudget::takeDropped(Clock::time_point now) {
  roll(now);
  std::optional<Dropped> taken = std::move(ended_);
  // Moving from an optional leaves it engaged, so without the reset roll would add to a report
  // already taken.
  ended_.reset();
  return taken;
}

}  // namespace tandrel
