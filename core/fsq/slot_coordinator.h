#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel {

enum class SlotChoiceReason : std::int32_t {
  pinned = 0,
  preferred = 1,
  first_clear = 2,
  default_slot = 3,
  all_busy = 4,
};

// Where the next transmission to a station goes, and whether it may go now.
struct SlotChoice {
  std::size_t slot = 0;
  SlotChoiceReason reason = SlotChoiceReason::default_slot;
  bool clear = false;

  friend bool operator==(const SlotChoice&, const SlotChoice&) = default;
};

// Chooses the slot of each transmission from what was last exchanged with the
// station. Classic FSQ programs listen only on the compat slot, so a station
// is moved off it only once it has shown it uses other slots.
class SlotCoordinator {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Forged or passing callsigns must not grow the table without limit.
  static constexpr std::size_t kDefaultMaxPeers = 1024;

  struct Options {
    std::size_t slot_count = 1;
    std::optional<std::size_t> compat_slot;
    std::int64_t sticky_seconds = 0;
    // Most stations remembered; 0 is taken as 1. When full, the unpinned
    // station with the oldest exchange is forgotten to make room.
    std::size_t max_peers = kDefaultMaxPeers;
  };

  struct PeerState {
    bool receipts = false;
    bool token_seen = false;
    std::optional<std::size_t> sticky_slot;
    TimePoint last_exchange{};
    bool multi_capable = false;
    std::uint8_t wide_lanes = 0;
    std::uint8_t slot_plan_size = 0;
    std::uint8_t fast_multiplier = 1;
    std::optional<std::size_t> pinned_slot;
  };

  explicit SlotCoordinator(Options options);

  // slot_map[old slot] is the new slot number, or empty when the slot is gone.
  void reshape(Options options, const std::vector<std::optional<std::size_t>>& slot_map);

  void set_slot_busy(std::size_t slot, bool busy);
  bool slot_busy(std::size_t slot) const;
  std::size_t clear_slot_count() const;

  void note_heard(std::string_view station, std::size_t slot, TimePoint at);
  void note_transmitted(std::string_view station, std::size_t slot, TimePoint at);
  void set_peer_multi_capable(std::string_view station, bool multi_capable);
  void set_peer_capability_token(std::string_view station, std::uint8_t slot_plan_size,
                                 std::uint8_t wide_lanes, std::uint8_t fast_multiplier,
                                 bool receipts);
  void pin_slot(std::string_view station, std::size_t slot);
  void unpin_slot(std::string_view station);

  std::optional<std::size_t> pinned_slot(std::string_view station) const;
  std::optional<std::size_t> sticky_slot(std::string_view station) const;
  bool peer_multi_capable(std::string_view station) const;
  std::uint8_t peer_wide_lanes(std::string_view station) const;
  std::uint8_t peer_slot_plan_size(std::string_view station) const;
  std::uint8_t peer_fast_multiplier(std::string_view station) const;
  // 0 no token stored, 1 takes receipts, 2 does not.
  int peer_receipts(std::string_view station) const;
  bool peer_receipts_capable(std::string_view station) const;

  SlotChoice choose_slot(std::string_view station, TimePoint now) const;

  const Options& options() const { return options_; }
  std::size_t peer_count() const { return peers_.size(); }
  // Stations forgotten, or not stored, because the table was full.
  std::uint64_t dropped_peers() const { return dropped_peers_; }

 private:
  static void check(const Options& options);
  const PeerState* find(std::string_view station) const;
  // The station's entry, made when missing; null when the table is full of pins.
  PeerState* touch(std::string_view station);
  bool evict_one();
  std::optional<std::size_t> lowest_clear() const;

  Options options_;
  std::map<std::string, PeerState, std::less<>> peers_;
  std::vector<bool> busy_;
  std::uint64_t dropped_peers_ = 0;
};

}  // namespace tandrel
