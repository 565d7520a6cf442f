#pragma once

// What the Network page reads of the hub that the hub does not offer yet:
// each a least body here until the hub's own call lands, then a forward.

#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/station/conversation.h"
#include "core/station/wall_time.h"
#include "desktop/engine/message_list.h"
#include "desktop/profile/relay_settings.h"
#include "desktop/stores/file_history_store.h"
#include "desktop/stores/mail_store.h"

namespace tandrel::desktop {

class EngineController;

// One capability answer this station received.
struct CapabilityAnswerSeen {
  std::string station;
  WallTime answeredAt{};
};

const std::vector<HeardStation>& engineHeardStations(const EngineController& engine);
std::vector<CapabilityAnswerSeen> engineCapabilityAnswersSeen(const EngineController& engine);
std::vector<MailMessage> engineSentMail(const EngineController& engine);
std::vector<FileHistoryRecord> engineFileHistoryRecords(const EngineController& engine);
std::uint64_t engineFileHistoryRevision(const EngineController& engine);
int engineActiveWindowMinutes(const EngineController& engine);
// Whether the running waveform can send that station action now; the reason when not.
bool engineStationActionAvailable(const EngineController& engine, const std::string& target, DirectedCommand command,
                                  QString* reason);

// The relay settings in force and whether a radio runs.
RelayStatusInput engineRelayStatusInput(const EngineController& engine);

// Whether a received row answers one of this station's station actions.
bool isStationActionAnswer(const ConversationMessage& m);
// The signal report a received row answers with: present when it is one,
// holding the reading when it carries a measured one.
std::optional<std::optional<double>> signalReportAnswer(const ConversationMessage& m);
// Ids of received "ack" rows that answer one of this station's messages.
std::vector<std::string> pairedAckIds(const SlotMessageRows& rows);

}  // namespace tandrel::desktop
