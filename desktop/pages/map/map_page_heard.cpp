// The Network page's stations-heard table and its filter.

#include <QHeaderView>
#include <QSignalBlocker>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "desktop/engine/views/map_view.h"
#include "desktop/engine/services/shared_files_evidence.h"
#include "desktop/pages/chats/link_figure.h"
#include "desktop/pages/common/history_touches.h"
#include "desktop/pages/map/map_engine_reads.h"
#include "desktop/pages/map/map_heard_table.h"
#include "desktop/pages/map/map_page.h"
#include "desktop/pages/map/network_graph_widget.h"
#include "desktop/profile/app_paths.h"

namespace tandrel::desktop {

namespace {

// Keeps the stations-heard table, the graph's heard stations and the link figures in step with the
// engine, redoing only what moved. refreshStations compares the heard list, the stored link
// figures and a MarksKey with what was last shown, and returns early when nothing differs.
// Otherwise heardMarksSince reads the marks that may have changed and showHeardWithMarks hands
// list, marks and links to the graph and the table. `lastHeard` and `lastMarks` run parallel by
// index and must be replaced together.
bool sameHeard(const HeardStation& a, const HeardStation& b) {
  return a.call == b.call && a.display == b.display && a.last_heard == b.last_heard &&
         a.last_snr_db == b.last_snr_db && a.last_snr_above_range == b.last_snr_above_range &&
         a.last_bearer == b.last_bearer && a.last_physical_profile == b.last_physical_profile;
}

// Whether two entries give a station the same marks: what its waveform is
// read from beside the history and the stores.
bool sameMarksInput(const HeardStation& a, const HeardStation& b) {
  return a.call == b.call && a.last_heard == b.last_heard && a.last_bearer == b.last_bearer &&
         a.traffic_heard == b.traffic_heard;
}

// A station's name as the marks look it up, to match a history row's ends.
std::string heardMarksName(const std::string& call) {
  // Row ends and heard calls both pass through here, so " North " in a row and "NORTH" in the list
  // meet as "north".
  return QString::fromUtf8(call.data(), static_cast<qsizetype>(call.size())).trimmed().toLower().toStdString();
}

// Whether two entries give the same Last RX words and tip.
bool sameRxModeInput(const HeardStation& a, const HeardStation& b) {
  return a.display == b.display && a.last_heard == b.last_heard && a.last_bearer == b.last_bearer &&
         a.last_fsq_mode == b.last_fsq_mode && a.last_physical_profile == b.last_physical_profile;
}

}  // namespace

void MapPage::loadHeardFilter() {
  const AppSettings settings;
  // Anything but "all", a missing setting included, means the recent filter. Case and outer blanks
  // do not matter.
  showAllHeard = settings.value(QStringLiteral("network/heard_filter")).toString().trimmed().toLower() ==
                 QLatin1String("all");
  {
    // Blocked so that showing the stored choice is not taken for a new one by the group's
    // listeners.
    const QSignalBlocker block(heardFilterGroup);
    (showAllHeard ? allHeardButton : recentButton)->setChecked(true);
  }
  graph->setShowHistorical(showAllHeard);
}

void MapPage::setShowAllHeard(bool all) {
  {
    // The button is set before the early return, so it agrees with the filter even when the filter
    // does not change.
    const QSignalBlocker block(heardFilterGroup);
    (all ? allHeardButton : recentButton)->setChecked(true);
  }
  if (all == showAllHeard) return;
  showAllHeard = all;
  graph->setShowHistorical(all);
  AppSettings settings;
  settings.setValue(QStringLiteral("network/heard_filter"), all ? QStringLiteral("all") : QStringLiteral("recent"));
  // Passes the member itself, which showHeardWithMarks recognises by address and does not copy
  // onto itself.
  showHeardStations(lastHeard);
}

bool MapPage::syncStoredLinks() {
  const NetworkWorkScope timing(workProfilingEnabled ? &workCounters : nullptr, NetworkWorkPhase::StoredLinks);
  StoredLinks& s = storedLinks;
  const QString own = engine->localEndpoint();
  const std::uint64_t revision = engine->currentHistoryRevision();
  std::optional<std::vector<std::string>> touched;
  // Figures are read with the own endpoint as a name, so a changed endpoint skips this and leaves
  // `touched` empty, which leads to the full rebuild below. So does a history that cannot name its
  // changed rows.
  if (s.revision && s.own == own) {
    if (*s.revision == revision) return false;
    touched = historyTouchesSince(*engine, *s.revision);
  }
  const OwnNames names{own, own};
  std::set<std::string> moved;
  // Finds a row's old figure through the index, since the row itself may by now carry another time
  // or station, or be gone.
  const auto forget = [&](const std::string& id) {
    const auto it = s.rows.find(id);
    if (it == s.rows.end()) return;
    auto& figures = s.byStation[it->second.first];
    figures.erase({it->second.second, id});
    moved.insert(it->second.first);
    s.rows.erase(it);
  };
  const auto take = [&](const ConversationMessage& m) {
    auto figure = stored_link_figure_of(m, names);
    if (!figure) return;
    s.rows[m.id] = {figure->first, figure->second.heard_at};
    s.byStation[figure->first][{figure->second.heard_at, m.id}] = figure->second.percent;
    moved.insert(figure->first);
  };
  if (touched) {
    for (const std::string& id : *touched) {
      // The old figure goes first because the time is part of its key: a row moved from 10:00 to
      // 10:05 would otherwise leave its 10:00 entry behind. A removed row is only forgotten.
      forget(id);
      if (const SlotMessage* row = engine->historyRow(id)) take(row->message);
    }
  } else {
    s.rows.clear();
    s.byStation.clear();
    // Stations that had a figure are marked before the refill, so one that gets none this time is
    // still visited below and loses its old entry.
    for (const auto& [key, figure] : s.newest) moved.insert(key);
    for (const SlotMessage& row : engine->messages()) take(row.message);
  }
  s.revision = revision;
  s.own = own;
  bool changed = false;
  for (const std::string& key : moved) {
    const auto station = s.byStation.find(key);
    const auto shown = s.newest.find(key);
    if (station == s.byStation.end() || station->second.empty()) {
      if (station != s.byStation.end()) s.byStation.erase(station);
      if (shown != s.newest.end()) {
        s.newest.erase(shown);
        changed = true;
      }
      continue;
    }
    // The map is ordered by time, then row id, so the last entry is the newest. With (10:00, "a")
    // at 40 and (10:00, "b") at 55, the station shows 55.
    const auto& [at, percent] = *station->second.rbegin();
    const StoredLinkFigure figure{percent, at.first};
    // A touched station counts as changed only when its newest figure differs. An older reading
    // that arrives late is stored but does not cause a redraw.
    if (shown == s.newest.end() || shown->second.percent != figure.percent ||
        shown->second.heard_at != figure.heard_at) {
      s.newest[key] = figure;
      changed = true;
    }
  }
  return changed;
}

HeardRowMarks MapPage::heardRowMarks(const HeardStation& h) const {
  const QString name = QString::fromStdString(h.call).toLower();
  HeardRowMarks marks;
  marks.evidence.waveform = engine->stationWaveform(name, &h);
  marks.evidence.automatic = engine->lastAutomaticTraffic(name);
  marks.sharedFiles = sharedFilesBadgeText(engine->sharedFilesEvidence(name));
  marks.remembered = engine->heardStationRemembered(h.call);
  return marks;
}

// The result has one entry per station in the same order, which the callers rely on when they pair
// the two by index.
std::vector<HeardRowMarks> MapPage::heardMarks(const std::vector<HeardStation>& stations) const {
  std::vector<HeardRowMarks> out;
  out.reserve(stations.size());
  for (const HeardStation& h : stations) out.push_back(heardRowMarks(h));
  return out;
}

std::vector<HeardRowMarks> MapPage::heardMarksSince(const std::vector<HeardStation>& stations,
                                                    const MarksKey& key) const {
  // Anything but the history moved, or no marks to keep: all are read.
  if (!lastMarksKey || lastMarks.size() != lastHeard.size() || lastMarksKey->fileHistory != key.fileHistory ||
      lastMarksKey->mail != key.mail || lastMarksKey->news != key.news) {
    return heardMarks(stations);
  }
  std::set<std::string> named;
  if (lastMarksKey->history != key.history) {
    const std::optional<std::vector<std::string>> touched = historyTouchesSince(*engine, lastMarksKey->history);
    // Without a list of changed rows there is no telling whose marks still hold.
    if (!touched) return heardMarks(stations);
    // The stations a row gives evidence of are its ends; a removed row no
    // longer says which station it was about.
    const auto name = [&named](const std::optional<std::string>& call) {
      if (call) named.insert(heardMarksName(*call));
    };
    for (const std::string& id : *touched) {
      const SlotMessage* row = engine->historyRow(id);
      if (!row) return heardMarks(stations);
      name(row->message.source);
      name(row->message.dest);
      name(row->message.relayed_from);
    }
  }
  // Each station's earlier entry: at the same place while the list keeps
  // its order, else looked up by call.
  std::map<std::string, std::size_t> before;
  // The look-up table is built only at the first station found out of place. If A, B, C becomes C,
  // A, B, place 0 holds A, so C is looked up and found at 2.
  const auto earlier = [&](std::size_t i, const std::string& call) -> std::optional<std::size_t> {
    if (i < lastHeard.size() && lastHeard[i].call == call) return i;
    if (before.empty())
      for (std::size_t k = 0; k < lastHeard.size(); ++k) before.emplace(lastHeard[k].call, k);
    const auto it = before.find(call);
    if (it == before.end()) return std::nullopt;
    return it->second;
  };
  std::vector<HeardRowMarks> out;
  out.reserve(stations.size());
  for (std::size_t i = 0; i < stations.size(); ++i) {
    const HeardStation& h = stations[i];
    const std::optional<std::size_t> kept = earlier(i, h.call);
    // Read anew when the station is new to the list, when its own entry moved in a way the marks
    // depend on, or when a changed history row names it.
    if (!kept || !sameMarksInput(lastHeard[*kept], h) || named.contains(heardMarksName(h.call))) {
      out.push_back(heardRowMarks(h));
      continue;
    }
    HeardRowMarks marks = lastMarks[*kept];
    // The saved-list mark rests on nothing the key follows; it costs a look-up.
    marks.remembered = engine->heardStationRemembered(h.call);
    out.push_back(std::move(marks));
  }
  return out;
}

MapPage::MarksKey MapPage::marksKeyNow() const {
  // The values are positional and share one integer type, so their order must follow the fields of
  // MarksKey; a swap would still compile.
  return {engine->currentHistoryRevision(), engineFileHistoryRevision(*engine), MailStore::writeGeneration(),
          stationNews};
}

void MapPage::refreshStations() {
  const std::vector<HeardStation>& stations = engineHeardStations(*engine);
  // `heardShown` makes the first refresh go through even when the list is empty, as two empty
  // lists compare equal.
  const bool sameList = heardShown && stations.size() == lastHeard.size() &&
                        std::equal(stations.begin(), stations.end(), lastHeard.begin(), sameHeard);
  // Run on every refresh, ahead of the early return, because its result is part of that test.
  const bool linksMoved = syncStoredLinks();
  const MarksKey key = marksKeyNow();
  // The table moves only with the heard list, what its rows mark and the
  // link figures; its ages move with the 30 s step. The marks are read again
  // only when something they rest on moved.
  if (sameList && !linksMoved && lastMarksKey == key) return;
  std::vector<HeardRowMarks> marks = heardMarksSince(stations, key);
  // Set only after heardMarksSince, which needs the previous key to see what moved. It is kept
  // even when the marks turn out equal, so the next refresh does not read them again.
  lastMarksKey = key;
  if (sameList && !linksMoved &&
      std::equal(marks.begin(), marks.end(), lastMarks.begin(), lastMarks.end(), sameHeardRowMarks))
    return;
  showHeardWithMarks(stations, std::move(marks));
}

// Takes no shortcut: the marks of every station are read and the table is filled again, whether or
// not anything moved.
void MapPage::showHeardStations(const std::vector<tandrel::HeardStation>& stations) {
  lastMarksKey = marksKeyNow();
  showHeardWithMarks(stations, heardMarks(stations));
}

void MapPage::showHeardWithMarks(const std::vector<HeardStation>& stations, std::vector<HeardRowMarks> marks) {
  const NetworkWorkScope timing(workProfilingEnabled ? &workCounters : nullptr, NetworkWorkPhase::HeardTable);
  if (&stations != &lastHeard) lastHeard = stations;
  lastMarks = std::move(marks);
  heardShown = true;
  const int window = engineActiveWindowMinutes(*engine);
  graph->setActiveWindowMinutes(window);
  // The graph's Last RX words, made again only for the stations whose entry
  // or evidence moved: their tips' time stamps cost more than all the rest.
  std::map<QString, std::pair<QString, QString>> modes;
  // Texts still in use are moved over here one by one. What remains in `rxModeTexts` belongs to
  // stations no longer heard and goes when `kept` replaces it.
  std::map<std::string, RxModeText> kept;
  for (std::size_t i = 0; i < lastHeard.size(); ++i) {
    const HeardStation& h = lastHeard[i];
    const LastRxEvidence& evidence = lastMarks[i].evidence;
    auto it = rxModeTexts.find(h.call);
    if (it == rxModeTexts.end() || !sameRxModeInput(it->second.station, h) ||
        !sameLastRxEvidence(it->second.evidence, evidence)) {
      it = rxModeTexts.insert_or_assign(h.call, RxModeText{h, evidence, lastRxLabel(h, evidence),
                                                           lastRxTooltip(h, evidence)}).first;
    }
    // Copied out before the extract below, which takes the entry from the map and ends the use of
    // `it`.
    modes[QString::fromStdString(h.call).toLower()] = {it->second.label, it->second.tip};
    kept.insert(rxModeTexts.extract(it));
  }
  rxModeTexts = std::move(kept);
  // The graph gets the whole list whatever the filter says; only the table's rows are filtered
  // below.
  graph->setHeardStations(lastHeard, modes);
  // One moment serves the whole pass, so the rows' ages, the recent filter and the link tips agree
  // with each other.
  const WallTime now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  std::vector<HeardStation> shown;
  std::vector<HeardRowMarks> shownMarks;
  int left = 0;
  for (std::size_t i = 0; i < lastHeard.size(); ++i) {
    const HeardStation& h = lastHeard[i];
    if (showAllHeard || heardRecently(h.last_heard, now, window)) {
      shown.push_back(h);
      shownMarks.push_back(lastMarks[i]);
    } else {
      ++left;
    }
  }
  // With 12 stations heard and 9 of them within the window, the hint offers the other 3. Under the
  // full filter nothing is left out and the hint is hidden.
  if (left > 0) {
    heardHintLabel->setText(tr("%n more heard earlier — <a href=\"all\">Show all</a>", nullptr, left));
    heardHintLabel->show();
  } else {
    heardHintLabel->clear();
    heardHintLabel->hide();
  }
  // showHeardStations comes here without having synced the figures. After refreshStations this
  // returns at once if the history revision has not moved.
  syncStoredLinks();
  std::vector<std::optional<HeardLinkCell>> links;
  links.reserve(shown.size());
  for (const HeardStation& h : shown) {
    const QString call = QString::fromStdString(h.call);
    const auto stored = storedLinks.newest.find(h.call);
    const auto figure = shownLinkFigure(engine, storedLinks.newest, h.call, call.toUpper(), now, window, false);
    if (!figure) {
      // A station without a figure still takes a place, so that `links` stays parallel to `shown`.
      links.emplace_back();
      continue;
    }
    // The tip is made only when asked for, perhaps after `storedLinks` has changed, so the closure
    // holds copies and no pointer into the map.
    std::optional<StoredLinkFigure> reading;
    if (stored != storedLinks.newest.end()) reading = stored->second;
    links.push_back(HeardLinkCell{figure->percent, figure->stale,
                                  [display = *figure, reading, name = call.toUpper(), now] {
                                    return shownLinkFigureTip(display, reading ? &*reading : nullptr, name, now);
                                  }});
  }
  // Holds until the method returns, so listeners to the table's selection hear neither the change
  // of rows nor the selection step after it.
  const QSignalBlocker block(heardTable->selectionModel());
  heardModel->setRows(std::move(shown), now, window, std::move(links), std::move(shownMarks));
  showSelectionInList();
}

}  // namespace tandrel::desktop
