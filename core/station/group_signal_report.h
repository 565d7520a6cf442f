/*
 * Declares the bookkeeping around group signal reports: one class suppresses repeated answers, the
 * other ties incoming answers to earlier requests. Neither reads the clock; callers pass the
 * current time.
 */
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tandrel {

// Remembers group requests already answered, so a request heard twice is answered once.
class GroupAnswerMemory {
 public:
  using Clock = std::chrono::steady_clock;

  GroupAnswerMemory(std::chrono::nanoseconds window, std::size_t capacity);

  void expire(Clock::time_point now);
  // Not const, because it expires old entries before searching.
  bool contains(std::string_view key, Clock::time_point now);
  // Tests and records in one call: true means the key was not held and has now been stored.
  bool first_time(std::string_view key, Clock::time_point now);
  void clear();

 private:
  struct Answered {
    std::string key;
    Clock::time_point answered_at;
  };
  std::chrono::nanoseconds window_;
  // At least 1, so one eviction is enough to make room.
  std::size_t capacity_;
  // Oldest first; expiry and eviction both take from the front.
  std::deque<Answered> answered_;
};

// When the operator last asked groups and single stations for a signal report.
class GroupSignalReportLedger {
 public:
  using Clock = std::chrono::steady_clock;

  explicit GroupSignalReportLedger(std::chrono::nanoseconds request_interval);

  void set_request_interval(std::chrono::nanoseconds interval);
  std::chrono::nanoseconds request_interval() const { return request_interval_; }
  std::optional<std::chrono::nanoseconds> asked_recently(std::string_view group,
                                                         Clock::time_point now) const;
  std::optional<std::string> group_for_answer(std::string_view station, Clock::time_point now) const;
  void note_group_request(std::string_view group, Clock::time_point now);
  void note_directed_request(std::string_view station, Clock::time_point now);

 private:
  std::chrono::nanoseconds request_interval_;
  // Latest request time by lower-cased group name; a new request overwrites the old time.
  std::unordered_map<std::string, Clock::time_point> group_requests_;
  std::unordered_map<std::string, Clock::time_point> directed_requests_;
};

}  // namespace tandrel
