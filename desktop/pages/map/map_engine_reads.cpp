/*
 * Reads a MapView through free functions and returns plain values for the map's folds. Heard
 * stations get their signal figures joined on, capability answers have their times converted to
 * WallTime, and relay settings may be replaced by the saved ones; the other functions pass the
 * call straight on. No result is kept here, so each call asks the view again.
 */
#include "desktop/pages/map/map_engine_reads.h"

#include <chrono>

#include "desktop/engine/views/map_view.h"
#include "desktop/profile/app_paths.h"

namespace tandrel::desktop {

// The hub's heard list, every waveform's stations merged into it.
std::vector<HeardStation> engineHeardStations(const MapView& engine) {
  std::vector<HeardStation> heard = engine.heardStations();
  const std::map<std::string, StationFigure> figures = engine.stationFigures();
  for (HeardStation& h : heard) {
    // Figures are matched by exact call. Both fields are overwritten either way, so a station
    // without a figure ends with no SNR and a false range flag, whatever the heard list held.
    const auto figure = figures.find(h.call);
    h.last_snr_db = figure != figures.end() ? figure->second.snr_db : std::nullopt;
    h.last_snr_above_range = figure != figures.end() && figure->second.snr_above_range;
  }
  return heard;
}
std::vector<CapabilityAnswerSeen> engineCapabilityAnswersSeen(const MapView& engine) {
  std::vector<CapabilityAnswerSeen> out;
  for (const auto& [station, at] : engine.capabilityAnswersSeen())
    out.push_back({station, WallTime(std::chrono::milliseconds(at.toMSecsSinceEpoch()))});
  return out;
}
std::vector<MailMessage> engineSentMail(const MapView& engine) { return engine.sentMail(); }
std::vector<FileHistoryRecord> engineFileHistoryRecords(const MapView& engine) {
  return engine.fileHistoryRecords();
}
std::uint64_t engineFileHistoryRevision(const MapView& engine) {
  return engine.currentFileHistoryRevision();
}
int engineActiveWindowMinutes(const MapView& engine) { return engine.activeWindowMinutes(); }
bool engineStationActionAvailable(const MapView& engine, const std::string& target, DirectedCommand command,
                                  QString* reason) {
  return engine.stationActionAvailable(QString::fromStdString(target), command, reason);
}

RelayStatusInput engineRelayStatusInput(const MapView& engine) {
  RelayStatusInput input = engine.relayStatusInput();
  // Stopped, the relay settings are the saved ones, not the last run's.
  if (!input.radioRunning) input.relay = loadRelaySettings(AppSettings());
  return input;
}

}  // namespace tandrel::desktop
