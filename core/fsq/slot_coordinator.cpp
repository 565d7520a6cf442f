/*
 * Chooses the slot for sending to a station from a bounded table of what is known about each one,
 * plus one busy flag per slot. Reports of traffic, capabilities and pins go through touch, which
 * finds or adds the station and may evict another to make room. choose_slot and the other queries
 * only read, so an unknown station gets default answers and is not added. No method here takes a
 * lock, so callers must serialise access themselves.
 */
#include "core/fsq/slot_coordinator.h"

#include <limits>
#include <stdexcept>
#include <utility>

namespace tandrel {

namespace {

// The sticky window in nanoseconds, saturated so a very long window cannot wrap.
std::int64_t window_ns(std::int64_t seconds) {
  // The limits are divided before the multiplication because signed overflow is undefined. kMax /
  // kNsPerSecond is 9,223,372,036, so one second more returns kMax, a window no age can exceed.
  constexpr std::int64_t kNsPerSecond = 1'000'000'000;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (seconds > kMax / kNsPerSecond) return kMax;
  if (seconds < kMin / kNsPerSecond) return kMin;
  return seconds * kNsPerSecond;
}

// slot_map is indexed by old slot and holds the new one, or nothing if the slot is gone. With {1,
// nullopt, 0} and new_count 2, old slot 0 becomes 1, while old slots 1 and 3 become none.
std::optional<std::size_t> remap(const std::optional<std::size_t>& old_slot,
                                 const std::vector<std::optional<std::size_t>>& slot_map,
                                 std::size_t new_count) {
  if (!old_slot || *old_slot >= slot_map.size()) return std::nullopt;
  const auto& target = slot_map[*old_slot];
  if (!target || *target >= new_count) return std::nullopt;
  return target;
}

}  // namespace

SlotCoordinator::SlotCoordinator(Options options) : options_(options) {
  check(options_);
  // With a limit of zero, touch would find the table full and nothing to evict, and so refuse
  // every station.
  if (options_.max_peers == 0) options_.max_peers = 1;
  busy_.assign(options_.slot_count, false);
}

// At least one slot must exist because choose_slot falls back to slot 0 when no compat_slot is
// set.
void SlotCoordinator::check(const Options& options) {
  if (options.slot_count == 0) throw std::invalid_argument("SlotCoordinator: slot_count must be >= 1");
  if (options.compat_slot && *options.compat_slot >= options.slot_count) {
    throw std::invalid_argument("SlotCoordinator: compat_slot out of range");
  }
}

void SlotCoordinator::reshape(Options options, const std::vector<std::optional<std::size_t>>& slot_map) {
  // Throws before any state changes, so rejected options leave the old layout intact.
  check(options);
  if (options.max_peers == 0) options.max_peers = 1;
  // Runs before the evictions below: a station whose pin does not survive the mapping loses its
  // protection from evict_one.
  for (auto& [station, peer] : peers_) {
    peer.sticky_slot = remap(peer.sticky_slot, slot_map, options.slot_count);
    peer.pinned_slot = remap(peer.pinned_slot, slot_map, options.slot_count);
  }
  options_ = options;
  // Stops early when only pinned stations remain, so the table can stay above max_peers.
  while (peers_.size() > options_.max_peers && evict_one()) {
  }
  // Busy flags are not carried through slot_map; every slot counts as clear until set_slot_busy
  // reports it again.
  busy_.assign(options_.slot_count, false);
}

void SlotCoordinator::set_slot_busy(std::size_t slot, bool busy) {
  if (slot < busy_.size()) busy_[slot] = busy;
}

bool SlotCoordinator::slot_busy(std::size_t slot) const { return slot < busy_.size() && busy_[slot]; }

std::size_t SlotCoordinator::clear_slot_count() const {
  std::size_t count = 0;
  for (bool busy : busy_) count += busy ? 0 : 1;
  return count;
}

void SlotCoordinator::note_heard(std::string_view station, std::size_t slot, TimePoint at) {
  // Checked ahead of touch so that a bad slot number neither adds a station nor evicts one.
  if (slot >= options_.slot_count) return;
  PeerState* peer = touch(station);
  if (peer == nullptr) return;
  peer->sticky_slot = slot;
  peer->last_exchange = at;
  // Being heard outside the compat slot, or in any slot when none is set, marks the station
  // multi-capable. Being heard in the compat slot proves nothing and leaves the flag alone.
  if (!options_.compat_slot || slot != *options_.compat_slot) peer->multi_capable = true;
}

void SlotCoordinator::note_transmitted(std::string_view station, std::size_t slot, TimePoint at) {
  if (slot >= options_.slot_count) return;
  PeerState* peer = touch(station);
  if (peer == nullptr) return;
  // Refreshes the sticky slot as note_heard does, but leaves multi_capable alone, since our own
  // sending shows nothing about the peer.
  peer->sticky_slot = slot;
  peer->last_exchange = at;
}

void SlotCoordinator::set_peer_multi_capable(std::string_view station, bool multi_capable) {
  if (PeerState* peer = touch(station)) peer->multi_capable = multi_capable;
}

void SlotCoordinator::set_peer_capability_token(std::string_view station, std::uint8_t slot_plan_size,
                                                std::uint8_t wide_lanes, std::uint8_t fast_multiplier,
                                                bool receipts) {
  PeerState* peer = touch(station);
  if (peer == nullptr) return;
  peer->token_seen = true;
  peer->slot_plan_size = slot_plan_size;
  peer->wide_lanes = wide_lanes;
  // Zero is stored as 1, matching what peer_fast_multiplier returns for an unknown station.
  peer->fast_multiplier = fast_multiplier == 0 ? 1 : fast_multiplier;
  peer->receipts = receipts;
}

void SlotCoordinator::pin_slot(std::string_view station, std::size_t slot) {
  if (slot >= options_.slot_count) return;
  if (PeerState* peer = touch(station)) peer->pinned_slot = slot;
}

void SlotCoordinator::unpin_slot(std::string_view station) {
  auto it = peers_.find(station);
  if (it != peers_.end()) it->second.pinned_slot.reset();
}

const SlotCoordinator::PeerState* SlotCoordinator::find(std::string_view station) const {
  auto it = peers_.find(station);
  return it == peers_.end() ? nullptr : &it->second;
}

// Returns null when the table is full and every entry is pinned, so callers must check. Use the
// pointer at once, as a later touch may evict its station.
SlotCoordinator::PeerState* SlotCoordinator::touch(std::string_view station) {
  auto it = peers_.find(station);
  if (it != peers_.end()) return &it->second;
  if (peers_.size() >= options_.max_peers && !evict_one()) {
    // Counts a refused newcomer; evict_one counts the stations it removes, so the total covers
    // both.
    ++dropped_peers_;
    return nullptr;
  }
  return &peers_.emplace(std::string(station), PeerState{}).first->second;
}

// Forgets the unpinned station whose last exchange is oldest; a pin is the
// operator's own choice and is kept. Linear, but only runs when the table is full.
bool SlotCoordinator::evict_one() {
  auto victim = peers_.end();
  for (auto it = peers_.begin(); it != peers_.end(); ++it) {
    if (it->second.pinned_slot) continue;
    if (victim == peers_.end() || it->second.last_exchange < victim->second.last_exchange) victim = it;
  }
  if (victim == peers_.end()) return false;
  peers_.erase(victim);
  ++dropped_peers_;
  return true;
}

std::optional<std::size_t> SlotCoordinator::lowest_clear() const {
  for (std::size_t slot = 0; slot < busy_.size(); ++slot) {
    if (!busy_[slot]) return slot;
  }
  return std::nullopt;
}

std::optional<std::size_t> SlotCoordinator::pinned_slot(std::string_view station) const {
  const PeerState* peer = find(station);
  return peer ? peer->pinned_slot : std::nullopt;
}

std::optional<std::size_t> SlotCoordinator::sticky_slot(std::string_view station) const {
  const PeerState* peer = find(station);
  return peer ? peer->sticky_slot : std::nullopt;
}

bool SlotCoordinator::peer_multi_capable(std::string_view station) const {
  const PeerState* peer = find(station);
  return peer != nullptr && peer->multi_capable;
}

std::uint8_t SlotCoordinator::peer_wide_lanes(std::string_view station) const {
  const PeerState* peer = find(station);
  return peer ? peer->wide_lanes : 0;
}

std::uint8_t SlotCoordinator::peer_slot_plan_size(std::string_view station) const {
  const PeerState* peer = find(station);
  return peer ? peer->slot_plan_size : 0;
}

std::uint8_t SlotCoordinator::peer_fast_multiplier(std::string_view station) const {
  const PeerState* peer = find(station);
  return peer ? peer->fast_multiplier : 1;
}

// Returns 0 when no token has been seen, 1 when the token offered receipts and 2 when it did not.
int SlotCoordinator::peer_receipts(std::string_view station) const {
  const PeerState* peer = find(station);
  if (peer == nullptr || !peer->token_seen) return 0;
  return peer->receipts ? 1 : 2;
}

bool SlotCoordinator::peer_receipts_capable(std::string_view station) const {
  return peer_receipts(station) == 1;
}

SlotChoice SlotCoordinator::choose_slot(std::string_view station, TimePoint now) const {
  const PeerState* peer = find(station);
  if (peer != nullptr && peer->pinned_slot) {
    const std::size_t slot = *peer->pinned_slot;
    // A pin wins even when its slot is busy; the final false tells the caller that the slot is not
    // clear.
    return {slot, SlotChoiceReason::pinned, !slot_busy(slot)};
  }
  const std::size_t fallback = options_.compat_slot.value_or(0);
  if (peer != nullptr && peer->multi_capable) {
    std::optional<std::size_t> preferred = options_.compat_slot;
    if (peer->sticky_slot) {
      const std::int64_t age = std::chrono::duration_cast<std::chrono::nanoseconds>(now - peer->last_exchange).count();
      // The limit is inclusive: with sticky_seconds 600, an exchange exactly 600 s old still
      // counts. A negative age, from an exchange stamped later than now, counts as recent.
      if (age < 0 || age <= window_ns(options_.sticky_seconds)) preferred = peer->sticky_slot;
    }
    if (preferred && !slot_busy(*preferred)) return {*preferred, SlotChoiceReason::preferred, true};
    // If recent sticky slot 2 of three is busy and slot 0 is clear, 0 is returned; if all are
    // busy, the answer is 2, marked not clear.
    if (auto clear = lowest_clear()) return {*clear, SlotChoiceReason::first_clear, true};
    return {preferred.value_or(fallback), SlotChoiceReason::all_busy, false};
  }
  // A station not known to be multi-capable is offered only the fallback slot, even while others
  // are clear.
  if (!slot_busy(fallback)) return {fallback, SlotChoiceReason::default_slot, true};
  return {fallback, SlotChoiceReason::all_busy, false};
}

}  // namespace tandrel
