// What the filing of received traffic calls beside the history: the echo
// and alert notes, the known callsigns kept, the FSQ heard list merged, and
// the AX1200 row wording.

#include <QCoreApplication>

#include <algorithm>
#include <cctype>
#include <string>
#include <unordered_map>

#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_controller_impl.h"
#include "desktop/engine/hub/engine_filing.h"
#include "desktop/engine/hub/engine_history_outcomes.h"
#include "desktop/engine/words/ax1200_wording.h"
#include "desktop/profile/app_paths.h"

namespace tandrel::desktop {

namespace {

QString filingNeighbourText(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

// --- Chat ---

void EngineController::clearUnansweredOutcome(ConversationMessage& row) const {
  // The answer came after all: the row no longer says nobody answered.
  (void)clear_unanswered_outcome(row);
}

// --- Stations and capabilities ---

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
  appendChannelRows({std::move(entry)});
}

void EngineController::raiseFsqAlert(const ProtocolAction& action) {
  if (!action.station.empty()) {
    Q_EMIT stationAttention(filingNeighbourText(action.station), filingNeighbourText(action.text), true,
                            !action.via.empty());
  } else {
    Q_EMIT alertReceived(filingNeighbourText(action.text));
  }
}

void EngineController::raiseFsqWake(const std::string& text) {
  const auto bar = text.find('|');
  const std::string station = text.substr(0, bar);
  if (station.empty()) return;
  Q_EMIT stationAttention(filingNeighbourText(station),
                          bar == std::string::npos ? QString() : filingNeighbourText(text.substr(bar + 1)), false,
                          false);
}

void EngineController::persistKnownCallsigns(SteadyTime now) {
  FsqEngine* fsq = engine() ? engine() : impl_->companionFsqEngine.get();
  if (!fsq || fsq->known_callsign_revision() == knownCallsignRevision) return;
  if (knownCallsignsWrittenAt != SteadyTime{} && now - knownCallsignsWrittenAt <= std::chrono::seconds(30)) return;
  knownCallsignsWrittenAt = now;
  writeKnownCallsigns(*fsq, now);
}

void EngineController::adoptFsqSnapshot(FsqEngine& engine) {
  std::vector<HeardStation> heard = std::move(lastFsqSnapshot.heard);
  lastFsqSnapshot = engine.snapshot();
  std::vector<HeardStation> observed = std::move(lastFsqSnapshot.heard);
  lastFsqSnapshot.heard = std::move(heard);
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
  for (std::size_t i = n; i-- > 0;) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

}  // namespace

HeardStation* heardStationFor(std::vector<HeardStation>& list, const std::string& call, WallTime when,
                              std::size_t limit, std::uint64_t& drops) {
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
  fresh.first_heard = when;
  list.push_back(std::move(fresh));
  return &list.back();
}

bool mergeHeardObservations(std::vector<HeardStation>& list, const std::vector<HeardStation>& observations) {
  if (observations.empty()) return false;
  // Each call's first entry, looked up instead of searched for: both lists
  // can hold a full heard list, and every observation is matched.
  std::unordered_map<std::string, std::size_t> firstOf;
  firstOf.reserve(list.size() + observations.size());
  for (std::size_t i = 0; i < list.size(); ++i) firstOf.emplace(list[i].call, i);
  bool changed = false;
  for (const HeardStation& seen : observations) {
    const auto found = firstOf.find(seen.call);
    if (found == firstOf.end()) {
      list.push_back(seen);
      firstOf.emplace(list.back().call, list.size() - 1);
      changed = true;
      continue;
    }
    const auto it = list.begin() + static_cast<std::ptrdiff_t>(found->second);
    if (seen.last_heard > it->last_heard) {
      const WallTime first = std::min(it->first_heard, seen.first_heard);
      *it = seen;
      it->first_heard = first;
      changed = true;
    }
  }
  return changed;
}

// --- AX1200 presentation ---

void EngineController::applyAx1200Fragment(ConversationMessage& row, const transport::Ax25MessageMetadata& metadata,
                                           const std::string& text) const {
  desktop::applyAx1200Fragment(row, text, metadata);
}

std::pair<QString, bool> EngineController::runtimeFaultWording(const RadioRuntimeFault& fault) const {
  const RuntimeFaultWords words = desktop::runtimeFaultWording(fault);
  return {words.text, words.error};
}

}  // namespace tandrel::desktop
