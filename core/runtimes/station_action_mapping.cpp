/*
 * Decides how AX1200 carries each directed command and whether the operator may be offered it as a
 * station action. One switch assigns the route, and the need test, the refusal reasons and the
 * offer all read that route, so they cannot disagree. The mapping from a received action back to a
 * command is a separate switch that has to be kept in step by hand.
 */
#include "core/runtimes/station_action_mapping.h"

namespace tandrel::engine {
namespace {

// The reasons are returned as views, which stay valid because they point at string literals.
constexpr std::string_view kOwnFileTransfer = "AX1200 sends this through its own file transfer.";
constexpr std::string_view kNoEquivalent = "This action has no AX1200 equivalent.";
constexpr std::string_view kNotAnAction = "This is not a station action.";
constexpr std::string_view kFixedSpeed =
    "AX1200 runs at a fixed 1200 baud; Live and Verified are delivery policies rather than modem speeds.";
constexpr std::string_view kProfileForbids =
    "Station actions are off on the APRS coexistence profile \xE2\x80\x94 a shared APRS channel must not carry "
    "them. Switch to the dedicated profile.";
constexpr std::string_view kDirected = "Station actions are directed; pick a station.";
constexpr std::string_view kPeerCannot = "This station doesn't answer station actions.";

std::int32_t value(DirectedCommand command) { return static_cast<std::int32_t>(command); }

}  // namespace

Ax1200CommandMapping ax1200_mapping_for_command(DirectedCommand command) {
  using R = Ax1200CommandRoute;
  using A = Tdn2StationAction;
  const auto action = [](A a) { return Ax1200CommandMapping{R::station_action, a}; };
  switch (command) {
    // Outside the station_action route the action is only a filler, so callers must test the route
    // first.
    case DirectedCommand::None: return {R::plain, A::signal_report};
    case DirectedCommand::SignalReport: return action(A::signal_report);
    case DirectedCommand::Repeat: return action(A::repeat);
    case DirectedCommand::DelayedRepeat: return action(A::delayed_repeat);
    case DirectedCommand::Location: return action(A::qth);
    case DirectedCommand::News: return action(A::qtc);
    case DirectedCommand::Alert: return action(A::alert);
    case DirectedCommand::Relay: return {R::relay, A::signal_report};
    case DirectedCommand::MailboxWrite: return action(A::mailbox_write);
    case DirectedCommand::MailboxRead: return action(A::mailbox_read);
    case DirectedCommand::Software: return action(A::software);
    case DirectedCommand::HeardList: return action(A::heard_list);
    case DirectedCommand::SpeedUp:
    case DirectedCommand::SpeedDown: return {R::speed, A::signal_report};
    case DirectedCommand::Wake: return action(A::wake);
    case DirectedCommand::FileTransfer: return {R::file_transfer, A::signal_report};
    default: return {R::unavailable, A::signal_report};
  }
}

// This is not a strict inverse: repeat_to_all comes back as Repeat, and both shared-file actions
// come back as MailboxRead, which maps forward to mailbox_read.
std::optional<DirectedCommand> ax1200_command_for_action(Tdn2StationAction action) {
  using A = Tdn2StationAction;
  switch (action) {
    case A::signal_report: return DirectedCommand::SignalReport;
    case A::repeat:
    case A::repeat_to_all: return DirectedCommand::Repeat;
    case A::delayed_repeat: return DirectedCommand::DelayedRepeat;
    case A::qth: return DirectedCommand::Location;
    case A::qtc: return DirectedCommand::News;
    case A::heard_list: return DirectedCommand::HeardList;
    case A::software: return DirectedCommand::Software;
    case A::wake: return DirectedCommand::Wake;
    case A::alert: return DirectedCommand::Alert;
    case A::mailbox_write: return DirectedCommand::MailboxWrite;
    case A::mailbox_read:
    case A::shared_files_list:
    case A::shared_file_fetch: return DirectedCommand::MailboxRead;
    default: return std::nullopt;
  }
}

bool ax1200_command_needs_station_actions(DirectedCommand command) {
  return ax1200_mapping_for_command(command).route == Ax1200CommandRoute::station_action;
}

// The checks run from the command itself to the profile, the addressee and the peer, and the first
// one that fails supplies the reason. A command that fails several therefore reports the most
// basic obstacle.
Ax1200ActionOffer ax1200_action_offer(DirectedCommand command, bool profile_allows, bool to_station,
                                      std::optional<std::uint32_t> capabilities) {
  if (value(command) > 17 || value(command) < 0) return {false, ax1200_command_unavailable_reason(command), false};
  if (!ax1200_command_needs_station_actions(command)) {
    // None and Relay need their own text, because the reason lookup returns an empty view for the
    // plain and relay routes.
    switch (command) {
      case DirectedCommand::None:
      case DirectedCommand::Relay: return {false, kNotAnAction, false};
      default: return {false, ax1200_command_unavailable_reason(command), false};
    }
  }
  if (!profile_allows) return {false, kProfileForbids, false};
  if (!to_station) return {false, kDirected, false};
  // An unknown capability word does not refuse: only a known one without the bit does. With 0x0FFF
  // the action is refused, with 0x1000 it is offered, and with no word it is offered too. This is
  // the one refusal that sets peer_cannot_answer.
  if (capabilities && (*capabilities & kAx1200PeerAnswersStationActions) == 0) return {false, kPeerCannot, true};
  return {true, {}, false};
}

std::string_view ax1200_command_unavailable_reason(DirectedCommand command) {
  switch (ax1200_mapping_for_command(command).route) {
    case Ax1200CommandRoute::speed: return kFixedSpeed;
    case Ax1200CommandRoute::file_transfer: return kOwnFileTransfer;
    case Ax1200CommandRoute::unavailable: return kNoEquivalent;
    default: return {};
  }
}

}  // namespace tandrel::engine
