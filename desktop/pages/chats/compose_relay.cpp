/*
 * Turns a typed line into a relay path, decides which route a message takes, and explains why a
 * path cannot be used. A line is parsed first, then relay_problem checks the result against the
 * limits from relay_limits_for, and relay_problem_note words the outcome. The functions share no
 * state.
 */
#include "desktop/pages/chats/compose_relay.h"

#include <QObject>
#include <QSet>

#include "desktop/engine/views/chats_view.h"
#include "desktop/links/bearer_policy.h"
#include "desktop/pages/chats/compose_syntax.h"

namespace tandrel::desktop {

QStringList ComposeRelay::path() const {
  QStringList all = hops;
  all << destination;
  return all;
}

std::optional<ComposeRelay> parse_compose_relay(const QString& line) {
  const auto syntax = parse_compose_syntax(line);
  // A trigger right after the destination makes the line a station request.
  if (!syntax || syntax->relays.isEmpty() || syntax->command != DirectedCommand::None) return std::nullopt;
  // The broadcast words name no station, so they never relay nor receive one.
  for (const QString& name : syntax->relays + QStringList{syntax->destination}) {
    if (name == QLatin1String("allcall") || name == QLatin1String("cqcqcq")) return std::nullopt;
  }
  return ComposeRelay{syntax->relays, syntax->destination, syntax->body};
}

// A typed route wins outright, even for a broadcast or group. The standing one is used only when
// the destination is the conversation's peer, compared without case or outer spaces, so " W1ABC "
// matches "w1abc". An empty result means no route.
QString effective_route(const QString& typedRoute, const QString& standingRoute, const QString& destination,
                        const QString& conversationPeer, bool broadcastOrGroup) {
  if (!typedRoute.isEmpty()) return typedRoute;
  const QString dest = destination.trimmed().toLower();
  const QString peer = conversationPeer.trimmed().toLower();
  if (broadcastOrGroup || dest.isEmpty() || peer.isEmpty()) return {};
  // A standing relay belongs to its own conversation.
  return dest == peer ? standingRoute : QString();
}

// Returns the first problem found, so the order decides what the operator is told. The hops are
// tested for the own address first, which leaves the second test to match only the destination.
// With no own address, both are skipped.
RelayProblem relay_problem(const ComposeRelay& relay, const QString& ownAddress, RelayLimits limits) {
  const QString own = canonical_compose_address(ownAddress);
  const QStringList path = relay.path();
  if (!own.isEmpty() && relay.hops.contains(own)) return RelayProblem::ThroughSelf;
  if (!own.isEmpty() && path.contains(own)) return RelayProblem::EndsAtSelf;
  // A set drops repeats: hops a and b with destination a make a path of 3 but a set of 2.
  if (QSet<QString>(path.begin(), path.end()).size() < path.size()) return RelayProblem::RepeatedStation;
  if (limits.singleRelay && relay.hops.size() > 1) return RelayProblem::ChainTooLong;
  return RelayProblem::None;
}

RelayLimits relay_limits_for(const ChatsView* engine) {
  if (!engine || !engine->running()) return RelayLimits{};
  const BearerPolicy policy = policy_for(engine);
  // A negative hop count does not limit the path to a single relay; 0 and 1 do.
  return RelayLimits{policy.max_relay_hops >= 0 && policy.max_relay_hops <= 1};
}

QString relay_problem_note(RelayProblem problem, const QString& waveform) {
  switch (problem) {
    case RelayProblem::ThroughSelf:
      return QObject::tr("⚠ You can't relay through yourself — the relay station must be someone else.");
    case RelayProblem::EndsAtSelf: return QObject::tr("⚠ That route ends back at you. Pick a different station to send to.");
    case RelayProblem::RepeatedStation:
      return QObject::tr("⚠ A station appears twice in that route — each one can only pass the message on once, so the "
                         "chain would stop there.");
    case RelayProblem::ChainTooLong:
      return QObject::tr("⚠ %1 passes a message through one relay, not a chain — name a single station to carry it. FSQ "
                         "carries the longer route.")
          .arg(waveform);
    case RelayProblem::None: break;
  }
  return {};
}

// Only the part before the first hyphen counts, in either case, so "norly-1" is reserved too.
bool isReservedAx25Alias(const QString& name) {
  const QString word = name.trimmed().section(u'-', 0, 0).toUpper();
  return word == QLatin1String("NORLY") || word == QLatin1String("RFONLY") || word == QLatin1String("NOGATE");
}

// Names the hops missing from the heard list, in path order. The text starts with a space so that
// it can follow another sentence, and is empty when every hop was heard.
QString unheard_hops_note(const QStringList& hops, const std::vector<HeardStation>& heard) {
  QSet<QString> calls;
  for (const HeardStation& station : heard) calls.insert(QString::fromStdString(station.call));
  QStringList unheard;
  for (const QString& hop : hops) {
    if (!calls.contains(hop)) unheard << hop.toUpper();
  }
  if (unheard.isEmpty()) return {};
  return QObject::tr(" You haven't heard %1 yet.").arg(unheard.join(QStringLiteral(", ")));
}

}  // namespace tandrel::desktop
