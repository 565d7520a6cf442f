// Operator and automatic traffic per station, and the waveform a station is
// best reached on.

#include <algorithm>
#include <set>

#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/services/station_service.h"
#include "desktop/stores/mail/mail_store.h"
#include "desktop/stores/memory/file_history_store.h"

namespace tandrel::desktop {

namespace {

// Works out when each station last sent operator or automatic traffic, and on which bearer. Two
// maps in stations_ hold the newest evidence, rebuilt from history rows, inbox letters and
// received files, or moved forward from just the touched history rows. lastOperatorTraffic and
// lastAutomaticTraffic refresh those maps before reading them, and stationWaveform combines the
// results with capability records and the heard list. Traffic noted live goes to the heard list or
// a pending map instead. Map keys are trimmed, lower-case names, both when stored and when looked
// up.
std::string trafficKey(const QString& text) { return text.trimmed().toLower().toStdString(); }
std::string trafficKey(const std::string& text) {
  return trafficKey(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

WallTime wallOf(const QDateTime& t) { return WallTime(std::chrono::milliseconds(t.toMSecsSinceEpoch())); }

// The slot is an index into traffic_heard, and stationWaveform turns it back into a bearer through
// kTrafficBearers, so both orders must agree. A kind without a slot is not recorded.
std::optional<std::size_t> trafficSlot(transport::LinkTransportKind kind) {
  switch (kind) {
    case transport::LinkTransportKind::fsq: return 0;
    case transport::LinkTransportKind::hx48: return 1;
    case transport::LinkTransportKind::ax25: return 2;
    default: return std::nullopt;
  }
}

transport::LinkTransportKind bearerOfWaveform(CapabilityWaveform waveform) {
  switch (waveform) {
    case CapabilityWaveform::hx48: return transport::LinkTransportKind::hx48;
    case CapabilityWaveform::ax1200: return transport::LinkTransportKind::ax25;
    default: return transport::LinkTransportKind::fsq;
  }
}

// Keeps the newest evidence whatever order it arrives in, which matters because history rows are
// not walked by time: 10:00 followed by 09:50 leaves 10:00 in place. At equal times the later call
// wins.
void noteEvidence(std::map<std::string, StationTraffic>& map, const std::string& key,
                  transport::LinkTransportKind bearer, WallTime at) {
  if (key.empty()) return;
  const auto it = map.find(key);
  if (it == map.end() || at >= it->second.at) map[key] = {bearer, at};
}

}  // namespace

void EngineController::noteHeardOperatorTraffic(const std::string& station, transport::LinkTransportKind kind) {
  const std::string key = trafficKey(station);
  const std::optional<std::size_t> slot = trafficSlot(kind);
  if (key.empty() || !slot) return;
  const WallTime at{std::chrono::milliseconds(wallNowMs())};
  for (HeardStation& h : lastFsqSnapshot.heard) {
    if (h.call != key) continue;
    // The time only moves forward, so a wall clock set back doesn't replace a newer hearing.
    if (at > h.traffic_heard[*slot]) h.traffic_heard[*slot] = at;
    stations_->heardListDirty = true;
    return;
  }
  std::map<std::string, HeardStation>& pending = stations_->pendingHeardTraffic;
  // Room is made only for a station not yet in the map; one already there is updated without
  // dropping another. The entry that goes is the first in key order, not the oldest, and each drop
  // is counted.
  if (!pending.count(key) && pending.size() >= StationService::kPendingTrafficLimit) {
    pending.erase(pending.begin());
    ++stations_->pendingTrafficDrops;
  }
  noteHeardTrafficPending(key, *slot, at);
}

namespace {

// The evidence one received history row gives; false when it gives none.
bool rowEvidence(const ConversationMessage& m, bool& automatic) {
  // A relayed row came by way of another station, so its transport doesn't show how the source
  // itself was heard. Callers dereference m.source after a true result, so a row without one has
  // to be refused here.
  if (!m.incoming || (m.relayed_from && !m.relayed_from->empty()) || !m.source) return false;
  if (m.automatic || m.role == MessageRole::automatic) {
    automatic = true;
    return true;
  }
  // Plain text with no role and no command is what counts as operator traffic. A row carrying a
  // command gives no evidence unless the action status check below accepts it as automatic.
  if (m.role == MessageRole::none && m.command == DirectedCommand::None) {
    automatic = false;
    return true;
  }
  if (m.ax_action_status && m.id.find("act-req-") == std::string::npos) {
    automatic = true;
    return true;
  }
  return false;
}

}  // namespace

bool EngineController::followTrafficJournal() const {
  // New or updated rows only raise the evidence; a removed row, or a request
  // for a file that may change what the file history counts, needs a rebuild.
  StationService& s = *stations_;
  const TouchedRows* touched = touchedRowsSince(s.trafficHistoryRevision);
  // Without a list of touched rows for that revision the maps can't be brought forward, and the
  // caller rebuilds them.
  if (!touched) return false;
  // The first pass only inspects. All touched rows must qualify before the second pass changes a
  // map, which also lets that pass use find without testing for the end.
  for (const std::string& id : touched->ids) {
    const auto it = historyRows.find(id);
    if (it == historyRows.end()) return false;
    const ConversationMessage& m = it->second.message;
    if (!m.incoming && m.command == DirectedCommand::MailboxRead) return false;
  }
  for (const std::string& id : touched->ids) {
    const ConversationMessage& m = historyRows.find(id)->second.message;
    bool automatic = false;
    if (!rowEvidence(m, automatic)) continue;
    noteEvidence(automatic ? s.automaticTraffic : s.operatorTraffic, trafficKey(*m.source), m.transport_kind,
                 m.timestamp);
  }
  return true;
}

void EngineController::refreshTrafficMaps() const {
  StationService& s = *stations_;
  // Read once, before the letters are walked: mail written during a rebuild leaves the stored
  // generation behind, so the next call rebuilds again.
  const std::uint64_t mail = MailStore::writeGeneration();
  if (s.trafficBuilt && s.trafficHistoryRevision == historyRevision && s.trafficMailGeneration == mail) return;
  // The journal covers history rows only, so a changed mail generation goes straight to the full
  // rebuild.
  if (s.trafficBuilt && s.trafficMailGeneration == mail && followTrafficJournal()) {
    s.trafficHistoryRevision = historyRevision;
    return;
  }
  s.trafficBuilt = true;
  s.trafficHistoryRevision = historyRevision;
  s.trafficMailGeneration = mail;
  s.operatorTraffic.clear();
  s.automaticTraffic.clear();
  // Files this station requested with a mailbox read, as pairs of station and file name. Their
  // arrival answers a request and is no sign of an operator at the other end, so the file loop
  // below leaves them out.
  std::set<std::pair<std::string, std::string>> asked;
  for (const auto& [id, cached] : historyRows) {
    const ConversationMessage& m = cached.message;
    if (!m.incoming) {
      if (m.command == DirectedCommand::MailboxRead && m.dest && m.filename) {
        asked.emplace(trafficKey(*m.dest), trafficKey(*m.filename));
      }
      continue;
    }
    bool automatic = false;
    if (!rowEvidence(m, automatic)) continue;
    noteEvidence(automatic ? s.automaticTraffic : s.operatorTraffic, trafficKey(*m.source), m.transport_kind,
                 m.timestamp);
  }
  forEachInboxLetter([&](const MailMessage& letter) {
    // A letter with a via came through another station and says nothing about the origin's own
    // bearer. One without a valid time can't be ranked against other evidence.
    if (!letter.via.isEmpty() || !letter.received_at.isValid()) return;
    if (const auto bearer = bearerNamedIn(letter.source_transport.toStdString())) {
      noteEvidence(s.operatorTraffic, trafficKey(letter.origin), *bearer, wallOf(letter.received_at));
    }
  });
  if (fileHistoryStore) {
    for (const FileHistoryRecord& f : fileHistoryStore->list()) {
      // Only completed incoming transfers count. Library listings and transports starting with
      // "mailbox-" are left out of the operator evidence too.
      if (!f.incoming || f.status != QLatin1String("completed") || !f.completed_at.isValid() ||
          f.purpose == FilePurpose::LibraryListing || f.transport.startsWith(QLatin1String("mailbox-"))) {
        continue;
      }
      const std::string station = trafficKey(f.station);
      // Both names are tried because the stored name can differ from the advertised one: a request
      // for notes.txt still matches a file advertised under that name but kept under another.
      if (asked.count({station, trafficKey(f.advertised_filename)}) || asked.count({station, trafficKey(f.filename)})) {
        continue;
      }
      if (const auto bearer = bearerNamedIn(f.transport.toStdString())) {
        noteEvidence(s.operatorTraffic, station, *bearer, wallOf(f.completed_at));
      }
    }
  }
}

std::optional<StationTraffic> EngineController::lastOperatorTraffic(const QString& station) const {
  refreshTrafficMaps();
  const auto it = stations_->operatorTraffic.find(trafficKey(station));
  if (it == stations_->operatorTraffic.end()) return std::nullopt;
  return it->second;
}

std::optional<StationTraffic> EngineController::lastAutomaticTraffic(const QString& station) const {
  refreshTrafficMaps();
  const std::string key = trafficKey(station);
  std::optional<StationTraffic> out;
  if (const auto it = stations_->automaticTraffic.find(key); it != stations_->automaticTraffic.end()) out = it->second;
  // Capability records are automatic transmissions too, so a newer one replaces what the history
  // gave. On a tie the history's bearer stays.
  if (capabilityMemory) {
    for (const auto& [waveform, stored] : capabilityMemory->store().station_records(key)) {
      // A default time marks a record with no known moment, which can't be compared and is
      // skipped.
      if (stored.as_of == CapabilityTime{}) continue;
      const WallTime at = std::chrono::time_point_cast<WallTime::duration>(stored.as_of);
      if (!out || at > out->at) out = StationTraffic{bearerOfWaveform(waveform), at};
    }
  }
  return out;
}

bool EngineController::newestHearingIsOperatorTraffic(const HeardStation& entry,
                                                      const StationTraffic& traffic) {
  // Ten seconds of slack absorb the gap between a message's own time and the heard entry's.
  // Traffic at 12:00:00 still explains a hearing at 12:00:08, but not one at 12:00:11. An entry
  // with no last bearer never matches.
  return entry.last_bearer == traffic.bearer && traffic.at + std::chrono::seconds(10) >= entry.last_heard;
}

// Tries three sources in order of rank, not age: the waveform named in a capability record, then
// the newest operator traffic, then the bearer last heard. An old record therefore outranks a
// message from a minute ago. The caller may pass the heard entry to save the search; with null the
// list is searched, and finding nothing there is fine.
std::optional<StationWaveform> EngineController::stationWaveform(const QString& station,
                                                                 const HeardStation* entry) const {
  const std::string key = trafficKey(station);
  if (key.empty()) return std::nullopt;
  if (!entry) {
    for (const HeardStation& h : lastFsqSnapshot.heard) {
      if (h.call == key) {
        entry = &h;
        break;
      }
    }
  }
  if (capabilityMemory) {
    std::optional<StationWaveform> named;
    for (const auto& [waveform, stored] : capabilityMemory->store().station_records(key)) {
      if (!stored.record.works_on) continue;
      const WallTime at = std::chrono::time_point_cast<WallTime::duration>(stored.as_of);
      if (!named || at > named->at) named = StationWaveform{WaveformBasis::FromCapabilityRecord,
                                                            bearerOfWaveform(*stored.record.works_on), at};
    }
    if (named) return named;
  }
  const std::optional<StationTraffic> operatorTraffic = lastOperatorTraffic(station);
  std::optional<StationTraffic> heard;
  if (entry) {
    for (std::size_t i = 0; i < entry->traffic_heard.size(); ++i) {
      // A default time means nothing was heard in that slot.
      if (entry->traffic_heard[i] == WallTime{}) continue;
      if (!heard || entry->traffic_heard[i] > heard->at) heard = StationTraffic{kTrafficBearers[i], entry->traffic_heard[i]};
    }
  }
  std::optional<StationTraffic> best = operatorTraffic;
  // The live slots can be ahead of the stored history, so the newer of the two wins; on a tie the
  // history's bearer is kept.
  if (heard && (!best || heard->at > best->at)) best = heard;
  if (best) return StationWaveform{WaveformBasis::FromOperatorTraffic, best->bearer, best->at};
  if (!entry || !entry->last_bearer) return std::nullopt;
  const std::optional<StationTraffic> automatic = lastAutomaticTraffic(station);
  // Affects only the stated basis, since the bearer and time come from the heard entry either way.
  // The hearing is put down to automatic traffic when the bearers match and it is at most ten
  // seconds later than that traffic.
  const bool fromAutomatic = automatic && automatic->bearer == *entry->last_bearer &&
                             entry->last_heard <= automatic->at + std::chrono::seconds(10);
  return StationWaveform{fromAutomatic ? WaveformBasis::FromAutomaticHearing : WaveformBasis::FromLastHearing,
                         *entry->last_bearer, entry->last_heard};
}

std::optional<transport::LinkTransportKind> EngineController::lastMessageBearerFrom(const std::string& call,
                                                                                    WallTime now) const {
  const std::string key = trafficKey(call);
  // The time-ordered list is walked back over its last 30 minutes only.
  const MessageList& rows = messages();
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    const ConversationMessage& m = it->message;
    // Stopping at the first older row relies on the list's time order. At 12:00 a row from 11:31
    // is still considered, while one from 11:29 ends the search.
    if (now - m.timestamp > std::chrono::minutes(30)) break;
    if (!m.incoming || !m.source || !m.dest || m.automatic || m.role != MessageRole::none ||
        m.command != DirectedCommand::None || m.relayed_from) {
      continue;
    }
    // A message to everyone is passed over and the walk goes on to older rows, so only one sent to
    // a narrower destination decides the bearer.
    if (trafficKey(*m.dest) == "allcall" || trafficKey(*m.source) != key) continue;
    return m.transport_kind;
  }
  return std::nullopt;
}

}  // namespace tandrel::desktop
