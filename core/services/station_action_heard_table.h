#pragma once

#include "core/ax25/tdn2_packet.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel {

using transport::ax25::Tdn2SignalMetricsReport;

using StationActionTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

struct StationActionHeardEntry {
  std::string station;  // lower case; the key of the table
  StationActionTime last_heard{};
  std::optional<double> last_snr;
  std::optional<double> best_snr;
  std::string path;  // lower case; empty when heard directly
};

struct StationActionHeardLimits {
  std::size_t heard_table_capacity = 128;
  std::int64_t heard_window_min = 60;  // 0 or less lists every entry
  std::size_t heard_list_max_entries = 16;
  std::size_t heard_list_max_bytes = 256;
};

// Puts the host's figure into each station listed, where the host keeps one.
using StationActionHeardFigures = std::function<void(std::vector<StationActionHeardEntry>&)>;

// Cuts a text longer than `limit` bytes so that no multi-byte UTF-8 character is split.
void truncate_utf8(std::string& text, std::size_t limit);

// The stations a waveform has heard, for heard-list answers. Owned by one session's thread.
class StationActionHeardTable {
 public:
  StationActionHeardTable();
  void note_heard(std::string_view station, const Tdn2SignalMetricsReport& metrics, std::string_view path,
                  StationActionTime now, const StationActionHeardLimits& limits);
  // Newest first, without entries older than the window.
  std::vector<StationActionHeardEntry> heard_stations(StationActionTime now,
                                                      const StationActionHeardLimits& limits) const;
  // With `figures`, each line says the figure it gives, else the table's own last reading.
  std::string build_heard_list(StationActionTime now, const StationActionHeardLimits& limits, bool& truncated,
                               const StationActionHeardFigures& figures = {}) const;
  std::string format_heard_list(StationActionTime now, const StationActionHeardLimits& limits,
                                const StationActionHeardFigures& figures = {}) const;
  // Moves at every hearing noted, to a value no table in the process gave
  // before: with the same revision and as many entries listed at a later
  // time (entries only leave the window, oldest first), heard_stations
  // answers the same rows.
  std::uint64_t revision() const { return revision_; }
  // How many entries heard_stations lists at `now`, without copying them.
  std::size_t listed(StationActionTime now, const StationActionHeardLimits& limits) const;

  std::size_t size() const { return heard_.size(); }
  // Stations that found the table full: the oldest evicted, or the newcomer refused.
  std::uint64_t dropped() const { return dropped_; }

 private:
  std::deque<StationActionHeardEntry> heard_;
  std::uint64_t dropped_ = 0;
  std::uint64_t revision_;
};

}  // namespace tandrel
