/*
 * Grants or refuses automatic transmissions by the airtime charged to three pools over a sliding
 * window. Each grant leaves a timed entry, and the room left is found by summing a pool's entries
 * that are still inside its window. A refund removes the matching entry, so callers must pass the
 * same class, airtime and time as for the charge. Both public operations hold the mutex
 * throughout.
 */
#include "core/station/automatic_tx_budget.h"

#include <algorithm>

namespace tandrel::transport {
namespace {
std::chrono::milliseconds at_least_1ms(std::chrono::milliseconds airtime) {
  return airtime.count() <= 0 ? std::chrono::milliseconds(1) : airtime;
}
}  // namespace

std::chrono::nanoseconds AutomaticTxBudget::window_of(Pool pool) const {
  return pool == Pool::forwarding ? forwarding_window : window;
}

std::chrono::milliseconds AutomaticTxBudget::sum_since(Pool pool, Clock::time_point now) const {
  std::chrono::milliseconds sum{0};
  const auto pool_window = window_of(pool);
  for (const auto& entry : entries) {
    // The window is tested again here because pruning stops at the first live entry, and expired
    // ones may sit behind it when the pools' windows differ.
    if (entry.pool == pool && now - entry.at < pool_window) sum += entry.airtime;
  }
  return sum;
}

void AutomaticTxBudget::record(Clock::time_point now, Pool pool, std::chrono::milliseconds airtime) {
  entries.push_back({now, pool, airtime});
  const std::uint64_t limit = std::max<std::uint64_t>(max_entries, 2);
  while (entries.size() > limit) {
    const Entry oldest = entries.front();
    // Fold the oldest charge into the next one of its pool, so the pool's total
    // is kept while its time moves later: stricter, never looser.
    for (auto it = entries.begin() + 1; it != entries.end(); ++it) {
      if (it->pool == oldest.pool) {
        // A 200 ms charge folded into a later one of 300 ms leaves 500 ms that expires with the
        // later one.
        it->airtime += oldest.airtime;
        break;
      }
    }
    entries.pop_front();
  }
}

bool AutomaticTxBudget::try_charge(AutomaticTxClass cls, std::chrono::milliseconds airtime,
                                   Clock::time_point now) {
  std::lock_guard lock(mutex);
  while (!entries.empty() && now - entries.front().at >= window_of(entries.front().pool)) {
    entries.pop_front();
  }
  // Zero or negative airtime costs 1 ms; refund rounds the same way so that the two still match.
  airtime = at_least_1ms(airtime);
  const auto grant = [&](Pool pool) {
    record(now, pool, airtime);
    ++charged_count;
    return true;
  };
  const auto refuse = [&] {
    ++refused_count;
    return false;
  };
  if (cls == AutomaticTxClass::relay) {
    if (!forwarding_unlimited && sum_since(Pool::forwarding, now) + airtime > forwarding_allowance) {
      return refuse();
    }
    return grant(Pool::forwarding);
  }
  const bool automatic_room =
      automatic_unlimited || sum_since(Pool::automatic, now) + airtime <= automatic_allowance;
  // Announcements use their own pool first and spill into the automatic one when it is full. A
  // charge that exactly fills an allowance still passes.
  if (cls == AutomaticTxClass::announcement &&
      sum_since(Pool::announcement, now) + airtime <= announcement_allowance) {
    return grant(Pool::announcement);
  }
  return automatic_room ? grant(Pool::automatic) : refuse();
}

void AutomaticTxBudget::refund(AutomaticTxClass cls, std::chrono::milliseconds airtime,
                               Clock::time_point now) {
  std::lock_guard lock(mutex);
  if (entries.empty()) return;
  airtime = at_least_1ms(airtime);
  // The class alone does not tell where an announcement was charged, so either pool may match.
  const auto fits = [cls](Pool pool) {
    switch (cls) {
      case AutomaticTxClass::answer: return pool == Pool::automatic;
      case AutomaticTxClass::announcement: return pool == Pool::automatic || pool == Pool::announcement;
      case AutomaticTxClass::relay: return pool == Pool::forwarding;
    }
    return false;
  };
  // Searches newest first. An entry whose airtime grew by folding no longer matches, and without a
  // match nothing is given back.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->at == now && it->airtime == airtime && fits(it->pool)) {
      // A reverse iterator's base is one element further on, hence the step before converting.
      entries.erase(std::next(it).base());
      return;
    }
  }
}

}  // namespace tandrel::transport
