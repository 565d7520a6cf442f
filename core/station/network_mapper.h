#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/fsq/send_request.h"
#include "core/station/network_map.h"

namespace tandrel {

struct MapperOptions {
  std::string own_callsign;
  std::uint64_t max_queries = 6;
  std::int32_t max_hops = 2;
  double min_snr_db = 3.0;
};

// One sweep of heard-list requests that widens a network map. It decides whom
// to ask and through which relay; it sends nothing and keeps no clock.
class NetworkMapper {
 public:
  struct Target {
    std::string callsign;
    std::optional<std::string> via;
    std::int32_t hops = 1;
    double snr_db = 0.0;
  };

  explicit NetworkMapper(MapperOptions options);

  void seed(const std::vector<std::pair<std::string, std::optional<double>>>& stations);
  bool already_asked(const std::string& station) const;
  std::optional<SendRequest> next_request();
  void on_timeout();
  bool finished() const;
  void on_reply(const std::string& station, const std::vector<HeardEntry>& entries, WallTime now,
                NetworkMap& map);

  std::uint64_t queries_sent() const { return queries_sent_; }
  const std::vector<Target>& targets() const { return targets_; }

 private:
  static SendRequest request_for(const Target& target);
  bool queued(const std::string& station) const;

  MapperOptions options_;
  std::vector<Target> targets_;
  std::vector<std::string> asked_;
  std::optional<Target> pending_;
  std::uint64_t queries_sent_ = 0;
};

}  // namespace tandrel
