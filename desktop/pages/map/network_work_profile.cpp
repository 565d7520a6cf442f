/*
 * Times a block of work by the lifetime of a scope object: the constructor reads the steady clock,
 * and the destructor books the elapsed time on the counter of its phase, so early returns are
 * timed too.
 */
#include "desktop/pages/map/network_work_profile.h"

#include <algorithm>

namespace tandrel::desktop {

const char* networkWorkPhaseName(int phase) {
  static const char* const kNames[] = {"refresh",      "heard-table", "stored-links", "relay-table",
                                       "observations", "graph-data",  "graph-layout", "graph-paint"};
  if (phase < 0 || phase >= static_cast<int>(std::size(kNames))) return "unknown";
  return kNames[phase];
}

NetworkWorkScope::NetworkWorkScope(NetworkWorkProfile* profile, NetworkWorkPhase phase)
    : profile_(profile), phase_(phase) {
  if (profile_) began_ = std::chrono::steady_clock::now();
}

NetworkWorkScope::~NetworkWorkScope() {
  if (!profile_) return;
  const auto elapsedNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began_).count();
  // Rounded down: 1999 ns adds 1, and a run under 1 µs adds 0 yet still counts in `runs`.
  const std::int64_t us = elapsedNs / 1000;
  NetworkWorkCounter& c = (*profile_)[static_cast<std::size_t>(phase_)];
  ++c.runs;
  c.totalUs += us;
  c.longestUs = std::max(c.longestUs, us);
}

}  // namespace tandrel::desktop
