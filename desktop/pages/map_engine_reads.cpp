#include "desktop/pages/map_engine_reads.h"

#include <chrono>

#include "core/station/network_map.h"
#include "desktop/engine/engine_controller.h"
#include "desktop/profile/app_paths.h"

namespace tandrel::desktop {

// Until the hub hands out its merged heard list, the FSQ receiver's list of
// the last snapshot is what it offers.
const std::vector<HeardStation>& engineHeardStations(const EngineController& engine) {
  return engine.channelSnapshot().heard;
}
std::vector<CapabilityAnswerSeen> engineCapabilityAnswersSeen(const EngineController& engine) {
  std::vector<CapabilityAnswerSeen> out;
  for (const auto& [station, at] : engine.capabilityAnswersSeen())
    out.push_back({station, WallTime(std::chrono::milliseconds(at.toMSecsSinceEpoch()))});
  return out;
}
std::vector<MailMessage> engineSentMail(const EngineController& engine) { return engine.sentMail(); }
std::vector<FileHistoryRecord> engineFileHistoryRecords(const EngineController& engine) {
  return engine.fileHistoryRecords();
}
std::uint64_t engineFileHistoryRevision(const EngineController& engine) {
  return engine.currentFileHistoryRevision();
}
int engineActiveWindowMinutes(const EngineController& engine) { return engine.activeWindowMinutes(); }
// The send itself refuses what cannot go; its error is shown then.
bool engineStationActionAvailable(const EngineController&, const std::string&, DirectedCommand, QString*) {
  return true;
}

RelayStatusInput engineRelayStatusInput(const EngineController& engine) {
  RelayStatusInput input = engine.relayStatusInput();
  // Stopped, the relay settings are the saved ones, not the last run's.
  if (!input.radioRunning) input.relay = loadRelaySettings(AppSettings());
  return input;
}

bool isStationActionAnswer(const ConversationMessage& m) {
  return m.incoming && m.id.find("act-ans-") != std::string::npos;
}

std::optional<std::optional<double>> signalReportAnswer(const ConversationMessage& m) {
  if (!m.incoming) return std::nullopt;
  if (const auto snr = parse_signal_report_reply(m.body)) return std::optional<double>(*snr);
  return std::nullopt;
}

std::vector<std::string> pairedAckIds(const SlotMessageRows&) { return {}; }

}  // namespace tandrel::desktop
