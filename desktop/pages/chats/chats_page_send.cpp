// Sending from the compose bar: the one road from the line the operator
// typed to the engine. The line is an armed action, a directed request, a
// relayed chat, a mailbox note or plain chat, tried in that order; every
// refusal leaves the box as it was so the operator can mend it and send again.

#include <QLineEdit>
#include <QRegularExpression>
#include <QVariantMap>

#include <optional>

#include "core/ax25/tdn2_packet.h"
#include "desktop/engine/views/chats_view.h"
#include "desktop/engine/words/library_labels.h"
#include "desktop/links/bearer_policy.h"
#include "desktop/pages/chats/chats_page.h"
#include "desktop/pages/chats/compose_relay.h"
#include "desktop/pages/chats/compose_syntax.h"
#include "desktop/pages/common/file_settings.h"
#include "desktop/pages/common/waiting_traffic_dialog.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/echo_settings.h"
#include "desktop/rig/ptt_safety.h"
#include "desktop/widgets/plain_text.h"

namespace tandrel::desktop {

namespace {

QStringList routeHops(const QString& route) { return route.split(u';', Qt::SkipEmptyParts); }

bool isBroadcastOrGroup(const QString& destination) {
  const QString lower = destination.trimmed().toLower();
  return lower == QLatin1String("allcall") || transport::ax25::valid_tdn2_group_name(lower.toStdString());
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
  // A line at the box's limit was cut: it is refused before it is filed.
  if (composeInput->text().size() >= composeInput->maxLength()) {
    sendShowRefusal(tr("Message not sent"), composeLimitNote());
    return;
  }
  if (sendRefusesOverlongFsq(line)) return;
  if (armedActionNow()) {
    // Before the empty-box test: an armed request may go as it was loaded.
    sendArmedAction(line);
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
    if (relay_problem(relay, engine->localEndpoint(), relay_limits_for(engine)) != RelayProblem::None) return;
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
  const QStringList hops = syntax.relays.isEmpty() ? routeHops(routeForSend(syntax.destination)) : syntax.relays;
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
  if (relay_problem(relay, engine->localEndpoint(), relay_limits_for(engine)) != RelayProblem::None) return;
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
  const QString route = routeForSend(currentPeer);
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
  const QString route = routeForSend(peer);
  const bool verified = composeSendsVerified();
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

// The armed station action, sent with what the box now reads. Every stop
// keeps the action armed and the box as typed, so the line can be mended.
void ChatsPage::sendArmedAction(const QString& text) {
  if (compose_syntax_problem(text)) {
    updateComposeHint();
    return;
  }
  QStringList hops;
  QString destination = currentPeer;
  QString body = text;
  QString argument;
  DirectedCommand command = DirectedCommand::None;
  if (const std::optional<ComposeSyntax> syntax = parse_compose_syntax(text)) {
    hops = syntax->relays;
    destination = syntax->destination;
    body = syntax->body;
    argument = syntax->argument;
    command = syntax->command;
  }
  if (!hops.isEmpty()) {
    const ComposeRelay relay{hops, destination, body};
    if (relay_problem(relay, engine->localEndpoint(), relay_limits_for(engine)) != RelayProblem::None) return;
  } else {
    hops = routeHops(routeForSend(destination));
  }
  if (sendWarnsUnaddressable(destination, hops)) return;
  // A form for a group goes as plain unverified chat: members file no request.
  if (armedAction == ArmedAction::Payload && stagedName.isEmpty() && stagedFilePath.isEmpty() &&
      engine->isGroupPeer(destination)) {
    if (sendRefusesOverlongFsq(armedPayload)) return;
    const QString refusal =
        engine->sendMessage(destination, armedPayload, false, false, QString(), composeLocalOnlyFor(destination));
    if (!refusal.isEmpty()) {
      sendShowRefusal(tr("Form not sent"), refusal);
      return;
    }
    afterSent(text, destination);
    return;
  }
  SendRequest request;
  request.destination = destination.toStdString();
  request.local_only = composeLocalOnlyFor(destination);
  for (const QString& hop : hops) request.route.hops.push_back(hop.toStdString());
  switch (armedAction) {
    case ArmedAction::None: return;
    case ArmedAction::Query:
    case ArmedAction::MailboxRead: {
      request.command = command != DirectedCommand::None ? command : static_cast<DirectedCommand>(armedCommand);
      // Words after a resend trigger would make it a repeat-to-everyone; the
      // armed resend stays a bare request for the last message.
      const EchoAsk ask = readEchoAsk(request.command, body.toUtf8());
      const bool echoWords = ask.valid && !ask.text.trimmed().isEmpty();
      request.text = echoWords ? std::string() : body.toStdString();
      if (!argument.isEmpty()) request.filename = argument.toStdString();
      break;
    }
    case ArmedAction::Alert: {
      if (const QString blocker = armedBlockerFor(text); !blocker.isEmpty()) {
        explainArmedBlock(blocker);
        return;
      }
      request.command = command != DirectedCommand::None ? command : DirectedCommand::Alert;
      request.text = body.toStdString();
      break;
    }
    case ArmedAction::BrowseFiles: {
      const QString library = QStringLiteral("zvk-lib");
      if (isRoutedSharedFolderRequest(DirectedCommand::MailboxRead, library, hops)) {
        Q_EMIT serviceNoticeRequested(QStringLiteral("📄 ") + engine->libraryRouteRefusal(destination, hops));
        return;
      }
      QString reason;
      if (!engine->requestLibraryListing(destination, hops, &reason) && !reason.isEmpty())
        plainWarning(this, tr("Shared files"), reason);
      afterSent(text, destination);
      return;
    }
    case ArmedAction::Payload:
      request.text = armedPayload.toStdString();
      if (!stagedName.isEmpty()) {
        request.command = DirectedCommand::MailboxWrite;
        request.filename = stagedName.toStdString();
      }
      break;
    case ArmedAction::Repeat: {
      if (const QString blocker = armedBlockerFor(text); !blocker.isEmpty()) {
        explainArmedBlock(blocker);
        return;
      }
      request.command = static_cast<DirectedCommand>(armedCommand);
      request.text = body.toStdString();
      break;
    }
  }
  const BearerPolicy policy = policy_for(engine);
  if (!stagedFilePath.isEmpty() && policy.file_action_transfers) {
    QString reason;
    if (engine->sendReliableFile(destination, stagedFilePath, &reason) != 0) {
      afterSent(text, destination);
      return;
    }
    sendShowRefusal(tr("File not sent"),
                    reason.isEmpty() ? tr("The %1 file transfer could not be started.").arg(policy.name) : reason);
    return;
  }
  if (sendRefusesOverlongFsq(QString::fromStdString(request.text))) return;
  bool sent = false;
  QString refusal;
  engine->sendStationAction(request, sent, refusal);
  if (!sent) {
    sendShowRefusal(tr("Action not sent"), refusal.isEmpty() ? tr("The radio did not queue this action.") : refusal);
    return;
  }
  afterSent(text, destination);
}

void ChatsPage::afterSent(const QString& line, const QString& destination) {
  sendRemember(line);
  sendKeepConversation(destination);
  clearArmedAction();  // back to plain chat; clears the box when armed
  composeInput->clear();
  if (destination == currentPeer) {
    renderThread();
  } else {
    openChat(destination);
  }
}

// --- The compose bar's choices as the send path reads them ---

QString ChatsPage::routeForSend(const QString& destination) const {
  return effective_route(QString(), standingRoute(currentPeer), destination, currentPeer,
                         isBroadcastOrGroup(destination));
}

std::optional<bool> ChatsPage::composeLocalOnlyFor(const QString& destination) const {
  return localOnlyForSend(destination);
}

bool ChatsPage::composeVerifiedNow() const { return verifiedDeliverySelected(); }

bool ChatsPage::armedActionNow() const { return armedAction != ArmedAction::None; }

bool ChatsPage::composeRoutedDraftBlocked() {
  updateRoutedRoom();
  return routedOver;
}

bool ChatsPage::sendRefusesOverlongFsq(const QString& text) {
  return refuse_overlong_fsq_transmission(this, engine, text);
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
  // A full queue offers the waiting traffic's choices with the reason.
  showSendRefusal(this, engine, title, reason);
}

void ChatsPage::sendRemember(const QString& line) { rememberComposed(line); }

void ChatsPage::sendKeepConversation(const QString& peer) { keepConversation(peer); }

}  // namespace tandrel::desktop
