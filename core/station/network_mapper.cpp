/*
 * Chooses which stations to ask for their heard lists, one request at a time. Seeding fills a
 * queue, next_request moves its front into the pending slot, and a matching reply or a timeout
 * frees that slot. Replies go to the map and may queue the stations they name, with the replying
 * station as relay.
 */
#include "core/station/network_mapper.h"

#include <algorithm>

namespace tandrel {
NetworkMapper::NetworkMapper(MapperOptions options) : options_(std::move(options)) {}

void NetworkMapper::seed(const std::vector<std::pair<std::string, std::optional<double>>>& stations) {
  auto copy = stations;
  // Turning non-finite readings into none keeps NaN out of the sort, whose comparator needs a
  // consistent order.
  for (auto& [name, snr] : copy) snr = clamped_snr_reading(snr);
  std::sort(copy.begin(), copy.end(), [](const auto& a, const auto& b) {
    if (a.second.has_value() != b.second.has_value()) return a.second.has_value();
    return a.second.has_value() && *a.second > *b.second;
  });
  for (const auto& [name, snr] : copy) {
    if (name == options_.own_callsign || already_asked(name)) continue;
    // Seeds skip the minimum SNR test that stations from replies must pass; one without a reading
    // is queued at 0 dB.
    targets_.push_back(Target{name, std::nullopt, 1, snr.value_or(0.0)});
  }
}

bool NetworkMapper::already_asked(const std::string& station) const {
  return std::find(asked_.begin(), asked_.end(), station) != asked_.end();
}

bool NetworkMapper::queued(const std::string& station) const {
  return std::any_of(targets_.begin(), targets_.end(),
                     [&](const Target& t) { return t.callsign == station; });
}

SendRequest NetworkMapper::request_for(const Target& target) {
  SendRequest request;
  request.destination = target.callsign;
  request.command = DirectedCommand::HeardList;
  if (target.via && !target.via->empty()) request.route = MessageRoute::from_wire(*target.via);
  return request;
}

std::optional<SendRequest> NetworkMapper::next_request() {
  // Until a reply or timeout, repeated calls return the same request and use up no further query.
  if (pending_) return request_for(*pending_);
  if (targets_.empty()) return std::nullopt;
  if (queries_sent_ >= options_.max_queries) {
    targets_.clear();
    return std::nullopt;
  }
  pending_ = targets_.front();
  targets_.erase(targets_.begin());
  // Recorded when handed out, so a station that times out is not queued again.
  asked_.push_back(pending_->callsign);
  ++queries_sent_;
  return request_for(*pending_);
}

void NetworkMapper::on_timeout() { pending_.reset(); }

bool NetworkMapper::finished() const {
  if (pending_) return false;
  return targets_.empty() || queries_sent_ >= options_.max_queries;
}

void NetworkMapper::on_reply(const std::string& station, const std::vector<HeardEntry>& entries,
                             WallTime now, NetworkMap& map) {
  map.add_report(station, entries, now);
  std::int32_t depth = 1;
  // A reply from a station other than the pending one counts as one hop away and leaves the
  // pending request open.
  double path_snr = 0.0;
  if (pending_ && pending_->callsign == station) {
    depth = pending_->hops;
    path_snr = pending_->snr_db;
    pending_.reset();
  }
  if (depth >= options_.max_hops) return;
  for (const auto& entry : entries) {
    const std::string& name = entry.station;
    if (name == options_.own_callsign || already_asked(name) || map.has_reported(name) || queued(name)) {
      continue;
    }
    const auto snr = clamped_snr_reading(entry.snr_db);
    if (!snr || *snr < options_.min_snr_db) continue;
    // Beyond the first hop the weakest link ranks the path: a 20 dB entry behind an 8 dB path is
    // queued at 8.
    targets_.push_back(Target{name, station, depth + 1, depth == 1 ? *snr : std::min(*snr, path_snr)});
  }
  std::sort(targets_.begin(), targets_.end(), [](const Target& a, const Target& b) {
    if (a.hops != b.hops) return a.hops < b.hops;
    return a.snr_db > b.snr_db;
  });
}

}  // namespace tandrel
