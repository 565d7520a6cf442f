#pragma once

#include "core/ax25/tdn2_packet.h"
#include "core/station/protocol_triggers.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace tandrel::engine {

using transport::ax25::Tdn2StationAction;

// How a directed command travels on AX1200.
enum class Ax1200CommandRoute : std::uint8_t {
  plain = 0,
  station_action = 1,
  file_transfer = 2,
  speed = 3,
  relay = 4,
  unavailable = 5,
};

struct Ax1200CommandMapping {
  Ax1200CommandRoute route = Ax1200CommandRoute::unavailable;
  Tdn2StationAction action = Tdn2StationAction::signal_report;  // meaningful for station_action only

  friend bool operator==(const Ax1200CommandMapping&, const Ax1200CommandMapping&) = default;
};

struct Ax1200ActionOffer {
  bool available = false;
  std::string_view reason;          // empty when available
  bool peer_cannot_answer = false;  // the refusal comes from the peer's announced capabilities
};

// The capability-word bit of a peer that answers station actions.
inline constexpr std::uint32_t kAx1200PeerAnswersStationActions = 0x1000;

Ax1200CommandMapping ax1200_mapping_for_command(DirectedCommand command);
std::optional<DirectedCommand> ax1200_command_for_action(Tdn2StationAction action);
bool ax1200_command_needs_station_actions(DirectedCommand command);
Ax1200ActionOffer ax1200_action_offer(DirectedCommand command, bool profile_allows, bool to_station,
                                      std::optional<std::uint32_t> capabilities);
std::string_view ax1200_command_unavailable_reason(DirectedCommand command);

}  // namespace tandrel::engine
