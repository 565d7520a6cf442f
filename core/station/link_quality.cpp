/*
 * Scores single receptions and folds them into a running score per station, held in a map of
 * bounded size. Recording and previewing share one update step, so a preview matches what
 * recording the same evidence would store. Stations are keyed in lower case, and recording a new
 * one into a full map drops the station heard least recently.
 */
#include "core/station/link_quality.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>

namespace tandrel {
namespace {

constexpr std::array<double, 4> kKindWeights{1.0, 0.85, 0.55, 0.2};
constexpr double kKindTerm = 0.45;
constexpr double kSnrTerm = 0.35;
constexpr double kQualityTerm = 0.2;

std::string normalized_station(std::string_view station) {
  std::string out(station);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The first reception sets the score outright; later ones count a quarter, so 80 followed by 40
// gives 70. A reception without an SNR keeps the earlier figure.
LinkQualityTracker::State advanced(const std::optional<LinkQualityTracker::State>& held,
                                   const LinkReceptionEvidence& evidence,
                                   LinkQualityTracker::Clock::time_point now) {
  LinkQualityTracker::State state = held.value_or(LinkQualityTracker::State{});
  const double s = LinkQualityTracker::reception_score(evidence);
  state.score = state.receptions > 0 ? 0.25 * s + 0.75 * state.score : s;
  state.receptions += 1;
  state.last_heard = now;
  if (evidence.snr_db.has_value()) state.last_snr_db = evidence.snr_db;
  return state;
}

// Callers must pass a non-empty map: for an empty one this returns end(), which must not be
// erased.
template <typename Map>
typename Map::const_iterator oldest_of(const Map& map) {
  auto oldest = map.begin();
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (it->second.last_heard < oldest->second.last_heard) oldest = it;
  }
  return oldest;
}

}  // namespace

// A weighted mean over the terms present; dividing by their weights keeps missing data from
// lowering the score. Kind 1 with 12 dB and no quality gives (0.3825 + 0.175) / 0.8 * 100, about
// 69.7.
double LinkQualityTracker::reception_score(const LinkReceptionEvidence& evidence) {
  const double weight = evidence.kind < kKindWeights.size() ? kKindWeights[evidence.kind] : 0.0;
  double sum = kKindTerm * weight;
  double divisor = kKindTerm;
  if (evidence.snr_db && std::isfinite(*evidence.snr_db)) {
    // Maps 8 dB and below to 0, 16 dB and above to 1, and is linear between them.
    const double t = std::clamp((*evidence.snr_db - 8.0) * 0.125, 0.0, 1.0);
    sum += kSnrTerm * t;
    divisor += kSnrTerm;
  }
  if (evidence.quality && std::isfinite(*evidence.quality)) {
    sum += kQualityTerm * std::clamp(*evidence.quality, 0.0, 1.0);
    divisor += kQualityTerm;
  }
  return sum / divisor * 100.0;
}

void LinkQualityTracker::record(std::string_view station, const LinkReceptionEvidence& evidence,
                                Clock::time_point now) {
  const std::string key = normalized_station(station);
  if (key.empty()) return;
  auto it = stations_.find(key);
  if (it == stations_.end()) {
    // Room is made only for a new station, so a known one never causes an eviction.
    if (stations_.size() >= kMaxStations) stations_.erase(oldest_of(stations_));
    it = stations_.emplace(key, State{}).first;
  }
  it->second = advanced(it->second, evidence, now);
}

std::optional<LinkQualityTracker::State> LinkQualityTracker::snapshot(std::string_view station) const {
  const auto it = stations_.find(normalized_station(station));
  if (it == stations_.end()) return std::nullopt;
  return it->second;
}

std::optional<LinkQualityTracker::State> LinkQualityTracker::snapshot_after(
    std::string_view station, const LinkReceptionEvidence& evidence, Clock::time_point now) const {
  const std::string key = normalized_station(station);
  if (key.empty()) return std::nullopt;
  return advanced(snapshot(key), evidence, now);
}

// The record heard later replaces the other whole; scores and counts are not combined. When the
// map is full, a newcomer gets in only if it was heard after the oldest held station, which it
// then displaces.
void LinkQualityTracker::merge_latest(const LinkQualityTracker& other) {
  if (&other == this) return;
  for (const auto& [key, incoming] : other.stations_) {
    const auto held = stations_.find(key);
    if (held != stations_.end()) {
      if (held->second.last_heard < incoming.last_heard) held->second = incoming;
      continue;
    }
    if (stations_.size() >= kMaxStations) {
      const auto oldest = oldest_of(stations_);
      if (!(oldest->second.last_heard < incoming.last_heard)) continue;
      stations_.erase(oldest);
    }
    stations_.emplace(key, incoming);
  }
}

std::size_t LinkQualityTracker::station_count() const { return stations_.size(); }

}  // namespace tandrel
