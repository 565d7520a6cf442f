#include "core/fsq/heard_list_answer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>

#include "core/station/network_map.h"

namespace tandrel {

namespace {

// Names go on the air inside a line-oriented answer: a control character or
// space would break the lines another program reads back.
bool printable_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F;
  });
}

bool within_window(WallTime heard, WallTime now, std::int64_t window_s) {
  if (heard >= now || window_s <= 0) return true;
  // A window this long covers every representable age.
  if (window_s >= std::numeric_limits<std::int64_t>::max() / 1'000'000'000) return true;
  return now - heard <= std::chrono::seconds(window_s);
}

std::string format_line(const HeardStation& station) {
  const std::string& name = station.display.empty() ? station.call : station.display;
  const std::int64_t secs = std::chrono::floor<std::chrono::seconds>(station.last_heard).time_since_epoch().count();
  const std::int64_t of_day = ((secs % 86400) + 86400) % 86400;
  const int hour = static_cast<int>(of_day / 3600);
  const int minute = static_cast<int>(of_day / 60 % 60);
  char tail[64];
  if (const auto snr = answered_snr_db(station.last_snr_db, station.last_snr_above_range)) {
    std::snprintf(tail, sizeof tail, ", %02d:%02d, %.0f db\n", hour, minute, *snr);
  } else {
    std::snprintf(tail, sizeof tail, ", %02d:%02d, ? db\n", hour, minute);
  }
  std::string line = name + tail;
  // An overlong line is cut but keeps its line feed, so it cannot run into the next.
  if (line.size() > kHeardLineLimit) {
    line.resize(kHeardLineLimit - 1);
    line.push_back('\n');
  }
  return line;
}

}  // namespace

std::string format_heard_list(std::span<const std::vector<HeardStation>> heads, std::int64_t heard_window_s,
                              WallTime now, std::size_t max_bytes) {
  std::map<std::string_view, const HeardStation*> latest;
  for (const auto& head : heads) {
    for (const HeardStation& station : head) {
      if (station.last_heard == WallTime{}) continue;
      if (!within_window(station.last_heard, now, heard_window_s)) continue;
      if (!printable_name(station.display.empty() ? station.call : station.display)) continue;
      auto [it, inserted] = latest.emplace(station.call, &station);
      if (!inserted && station.last_heard > it->second->last_heard) it->second = &station;
    }
  }
  if (latest.empty()) return "none\n";

  std::vector<const HeardStation*> order;
  order.reserve(latest.size());
  for (const auto& [call, station] : latest) order.push_back(station);
  // The map is in callsign order, so a stable sort keeps it for equal times.
  std::stable_sort(order.begin(), order.end(),
                   [](const HeardStation* a, const HeardStation* b) { return a->last_heard > b->last_heard; });

  std::string text;
  for (const HeardStation* station : order) {
    std::string line = format_line(*station);
    if (text.size() + line.size() > max_bytes) break;
    text += line;
  }
  return text;
}

}  // namespace tandrel
