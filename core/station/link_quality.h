#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tandrel {

// What one reception says about the link from a station.
struct LinkReceptionEvidence {
  std::uint8_t kind = 0;  // 0..3 weigh 1.0, 0.85, 0.55, 0.2; others weigh nothing
  std::optional<double> snr_db;
  std::optional<double> quality;  // 0..1
};

// A smoothed 0..100 score per heard station. A plain value: copies are independent.
class LinkQualityTracker {
 public:
  using Clock = std::chrono::steady_clock;

  struct State {
    double score = 0.0;
    std::int32_t receptions = 0;
    Clock::time_point last_heard{};
    std::optional<double> last_snr_db;
  };

  static constexpr std::size_t kMaxStations = 512;

  static double reception_score(const LinkReceptionEvidence& evidence);

  void record(std::string_view station, const LinkReceptionEvidence& evidence, Clock::time_point now);
  std::optional<State> snapshot(std::string_view station) const;
  std::optional<State> snapshot_after(std::string_view station, const LinkReceptionEvidence& evidence,
                                      Clock::time_point now) const;
  void merge_latest(const LinkQualityTracker& other);
  std::size_t station_count() const;

 private:
  std::unordered_map<std::string, State> stations_;
};

}  // namespace tandrel
