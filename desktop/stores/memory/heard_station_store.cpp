/*
 * Stores heard stations as JSON lines and reconciles the live heard list with a longer memory of
 * them. Loading drops invalid and repeated records and sorts the rest by last hearing; saving
 * rewrites the file from the vector it is given. The reconciling pass works only on the caller's
 * list and memory and touches no file; its result tells whether the stations map changed. The test
 * switches are process-wide atomics, so they also reach stores that a save job builds for itself.
 */
#include "desktop/stores/memory/heard_station_store.h"

#include <QJsonValue>

#include <algorithm>
#include <atomic>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "core/fsq/fsq_mode.h"
#include "core/station/link_transport_kind.h"
#include "desktop/stores/json_lines.h"
#include "desktop/stores/stored_time.h"

namespace tandrel::desktop {
namespace {

std::atomic<std::int64_t> heard_save_delay_ms{0};
std::atomic<bool> heard_save_fails{false};
std::atomic<int> heard_saves_started{0};

// Whole milliseconds are all the file keeps; a finer part of the clock's time is cut off, so a
// reloaded time can be slightly earlier than the one in memory.
std::int64_t heard_ms(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

WallTime heard_time(std::int64_t ms) { return storedTime(ms); }

QString heard_bearer_name(transport::LinkTransportKind kind) {
  const std::string_view name = transport::link_transport_kind_name(kind);
  return QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
}

QString heard_text(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

QJsonObject heardStationToJson(const HeardStation& s) {
  QJsonObject o;
  o.insert("call", heard_text(s.call));
  o.insert("display", heard_text(s.display));
  o.insert("first_heard_ms", qint64{heard_ms(s.first_heard)});
  o.insert("last_heard_ms", qint64{heard_ms(s.last_heard)});
  // Optional values are written only when set, so a missing key loads as "not known" rather than
  // as zero.
  if (s.last_snr_db) o.insert("last_snr_db", *s.last_snr_db);
  if (s.best_snr_db) o.insert("best_snr_db", *s.best_snr_db);
  if (s.last_snr_above_range) o.insert("last_snr_above_range", true);
  if (s.best_snr_above_range) o.insert("best_snr_above_range", true);
  if (s.last_bearer) o.insert("last_bearer", heard_bearer_name(*s.last_bearer));
  if (s.last_fsq_mode) o.insert("last_fsq_mode", heard_text(fsq_mode_info(*s.last_fsq_mode).label));
  if (s.last_physical_profile) o.insert("last_physical_profile", heard_text(*s.last_physical_profile));
  o.insert("crc_valid", s.crc_valid);
  QJsonObject traffic;
  for (std::size_t i = 0; i < kTrafficBearers.size(); ++i) {
    // A slot still at the epoch means nothing was heard on that bearer. It gets no key, and the
    // loader leaves a slot without a positive time untouched. Keys are bearer names, not slot
    // numbers, so the file doesn't depend on slot order.
    if (s.traffic_heard[i].time_since_epoch().count() != 0) {
      traffic.insert(heard_bearer_name(kTrafficBearers[i]), static_cast<double>(heard_ms(s.traffic_heard[i])));
    }
  }
  if (!traffic.isEmpty()) o.insert("traffic_heard_ms", traffic);
  return o;
}

std::optional<HeardStation> heardStationFromJson(const QJsonObject& o) {
  HeardStation s;
  // Trimmed and lower-cased, so that lines differing only in case or outer blanks count as one
  // call when `load` looks for duplicates.
  s.call = jsonlines::text(o.value("call")).trimmed().toLower().toStdString();
  const std::int64_t last = jsonlines::truncated(o.value("last_heard_ms"), 0);
  // A time no clock can reach is no hearing either.
  if (s.call.empty() || last <= 0 || !storedTimeFits(last)) return std::nullopt;
  s.last_heard = heard_time(last);
  const QString display = jsonlines::text(o.value("display"));
  s.display = display.isEmpty() ? QString::fromStdString(s.call).toUpper().toStdString() : display.toStdString();
  const std::int64_t first = jsonlines::truncated(o.value("first_heard_ms"), 0);
  // The first hearing may not come after the last: with last 5000, a stored first of 7000 or 0
  // becomes 5000, while 3000 is kept.
  s.first_heard = heard_time(first <= 0 || first > last ? last : first);
  if (o.value("last_snr_db").isDouble()) s.last_snr_db = o.value("last_snr_db").toDouble();
  if (o.value("best_snr_db").isDouble()) s.best_snr_db = o.value("best_snr_db").toDouble();
  s.last_snr_above_range = o.value("last_snr_above_range").toBool(false);
  s.best_snr_above_range = o.value("best_snr_above_range").toBool(false);
  s.crc_valid = o.value("crc_valid").toBool(false);
  if (o.value("last_bearer").isString()) {
    s.last_bearer = transport::link_transport_kind_from_name(o.value("last_bearer").toString().toStdString());
  }
  if (o.value("last_fsq_mode").isString()) {
    s.last_fsq_mode = fsq_mode_from_label(o.value("last_fsq_mode").toString().toStdString());
  }
  if (o.value("last_physical_profile").isString()) {
    s.last_physical_profile = o.value("last_physical_profile").toString().toStdString();
  }
  const QJsonObject traffic = o.value("traffic_heard_ms").toObject();
  for (std::size_t i = 0; i < kTrafficBearers.size(); ++i) {
    const std::int64_t ms = jsonlines::truncated(traffic.value(heard_bearer_name(kTrafficBearers[i])), 0);
    if (ms > 0 && storedTimeFits(ms)) s.traffic_heard[i] = heard_time(ms);
  }
  // A record from the file says nothing about who is on the air now, so it starts as not recent.
  s.recent = false;
  return s;
}

std::vector<HeardStation> HeardStationStore::load() const {
  std::vector<HeardStation> out;
  const auto objects = jsonlines::read(path_);
  if (!objects) return out;
  std::set<std::string> taken;
  for (const QJsonObject& o : *objects) {
    std::optional<HeardStation> s = heardStationFromJson(o);
    // The call is marked as taken only once its record has proved valid, so a broken line doesn't
    // shut out a good later line for the same call.
    if (!s || !taken.insert(s->call).second) continue;
    out.push_back(std::move(*s));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const HeardStation& a, const HeardStation& b) { return a.last_heard > b.last_heard; });
  return out;
}

bool HeardStationStore::save(const std::vector<HeardStation>& stations) const {
  // Counted before the delay and the forced failure, so the tests see attempts that are still
  // running or that fail. A forced failure returns before the file is touched.
  heard_saves_started.fetch_add(1);
  if (const auto delay = heard_save_delay_ms.load(); delay > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
  if (heard_save_fails.load()) return false;
  std::vector<QJsonObject> lines;
  lines.reserve(stations.size());
  for (const HeardStation& s : stations) {
    if (!s.call.empty()) lines.push_back(heardStationToJson(s));
  }
  return jsonlines::write(path_, lines);
}

void HeardStationStore::setSaveDelayForTest(std::chrono::milliseconds delay) {
  heard_save_delay_ms.store(delay.count());
}
void HeardStationStore::setSaveFailsForTest(bool fail) { heard_save_fails.store(fail); }
int HeardStationStore::savesStartedForTest() { return heard_saves_started.load(); }

namespace {

bool heard_same_snr(const std::optional<double>& a, const std::optional<double>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || *a == *b;  // NaN never equals, so it always counts as a change
}

// Decides whether a merged entry must replace the remembered record. `recent` is left out, as it
// is in the file, so a change of that flag alone doesn't report the memory as changed.
bool heard_record_differs(const HeardStation& a, const HeardStation& b) {
  return a.display != b.display || a.first_heard != b.first_heard || a.last_heard != b.last_heard ||
         !heard_same_snr(a.last_snr_db, b.last_snr_db) || !heard_same_snr(a.best_snr_db, b.best_snr_db) ||
         a.last_snr_above_range != b.last_snr_above_range || a.best_snr_above_range != b.best_snr_above_range ||
         a.last_bearer != b.last_bearer || a.last_fsq_mode != b.last_fsq_mode ||
         a.last_physical_profile != b.last_physical_profile || a.crc_valid != b.crc_valid ||
         a.traffic_heard != b.traffic_heard;
}

// Carries the long-term values into the live entry: earliest first hearing, best SNR and latest
// time per bearer. The entry's own last-heard values stay. With memory at first 100 and best 12,
// and an entry at first 500 and best 9, the entry ends with 100 and 12.
void heard_merge_from_memory(HeardStation& entry, const HeardStation& m) {
  // The epoch stands for "not set"; without this test an unset time would win as the earliest.
  const bool memory_first_set = m.first_heard.time_since_epoch().count() != 0;
  if (memory_first_set && (entry.first_heard.time_since_epoch().count() == 0 || entry.first_heard > m.first_heard)) {
    entry.first_heard = m.first_heard;
  }
  if (m.best_snr_db && (!entry.best_snr_db || *m.best_snr_db > *entry.best_snr_db)) entry.best_snr_db = m.best_snr_db;
  entry.best_snr_above_range = entry.best_snr_above_range || m.best_snr_above_range;
  for (std::size_t i = 0; i < entry.traffic_heard.size(); ++i) {
    entry.traffic_heard[i] = std::max(entry.traffic_heard[i], m.traffic_heard[i]);
  }
}

}  // namespace

// On return the list and `stations` hold the same calls. A station that leaves `stations` also
// loses its mark in `remembered`, so no mark outlives its record. Marks set or cleared, and
// stations put back into the list, don't by themselves make the result true.
bool reconcileHeardList(std::vector<HeardStation>& list, HeardMemory& memory, WallTime now,
                        std::chrono::seconds forgetWindow, std::uint64_t limit) {
  bool changed = false;
  std::vector<HeardStation> next;
  next.reserve(list.size() + memory.stations.size());
  // The calls kept from the list, as views of the entries in `next`: it has
  // room for all it will hold, so they stay where they are (a trim makes it
  // anew, and the views with it). Hashed, as this runs every turn over the
  // full list, where ordered look-ups spent their time comparing calls.
  std::unordered_set<std::string_view> kept;
  kept.reserve(list.size());

  // Step 1: sift the incoming list.
  for (HeardStation& entry : list) {
    const auto mark = memory.remembered.find(entry.call);
    if (mark != memory.remembered.end()) {
      // The mark holds the last-heard time the station was put back with. With a mark of 1000, an
      // entry still at 1000 is our own copy and is skipped; one at 1200 was heard again, so it
      // loses the mark and counts as live.
      if (mark->second >= entry.last_heard) continue;  // only remembered: put back below
      memory.remembered.erase(mark);
    }
    if (kept.count(entry.call) > 0) continue;
    next.push_back(std::move(entry));
    kept.insert(next.back().call);
  }

  // Forged callsigns must not grow the memory without end: beyond the limit
  // only the newest heard entries stay.
  if (next.size() > limit) {
    // Sorts indexes rather than entries, so the survivors keep their list order. With a limit of 2
    // and last-heard times 10, 30, 20, the order is 1, 2, 0 and entries 1 and 2 stay.
    std::vector<std::size_t> order(next.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return next[a].last_heard > next[b].last_heard; });
    std::vector<bool> keep(next.size(), false);
    for (std::size_t i = 0; i < limit; ++i) keep[order[i]] = true;
    std::vector<HeardStation> trimmed;
    trimmed.reserve(limit + memory.stations.size());
    for (std::size_t i = 0; i < next.size(); ++i) {
      if (keep[i]) {
        trimmed.push_back(std::move(next[i]));
        continue;
      }
      memory.remembered.erase(next[i].call);
      // Only a station the memory already held makes a change here; a new call that is trimmed at
      // once leaves no trace.
      if (memory.stations.erase(next[i].call) > 0) changed = true;
    }
    next = std::move(trimmed);
    kept.clear();
    for (const HeardStation& entry : next) kept.insert(entry.call);
  }

  // Step 2: fold the kept entries into the memory.
  for (HeardStation& entry : next) {
    const auto it = memory.stations.find(entry.call);
    if (it == memory.stations.end()) {
      memory.stations.emplace(entry.call, entry);
      changed = true;
      continue;
    }
    // The merge goes into the list entry first, so the list shows the long-term values too, and
    // the comparison then sees just what is new to the memory.
    heard_merge_from_memory(entry, it->second);
    if (heard_record_differs(entry, it->second)) {
      it->second = entry;
      changed = true;
    }
  }

  // Step 3: forget the old, collect the rest.
  std::vector<const HeardStation*> candidates;
  for (auto it = memory.stations.begin(); it != memory.stations.end();) {
    if (kept.count(it->first) > 0) {
      ++it;
      continue;
    }
    const HeardStation& record = it->second;
    // Only stations absent from the live list get this far. With a window of 3600 seconds, a
    // station last heard exactly 3600 seconds ago stays and one at 3601 goes.
    if (forgetWindow.count() > 0 && now > record.last_heard && now - record.last_heard > forgetWindow) {
      // The mark goes first, because the key it is looked up by dies with the station's node.
      memory.remembered.erase(it->first);
      it = memory.stations.erase(it);
      changed = true;
      continue;
    }
    // Pointers into the map stay valid while other nodes are erased, so they can be held until the
    // sort below.
    candidates.push_back(&record);
    ++it;
  }

  // Step 4: the limit, then put back the newest.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const HeardStation* a, const HeardStation* b) { return a->last_heard > b->last_heard; });
  // Live entries take their places first. With a limit of 5 and 3 live entries there is room for
  // 2, so of four candidates the two newest return and the other two are dropped. The test keeps
  // the unsigned subtraction from wrapping.
  const std::uint64_t room = next.size() < limit ? limit - next.size() : 0;
  std::vector<std::string> dropped;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i < room) {
      next.push_back(*candidates[i]);
      // This time is what the first step of the next pass compares with to tell a put-back entry
      // from a fresh hearing.
      memory.remembered[candidates[i]->call] = candidates[i]->last_heard;
    } else {
      dropped.push_back(candidates[i]->call);
    }
  }
  // The calls were copied out, so each key outlives the record being erased.
  for (const std::string& call : dropped) {
    memory.remembered.erase(call);
    memory.stations.erase(call);
    changed = true;
  }

  list = std::move(next);
  return changed;
}

}  // namespace tandrel::desktop
