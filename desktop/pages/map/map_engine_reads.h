#pragma once

// What the Network page reads of the hub, in the shapes its folds take.

#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/station/conversation.h"
#include "core/station/wall_time.h"
#include "desktop/engine/hub/message_list.h"
#include "desktop/profile/relay_settings.h"
#include "desktop/stores/mail/mail_store.h"
#include "desktop/stores/memory/file_history_store.h"

namespace tandrel::desktop {

class EngineController;

// One capability answer this station received.
struct CapabilityAnswerSeen {
  std::string station;
  WallTime answeredAt{};
};

// The heard list with each station's figure as the hub gives it, the one
// figure of its last direct reception the chats list and header show.
std::vector<HeardStation> engineHeardStations(const EngineController& engine);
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

}  // namespace tandrel::desktop
