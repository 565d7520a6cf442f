// Sending from the compose bar: the one road from the line the operator
// typed to the engine. The line is an armed action, a directed request, a
// relayed chat, a mailbox note or plain chat, tried in that order; every
// refusal leaves the box as it was so the operator can mend it and send again.

#include <QLineEdit>
#include <QRegularExpression>
#include <QVariantMap>

#include <optional>

#include "core/ax25/tdn2_packet.h"
#include "desktop/engine/engine_controller.h"
#include "desktop/engine/library_labels.h"
#include "desktop/links/bearer_policy.h"
#include "desktop/pages/chats_page.h"
#include "desktop/pages/compose_relay.h"
#include "desktop/pages/compose_syntax.h"
#include "desktop/pages/file_settings.h"
#include "desktop/profile/app_paths.h"
#include "desktop/rig/ptt_safety.h"
#include "desktop/widgets/plain_text.h"

namespace tandrel::desktop {

namespace {

QStringList routeHops(const QString& route) { return route.split(u';', Qt::SkipEmptyParts); }

bool isBroadcastOrGroup(const QString& destination) {
  const QString lower = destination.trimmed().toLower();
  return lower == QLatin1String("allcall") || transport::ax25::valid_tdn2_group_name(lower.toStdString());
}

RelayLimits limitsFor(const EngineController* engine) {
  const BearerPolicy policy = policy_for(engine);
  const bool running = engine && engine->running();
  return RelayLimits{running && policy.max_relay_hops >= 0 && policy.max_relay_hops <= 1};
}

// A line that starts with '#': a note left in the open conversation's mailbox,
// with an optional bracketed name.
std::optional<std::pair<QString, QString>> mailboxLine(const QString& line) {
  static const QRegularExpression pattern(QStringLiteral("^\\s*#(?:\\[([^\\]\\n]{1,40})\\])?\\s*(.*)$"),
                                          QRegularExpression::DotMatchesEverythingOption);
  const QRegularExpressionMatch match = pattern.match(line);
  if (!match.hasMatch()) return std::nullopt;
  return std::make_pair(match.captured(1).trimmed(), match.captured(2).trimmed());
}

}  // namespace

void ChatsPage::sendCurrent() {
  const QString line = composeInput->text().trimmed();
  if (currentPeer.isEmpty() || !engine || (!engine->running() && !assumeRadioRunning)) return;
  if (sendRefusesOverlongFsq(line)) return;
  if (armedActionNow()) {
    // Armed actions are sent by the Actions menu's share of the bar, which
    // may go with an empty box; nothing of theirs goes by this road yet.
    return;
  }
  if (line.isEmpty()) return;
  if (compose_syntax_problem(line)) {
    updateComposeHint();
    return;
  }
  if (composeRoutedDraftBlocked()) return;
  if (const auto syntax = parse_compose_syntax(line); syntax && syntax->command != DirectedCommand::None) {
    sendDirectedRequest(line, *syntax);
    return;
  }
  if (const auto relay = parse_compose_relay(line)) {
    sendRelayedChat(line, *relay);
    return;
  }
  if (const auto note = mailboxLine(line)) {
    sendMailboxNote(line, note->first, note->second);
    return;
  }
  sendPlainChat(line);
}

void ChatsPage::sendDirectedRequest(const QString& line, const ComposeSyntax& syntax) {
  if (!syntax.relays.isEmpty()) {
    const ComposeRelay relay{syntax.relays, syntax.destination, syntax.body};
    if (relay_problem(relay, engine->localEndpoint(), limitsFor(engine)) != RelayProblem::None) return;
  }
  switch (syntax.command) {
    case DirectedCommand::Alert:
    case DirectedCommand::MailboxWrite:
      if (syntax.body.isEmpty() && syntax.argument.isEmpty()) return;
      break;
    case DirectedCommand::MailboxRead:
      if (syntax.argument.isEmpty()) return;
      break;
    default: break;
  }
  SendRequest request;
  request.destination = syntax.destination.toStdString();
  request.local_only = composeLocalOnlyFor(syntax.destination);
  const QStringList hops = syntax.relays.isEmpty() ? routeHops(composeRouteFor(syntax.destination)) : syntax.relays;
  if (syntax.command == DirectedCommand::MailboxRead && !hops.isEmpty() &&
      isReservedLibraryName(syntax.argument.toStdString())) {
    // Browsing a shared folder goes direct only: say so and queue nothing.
    Q_EMIT serviceNoticeRequested(QStringLiteral("📄 ") + engine->libraryRouteRefusal(syntax.destination, hops));
    return;
  }
  if (sendWarnsUnaddressable(syntax.destination, hops)) return;
  for (const QString& hop : hops) request.route.hops.push_back(hop.toStdString());
  request.command = syntax.command;
  request.text = syntax.body.toStdString();
  if (!syntax.argument.isEmpty()) request.filename = syntax.argument.toStdString();
  bool sent = false;
  QString refusal;
  engine->sendStationAction(request, sent, refusal);
  if (sent) {
    afterSent(line, syntax.destination);
    return;
  }
  sendShowRefusal(tr("Action not sent"), refusal.isEmpty() ? tr("The radio did not queue this action.") : refusal);
}

void ChatsPage::sendRelayedChat(const QString& line, const ComposeRelay& relay) {
  if (relay.text.isEmpty()) return;
  if (relay_problem(relay, engine->localEndpoint(), limitsFor(engine)) != RelayProblem::None) return;
  // Where a relayed chat cannot be verified end to end, it is not asked for.
  const bool verified = policy_for(engine).relay_sent_live ? false : composeVerifiedNow();
  if (sendWarnsUnaddressable(relay.destination, relay.hops)) return;
  const QString refusal = engine->sendMessage(relay.destination, relay.text, false, verified, relay.hops.join(u';'),
                                              composeLocalOnlyFor(relay.destination));
  if (!refusal.isEmpty()) {
    sendShowRefusal(tr("Message not sent"), refusal);
    return;
  }
  afterSent(line, relay.destination);
}

void ChatsPage::sendMailboxNote(const QString& line, const QString& name, const QString& note) {
  if (note.isEmpty() || currentPeer == QLatin1String("allcall")) return;
  SendRequest request;
  request.destination = currentPeer.toStdString();
  request.local_only = composeLocalOnlyFor(currentPeer);
  request.command = DirectedCommand::MailboxWrite;
  const QString route = composeRouteFor(currentPeer);
  if (!route.isEmpty()) request.route = MessageRoute::from_wire(route.toStdString());
  QStringList hops;
  for (const std::string& hop : request.route.hops) hops << QString::fromStdString(hop);
  if (sendWarnsUnaddressable(currentPeer, hops)) return;
  request.text = note.toStdString();
  if (!name.isEmpty()) request.filename = name.toStdString();
  bool sent = false;
  QString refusal;
  engine->sendStationAction(request, sent, refusal);
  if (sent) {
    afterSent(line, currentPeer);
    return;
  }
  // A mailbox note is never held in the queue, so no waiting-traffic choices.
  plainWarning(this, tr("Mailbox message not sent"),
               refusal.isEmpty() ? tr("The radio did not queue this mailbox message.") : refusal);
}

void ChatsPage::sendPlainChat(const QString& line) {
  const QString peer = currentPeer;
  const QString route = composeRouteFor(peer);
  const bool verified = !route.isEmpty() && policy_for(engine).relay_sent_live ? false : composeVerifiedNow();
  if (sendWarnsUnaddressable(peer, routeHops(route))) return;
  const bool broadcast = peer == QLatin1String("allcall");
  const QString refusal = engine->sendMessage(peer, line, broadcast, verified, route, composeLocalOnlyFor(peer));
  if (!refusal.isEmpty()) {
    sendShowRefusal(tr("Message not sent"), refusal);
    return;
  }
  afterSent(line, peer);
}

// The Inbox's reply by mailbox: the station's conversation with its mailbox
// syntax in the box, for the operator to finish and send.
void ChatsPage::composeMailboxReply(const QString& peer) {
  openChat(peer);
  composeInput->setText(build_compose_syntax({}, currentPeer, DirectedCommand::MailboxWrite, {}, {}, false));
  composeInput->setFocus(Qt::OtherFocusReason);
  updateComposeHint();
}

void ChatsPage::afterSent(const QString& line, const QString& destination) {
  sendRemember(line);
  sendKeepConversation(destination);
  composeInput->clear();
  if (destination == currentPeer) {
    renderThread();
  } else {
    openChat(destination);
  }
}

// --- The compose bar's choices as the send path reads them ---

QString ChatsPage::composeRouteFor(const QString& destination) const {
  return effective_route(QString(), standingRoute(currentPeer), destination, currentPeer,
                         isBroadcastOrGroup(destination));
}

std::optional<bool> ChatsPage::composeLocalOnlyFor(const QString& destination) const {
  return localOnlyForSend(destination);
}

bool ChatsPage::composeVerifiedNow() const { return verifiedDeliverySelected(); }

bool ChatsPage::armedActionNow() const { return armedAction != ArmedAction::None; }

bool ChatsPage::composeRoutedDraftBlocked() {
  // Without the routed-room line no draft is blocked here; the engine still
  // refuses a relayed chat its route cannot carry.
  return false;
}

bool ChatsPage::sendRefusesOverlongFsq(const QString& text) {
  if (!engine || engine->primaryKind() != 1) return false;
  const RadioConfig& config = engine->runningConfig();
  const std::string utf8 = text.toUtf8().toStdString();
  const auto lead = std::chrono::milliseconds(std::clamp(config.pttLeadMs, 0, 5000));
  const auto tail = std::chrono::milliseconds(std::clamp(config.pttTailMs, 0, 5000));
  if (fsq_fits_one_transmission(config.fsqMode, utf8, lead, tail)) return false;
  const auto airtime = fsq_estimated_airtime(config.fsqMode, utf8, lead, tail);
  plainWarning(this, tr("Too long for one transmission"),
               tr("At %1 this would be on the air for about %2 seconds, and one transmission may last at most %3 "
                  "seconds - the transmitter watchdog would cut it off part way through.\n\nShorten it, send it as "
                  "several shorter messages, or choose a faster FSQ speed. A long file can go as a file transfer from "
                  "the Files page, which sends it in short parts.")
                   .arg(QString::fromStdString(std::string(fsq_mode_info(config.fsqMode).label)))
                   .arg(airtime.count() / 1000)
                   .arg(120));
  return true;
}

bool ChatsPage::sendWarnsUnaddressable(const QString& destination, const QStringList& hops) {
  QString reason = engine->transmitAddressWarning(destination);
  for (const QString& hop : hops) {
    if (!reason.isEmpty()) break;
    reason = engine->transmitAddressWarning(hop);
  }
  if (reason.isEmpty()) return false;
  plainWarning(this, tr("Address cannot be sent on this waveform"), reason);
  return true;
}

void ChatsPage::sendShowRefusal(const QString& title, const QString& reason) {
  // The waiting-traffic choices for a full queue come with the waiting dialog.
  plainWarning(this, title, reason);
}

void ChatsPage::sendRemember(const QString& line) { rememberComposed(line); }

void ChatsPage::sendKeepConversation(const QString& peer) { keepConversation(peer); }

}  // namespace tandrel::desktop
