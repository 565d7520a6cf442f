// The note under the compose box: in a sentence or two, what the typed line
// will do (where it goes and through whom, what a request asks, what is
// wrong with an address or route), and whether the compose bar can be used.

#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <QToolButton>

#include "desktop/engine/views/chats_view.h"
#include "desktop/links/bearer_policy.h"
#include "desktop/pages/chats/chats_page.h"
#include "desktop/pages/chats/compose_relay.h"
#include "desktop/pages/chats/compose_syntax.h"
#include "desktop/profile/echo_settings.h"
#include "desktop/widgets/glyph_stand_in.h"

namespace tandrel::desktop {

namespace {

// A before B with one space; B alone when A is empty.
QString joined(const QString& a, const QString& b) { return a.isEmpty() ? b : a + u' ' + b; }

bool hasWordsToRepeat(const ComposeSyntax& syntax) {
  const EchoAsk ask = readEchoAsk(syntax.command, syntax.body.toUtf8());
  return ask.valid && !ask.text.trimmed().isEmpty();
}

QString requestPhrase(const ComposeSyntax& s) {
  const QString trigger = QString(QLatin1Char(command_to_trigger(s.command)));
  const QString to = s.destination.toUpper();
  QStringList hops;
  for (const QString& hop : s.relays) hops << hop.toUpper();
  const QString via = hops.isEmpty() ? QString() : QObject::tr(" via %1").arg(hops.join(QObject::tr(" then ")));
  const auto phrase = [&](const char* text) { return QObject::tr(text).arg(trigger, to, via); };
  switch (s.command) {
    case DirectedCommand::SignalReport: return phrase("%1 asks %2 how they're hearing you%3.");
    case DirectedCommand::Repeat:
      return hasWordsToRepeat(s) ? phrase("%1 asks %2 to repeat your text to everyone%3.")
                                 : phrase("%1 asks %2 to resend their last message to you%3.");
    case DirectedCommand::DelayedRepeat:
      return hasWordsToRepeat(s) ? phrase("%1 asks %2 to repeat your text to everyone%3.")
                                 : phrase("%1 asks %2 to repeat after a short pause%3.");
    case DirectedCommand::Location: return phrase("%1 asks %2 where they are%3.");
    case DirectedCommand::News: return phrase("%1 asks %2 what's new%3.");
    case DirectedCommand::Alert: return phrase("%1 sounds the alarm at %2's radio and shows your words%3.");
    case DirectedCommand::MailboxWrite:
      return s.argument.isEmpty()
                 ? phrase("%1 will store a mail message for %2%3.")
                 : QObject::tr("%1 will store a mail message for %2%3, filed as \"%4\".").arg(trigger, to, via, s.argument);
    case DirectedCommand::MailboxRead:
      return s.argument.isEmpty()
                 ? phrase("%1 asks %2 for a file from their mailbox%3 — name it between the brackets.")
                 : QObject::tr("%1 asks %2 to send back \"%4\" from their mailbox%3.").arg(trigger, to, via, s.argument);
    case DirectedCommand::Software: return phrase("%1 asks %2 what it supports%3.");
    case DirectedCommand::HeardList: return phrase("%1 asks %2 who they can hear%3.");
    case DirectedCommand::SpeedUp: return phrase("%1 asks %2 to switch one speed faster%3.");
    case DirectedCommand::SpeedDown: return phrase("%1 asks %2 to switch one speed slower%3.");
    case DirectedCommand::Wake: return phrase("%1 sounds the alarm at %2's radio%3.");
    default: return {};
  }
}

QString requestStyle(DirectedCommand command) {
  switch (command) {
    case DirectedCommand::Alert:
    case DirectedCommand::Wake: return QStringLiteral("alert");
    case DirectedCommand::MailboxWrite: return QStringLiteral("mailbox");
    case DirectedCommand::MailboxRead: return QStringLiteral("mailboxRead");
    default: return QStringLiteral("query");
  }
}

bool isMailboxLine(const QString& line) {
  return line.trimmed().startsWith(u'#');
}

}  // namespace

QString ChatsPage::composeLimitNote() const {
  return tr("⚠ The message box holds at most %L1 characters, and what went past that was left out. Shorten the "
            "message, or send the text as a file.")
      .arg(composeInput->maxLength());
}

void ChatsPage::updateComposeHint() {
  const auto [note, style] = composeHintFor(composeInput->text());
  composeNote->setText(note);
  setComposeStyle(style);
  updateRoutedRoom();
  // Relay syntax typed or taken away changes how the line goes.
  updateDeliveryChip();
}

std::pair<QString, QString> ChatsPage::composeHintFor(const QString& line) const {
  // The line cuts what goes past its limit (a long paste); say so, since the
  // cut text is not what was meant to go.
  if (line.size() >= composeInput->maxLength()) return {composeLimitNote(), QStringLiteral("relay")};
  const QString own = engine ? engine->localEndpoint() : QString();
  QString style;
  if (const auto problem = compose_syntax_problem(line)) {
    return {tr("⚠ %1 Fix the address, or delete it to send the line as an ordinary message.").arg(problem->message),
            QStringLiteral("relay")};
  }
  const auto syntax = parse_compose_syntax(line);
  const bool request = syntax && syntax->command != DirectedCommand::None;
  const QString phrase = request ? requestPhrase(*syntax) : QString();
  const BearerPolicy policy = policy_for(engine);
  QString note;
  if (armedAction != ArmedAction::None) {
    // An armed station action words the note, and tints by its own key.
    const QString blocker = armedBlockerFor(line.trimmed());
    if (!syntax || syntax->relays.isEmpty()) {
      const QString text = blocker.isEmpty() ? armedHint
                                             : tr("%1  ·  %2 → %3. Esc cancels.")
                                                   .arg(blocker, armedActionPhrase(), callsign_display(currentPeer));
      return {joined(phrase, text), armedStyleKey()};
    }
    const ComposeRelay relay{syntax->relays, syntax->destination, syntax->body};
    const RelayProblem problem = relay_problem(relay, own, relay_limits_for(engine));
    if (problem != RelayProblem::None) return {relay_problem_note(problem, policy.name), QStringLiteral("relay")};
    QString route;
    if (relay.hops.size() == 1) {
      route = tr("↪ %1 → %2, relayed by %3 — %3 hears it and retransmits it, and %2 sees it as coming from you. "
                 "Press Enter to send. Esc cancels.")
                  .arg(armedActionPhrase(), relay.destination.toUpper(), relay.hops.front().toUpper());
    } else {
      const std::vector<HeardStation> none;
      route = tr("↪ %1 → %2 along the route %3. Every hop is a separate transmission, so give it time. Press Enter "
                 "to send. Esc cancels.")
                  .arg(armedActionPhrase(), relay.destination.toUpper(), relay_path_prose(relay.path())) +
              unheard_hops_note(relay.hops, engine ? engine->heardStations() : none);
    }
    route = joined(phrase, route);
    if (!blocker.isEmpty()) route = blocker + QStringLiteral("  ·  ") + route;
    return {route, QStringLiteral("relay")};
  }
  if (syntax && !syntax->relays.isEmpty()) {
    const ComposeRelay relay{syntax->relays, syntax->destination, syntax->body};
    style = QStringLiteral("relay");
    const RelayProblem problem = relay_problem(relay, own, relay_limits_for(engine));
    if (problem != RelayProblem::None) {
      note = relay_problem_note(problem, policy.name);
    } else if (relay.hops.size() == 1) {
      const QString hop = relay.hops.front().toUpper();
      const QString to = relay.destination.toUpper();
      note = tr("↪ Relay: %1 will hear this and retransmit it to %2 — %2 sees it as coming from you, marked \"via %1\".")
                 .arg(hop, to);
      if (policy.relay_single_frame) {
        note += tr(" On %1 it goes out Live in a single frame, so keep it short — a long one is refused rather than "
                   "split.")
                    .arg(policy.name);
      }
      note = joined(phrase, note);
    } else {
      const std::vector<HeardStation> none;
      note = tr("↪ Relay path: %1 — %2 sees it as coming from you. Every hop is a separate transmission, so give it "
                "time, and each station has to be listening and willing to relay.")
                 .arg(relay_path_prose(relay.path()), relay.destination.toUpper()) +
             unheard_hops_note(relay.hops, engine ? engine->heardStations() : none);
      note = joined(phrase, note);
    }
  } else if (request && !phrase.isEmpty()) {
    style = requestStyle(syntax->command);
    note = tr("%1 It goes out exactly as the box reads.").arg(phrase);
  } else if (!isMailboxLine(line)) {
    const QString route = routeForSend(currentPeer);
    if (route.isEmpty()) {
      note = tr("Messages wait for a clear channel before transmitting — you can cancel any time before the radio keys.");
    } else {
      note = tr("↗ Goes to %1.").arg(relay_path_prose(route.split(u';', Qt::SkipEmptyParts) + QStringList{currentPeer}));
      if (policy.relay_sent_live) note += u' ' + tr("Sent Live — a relayed message cannot be acknowledged packet by packet.");
    }
  } else if (currentPeer != QLatin1String("allcall")) {
    style = QStringLiteral("mailbox");
    static const QRegularExpression named(QStringLiteral("^\\s*#\\[([^\\]\\n]{1,40})\\]"));
    const QString name = named.match(line).captured(1).trimmed();
    note = name.isEmpty() ? tr("✉ Mailbox: this will be stored at %1 — they read it from their Inbox any time, even if "
                               "they're not listening now. Use #[name] to give it a file name.")
                                .arg(callsign_display(currentPeer))
                          : tr("✉ Mailbox: stored at %1 as \"%2\" — they read it from their Inbox any time, even if "
                               "they're not listening now.")
                                .arg(callsign_display(currentPeer), name);
  } else {
    style = QStringLiteral("mailbox");
    note = tr("⚠ A mailbox message goes to one station — open a chat with the station you want to leave it for.");
  }
  const QString cost = composeCostLine();
  if (!cost.isEmpty()) note = note.isEmpty() ? cost : cost + QStringLiteral("  ·  ") + note;
  return {note, style};
}

void ChatsPage::setComposeStyle(const QString& key) { applyComposeStyle(key); }

QString ChatsPage::composeCostLine() const {
  const QString ax = ax1200ComposeCost();
  return ax.isEmpty() ? hx48ComposeCost() : ax;
}

void ChatsPage::noteStartFailure(const QString& reasonAndMend) {
  if (reasonAndMend == lastStartFailure) return;
  lastStartFailure = reasonAndMend;
  updateComposeAvailability();
}

void ChatsPage::updateComposeAvailability() {
  const bool radioOn = engine && (engine->running() || assumeRadioRunning);
  const bool usable = radioOn && !currentPeer.isEmpty();
  composeInput->setEnabled(usable);
  // The slot chip keeps what its own update decides: set on here and off
  // there, every refresh would repaint it and leave it usable on a waveform
  // without slots.
  slotChip->setEnabled(usable && slotChipApplies());
  deliveryChip->setEnabled(usable);
  // Send is decided once, by the routed-room check, which holds it while the
  // bar is not usable, a relayed chat is too long or a loaded action still
  // lacks its words or file name (the button's tool tip says what is missing).
  updateRoutedRoom();
  if (usable) {
    composeInput->setPlaceholderText(tr("Type a message… (#note leaves it in their mailbox)"));
    updateComposeHint();
    return;
  }
  composeInput->setPlaceholderText(radioOn ? tr("No conversation selected") : tr("Radio is off"));
  // After a failed start, pressing Start again would fail the same way: the
  // note says why and what to mend instead. The ＋ names the
  // new-conversation button; where no font draws it, it is said as the
  // plain plus the button's own stand-in looks like.
  composeNote->setText(textWithPlainStandIns(
      radioOn ? tr("Pick a conversation on the left, or press ＋ to start one with any callsign.")
      : lastStartFailure.isEmpty()
          ? tr("The radio is off, so nothing can be sent or heard. Press Start radio in the top bar or "
               "on the Radio page, or click the strip above.")
          : tr("The radio is off, so nothing can be sent or heard. The last start failed: %1").arg(lastStartFailure),
      composeNote->font()));
  setComposeStyle(QString());
}

}  // namespace tandrel::desktop
