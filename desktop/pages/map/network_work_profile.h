#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace tandrel::desktop {

// What the Network page and its graph time about themselves.
enum class NetworkWorkPhase : int {
  Refresh = 0,
  HeardTable = 1,
  StoredLinks = 2,
  RelayTable = 3,
  Observations = 4,
  GraphData = 5,
  GraphLayout = 6,
  GraphPaint = 7,
};

const char* networkWorkPhaseName(int phase);

struct NetworkWorkCounter {
  std::int64_t runs = 0;
  std::int64_t totalUs = 0;
  std::int64_t longestUs = 0;
};

using NetworkWorkProfile = std::array<NetworkWorkCounter, 8>;

// Adds one run to its phase when it ends; reads no clock when `profile` is null.
class NetworkWorkScope {
 public:
  NetworkWorkScope(NetworkWorkProfile* profile, NetworkWorkPhase phase);
  ~NetworkWorkScope();
  NetworkWorkScope(const NetworkWorkScope&) = delete;
  NetworkWorkScope& operator=(const NetworkWorkScope&) = delete;

 private:
  NetworkWorkProfile* profile_;
  NetworkWorkPhase phase_;
  std::chrono::steady_clock::time_point began_;
};

}  // namespace tandrel::desktop
