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

class MapView;

// One capability answer this station received.
struct CapabilityAnswerSeen {
  std::string station;
  WallTime answeredAt{};
};

// The heard list with each station's figure as the hub gives it, the one
// figure of its last direct reception the chats list and header show.
std::vector<HeardStation> engineHeardStations(const MapView& engine);
std::vector<CapabilityAnswerSeen> engineCapabilityAnswersSeen(const MapView& engine);
std::vector<MailMessage> engineSentMail(const MapView& engine);
std::vector<FileHistoryRecord> engineFileHistoryRecords(const MapView& engine);
std::uint64_t engineFileHistoryRevision(const MapView& engine);
int engineActiveWindowMinutes(const MapView& engine);
// Whether the running waveform can send that station action now; the reason when not.
bool engineStationActionAvailable(const MapView& engine, const std::string& target, DirectedCommand command,
                                  QString* reason);

// The relay settings in force and whether a radio runs.
RelayStatusInput engineRelayStatusInput(const MapView& engine);

}  // namespace tandrel::desktop
