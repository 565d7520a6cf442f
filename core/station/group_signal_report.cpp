/*
 * Keeps two records against times that callers pass in: which group requests were answered, and
 * when reports were asked for. The answer memory is a queue pruned on each lookup, while the
 * ledger compares stored request times with the current time. Both store lower-cased keys, so
 * lookups ignore ASCII case.
 */
#include "core/station/group_signal_report.h"

#include <algorithm>

#include "core/station/group_name.h"

namespace tandrel {
namespace {
constexpr auto kAnswerWindow = std::chrono::seconds(120);
}

GroupAnswerMemory::GroupAnswerMemory(std::chrono::nanoseconds window, std::size_t capacity)
    : window_(window), capacity_(std::max<std::size_t>(capacity, 1)) {}

// Stops at the first entry still inside the window, which relies on callers passing times that do
// not go backwards.
void GroupAnswerMemory::expire(Clock::time_point now) {
  while (!answered_.empty() && now - answered_.front().answered_at >= window_) answered_.pop_front();
}

bool GroupAnswerMemory::contains(std::string_view key, Clock::time_point now) {
  expire(now);
  const std::string lower = lowered(key);
  return std::any_of(answered_.begin(), answered_.end(),
                     [&](const Answered& a) { return a.key == lower; });
}

// A repeat does not renew the stored time, so the window runs from the first answer. When full,
// the oldest entry makes room and its key then counts as new again.
bool GroupAnswerMemory::first_time(std::string_view key, Clock::time_point now) {
  if (contains(key, now)) return false;
  if (answered_.size() >= capacity_) answered_.pop_front();
  answered_.push_back({lowered(key), now});
  return true;
}

void GroupAnswerMemory::clear() { answered_.clear(); }

GroupSignalReportLedger::GroupSignalReportLedger(std::chrono::nanoseconds request_interval)
    : request_interval_(request_interval) {}

void GroupSignalReportLedger::set_request_interval(std::chrono::nanoseconds interval) {
  request_interval_ = interval;
}

// Returns the time elapsed since the last request while it is below the interval. An interval of
// zero or less turns the check off.
std::optional<std::chrono::nanoseconds> GroupSignalReportLedger::asked_recently(
    std::string_view group, Clock::time_point now) const {
  if (request_interval_ <= std::chrono::nanoseconds::zero()) return std::nullopt;
  const auto it = group_requests_.find(lowered(group));
  if (it == group_requests_.end()) return std::nullopt;
  const auto elapsed = now - it->second;
  if (elapsed >= request_interval_) return std::nullopt;
  return std::max(std::chrono::nanoseconds::zero(), std::chrono::nanoseconds(elapsed));
}

// Attributes an answer to the newest group request of the last 120 seconds. A directed request to
// the station at the same time or later wins and gives nullopt: with the group asked at 10 s and
// the station at 5 s, the group is returned, in lower case.
std::optional<std::string> GroupSignalReportLedger::group_for_answer(std::string_view station,
                                                                     Clock::time_point now) const {
  const std::pair<const std::string, Clock::time_point>* candidate = nullptr;
  for (const auto& entry : group_requests_) {
    const auto t = entry.second;
    if (t > now || now - t > kAnswerWindow) continue;
    if (candidate == nullptr || t > candidate->second) candidate = &entry;
  }
  if (candidate == nullptr) return std::nullopt;
  const auto directed = directed_requests_.find(lowered(station));
  if (directed != directed_requests_.end() && directed->second >= candidate->second &&
      now - directed->second <= kAnswerWindow) {
    return std::nullopt;
  }
  return candidate->first;
}

void GroupSignalReportLedger::note_group_request(std::string_view group, Clock::time_point now) {
  group_requests_[lowered(group)] = now;
}

void GroupSignalReportLedger::note_directed_request(std::string_view station, Clock::time_point now) {
  directed_requests_[lowered(station)] = now;
}

}  // namespace tandrel
