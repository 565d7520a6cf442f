#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fsq/signal_metrics.h"
#include "core/station/wall_time.h"

namespace tandrel {

// One station line of another station's heard-list answer.
struct HeardEntry {
  std::string station;
  std::string time_text;
  std::optional<double> snr_db;
  std::optional<std::uint16_t> minutes_ago;
};

// A reading that is not finite counts as none; a finite one is clamped to -40..60 dB.
std::optional<double> clamped_snr_reading(std::optional<double> snr);

// The figure a heard-list or signal-report answer puts on the air for a
// measured reception: a figure above the measurable range (or one only known
// to be above it) goes out as the least whole figure above the range, which
// every reader shows as "40+", never as the raw estimate; none when there is
// no finite figure and no flag.
std::optional<double> answered_snr_db(std::optional<double> snr, bool above_range);

std::optional<double> parse_reported_snr(std::string_view text);
std::optional<double> parse_signal_report_reply(std::string_view text);
std::optional<std::vector<HeardEntry>> parse_heard_list_reply(std::string_view text);
std::optional<WallTime> resolve_heard_time(std::string_view time_text, WallTime received);

// A directed link: `hearer` heard `heard`.
struct NetworkEdge {
  std::string hearer;
  std::string heard;
  std::optional<double> snr_db;
  bool snr_above_range = false;
  WallTime heard_at{};
  WallTime received_at{};
  bool by_their_clock = false;
  bool first_hand = false;
  bool confirmed = false;
  std::string confirmed_by;
};

// Who hears whom, gathered from the station's own heard list and from evidence
// in received traffic. Nothing is removed or aged here.
class NetworkMap {
 public:
  void add_own_observation(const std::string& hearer, const std::string& heard,
                           std::optional<double> snr_db, WallTime heard_at, bool snr_above_range);
  void add_heard_us(const std::string& hearer, const std::string& heard, WallTime now,
                    const std::string& wording, std::optional<WallTime> heard_at = std::nullopt);
  void add_their_report_of_us(const std::string& hearer, const std::string& heard, double snr_db,
                              WallTime now, std::optional<WallTime> heard_at = std::nullopt);
  void add_reported_edge(const std::string& hearer, const std::string& heard,
                         std::optional<double> snr_db, WallTime now,
                         std::optional<WallTime> heard_at, bool exact_time);
  void add_report(const std::string& reporter, const std::vector<HeardEntry>& entries, WallTime now);

  std::vector<NetworkEdge> edges() const;
  std::vector<std::string> stations() const;
  bool has_reported(const std::string& station) const;

 private:
  NetworkEdge* find(const std::string& hearer, const std::string& heard);
  NetworkEdge& append(const std::string& hearer, const std::string& heard);

  std::vector<NetworkEdge> edge_list_;
  std::vector<std::string> reporters_;
};

}  // namespace tandrel
