#pragma once

// What the FSQ conversation layer shows of itself after a turn: plain values
// a window may hold without the session.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/fsq/slot_reception.h"
#include "core/station/conversation.h"

namespace tandrel {

struct MultiChannelSnapshot {
  std::vector<HeardStation> heard;
  // Oldest timestamp first.
  std::vector<SlotMessage> messages;
  std::vector<bool> slot_busy;
  std::optional<std::uint64_t> transmitting_slot;
  bool holding_for_clear = false;
  bool relay_hold = false;
  std::uint64_t queued = 0;
  std::vector<SlotReception> receptions;
  std::uint64_t automatic_budget_refusals = 0;
  std::uint64_t automatic_bandwidth_refusals = 0;
  std::uint64_t automatic_expired = 0;
  std::uint64_t queue_full_refusals = 0;
  std::uint64_t relay_off_refusals = 0;
  std::uint64_t answer_head_refusals = 0;
  std::uint64_t recovered_framing_not_relayed = 0;
  // Records forgotten because a bounded table of the session was full.
  std::uint64_t table_drops = 0;
  // Dispatched requests a head session refused; they failed at once.
  std::uint64_t dispatch_refusals = 0;
};

}  // namespace tandrel
