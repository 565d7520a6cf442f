#pragma once

// Relay routes typed in the compose bar: reading a relay line, choosing the
// route a send really takes and judging a route against this station's own
// address and what the running waveform can carry. Pure functions, so the
// send path, the route chip and the hint all judge a route the same way.

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

#include "core/station/conversation.h"

namespace tandrel::desktop {

class ChatsView;

// A chat sent through relays: hops in the order the message passes them,
// then the station it is for, each in canonical compose form.
struct ComposeRelay {
  QStringList hops;  // never empty in a parsed relay
  QString destination;
  QString text;  // trimmed; may be empty

  // The hops followed by the destination.
  QStringList path() const;
};

// What the running waveform allows of a relay route.
struct RelayLimits {
  bool singleRelay = false;  // at most one relay hop (AX1200, HX48)
};

enum class RelayProblem {
  None = 0,
  ThroughSelf = 1,
  EndsAtSelf = 2,
  RepeatedStation = 3,
  ChainTooLong = 4,
};

// A line of relay hops, destination and message with no request trigger.
std::optional<ComposeRelay> parse_compose_relay(const QString& line);
// The route a send uses: a typed route always; else the conversation's
// standing route, only for a message to that conversation's own station and
// never for a broadcast or a group.
QString effective_route(const QString& typedRoute, const QString& standingRoute, const QString& destination,
                        const QString& conversationPeer, bool broadcastOrGroup);
// Callers that know several own addresses ask once for each.
RelayProblem relay_problem(const ComposeRelay& relay, const QString& ownAddress, RelayLimits limits);
// The limits of the running waveform: one relay hop on AX1200 and HX48; none
// when FSQ runs, no radio runs or there is no engine.
RelayLimits relay_limits_for(const ChatsView* engine);
// The warning sentence for a route problem, empty for None; `waveform` is the
// running waveform's name ("FSQ", "AX1200", "HX48").
QString relay_problem_note(RelayProblem problem, const QString& waveform);
// NORLY, RFONLY and NOGATE with any SSID: path words, never relay stations.
bool isReservedAx25Alias(const QString& name);
// " You haven't heard X, Y yet." for the hops missing from the heard list.
QString unheard_hops_note(const QStringList& hops, const std::vector<HeardStation>& heard);

}  // namespace tandrel::desktop
