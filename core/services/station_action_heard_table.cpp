/*
 * Keeps one entry per station heard and renders the entries as a short text, newest first.
 * Hearings update or add entries under a capacity limit, evicting the station heard longest ago,
 * while listing copies the entries inside the time window and sorts the copy. The limits arrive
 * with each call, so a changed limit takes effect on the next hearing or listing.
 */
#include "core/services/station_action_heard_table.h"

#include "core/services/process_revision.h"
#include "core/station/group_name.h"
#include "core/station/network_map.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace tandrel {

void truncate_utf8(std::string& text, std::size_t limit) {
  if (text.size() <= limit) return;
  // Bytes of the form 10xxxxxx continue a character, so the cut moves back to a character's first
  // byte. A text of one ASCII letter and one two-byte letter, limited to 2 bytes, keeps 1 byte.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
}

namespace {

bool listed_at(const StationActionHeardEntry& entry, StationActionTime now, const StationActionHeardLimits& limits) {
  // A zero time means never heard and is not listed even without a window. The window includes its
  // edge: at 60 minutes, an entry exactly 60 minutes old still shows.
  if (entry.last_heard.time_since_epoch().count() == 0) return false;
  return limits.heard_window_min <= 0 || now - entry.last_heard <= std::chrono::minutes{limits.heard_window_min};
}

}  // namespace

StationActionHeardTable::StationActionHeardTable() : revision_(next_process_revision()) {}

void StationActionHeardTable::note_heard(std::string_view station, const Tdn2SignalMetricsReport& metrics,
                                         std::string_view path, StationActionTime now,
                                         const StationActionHeardLimits& limits) {
  if (station.empty()) return;
  // Drawn before it is known whether anything changes, so a reader may rebuild needlessly but does
  // not miss a change.
  revision_ = next_process_revision();
  std::string key = lowered(station);
  const std::optional<double> snr = metrics.has_snr ? std::optional<double>(metrics.snr_db) : std::nullopt;
  auto it = std::find_if(heard_.begin(), heard_.end(), [&](const auto& e) { return e.station == key; });
  if (it != heard_.end()) {
    // A hearing reported late must not replace a newer reading or path; it can still raise the
    // best figure below.
    if (now > it->last_heard) {
      it->last_heard = now;
      it->last_snr = snr;
      it->path = lowered(path);
    }
    if (snr && (!it->best_snr || *it->best_snr < *snr)) it->best_snr = snr;
    return;
  }
  if (!heard_.empty() && heard_.size() >= limits.heard_table_capacity) {
    auto oldest = std::min_element(heard_.begin(), heard_.end(),
                                   [](const auto& a, const auto& b) { return a.last_heard < b.last_heard; });
    // A station heard earlier than everything kept is not worth a place.
    ++dropped_;
    if (!(now > oldest->last_heard)) return;
    heard_.erase(oldest);
  }
  // An empty table skips the eviction above, so a capacity of 0 has to be caught here before the
  // insertion.
  if (limits.heard_table_capacity == 0) {
    ++dropped_;
    return;
  }
  heard_.push_back({std::move(key), now, snr, snr, lowered(path)});
}

std::vector<StationActionHeardEntry> StationActionHeardTable::heard_stations(
    StationActionTime now, const StationActionHeardLimits& limits) const {
  std::vector<StationActionHeardEntry> out;
  for (const auto& entry : heard_) {
    if (listed_at(entry, now, limits)) out.push_back(entry);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.last_heard > b.last_heard; });
  return out;
}

std::size_t StationActionHeardTable::listed(StationActionTime now, const StationActionHeardLimits& limits) const {
  return static_cast<std::size_t>(
      std::count_if(heard_.begin(), heard_.end(), [&](const auto& entry) { return listed_at(entry, now, limits); }));
}

std::string StationActionHeardTable::build_heard_list(StationActionTime now, const StationActionHeardLimits& limits,
                                                      bool& truncated, const StationActionHeardFigures& figures) const {
  truncated = false;
  auto listed = heard_stations(now, limits);
  // Works on the copy, so the host's figures are not written back into the table.
  if (figures) figures(listed);
  if (listed.empty()) return "none";
  // Holds back 16 bytes for the closing "+N more" line: a limit of 256 leaves 240 for stations.
  const std::size_t budget = limits.heard_list_max_bytes > 16 ? limits.heard_list_max_bytes - 16 : 0;
  std::string text;
  std::size_t written = 0;
  for (const auto& entry : listed) {
    if (written >= limits.heard_list_max_entries) break;
    const std::time_t seconds = static_cast<std::time_t>(
        std::chrono::duration_cast<std::chrono::seconds>(entry.last_heard.time_since_epoch()).count());
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char buffer[64];
    std::string line = entry.station;
    std::snprintf(buffer, sizeof buffer, ", %02d:%02d", utc.tm_hour, utc.tm_min);
    line += buffer;
    if (const auto snr = answered_snr_db(entry.last_snr, false)) {
      std::snprintf(buffer, sizeof buffer, ", %.0f db", *snr);
      line += buffer;
    } else {
      line += ", no snr";
    }
    if (!entry.path.empty()) line += ", via " + entry.path;
    line += '\n';
    if (text.size() + line.size() > budget) break;
    text += line;
    ++written;
  }
  // Covers both ways out of the loop. With 20 stations listed and 16 written, the line reads "+4
  // more".
  if (written < listed.size()) {
    truncated = true;
    text.append("+").append(std::to_string(listed.size() - written)).append(" more\n");
  }
  if (text.empty()) text = "none";
  // With a very small limit even the closing line can be too long, so the whole text is cut once
  // more.
  truncate_utf8(text, limits.heard_list_max_bytes);
  return text;
}

std::string StationActionHeardTable::format_heard_list(StationActionTime now, const StationActionHeardLimits& limits,
                                                       const StationActionHeardFigures& figures) const {
  bool truncated = false;
  return build_heard_list(now, limits, truncated, figures);
}

}  // namespace tandrel
