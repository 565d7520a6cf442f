// The heard-station list: one list of the stations heard on any waveform,
// tied to a remembered memory that outlives a restart.

#include <QDir>
#include <QSettings>

#include <algorithm>
#include <set>

#include "core/ax25/ax25_tandrel.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_controller_impl.h"
#include "desktop/engine/hub/engine_filing.h"
#include "desktop/engine/services/station_service.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/settings_write_behind.h"
#include "desktop/stores/memory/known_callsign_settings.h"

namespace tandrel::desktop {

namespace {

// Keeps lastFsqSnapshot.heard, the list of stations heard, in step with heardMemory and the file
// behind it. A hearing finds or makes its entry through heardEntryFor; reconcileHeardStations then
// merges waiting traffic times, works the list against the memory, refreshes the recent marks and
// saves when a save is due. Between beginHeardTurn and endHeardTurn that work is put off and done
// once. heardRevision goes up when the list may have changed, which lets refreshAxHeardStations
// skip a pass over the same rows. The callsigns learned by the FSQ engine are also written to the
// settings here.
WallTime wallFromMs(std::int64_t ms) { return WallTime(std::chrono::milliseconds(ms)); }

}  // namespace

// A window given with the radio configuration wins over the stored setting, but not before that
// configuration is loaded. Without a stored value the window is 120 minutes.
int EngineController::activeWindowMinutes() const {
  if (radioConfigLoaded && stations_->activeMinutesGiven) return *stations_->activeMinutesGiven;
  return stations_->activeMinutes.getHeldWhileWriting(
      [](const QSettings& settings) { return settings.value(QStringLiteral("station/active_min"), 120).toInt(); });
}

int EngineController::forgetAfterMinutes() const {
  StationService& s = *stations_;
  const SteadyTime at = now();
  const std::uint64_t writes = settingsWritesNoted();
  // The held figure serves while less than kForgetStampSpacing has passed and no settings write
  // was noted since. The first test must stay in front, because the later ones read the optional
  // stamp, which is unset until the first look.
  const bool held = s.forgetStampLookedAt && writes == s.forgetWritesSeen && at >= *s.forgetStampLookedAt &&
                    at - *s.forgetStampLookedAt < StationService::kForgetStampSpacing;
  if (!held) {
    s.forgetMinutesHeld = s.forgetMinutes.getHeldWhileWriting(
        [](const QSettings& settings) { return settings.value(QStringLiteral("station/forget_min"), 1440).toInt(); });
    s.forgetStampLookedAt = at;
    // The count was taken before the setting was read, so a write noted during the read differs
    // from it next time and forces a fresh look.
    s.forgetWritesSeen = writes;
  }
  return s.forgetMinutesHeld;
}

// A zero time means not heard at all and is not recent, whatever the window. A time at or ahead of
// now is recent, and a window of zero or less sets no limit. The edge is included: with a window
// of 120, a station heard exactly 120 minutes ago is still recent.
bool EngineController::heardRecentlyWithin(const HeardStation& station, WallTime now, int windowMinutes) {
  if (station.last_heard == WallTime{}) return false;
  if (station.last_heard >= now || windowMinutes <= 0) return true;
  return now - station.last_heard <= std::chrono::minutes(windowMinutes);
}

bool EngineController::heardRecently(const HeardStation& station, WallTime now) const {
  return heardRecentlyWithin(station, now, activeWindowMinutes());
}

bool EngineController::refreshHeardActivity(WallTime now) {
  const int window = activeWindowMinutes();
  bool changed = false;
  for (HeardStation& h : lastFsqSnapshot.heard) {
    const bool recent = heardRecentlyWithin(h, now, window);
    if (recent != h.recent) {
      h.recent = recent;
      changed = true;
    }
  }
  return changed;
}

void EngineController::ageHeardStations(std::chrono::system_clock::time_point now) {
  const bool marks = refreshHeardActivity(std::chrono::time_point_cast<WallTime::duration>(now));
  // A reconcile may have flipped the marks already, and the refresh above then finds nothing to
  // change; the flag carries that news here. Taking it in its own statement clears it even when
  // the refresh reports a change too.
  const bool flagged = std::exchange(stations_->heardActivityChanged, false);
  if (marks || flagged) notifySnapshot();
}

bool EngineController::heardStationRemembered(const std::string& call) const {
  return heardMemory.remembered.count(call) > 0;
}

// Finds or makes the entry for a call. At the limit a new call may push out a remembered one; when
// none can give way the result may be null, so callers test it.
HeardStation* EngineController::heardEntryFor(const std::string& call, WallTime when) {
  std::vector<HeardStation>& list = lastFsqSnapshot.heard;
  if (list.size() >= StationService::kHeardLimit &&
      std::none_of(list.begin(), list.end(), [&](const HeardStation& h) { return h.call == call; })) {
    // Restored copies stand in for stations not heard this run: the oldest
    // of them gives way to a station heard now.
    auto oldest = list.end();
    for (auto it = list.begin(); it != list.end(); ++it) {
      const auto mark = heardMemory.remembered.find(it->call);
      // An entry may go when it was not heard past its remembered mark. With a mark of 10:00, one
      // last heard at 10:00 can be dropped, while one heard again at 10:05 stays.
      if (mark == heardMemory.remembered.end() || it->last_heard > mark->second) continue;
      if (oldest == list.end() || it->last_heard < oldest->last_heard) oldest = it;
    }
    if (oldest != list.end()) {
      list.erase(oldest);
      ++stations_->heardRevision;
    }
  }
  const std::size_t before = list.size();
  HeardStation* const entry = heardStationFor(list, call, when, StationService::kHeardLimit, airKeyedDrops);
  if (list.size() != before) ++stations_->heardRevision;
  return entry;
}

void EngineController::beginHeardTurn() { stations_->deferReconcile = true; }

// The deferral is a flag and not a count, so one end closes it however many begins came before. It
// is lowered before the reconcile, which would otherwise mark itself due again and return.
void EngineController::endHeardTurn() {
  StationService& s = *stations_;
  s.deferReconcile = false;
  if (std::exchange(s.reconcileDue, false)) reconcileHeardStations();
}

void EngineController::reconcileHeardStations() {
  std::vector<HeardStation>& list = lastFsqSnapshot.heard;
  StationService& s = *stations_;
  // Raised even when the work is put off, since the list may have been touched by now and a held
  // AX1200 pass must not be taken as matching it.
  ++s.heardRevision;
  if (s.deferReconcile) {
    s.reconcileDue = true;
    return;
  }
  // Each station listed looks its waiting traffic up: a full heard list
  // against a full waiting list, every turn, was the turn's largest string
  // comparison. The first entry of a call takes it, as the list reads.
  for (HeardStation& entry : list) {
    if (s.pendingHeardTraffic.empty()) break;
    const auto it = s.pendingHeardTraffic.find(entry.call);
    if (it == s.pendingHeardTraffic.end()) continue;
    for (std::size_t i = 0; i < entry.traffic_heard.size(); ++i) {
      entry.traffic_heard[i] = std::max(entry.traffic_heard[i], it->second.traffic_heard[i]);
    }
    s.pendingHeardTraffic.erase(it);
  }
  const WallTime wallNow = wallFromMs(wallNowMs());
  const int forget = forgetAfterMinutes();
  // Widened before the multiplication so that a large setting can't overflow an int. 1440 minutes
  // become 86400 seconds; a setting of zero or less is passed on as zero.
  const std::chrono::seconds window(forget > 0 ? static_cast<std::int64_t>(forget) * 60 : 0);
  if (reconcileHeardList(list, heardMemory, wallNow, window, StationService::kHeardLimit)) s.heardListDirty = true;
  if (refreshHeardActivity(wallNow)) s.heardActivityChanged = true;
  if (s.heardListDirty && now() - s.lastHeardSave >= StationService::kHeardSaveSpacing) {
    saveHeardStations(primaryKind() != 0);
  }
}

// Drops entries last heard longer ago than the forget window and tells whether one went. A setting
// below one minute turns forgetting off. The edge is kept: at 1440 minutes, a station heard
// exactly 24 hours ago stays.
bool EngineController::forgetStaleHeardStations(WallTime now) {
  std::vector<HeardStation>& list = lastFsqSnapshot.heard;
  // An empty list has no one to forget, whatever the window: the setting is
  // not looked at (it is asked on every drain of every turn).
  if (list.empty()) return false;
  const int minutes = forgetAfterMinutes();
  if (minutes < 1) return false;
  const auto window = std::chrono::minutes(minutes);
  const auto stale = [&](const HeardStation& h) { return now > h.last_heard && now - h.last_heard > window; };
  // Asked every drain: most turns forget no one, and then nothing is copied.
  if (std::none_of(list.begin(), list.end(), stale)) return false;
  const std::size_t before = list.size();
  std::vector<HeardStation> kept;
  kept.reserve(list.size());
  for (HeardStation& h : list) {
    if (stale(h)) {
      forgetSharedFilesStation(h.call);
      stations_->axAdvertisementStamps.erase(h.call);
      continue;
    }
    kept.push_back(std::move(h));
  }
  list = std::move(kept);
  ++stations_->heardRevision;
  return list.size() < before;
}

void EngineController::saveHeardStations(bool background) {
  StationService& s = *stations_;
  const auto copyEntries = [this] {
    std::vector<HeardStation> copy;
    copy.reserve(heardMemory.stations.size());
    for (const auto& [call, station] : heardMemory.stations) copy.push_back(station);
    return copy;
  };
  if (!background) {
    // Queued writes finish first, so an older copy can't land on top of this one, and a failure
    // among them makes the list dirty again before the flag is tested.
    backgroundWriter.drain();
    if (s.heardWrites.failed()) s.heardListDirty = true;
    if (!heardStationStore || !s.heardListDirty) return;
    s.lastHeardSave = now();
    s.heardListDirty = !s.heardWrites.note(heardStationStore->save(copyEntries()));
    return;
  }
  if (!heardStationStore || !s.heardListDirty) return;
  s.lastHeardSave = now();
  // Lowered before the job is queued, so that a change made while it waits raises the flag again
  // and isn't lost when the write succeeds. The save time is already set, so a failed write is
  // tried again after the spacing and not at the next reconcile.
  s.heardListDirty = false;
  const HeardStationStore store = *heardStationStore;
  const std::string key = heardStationStore->path().toStdString();
  const bool queued = backgroundWriter.submit(
      key, s.heardWrites.noting([store, copy = copyEntries()] { return store.save(copy); }),
      [this](bool ok) {
        if (!ok) stations_->heardListDirty = true;
      });
  if (!queued) s.heardListDirty = true;
}

// Loads the file into the memory, empties the list and lets the reconcile work from what was
// loaded. The dirty flag starts low because nothing has changed since the file was read. If a call
// comes twice, emplace keeps the first row.
void EngineController::restoreHeardStations() {
  heardStationStore = std::make_unique<HeardStationStore>(
      QDir(paths::historyDir()).filePath(QStringLiteral("heard_stations.jsonl")));
  heardMemory.stations.clear();
  heardMemory.remembered.clear();
  stations_->heardListDirty = false;
  for (HeardStation& h : heardStationStore->load()) {
    const std::string call = h.call;
    heardMemory.stations.emplace(call, std::move(h));
  }
  lastFsqSnapshot.heard.clear();
  forgetRowFigures();
  reconcileHeardStations();
}

// Holds a traffic time for a station that may not be listed yet, until reconcileHeardStations
// merges it. At the limit a new call is dropped and counted, while one already waiting still takes
// a later time. slot must be a valid index of traffic_heard.
void EngineController::noteHeardTrafficPending(const std::string& station, std::size_t slot, WallTime when) {
  StationService& s = *stations_;
  auto it = s.pendingHeardTraffic.find(station);
  if (it == s.pendingHeardTraffic.end()) {
    if (s.pendingHeardTraffic.size() >= StationService::kPendingTrafficLimit) {
      ++s.pendingTrafficDrops;
      return;
    }
    HeardStation fresh;
    fresh.call = station;
    it = s.pendingHeardTraffic.emplace(station, std::move(fresh)).first;
  }
  it->second.traffic_heard[slot] = std::max(it->second.traffic_heard[slot], when);
}

// Updates the entry but leaves the reconcile to the caller. No profile keeps the stored one, while
// an empty string clears it.
void EngineController::noteHxStation(const std::string& station, std::optional<double> snr, bool aboveRange,
                                     std::optional<std::string> profile) {
  if (station.empty()) return;
  const WallTime wallNow = wallFromMs(wallNowMs());
  HeardStation* const it = heardEntryFor(station, wallNow);
  if (it == nullptr) return;
  it->last_heard = wallNow;
  it->crc_valid = true;
  it->last_bearer = transport::LinkTransportKind::hx48;
  it->last_fsq_mode.reset();
  if (profile) {
    if (profile->empty()) {
      it->last_physical_profile.reset();
    } else {
      it->last_physical_profile = std::move(profile);
    }
  }
  if (snr) {
    it->last_snr_db = snr;
    // The best figure doesn't fall: with 12 held, a report of 9 sets the last to 9 and leaves the
    // best at 12.
    if (!it->best_snr_db || *snr > *it->best_snr_db) it->best_snr_db = snr;
    it->last_snr_above_range = false;
  } else if (aboveRange) {
    it->last_snr_above_range = true;
    it->best_snr_above_range = true;
  }
  snapshotPending = true;
}

void EngineController::handleHxStationHeard(const ZvkStationHeard& event) {
  std::string station = event.station;
  std::transform(station.begin(), station.end(), station.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  noteHxStation(station, event.snr_db, event.snr_above_range,
                event.physical_profile.empty() ? std::nullopt : std::optional<std::string>(event.physical_profile));
  reconcileHeardStations();
}

// Tells whether the session holds an advertisement for the station. The expiry time serves as its
// identity: with the same expiry the capability record is not looked at again, while the shared
// files are noted on each such call.
bool EngineController::noteAxAdvertisement(Ax25ApplicationSession& session, const std::string& station) {
  const std::optional<transport::ax25::Ax25PeerCapabilities> advertised = session.peer_capabilities(station);
  if (!advertised) return false;
  noteAxSharedFilesAdvert(station, advertised->capabilities.features, advertised->expires_at);
  const SteadyTime* stamp = stations_->axAdvertisementStamps.find(station);
  if (stamp && *stamp == advertised->expires_at) return true;
  stations_->axAdvertisementStamps.set(station, advertised->expires_at);
  const bool speaks = capabilityMemory && capabilityMemory->store().speaks_record(station, CapabilityWaveform::ax1200);
  if (!advertised->record && !speaks) {
    noteCapabilityRecordWith(station, CapabilityWaveform::ax1200,
                             transport::ax25::capability_record_from_tdn2(advertised->capabilities.features),
                             CapabilityRecordSource::answer, nullptr);
  }
  return true;
}

bool EngineController::refreshAxHeardStations(Ax25ApplicationSession& session) {
  const WallTime wallNow = wallFromMs(wallNowMs());
  StationService& s = *stations_;
  const Ax25ApplicationSession::HeardKey key = session.heard_key(wallNow);
  const auto quiet = s.axHeardQuiet.find(&session);
  bool changed = false;
  if (quiet != s.axHeardQuiet.end() && quiet->second.key == key && quiet->second.heardRevision == s.heardRevision) {
    // The same rows against the same list as a pass that changed nothing:
    // each entry already holds what its row gives (a row the full list
    // refused finds room only once the list has changed), so only the
    // advertisements are looked at, as every pass looks at them (they run
    // out, and a station's shared files are noted with the time left).
    for (const std::string& station : quiet->second.advertisers) noteAxAdvertisement(session, station);
  } else {
    std::vector<std::string> advertisers;
    for (const StationActionHeardEntry& row : session.heard_stations(wallNow)) {
      if (row.station.empty()) continue;
      // Looked up before heardEntryFor, which adds a missing call and would make a new row look
      // known.
      const bool known = std::any_of(lastFsqSnapshot.heard.begin(), lastFsqSnapshot.heard.end(),
                                     [&](const HeardStation& h) { return h.call == row.station; });
      const WallTime heardAt = std::chrono::time_point_cast<WallTime::duration>(row.last_heard);
      HeardStation* entry = heardEntryFor(row.station, heardAt);
      if (!entry) continue;
      changed = changed || !known;
      if (heardAt > entry->last_heard) {
        entry->last_heard = heardAt;
        changed = true;
      }
      if (row.best_snr) entry->best_snr_db = row.best_snr;
      // A row older than the entry must not take over the bearer or the last figure, which belong
      // to the latest hearing. The time was raised just above, so a newer row passes as equal.
      if (heardAt >= entry->last_heard) {
        if (row.last_snr) entry->last_snr_db = row.last_snr;
        entry->crc_valid = true;
        if (entry->last_bearer != transport::LinkTransportKind::ax25 || entry->last_fsq_mode ||
            entry->last_physical_profile) {
          entry->last_bearer = transport::LinkTransportKind::ax25;
          entry->last_fsq_mode.reset();
          entry->last_physical_profile.reset();
          changed = true;
        }
      }
      if (noteAxAdvertisement(session, row.station)) advertisers.push_back(row.station);
    }
    if (changed) {
      s.axHeardQuiet.erase(&session);
    } else {
      // Sessions come and go with the radio; a few at a time are in use.
      if (s.axHeardQuiet.size() >= 4 && quiet == s.axHeardQuiet.end()) s.axHeardQuiet.clear();
      s.axHeardQuiet[&session] = {key, s.heardRevision, std::move(advertisers)};
    }
  }
  // Run after a quiet pass too, since entries go stale with time alone.
  const bool forgot = forgetStaleHeardStations(wallNow);
  if (forgot || changed) reconcileHeardStations();
  return forgot || changed;
}

// The learned rows are taken from the engine now and merged with the operator's stored rows inside
// the write. On the same callsign the operator's row wins. The revision is noted when the write is
// handed over, so flushKnownCallsigns skips an engine that hasn't changed since.
void EngineController::writeKnownCallsigns(FsqEngine& engine, SteadyTime at) {
  std::vector<KnownCallsignEntry> learned;
  for (KnownCallsignEntry& e : engine.known_callsigns()) {
    if (e.source != KnownCallsignSource::operator_added) learned.push_back(std::move(e));
  }
  // Through the settings writer: on a busy disk the file's lock, rewrite and
  // syncs held the turn for hundreds of milliseconds. The stored rows are
  // read by the write itself, so an operator's row saved meanwhile stays.
  // Read back from the file: the settings page and the next radio start
  // wait for it and see the list.
  writeSettingsBehind(paths::configFile(), {[learned = std::move(learned)](QSettings& settings) {
                        // The operator's own rows stay as stored; the learned ones are the engine's.
                        std::vector<KnownCallsignEntry> rows;
                        std::set<std::string> added;
                        for (KnownCallsignEntry& e : loadKnownCallsignEntries(settings)) {
                          if (e.source != KnownCallsignSource::operator_added) continue;
                          added.insert(e.callsign);
                          rows.push_back(std::move(e));
                        }
                        for (const KnownCallsignEntry& e : learned) {
                          if (!added.count(e.callsign)) rows.push_back(e);
                        }
                        saveKnownCallsignEntries(settings, rows);
                      }});
  ++stations_->knownCallsignWrites;
  knownCallsignRevision = engine.known_callsign_revision();
  knownCallsignsWrittenAt = at;
}

void EngineController::flushKnownCallsigns() {
  FsqEngine* fsq = primaryKind() == 1 ? engine() : impl_->companionFsqEngine.get();
  if (fsq && fsq->known_callsign_revision() != knownCallsignRevision) writeKnownCallsigns(*fsq, now());
}

// A call still marked as remembered doesn't count as known, even when the list shows it. The input
// is trimmed and lowered to match the form of the keys.
bool EngineController::stationIsKnown(const QString& station) const {
  const std::string key = station.trimmed().toLower().toStdString();
  if (key.empty() || heardMemory.remembered.count(key)) return false;
  return std::any_of(lastFsqSnapshot.heard.begin(), lastFsqSnapshot.heard.end(),
                     [&](const HeardStation& h) { return h.call == key; });
}

}  // namespace tandrel::desktop
