// A station's signal figure: the one reading the chats list, the chats
// header, the network map and the heard-list answers show for a station.

#include <algorithm>
#include <set>
#include <vector>

#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/radio/reception_evidence.h"
#include "desktop/engine/services/station_service.h"

namespace tandrel::desktop {

namespace {

bool hasFigure(const StationFigure& f) { return f.snr_db.has_value() || f.snr_above_range; }

}  // namespace

void EngineController::noteRowFigure(const SlotMessage& row, const std::vector<std::string>& own) const {
  const ConversationMessage& m = row.message;
  if (!m.incoming || (!m.snr && !m.snr_above_range)) return;
  // The station on the air: for a relayed copy the relay, whose signal the
  // figure is.
  const std::string station = heard_station(m).trimmed().toLower().toStdString();
  if (station.empty()) return;
  if (std::find(own.begin(), own.end(), station) != own.end()) return;
  std::map<std::string, StationFigure>& figures = stations_->rowFigures;
  const auto it = figures.find(station);
  // Of two rows at one time the later filed stands, as a late measurement
  // of the same reception replaces the row's figure.
  if (it != figures.end() && it->second.at > m.timestamp) return;
  if (it == figures.end() && figures.size() >= StationService::kRowFigureLimit) {
    const auto oldest = std::min_element(figures.begin(), figures.end(),
                                         [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    if (oldest->second.at > m.timestamp) return;
    figures.erase(oldest);
  }
  StationFigure f;
  f.at = m.timestamp;
  f.snr_db = m.snr;
  f.snr_above_range = m.snr ? false : m.snr_above_range;
  f.row_id = m.id;
  f.waveform = m.transport_kind;
  if (m.transport_kind == transport::LinkTransportKind::fsq) {
    f.slot = row.slot;
    f.mode = m.mode;
  }
  if (m.physical_profile) f.physical_profile = std::string(*m.physical_profile);
  figures[station] = std::move(f);
}

void EngineController::syncRowFigures() const {
  StationService& s = *stations_;
  const std::uint64_t counter = historyChangeCounter();
  if (s.rowFiguresBuilt && s.rowFiguresCursor == counter) return;
  // This station's own names, read once for the rows looked at.
  std::vector<std::string> own;
  for (const ReceiveSource source : {ReceiveSource::fsq, ReceiveSource::ax1200, ReceiveSource::hx48}) {
    const std::string name = endpointFor(source).trimmed().toLower().toStdString();
    if (!name.empty()) own.push_back(name);
  }
  const std::optional<std::vector<std::string>> touched =
      s.rowFiguresBuilt ? historyChangesSince(s.rowFiguresCursor) : std::nullopt;
  if (touched) {
    for (const std::string& id : *touched) {
      if (const SlotMessage* row = historyRow(id)) noteRowFigure(*row, own);
    }
  } else {
    // The journal no longer reaches back: every row is looked at again;
    // the figures kept stand unless a newer row is found.
    for (const SlotMessage& row : messages()) noteRowFigure(row, own);
  }
  s.rowFiguresBuilt = true;
  s.rowFiguresCursor = counter;
}

// A reception the heard list took without filing a row (a presence, a
// sounding, an answer) is the newer fact when it is later than the row.
void EngineController::takeHeardFigure(const HeardStation& h, std::optional<StationFigure>& best) {
  StationFigure heard;
  heard.at = h.last_heard;
  heard.snr_db = h.last_snr_above_range ? std::nullopt : h.last_snr_db;
  heard.snr_above_range = h.last_snr_above_range;
  heard.waveform = h.last_bearer;
  heard.mode = h.last_fsq_mode;
  heard.physical_profile = h.last_physical_profile;
  if (hasFigure(heard) && (!best || heard.at > best->at)) best = std::move(heard);
}

std::optional<StationFigure> EngineController::stationFigure(const std::string& call) const {
  if (call.empty()) return std::nullopt;
  syncRowFigures();
  std::optional<StationFigure> best;
  if (const auto it = stations_->rowFigures.find(call); it != stations_->rowFigures.end()) best = it->second;
  // The list's first entry of a call is the station's, as every read takes it.
  for (const HeardStation& h : lastFsqSnapshot.heard) {
    if (h.call != call) continue;
    takeHeardFigure(h, best);
    break;
  }
  return best;
}

std::map<std::string, StationFigure> EngineController::stationFigures() const {
  syncRowFigures();
  std::map<std::string, StationFigure> out = stations_->rowFigures;
  std::set<std::string> seen;
  for (const HeardStation& h : lastFsqSnapshot.heard) {
    if (h.call.empty() || !seen.insert(h.call).second) continue;
    const auto it = out.find(h.call);
    std::optional<StationFigure> best;
    if (it != out.end()) best = it->second;
    takeHeardFigure(h, best);
    if (best) out[h.call] = std::move(*best);
  }
  return out;
}

void EngineController::forgetRowFigures() {
  stations_->rowFigures.clear();
  stations_->rowFiguresBuilt = false;
  stations_->rowFiguresCursor = 0;
}

}  // namespace tandrel::desktop
