#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tandrel {

// Bounds what the air may add to the station's logs and history in a minute:
// at most so many arrivals a minute from one station and from all together.
// What is refused is counted, by station for the few that sent the most, so
// that one row can say what was left out. A flood at any rate then grows the
// stores by a bounded amount a minute, and this object by a bounded amount.
class AirIntakeBudget {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::size_t per_station = 120;
    std::size_t overall = 1200;
    std::chrono::seconds window{60};
  };
  // Stations counted one by one, both while admitting and in the drop count;
  // beyond them, arrivals count under "others".
  static constexpr std::size_t kStationsTracked = 64;

  struct Dropped {
    std::uint64_t total = 0;
    // The stations that lost most, most first; what the others lost.
    std::vector<std::pair<std::string, std::uint64_t>> stations;
    std::uint64_t others = 0;
    Clock::time_point since{};
  };

  AirIntakeBudget() = default;
  explicit AirIntakeBudget(Limits limits) : limits_(limits) {}

  // Whether an arrival from `station` at `now` may be kept; one that may not
  // is counted as dropped.
  bool admit(const std::string& station, Clock::time_point now);
  // Arrivals dropped before they could be offered (a full receive queue),
  // counted as dropped at `now` under no station.
  void countDropped(std::uint64_t arrivals, Clock::time_point now);
  // Once the window in which arrivals were dropped has ended (checked at
  // `now`): what was dropped in it, and the count starts again. Nothing
  // while the window runs or when nothing was dropped.
  std::optional<Dropped> takeDropped(Clock::time_point now);

  const Limits& limits() const { return limits_; }

 private:
  void roll(Clock::time_point now);
  void noteDropped(const std::string& station, std::uint64_t arrivals);

  Limits limits_;
  std::optional<Clock::time_point> window_start_;
  std::size_t admitted_ = 0;
  std::map<std::string, std::size_t> admitted_by_station_;
  std::size_t admitted_untracked_ = 0;
  // Drops of the window that ended last, waiting to be taken, and of this one.
  std::optional<Dropped> ended_;
  Dropped current_;
  std::map<std::string, std::uint64_t> dropped_by_station_;
};

}  // namespace tandrel
