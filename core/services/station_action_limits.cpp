// The station-action service's limiters, delayed answers and echoes, the
// memory of side-effect requests and the queue of operator attentions.

#include "core/services/station_action_service.h"

#include "core/station/group_name.h"

#include <algorithm>
#include <utility>

namespace tandrel {
namespace {

using Action = Tdn2StationAction;
using Status = Tdn2ActionStatus;

// A queue bound of 0 would keep nothing yet still be asked to hold the newest.
std::size_t at_least_one(std::uint64_t limit) { return static_cast<std::size_t>(std::max<std::uint64_t>(limit, 1)); }

// One or two digits, at most 60, between optional spaces and tabs; anything else asks for the default.
std::int64_t requested_delay_s(const std::vector<std::uint8_t>& payload, std::int64_t fallback) {
  const std::string text(payload.begin(), payload.end());
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return fallback;
  const std::size_t last = text.find_last_not_of(" \t");
  const std::string_view digits = std::string_view(text).substr(first, last - first + 1);
  // Two digits keep the value at 99 or below, so the sum cannot overflow. " 45 " gives 45, while
  // "75", "5s" and "007" all give the fallback.
  if (digits.size() > 2) return fallback;
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fallback;
    value = value * 10 + (c - '0');
  }
  return value <= 60 ? value : fallback;
}

}  // namespace

// Drops entries whose wait is over, and those stamped after now, which would otherwise block a
// station until the clock caught up. It then evicts the oldest until one place is free: with a
// capacity of 3 and 3 live entries, one goes. The capacity is at least 1, so the loop ends at the
// latest with an empty map and never looks for a minimum in one.
void StationActionService::prune_limiter(Limiter& limiter, std::int64_t interval_s, SteadyTime now) {
  const std::chrono::seconds interval{interval_s};
  std::erase_if(limiter, [&](const auto& entry) { return entry.second > now || now - entry.second >= interval; });
  const std::size_t capacity = at_least_one(policy_.limiter_capacity);
  while (limiter.size() >= capacity) {
    const auto oldest = std::min_element(limiter.begin(), limiter.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; });
    limiter.erase(oldest);
    ++stats_.limiter_entries_dropped;
  }
}

// The answer and attention look-ups subtract without testing for a stamp in the future, so this
// must run before them in the same turn; handle does that.
void StationActionService::prune_limiters(SteadyTime now) {
  prune_limiter(answer_limiter_, policy_.answer_interval_s, now);
  prune_limiter(refusal_limiter_, policy_.refusal_interval_s, now);
  prune_limiter(attention_limiter_, policy_.attention_station_interval_s, now);
}

// Asking uses up the permission: a true result stamps the key, so call this only when the refusal
// will be sent at once. A suppressed refusal leaves the stamp alone and does not lengthen the
// wait.
bool StationActionService::refusal_permitted(std::string_view key, SteadyTime now) {
  if (policy_.refusal_interval_s <= 0) return true;
  prune_limiters(now);
  std::string lowered_key = lowered(key);
  const auto last = refusal_limiter_.find(lowered_key);
  if (last != refusal_limiter_.end() && last->second <= now &&
      now - last->second < std::chrono::seconds{policy_.refusal_interval_s}) {
    ++stats_.refusals_suppressed;
    return false;
  }
  refusal_limiter_[std::move(lowered_key)] = now;
  return true;
}

// Gives a delay from 0 to answer_jitter_ms inclusive. The station name is mixed into a running
// state, so the same station gets varying delays, and stations asking together tend to be spread
// out.
std::int64_t StationActionService::timed_jitter(std::string_view station) {
  if (policy_.answer_jitter_ms <= 0) return 0;
  std::uint32_t h = jitter_state_;
  for (char c : station) h = h * 31u + static_cast<unsigned char>(c);
  h ^= h << 13;
  h ^= h >> 17;
  h ^= h << 5;
  // Zero is a fixed point of the shifts above; a zero state would stay zero for an empty name.
  if (h == 0) h = 1;
  jitter_state_ = h;
  // The added 1 makes the limit itself reachable: 500 gives a divisor of 501 and results from 0 to
  // 500.
  const auto divisor = static_cast<std::uint32_t>(policy_.answer_jitter_ms + 1);
  // A jitter limit of 2^32 - 1 wraps the divisor to 0: every 32-bit value is then in range.
  return divisor == 0 ? h : h % divisor;
}

// Queues the finished answer for poll_due_response. The request is recorded as silent, so a resent
// copy neither queues a second answer nor draws an immediate one. The station's wait between
// answers starts now, not when the text goes out. With a delay of 30 s and a jitter of 120 ms, the
// answer falls due after 30.12 s.
void StationActionService::schedule_delayed_repeat(const Ax25StationActionEvent& event, const std::string& station,
                                                   std::string text, SteadyTime now) {
  const std::int64_t delay_s = requested_delay_s(event.payload, policy_.delayed_repeat_s);
  const SteadyTime due = now + std::chrono::seconds{delay_s} + std::chrono::milliseconds{timed_jitter(station)};
  pending_answers_.push_back({due, answer(event, Status::none, {text.begin(), text.end()})});
  record_side_effect(station, event, Status::none, true, now);
  answer_limiter_[station] = now;
  ++stats_.delayed_scheduled;
}

void StationActionService::schedule_echo(const std::string& station, const EchoRequest& request, SteadyTime now) {
  // The gate is told at scheduling time, so an echo still waiting is already on record when the
  // next request is checked.
  echo_gate_.record(station, request.text, now);
  const std::chrono::seconds delay = request.delay.value_or(std::chrono::seconds{0});
  const SteadyTime due = now + delay + std::chrono::milliseconds{timed_jitter(station)};
  // The budget setting is copied into the queued echo, so a later policy change does not alter it.
  pending_echoes_.push_back({station, request.text, policy_.echo.count_against_budget, due});
  ++stats_.echoes_scheduled;
}

// Hands out one answer per call, the first due one in queue order, which need not be the one due
// earliest. Callers repeat the call until it returns false. An answer counts as answered here, not
// when it was scheduled.
bool StationActionService::poll_due_response(SteadyTime now, Ax25StationActionResponse& out) {
  const auto due = std::find_if(pending_answers_.begin(), pending_answers_.end(),
                                [&](const PendingAnswer& pending) { return pending.due <= now; });
  if (due == pending_answers_.end()) return false;
  out = std::move(due->response);
  pending_answers_.erase(due);
  ++stats_.answered;
  return true;
}

bool StationActionService::poll_due_echo(SteadyTime now, StationActionEcho& out) {
  // Jitter and requested delays put due times out of queue order, so the earliest is searched for;
  // if that one is not due, none is.
  const auto earliest = std::min_element(pending_echoes_.begin(), pending_echoes_.end(),
                                         [](const auto& a, const auto& b) { return a.due < b.due; });
  if (earliest == pending_echoes_.end() || earliest->due > now) return false;
  out = *earliest;
  pending_echoes_.erase(earliest);
  return true;
}

// Empties only the two queues. The side-effect records, the limiter stamps and what the echo gate
// was told all stay, so a cancelled request that is sent again still counts as seen.
void StationActionService::cancel_pending() {
  stats_.pending_cancelled += pending_echoes_.size() + pending_answers_.size();
  pending_echoes_.clear();
  pending_answers_.clear();
}

bool StationActionService::action_has_side_effect(Tdn2StationAction action) {
  return action == Action::delayed_repeat || action == Action::wake || action == Action::alert ||
         action == Action::repeat_to_all;
}

// Records are appended in time order with a common lifetime, so the oldest stands in front and the
// loop can stop at the first live one.
void StationActionService::expire_side_effects(SteadyTime now) {
  while (!side_effects_.empty() && side_effects_.front().expires <= now) side_effects_.pop_front();
}

// All four fields must agree; the same ids under another action are a separate request. The
// pointer leads into the queue and must not be kept once records may be dropped.
StationActionService::SideEffectRecord* StationActionService::find_side_effect(const std::string& station,
                                                                                const Ax25StationActionEvent& event) {
  const auto found = std::find_if(side_effects_.begin(), side_effects_.end(), [&](const SideEffectRecord& record) {
    return record.station == station && record.session_id == event.session_id &&
           record.message_id == event.message_id && record.action == event.action;
  });
  return found == side_effects_.end() ? nullptr : &*found;
}

void StationActionService::record_side_effect(const std::string& station, const Ax25StationActionEvent& event,
                                              Tdn2ActionStatus status, bool silent, SteadyTime now) {
  const std::size_t limit = at_least_one(policy_.side_effect_limit);
  // Makes room by forgetting the oldest request; if that one is sent again, it is treated as new.
  while (side_effects_.size() >= limit) {
    side_effects_.pop_front();
    ++stats_.side_effects_dropped;
  }
  SideEffectRecord record;
  record.station = station;
  record.session_id = event.session_id;
  record.message_id = event.message_id;
  record.action = event.action;
  record.silent = silent;
  record.status = status;
  record.expires = now + std::chrono::minutes{policy_.side_effect_memory_min};
  side_effects_.push_back(std::move(record));
}

// Two waits apply, one across all stations and one for this station. A false result has changed
// nothing, so a refused request does not lengthen either wait. On success both stamps are set and
// the notice waits for poll_attention.
bool StationActionService::raise_attention(StationActionAttention::Kind kind, const Ax25StationActionEvent& event,
                                           const std::string& station, std::string text, SteadyTime now,
                                           StationActionTime wall) {
  // A last attention stamped after now (the clock ran backwards) no longer holds anyone back,
  // as with the limiter entries.
  if (attention_raised_ && last_attention_ <= now &&
      now - last_attention_ < std::chrono::seconds{policy_.attention_interval_s}) {
    return false;
  }
  const auto last = attention_limiter_.find(station);
  if (last != attention_limiter_.end() &&
      now - last->second < std::chrono::seconds{policy_.attention_station_interval_s}) {
    return false;
  }
  const std::size_t limit = at_least_one(policy_.attention_queue_limit);
  // A full queue gives up its oldest notice in favour of the new one.
  while (attentions_.size() >= limit) {
    attentions_.pop_front();
    ++stats_.attentions_dropped;
  }
  attentions_.push_back({kind, station, std::move(text), wall, event.relayed});
  attention_limiter_[station] = now;
  last_attention_ = now;
  attention_raised_ = true;
  ++stats_.attentions_raised;
  return true;
}

bool StationActionService::poll_attention(StationActionAttention& out) {
  if (attentions_.empty()) return false;
  out = std::move(attentions_.front());
  attentions_.pop_front();
  return true;
}

}  // namespace tandrel
