// What the filing of received traffic asks of the topics built later:
// conversation history and receipts, stations and capabilities, mail
// custody and files. Bodies of a few lines are the real ones; the others
// are the least the filing needs until their topic replaces them.

#include <QCoreApplication>

#include <algorithm>
#include <cctype>
#include <string>
#include <unordered_map>

#include "desktop/app/app_paths.h"
#include "desktop/engine/engine_controller.h"
#include "desktop/engine/engine_filing.h"

namespace tandrel::desktop {

namespace {

// Turns received traffic into the controller's shared state and signals. HX48 sightings go through
// handleHxStationHeard and noteHxStation into lastFsqSnapshot.heard, the same list into which
// adoptFsqSnapshot merges what the FSQ engine heard. heardStationFor works on single entries of
// that list and mergeHeardObservations on batches. Entries are matched by exact call, so callers
// have to bring a call to one letter case first. Alerts and wakes leave as Qt signals, repeats
// become channel log rows, and message fragments are assembled into the row's body.
QString filingNeighbourText(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

// --- Chat ---

void EngineController::clearUnansweredOutcome(ConversationMessage& row) const {
  Q_UNUSED(row);
  // Chat topic: the no-answer outcome of a question.
}

// --- Outgoing traffic ---

// --- Stations and capabilities ---

void EngineController::noteHxStation(const std::string& station, std::optional<double> snr, bool traffic,
                                     std::optional<std::string> profile) {
  Q_UNUSED(traffic);
  if (station.empty()) return;
  // Wall time comes through the seams, so the entry's times follow the same injected clock as the
  // channel log rows and the presence stamp.
  const WallTime wallNow{std::chrono::milliseconds(seams_.wallClockMs())};
  // The heard list's own bound applies before the stations topic reconciles it.
  HeardStation* const it =
      heardStationFor(lastFsqSnapshot.heard, station, wallNow, kAirKeyedStationLimit, airKeyedDrops);
  // Null here means the list is at kAirKeyedStationLimit and this station is not on it; the
  // refusal is already counted in airKeyedDrops, and no snapshot is requested.
  if (it == nullptr) return;
  it->last_heard = wallNow;
  it->last_bearer = transport::LinkTransportKind::hx48;
  // A report without a signal reading or a profile keeps the values from an earlier report instead
  // of blanking them.
  if (snr) it->last_snr_db = snr;
  if (profile) it->last_physical_profile = std::move(profile);
  snapshotPending = true;
}

// Normalises the event before filing: the call goes to lower case and an empty profile becomes
// "not given", which noteHxStation takes as "keep the earlier one".
void EngineController::handleHxStationHeard(const ZvkStationHeard& event) {
  std::string station = event.station;
  // The list is searched byte for byte, so "K1ABC" and "k1abc" would otherwise become two entries.
  // The lambda takes unsigned char because tolower is undefined for negative char values.
  std::transform(station.begin(), station.end(), station.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  noteHxStation(station, event.snr_db, event.traffic,
                event.physical_profile.empty() ? std::nullopt : std::optional<std::string>(event.physical_profile));
}

std::optional<ChannelLog::Entry> EngineController::heldHxNote(const ZvkServiceEvent& event,
                                                             hx48::Hx48ServiceSession* session) const {
  Q_UNUSED(event);
  Q_UNUSED(session);
  // Stations topic: notes of answers held back.
  return std::nullopt;
}

bool EngineController::forgetStaleHeardStations(WallTime now) {
  Q_UNUSED(now);
  // Stations topic.
  return false;
}

void EngineController::noteCapabilityRecord(const std::string& station, CapabilityWaveform waveform,
                                            const CapabilityRecord& record, int source,
                                            std::optional<ZvkReceptionFacts> facts) {
  Q_UNUSED(station);
  Q_UNUSED(waveform);
  Q_UNUSED(record);
  Q_UNUSED(source);
  Q_UNUSED(facts);
  // Stations topic.
}

void EngineController::noteLegacyCapabilityRecord(const std::string& station, CapabilityWaveform waveform,
                                                  const CapabilityRecord& record, const ZvkReceptionFacts& facts) {
  Q_UNUSED(station);
  Q_UNUSED(waveform);
  Q_UNUSED(record);
  Q_UNUSED(facts);
  // Stations topic.
}

void EngineController::noteCapabilityCounter(const std::string& station, CapabilityWaveform waveform,
                                             std::uint16_t counter) {
  Q_UNUSED(station);
  Q_UNUSED(waveform);
  Q_UNUSED(counter);
  // Stations topic.
}

void EngineController::noteCapabilityFromRelayedAnswer(const std::string& station, CapabilityWaveform waveform,
                                                       std::uint16_t bits) {
  Q_UNUSED(station);
  Q_UNUSED(waveform);
  Q_UNUSED(bits);
  // Stations topic.
}

// Stamps the moment of the last presence in the settings, in wall-clock milliseconds, so the value
// outlives this run; each call overwrites the one before.
void EngineController::notePresenceSent() {
  AppSettings settings;
  settings.setValue(QStringLiteral("presence/last_sent_utc_ms"), static_cast<qint64>(seams_.wallClockMs()));
}

// Collects, per station, the set of bearers on which operator traffic was heard, as a bit mask
// with one bit per transport kind.
void EngineController::noteHeardOperatorTraffic(const std::string& station, transport::LinkTransportKind kind) {
  if (station.empty()) return;
  // The mask with 15 keeps the shift inside the 16-bit value. Kind 3 gives 1 << 3 = 8; kinds that
  // lie 16 apart would share a bit.
  const auto bit = static_cast<std::uint16_t>(1U << (static_cast<unsigned>(kind) & 15U));
  const auto it = pendingOperatorTraffic.find(station);
  // The old bits are read through the iterator before the call that may change the map, and the
  // union is passed. A station holding 2 that is now heard on kind 3 is filed with 2 | 8 = 10.
  noteAirKeyed(pendingOperatorTraffic, station,
               static_cast<std::uint16_t>((it == pendingOperatorTraffic.end() ? 0 : it->second) | bit));
}

// Writes one channel row telling the operator whether a station's request to repeat a message was
// carried out; without a channel log nothing is written.
void EngineController::noteEchoOnChannel(const std::string& station, bool repeated) {
  if (!channelLog) return;
  std::string upper = station;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  ChannelLog::Entry entry;
  entry.kind = ChannelLog::kKindOther;
  entry.atMs = seams_.wallClockMs();
  entry.text = repeated ? tr("Repeated for %1").arg(filingNeighbourText(upper))
                        : tr("%1 asked you to repeat a message - not repeated").arg(filingNeighbourText(upper));
  // The entry is moved into a one-element list, so it must be complete before this line and is not
  // to be read after it.
  appendChannelRows({std::move(entry)});
}

void EngineController::absorbAxCapabilityRecords(Ax25ApplicationSession& session) {
  Q_UNUSED(session);
  // Stations topic.
}

bool EngineController::refreshAxHeardStations(Ax25ApplicationSession& session) {
  Q_UNUSED(session);
  // Stations topic.
  return false;
}

void EngineController::applyAxRelayCarry(const transport::ax25::Ax25RelayCarryObservation& observation) {
  Q_UNUSED(observation);
  // Stations topic.
}

void EngineController::recordAxRelayForward(const transport::ax25::Ax25RelayForwardObservation& observation) {
  Q_UNUSED(observation);
  // Stations topic.
}

void EngineController::handleAxStationAction(const transport::ax25::Ax25StationActionEvent& event) {
  Q_UNUSED(event);
  // Stations topic.
}

void EngineController::noteHeldAxRequest(const transport::ax25::Ax25StationActionEvent& event) {
  Q_UNUSED(event);
  // Stations topic.
}

void EngineController::recordAxAutomaticAnswer(const Ax25AutomaticAnswer& answer) {
  Q_UNUSED(answer);
  // Stations topic.
}

// Chooses the signal by whether the sender is known: a named station raises stationAttention,
// whose last argument tells whether the action came with a via, and a nameless one raises the
// plain alert with text only.
void EngineController::raiseFsqAlert(const ProtocolAction& action) {
  if (!action.station.empty()) {
    Q_EMIT stationAttention(filingNeighbourText(action.station), filingNeighbourText(action.text), true,
                            !action.via.empty());
  } else {
    Q_EMIT alertReceived(filingNeighbourText(action.text));
  }
}

// Splits "station|text" at the first bar and raises the same signal as a named alert, but with
// both flags false. "k1abc|a|b" gives station "k1abc" and text "a|b".
void EngineController::raiseFsqWake(const std::string& text) {
  const auto bar = text.find('|');
  // Without a bar, find gives npos and substr then takes the whole text as the station. A text
  // that starts with a bar has an empty station and is dropped below.
  const std::string station = text.substr(0, bar);
  if (station.empty()) return;
  Q_EMIT stationAttention(filingNeighbourText(station),
                          bar == std::string::npos ? QString() : filingNeighbourText(text.substr(bar + 1)), false,
                          false);
}

void EngineController::noteFsqCapabilityPayload(const std::string& payload) {
  Q_UNUSED(payload);
  // Stations topic.
}

// Writes the known callsigns when they changed, at most about twice a minute. A change that falls
// inside the waiting time is not lost: the revisions still differ, so a later call writes it.
void EngineController::persistKnownCallsigns(SteadyTime now) {
  // The main engine comes first; the companion engine is asked only when there is no main one.
  FsqEngine* fsq = engine() ? engine() : companionFsqEngine.get();
  if (!fsq || fsq->known_callsign_revision() == knownCallsignRevision) return;
  // A default SteadyTime means nothing was written yet, so the first write is not delayed. A gap
  // of exactly 30 seconds still waits.
  if (knownCallsignsWrittenAt != SteadyTime{} && now - knownCallsignsWrittenAt <= std::chrono::seconds(30)) return;
  // Stamped before the write, so the interval runs from the attempt, whatever its outcome.
  knownCallsignsWrittenAt = now;
  writeKnownCallsigns(*fsq, now);
}

// Takes over the engine's snapshot without losing stations it does not know, such as those heard
// on HX48: the controller's own heard list is kept and the engine's list is only merged into it.
void EngineController::adoptFsqSnapshot(FsqEngine& engine) {
  // Has to be moved out before the next line, which overwrites the whole snapshot including its
  // heard list.
  std::vector<HeardStation> heard = std::move(lastFsqSnapshot.heard);
  lastFsqSnapshot = engine.snapshot();
  std::vector<HeardStation> observed = std::move(lastFsqSnapshot.heard);
  lastFsqSnapshot.heard = std::move(heard);
  // Reconciling is skipped when no observation was new or newer.
  if (mergeHeardObservations(lastFsqSnapshot.heard, observed)) reconcileHeardStations();
}

namespace {

// Calls are short and a full list is walked for every station not on it:
// compared inline, last byte first (where calls differ most), instead of a
// memcmp call per station.
bool neighboursCallIs(const std::string& a, const std::string& b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* const x = a.data();
  const char* const y = b.data();
  // Counts down on an unsigned index: the test sees i before the decrement and the body after it,
  // so i runs from n - 1 to 0 and does not wrap. Two empty strings skip the loop and compare
  // equal.
  for (std::size_t i = n; i-- > 0;) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

}  // namespace

// Finds the entry for a call or appends one. The pointer leads into the vector and is valid only
// until the list next grows or is reordered. Null means an empty call or a full list.
HeardStation* heardStationFor(std::vector<HeardStation>& list, const std::string& call, WallTime when,
                              std::size_t limit, std::uint64_t& drops) {
  // The search comes before the limit test, so a station already listed can still be updated when
  // the list is full; only newcomers are refused and counted in drops.
  for (HeardStation& h : list) {
    if (neighboursCallIs(h.call, call)) return &h;
  }
  if (call.empty()) return nullptr;
  if (list.size() >= limit) {
    ++drops;
    return nullptr;
  }
  HeardStation fresh;
  fresh.call = call;
  fresh.display = call;
  std::transform(fresh.display.begin(), fresh.display.end(), fresh.display.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // Only the first time is set here; last_heard and the bearer fields keep their defaults until
  // the caller fills them.
  fresh.first_heard = when;
  list.push_back(std::move(fresh));
  return &list.back();
}

// Merges by call and tells whether the list changed. Unknown calls are appended without a size
// limit, and known ones are replaced only by a later sighting.
bool mergeHeardObservations(std::vector<HeardStation>& list, const std::vector<HeardStation>& observations) {
  if (observations.empty()) return false;
  // Each call's first entry, looked up instead of searched for: both lists
  // can hold a full heard list, and every observation is matched.
  std::unordered_map<std::string, std::size_t> firstOf;
  firstOf.reserve(list.size() + observations.size());
  // emplace does not overwrite, so when a call is listed twice the lower index stays and the first
  // entry receives the update.
  for (std::size_t i = 0; i < list.size(); ++i) firstOf.emplace(list[i].call, i);
  bool changed = false;
  for (const HeardStation& seen : observations) {
    const auto found = firstOf.find(seen.call);
    if (found == firstOf.end()) {
      list.push_back(seen);
      // Registered at once, so a second observation of the same call in this batch updates the new
      // entry instead of adding another. Indices are stored because push_back may move the
      // elements.
      firstOf.emplace(list.back().call, list.size() - 1);
      changed = true;
      continue;
    }
    const auto it = list.begin() + static_cast<std::ptrdiff_t>(found->second);
    // An observation of equal or older time changes nothing, not even first_heard. With an entry
    // of first 10, last 50 and an observation of first 20, last 60, the result is the
    // observation's data with first 10, last 60.
    if (seen.last_heard > it->last_heard) {
      // Computed before the whole entry is overwritten, since the old first_heard is gone
      // afterwards.
      const WallTime first = std::min(it->first_heard, seen.first_heard);
      *it = seen;
      it->first_heard = first;
      changed = true;
    }
  }
  return changed;
}

// --- Mail custody ---

bool EngineController::handleMailEvent(const transport::ZvkMailEvent& event, const char* bearer,
                                       const EventSource& source) {
  Q_UNUSED(event);
  Q_UNUSED(bearer);
  Q_UNUSED(source);
  // Mail topic.
  return false;
}

bool EngineController::recordMailTransmission(const std::string& letterId, const char* bearer) {
  Q_UNUSED(letterId);
  Q_UNUSED(bearer);
  // Mail topic.
  return false;
}

void EngineController::noteHeldAxMail(const transport::MonitorEvent& event) {
  Q_UNUSED(event);
  // Mail topic.
}

// --- Files and the shared library ---

void EngineController::recordZvkFileEvent(const transport::ZvkFileTransferEvent& event, const char* bearer,
                                          const EventSource& source) {
  Q_UNUSED(event);
  Q_UNUSED(bearer);
  Q_UNUSED(source);
  // Files topic.
}

void EngineController::noteFsqFileReception(const std::string& station, std::optional<FsqMode> mode) {
  Q_UNUSED(station);
  Q_UNUSED(mode);
  // Files topic.
}

void EngineController::noteHxFileFrameReceived(const ZvkChannelFrame& frame) {
  Q_UNUSED(frame);
  // Files topic.
}

void EngineController::noteHxPresenceFlags(const std::string& station, std::uint8_t flags) {
  Q_UNUSED(station);
  Q_UNUSED(flags);
  // Files topic: the shared-files registry.
}

void EngineController::noteHxSharedFilesAdvert(const std::string& station, bool advertised) {
  Q_UNUSED(station);
  Q_UNUSED(advertised);
  // Files topic: the shared-files registry.
}

void EngineController::noteFsqCapabilityToken(const std::string& token) {
  Q_UNUSED(token);
  // Files topic: the shared-files registry.
}

void EngineController::noteBearerSharedFolderAnswer(const std::string& station, std::uint8_t flags, bool fetch,
                                                    std::uint8_t status, const std::optional<std::string>& requestFile,
                                                    std::uint32_t action) {
  Q_UNUSED(station);
  Q_UNUSED(flags);
  Q_UNUSED(fetch);
  Q_UNUSED(status);
  Q_UNUSED(requestFile);
  Q_UNUSED(action);
  // Files topic.
}

std::string EngineController::answerStatusText(const ConversationMessage& row, const std::string& station) const {
  Q_UNUSED(row);
  Q_UNUSED(station);
  // Files topic: the status line of an answered request.
  return {};
}

void EngineController::handleAxFileEvent(const transport::ax25::Ax25FileEvent& event) {
  Q_UNUSED(event);
  // Files topic.
}

void EngineController::handleFsqLibraryRequest(const std::string& station, const std::string& route,
                                               const std::string& argument, FsqEngine* engine) {
  Q_UNUSED(station);
  Q_UNUSED(route);
  Q_UNUSED(argument);
  Q_UNUSED(engine);
  // Files topic.
}

// --- Transmitter and diagnostics ---

void EngineController::drainHxReceiveAttempts() {
  // Diagnostics topic: the HX48 receive attempts of the probe.
}

// --- AX1200 presentation ---

void EngineController::applyAx1200Fragment(ConversationMessage& row, const transport::Ax25MessageMetadata& metadata,
                                           const std::string& text) const {
  // Channel-page topic places fragments of multi-fragment messages.
  if (metadata.fragment_count <= 1) {
    // A count of 0 or 1 means the text is the whole message, so the fragment fields stay
    // untouched.
    row.body = text;
    return;
  }
  row.ax_fragment_count = metadata.fragment_count;
  // Stored under its index, so a fragment received twice replaces itself.
  row.ax_fragments[metadata.fragment_index] = text;
  // The body is rebuilt from the fragments held so far instead of being appended to, which keeps a
  // repeated fragment from showing twice. While one is missing its neighbours stand joined with no
  // mark: with 0 and 2 of 3 received, the body holds just those two texts.
  row.body.clear();
  for (const auto& [index, part] : row.ax_fragments) row.body += part;
}

std::pair<QString, bool> EngineController::runtimeFaultWording(const RadioRuntimeFault& fault) const {
  return {filingNeighbourText(fault.message), fault.is_error};
}

}  // namespace tandrel::desktop
