// The Actions and Files menus of a station conversation. No row transmits:
// a row arms an action, which loads a directed line into the compose box;
// only Enter or Send puts it on the air.

#include <QAccessible>
#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <QToolButton>
#include <QToolTip>

#include "desktop/engine/views/chats_view.h"
#include "desktop/pages/chats/chats_page.h"
#include "desktop/pages/chats/compose_syntax.h"
#include "desktop/pages/inbox/forms.h"
#include "desktop/profile/echo_settings.h"
#include "desktop/widgets/plain_text.h"
#include "desktop/widgets/prompt_hook.h"

namespace tandrel::desktop {
namespace {

// Builds the conversation's two menus and keeps one armed action as shared state on the page: its
// kind, command number and hint. A menu row usually leads to a handler that calls armAction, which
// resets that state, has loadComposeSyntax write the line, then sets the placeholder, button verb
// and style. armedBlocker later reads the box back to tell whether the line is complete, and
// clearArmedAction undoes the arming. Rows are built once, so refreshActionRows fits them to the
// current peer each time the Actions menu opens.
const char* kComposePlaceholder = "Type a message… (#note leaves it in their mailbox)";

}  // namespace

// Splits a line starting with # into an optional bracketed part and the remaining text, both
// trimmed. "#[Net] call me" gives "Net" and "call me"; "#hello" gives an empty first part and
// "hello". A lone "#" still matches with both parts empty, so a caller has to check for that. An
// empty bracket pair, or one holding more than 40 characters, does not match the bracket group and
// stays in the text.
std::optional<ComposeMailbox> parse_compose_mailbox(const QString& line) {
  // The option lets the final group run across line breaks, so a pasted multi-line note is
  // captured whole.
  static const QRegularExpression pattern(QStringLiteral("^\\s*#(?:\\[([^\\]\\n]{1,40})\\])?\\s*(.*)$"),
                                          QRegularExpression::DotMatchesEverythingOption);
  const QRegularExpressionMatch match = pattern.match(line);
  if (!match.hasMatch()) return std::nullopt;
  return ComposeMailbox{match.captured(1).trimmed(), match.captured(2).trimmed()};
}

void ChatsPage::buildActionsMenu() {
  actionsMenu = new QMenu(this);
  actionsMenu->setObjectName(QStringLiteral("actionsMenu"));
  actionsMenu->setToolTipsVisible(true);
  // A caption, not a command. refreshActionRows recognises it by being the first action in the
  // menu, so it must stay first.
  QAction* header = actionsMenu->addAction(tr("Each of these loads the box below — nothing goes on the air until you "
                                              "press Enter."));
  header->setEnabled(false);
  actionsMenu->addSeparator();
  QAction* info = actionsMenu->addAction(tr("Station info…"));
  // Rows with this property carry no command number; refreshActionRows disables them for a group
  // instead of asking the engine.
  info->setProperty("directedOnly", true);
  connect(info, &QAction::triggered, this, [this] {
    // currentPeer is read when the row is clicked, because the menu outlives a change of
    // conversation.
    if (!currentPeer.isEmpty() && currentPeer != QLatin1String("allcall")) Q_EMIT stationInfoRequested(currentPeer);
  });
  actionsMenu->addSeparator();
  // The command number stored as data is what refreshActionRows passes to the engine to ask
  // whether the row is available. baseText keeps the plain label, so a waiting time can be added
  // to it and dropped again without piling up.
  auto simple = [this](const QString& text, int command) {
    QAction* row = actionsMenu->addAction(text);
    row->setData(command);
    row->setProperty("baseText", text);
    connect(row, &QAction::triggered, this, [this, command] { actionSimpleCommand(command); });
    return row;
  };
  simple(tr("Ask for a signal report"), 1);
  simple(tr("Ask where they are (QTH)"), 4);
  simple(tr("Ask what's new (QTC)"), 5);
  simple(tr("Ask who they can hear"), 14);
  QAction* last = simple(tr("Ask for their last message to you"), 2);
  const QString lastTip = tr("They resend the last message they sent you directly in the past 30 minutes. Group and "
                             "everyone messages aren't included.");
  last->setToolTip(lastTip);
  // refreshActionRows replaces the tooltip with the engine's reason when there is one, and
  // restores it from this copy when there is none.
  last->setProperty("baseToolTip", lastTip);
  simple(tr("Ask for it again after a pause"), 3);
  // These rows share numbers 2 and 3 with the resend rows, so the engine judges their availability
  // the same way. They have no baseText, which leaves their label alone on refresh, and they pass
  // on only the choice of now or later, since actionAskToRepeat picks the command itself.
  auto repeat = [this](const QString& text, int command, const QString& tip, bool later) {
    QAction* row = actionsMenu->addAction(text);
    row->setData(command);
    row->setToolTip(tip);
    row->setProperty("baseToolTip", tip);
    connect(row, &QAction::triggered, this, [this, later] { actionAskToRepeat(later); });
  };
  repeat(tr("Ask them to repeat my message…"), 2,
         tr("They send your text, unchanged, to everyone. Your callsign is filled in first; type the rest."), false);
  repeat(tr("Ask them to repeat my message later…"), 3, tr("The same, after a pause you choose (0-60 seconds)."), true);
  simple(tr("Ask what they support"), 12);
  simple(tr("Wake them (sound their alarm)"), 17);
  actionsMenu->addSeparator();
  QAction* alert = actionsMenu->addAction(tr("Send an alert…"));
  alert->setData(6);
  connect(alert, &QAction::triggered, this, &ChatsPage::actionAlert);
  // Kept as a member because refreshActionRows shows this row alone for allcall and hides it for
  // other peers.
  presenceAction = actionsMenu->addAction(tr("Announce my presence now"));
  connect(presenceAction, &QAction::triggered, this, &ChatsPage::actionAnnouncePresence);
  QAction* relay = actionsMenu->addAction(tr("Send through a relay station…"));
  relay->setProperty("directedOnly", true);
  relay->setObjectName(QStringLiteral("actionRelayRow"));
  connect(relay, &QAction::triggered, this, &ChatsPage::actionRelay);
  actionsMenu->addSeparator();
  QAction* mailbox = actionsMenu->addAction(tr("Leave a message in their mailbox…"));
  mailbox->setData(9);
  connect(mailbox, &QAction::triggered, this, &ChatsPage::actionMailboxNote);
  QAction* browse = actionsMenu->addAction(tr("Browse their files…"));
  browse->setData(10);
  connect(browse, &QAction::triggered, this, &ChatsPage::actionLibraryBrowse);
  QAction* file = actionsMenu->addAction(tr("Send a text file…"));
  file->setProperty("directedOnly", true);
  file->setObjectName(QStringLiteral("actionSendFileRow"));
  connect(file, &QAction::triggered, this, &ChatsPage::actionSendFile);
  actionsMenu->addSeparator();
  // Has neither directedOnly nor a command number, so refreshing changes its visibility but never
  // its enabled state.
  QAction* form = actionsMenu->addAction(tr("Send an ICS-213 form…"));
  form->setObjectName(QStringLiteral("actionSendFormRow"));
  connect(form, &QAction::triggered, this, &ChatsPage::actionSendForm);
  actionsButton->setMenu(actionsMenu);
  actionsButton->installEventFilter(this);
  // Both menus are brought up to date just before they open. filesMenu is not created here and
  // must already exist.
  connect(actionsMenu, &QMenu::aboutToShow, this, &ChatsPage::refreshActionRows);
  connect(filesMenu, &QMenu::aboutToShow, this, &ChatsPage::rebuildFilesMenu);
}

// Starting from an empty menu on each opening keeps the callsign in the labels current and
// prevents duplicate entries.
void ChatsPage::rebuildFilesMenu() {
  filesMenu->clear();
  const QString shown = callsign_display(currentPeer);
  QAction* send = filesMenu->addAction(tr("Send %1 a file…").arg(shown));
  send->setObjectName(QStringLiteral("filesSendEntry"));
  connect(send, &QAction::triggered, this, [this] { Q_EMIT fileTransferRequested(currentPeer); });
  QAction* browse = filesMenu->addAction(tr("Browse %1's files").arg(shown));
  browse->setObjectName(QStringLiteral("filesBrowseEntry"));
  connect(browse, &QAction::triggered, this, [this] { Q_EMIT browseFilesRequested(currentPeer); });
}

// A short name for the armed action, or an empty string when nothing is armed.
QString ChatsPage::armedActionPhrase() const {
  switch (armedAction) {
    case ArmedAction::Query:
      switch (armedCommand) {
        case 1: return tr("Signal report");
        case 2: return tr("Resend");
        case 3: return tr("Resend after a pause");
        case 4: return tr("Location");
        case 5: return tr("News");
        case 12: return tr("What they support");
        case 14: return tr("Heard list");
        case 17: return tr("Wake alarm");
        default: return tr("Request");
      }
    case ArmedAction::Alert: return tr("Alert");
    case ArmedAction::MailboxRead: return tr("Mailbox read");
    case ArmedAction::BrowseFiles: return tr("Browse shared files");
    case ArmedAction::Payload:
      // The content of the payload decides before its label does: a recognised ICS-213 form is
      // named as such even if a label is set, and "Form" is the last resort.
      if (Ics213::looksLikeForm(armedPayload)) return tr("ICS-213");
      return armedPayloadLabel.isEmpty() ? tr("Form") : armedPayloadLabel;
    case ArmedAction::Repeat: return tr("Repeat my message");
    case ArmedAction::None: break;
  }
  return {};
}

// Maps the armed kinds onto four style keys: Repeat looks like a query, and browsing looks like a
// mailbox read. An empty key means the ordinary look.
QString ChatsPage::armedStyleKey() const {
  switch (armedAction) {
    case ArmedAction::Query:
    case ArmedAction::Repeat: return QStringLiteral("query");
    case ArmedAction::Alert: return QStringLiteral("alert");
    case ArmedAction::MailboxRead:
    case ArmedAction::BrowseFiles: return QStringLiteral("mailboxRead");
    case ArmedAction::Payload: return QStringLiteral("payload");
    case ArmedAction::None: break;
  }
  return {};
}

void ChatsPage::applyComposeStyle(const QString& key) {
  // Unpolishing and polishing a widget is costly, so an unchanged key stops here.
  if (key == composeStyleKey) return;
  composeStyleKey = key;
  for (QWidget* w : {static_cast<QWidget*>(composeInput), static_cast<QWidget*>(composeNote)}) {
    w->setProperty("composeAction", key);
    // Qt does not re-evaluate style sheet property selectors when a dynamic property changes;
    // without this pair the new key would have no visible effect.
    w->style()->unpolish(w);
    w->style()->polish(w);
  }
}

// Returns the reason why the line is incomplete for the armed action, or an empty string if
// nothing holds it back. When the line does not parse as directed syntax, the whole line is judged
// instead of its argument or body. Query, Payload and BrowseFiles need no further words and are
// never blocked.
QString ChatsPage::armedBlockerFor(const QString& line) const {
  const std::optional<ComposeSyntax> syntax = parse_compose_syntax(line);
  switch (armedAction) {
    case ArmedAction::MailboxRead:
      if ((syntax ? syntax->argument : line).trimmed().isEmpty())
        return tr("Type the name of the file to ask for — a request needs a file name");
      return {};
    case ArmedAction::Alert:
      if ((syntax ? syntax->body : line).trimmed().isEmpty()) return tr("Type what the alert should say — an alert needs words");
      return {};
    case ArmedAction::Repeat: {
      const QString body = (syntax ? syntax->body : line).trimmed();
      const EchoAsk ask = readEchoAsk(static_cast<DirectedCommand>(armedCommand), body.toUtf8());
      const QString text = QString::fromUtf8(ask.text).trimmed();
      // The prefilled callsign alone does not count as a message. With the own callsign ABC1, a
      // text of "ABC1:" equals the trimmed prefill and is blocked, while "ABC1: on my way" passes.
      if (ask.valid && !text.isEmpty() && text != echoPrefill().trimmed()) return {};
      return tr("Type the message they should repeat to everyone");
    }
    default: return {};
  }
}

QString ChatsPage::armedBlocker() const {
  if (armedAction == ArmedAction::None || !composeInput) return {};
  return armedBlockerFor(composeInput->text().trimmed());
}

void ChatsPage::applySendTooltip() {
  const QString blocker = armedBlocker();
  setPlainToolTip(sendButton, blocker.isEmpty() ? sendNote : blocker);
}

// Rewrites the box for a new command while keeping the relays, destination and body of a directed
// line already there. A typed argument is reused only if the caller passes none. If the box does
// not parse, the line starts from currentPeer with an empty body.
void ChatsPage::loadComposeSyntax(int command, const QString& argument, bool placeholder) {
  QStringList relays;
  QString destination = currentPeer;
  QString body;
  QString arg = argument;
  if (const std::optional<ComposeSyntax> typed = parse_compose_syntax(composeInput->text())) {
    relays = typed->relays;
    destination = typed->destination;
    body = typed->body;
    if (arg.isEmpty()) arg = typed->argument;
  }
  QString line = build_compose_syntax(relays, destination, static_cast<DirectedCommand>(command), arg, body, placeholder);
  // A line that does not parse is still kept if compose_syntax_problem has something to report
  // about it; otherwise the box is left empty.
  if (!parse_compose_syntax(line) && !compose_syntax_problem(line)) line.clear();
  composeInput->setText(line);
  composeInput->setCursorPosition(compose_caret_for(line));
}

// The own callsign in capitals followed by a colon and a space, such as "ABC1: ". It is empty
// without an engine or a callsign.
QString ChatsPage::echoPrefill() const {
  const QString own = engine ? engine->localEndpoint().toUpper() : QString();
  return own.isEmpty() ? QString() : own + QStringLiteral(": ");
}

// Calls the engine directly instead of arming anything, so the conditions are checked again here,
// including that the conversation is allcall. A refusal is shown with the engine's reason.
void ChatsPage::actionAnnouncePresence() {
  if (!engine || !actionsButton->isEnabled() || currentPeer != QLatin1String("allcall")) return;
  QString reason;
  if (!engine->announcePresenceNow(&reason)) plainWarning(this, tr("Announce presence"), reason);
}

void ChatsPage::actionMailboxNote() {
  if (!actionsButton->isEnabled()) return;
  // clearArmedAction empties the box if something is armed. The text is saved and put back so that
  // loadComposeSyntax can still take its relays and body from it.
  const QString typed = composeInput->text();
  clearArmedAction();
  composeInput->setText(typed);
  loadComposeSyntax(9, QString(), false);
  composeInput->setFocus(Qt::OtherFocusReason);
  updateComposeHint();
}

// Arming: the state, the box, its placeholder and the Send button's verb.

void ChatsPage::armAction(ArmedAction kind, int command, const QString& hint) {
  // These fields come first because armedStyleKey and armedBlocker read them at the end of this
  // method. The payload is wiped here, so one that is set before arming would be lost.
  armedAction = kind;
  armedCommand = command;
  armedHint = hint;
  armedPayload.clear();
  armedPayloadLabel.clear();
  stagedName.clear();
  switch (kind) {
    case ArmedAction::Query:
      loadComposeSyntax(command, QString(), false);
      composeInput->setPlaceholderText(tr("Press Enter to send — or add a word or two first"));
      sendButton->setText(tr("Ask"));
      break;
    case ArmedAction::Alert:
      loadComposeSyntax(6, QString(), false);
      composeInput->setPlaceholderText(tr("Type the alert, then press Enter"));
      sendButton->setText(tr("Alert"));
      break;
    case ArmedAction::MailboxRead:
      loadComposeSyntax(10, QString(), true);
      composeInput->setPlaceholderText(tr("File name to ask for, then press Enter"));
      sendButton->setText(tr("Ask"));
      break;
    case ArmedAction::BrowseFiles:
      // An explicit argument wins over any file name already typed in the box.
      loadComposeSyntax(10, QStringLiteral("zvk-lib"), false);
      composeInput->setPlaceholderText(tr("Press Enter to browse their shared files"));
      sendButton->setText(tr("Browse"));
      break;
    case ArmedAction::Payload:
      loadComposeSyntax(0, QString(), false);
      composeInput->setPlaceholderText(tr("Press Enter to transmit"));
      sendButton->setText(tr("Transmit"));
      break;
    case ArmedAction::Repeat:
      loadComposeSyntax(command, QString(), false);
      // actionAskToRepeat sets the delay token before arming. With a delay of 10 and the callsign
      // ABC1, "{10}ABC1: " is appended; without a delay, only "ABC1: ".
      composeInput->setText(composeInput->text() + repeatDelayToken + echoPrefill());
      composeInput->setCursorPosition(static_cast<int>(composeInput->text().size()));
      composeInput->setPlaceholderText(tr("Type the message they should repeat, then press Enter"));
      sendButton->setText(tr("Ask"));
      break;
    case ArmedAction::None: break;
  }
  applyComposeStyle(armedStyleKey());
  applySendTooltip();
  composeInput->setFocus(Qt::OtherFocusReason);
  updateComposeHint();
}

void ChatsPage::clearArmedAction() {
  // With nothing armed the box is left untouched, so calling this does not cost the user a plain
  // message.
  if (armedAction == ArmedAction::None) return;
  armedAction = ArmedAction::None;
  armedCommand = 0;
  armedHint.clear();
  armedPayload.clear();
  armedPayloadLabel.clear();
  stagedName.clear();
  stagedFilePath.clear();
  // The line goes together with the state; otherwise it would stay in the box after its action was
  // cancelled.
  composeInput->clear();
  composeInput->setPlaceholderText(tr(kComposePlaceholder));
  sendButton->setText(tr("Send"));
  applyComposeStyle(QString());
  applySendTooltip();
  updateComposeHint();
}

void ChatsPage::explainArmedBlock(const QString& reason) {
  updateComposeHint();
  QToolTip::showText(composeInput->mapToGlobal(QPoint(0, composeInput->height())), reason, composeInput);
  composeInput->setFocus(Qt::OtherFocusReason);
  // Raises an accessibility alert on the note, so that assistive technology is told of the block
  // as well as the tooltip.
  QAccessibleEvent alert(composeNote, QAccessible::Alert);
  QAccessible::updateAccessibility(&alert);
}

void ChatsPage::refreshActionRows() {
  if (!actionsButton->menu()) return;
  const bool allcall = currentPeer == QLatin1String("allcall");
  const bool group = !allcall && !currentPeer.isEmpty() && engine && engine->isGroupPeer(currentPeer);
  for (QAction* row : actionsMenu->actions()) {
    if (row->isSeparator() || row == actionsMenu->actions().constFirst()) continue;
    // For allcall only the presence row is visible; for other peers it is the only one hidden.
    // Separators are skipped, as QMenu by default collapses those left next to each other.
    row->setVisible(allcall == (row == presenceAction));
  }
  if (allcall) {
    QString reason;
    const bool available = engine && engine->presenceAnnounceAvailable(&reason);
    presenceAction->setEnabled(available);
    presenceAction->setToolTip(available ? tr("Sends your presence announcement now, whatever the schedule.")
                                         : plainToolTip(reason));
    presenceAction->setStatusTip(reason);
    return;
  }
  for (QAction* row : actionsMenu->actions()) {
    if (row->isSeparator() || row == presenceAction || row == actionsMenu->actions().constFirst()) continue;
    if (row->property("directedOnly").toBool()) {
      row->setEnabled(!group);
      row->setToolTip(group ? tr("Only a signal report can be asked of a group.") : QString());
      continue;
    }
    if (!row->data().isValid()) continue;
    const auto command = static_cast<DirectedCommand>(row->data().toInt());
    QString reason;
    row->setEnabled(engine && engine->stationActionAvailable(currentPeer, command, &reason));
    // An empty reason brings back the row's own tooltip, so an old explanation does not linger
    // once the action is available again.
    row->setToolTip(reason.isEmpty() ? row->property("baseToolTip").toString() : plainToolTip(reason));
    row->setStatusTip(reason);
    row->setWhatsThis(reason);
    const QString base = row->property("baseText").toString();
    if (base.isEmpty()) continue;
    QString text = base;
    if (group && command == DirectedCommand::SignalReport && engine) {
      if (const std::optional<int> wait = engine->groupSignalReportAvailableIn(currentPeer)) {
        // Shown in whole minutes, never rounded down to "again in 0 min".
        text = tr("%1 — again in %2 min").arg(base).arg((*wait + 59) / 60);
      }
    }
    if (row->text() != text) row->setText(text);
  }
}

void ChatsPage::actionSimpleCommand(int command) {
  if (!actionsButton->isEnabled()) return;
  const QString who = callsign_display(currentPeer);
  // The emptiness test must come first, since front() on an empty string is not allowed.
  const bool group = !currentPeer.isEmpty() && (currentPeer.front() == u'#' || currentPeer.front() == u'@');
  QString hint;
  switch (command) {
    case 1:
      hint = group ? tr("Signal report → %1. Press Enter to ask every member how they hear you; each answers once, a few "
                        "seconds apart. Esc cancels.")
                   : tr("Signal report → %1. Press Enter to ask how they're hearing you. Esc cancels.");
      break;
    case 2: hint = tr("Resend → %1. Press Enter to ask for the last message they sent you. Esc cancels."); break;
    case 3:
      hint = tr("Resend after a pause → %1. Type 0–60 seconds, or leave blank for 15. Press Enter. Esc cancels.");
      break;
    case 4: hint = tr("Location → %1. Press Enter to ask where they are. Esc cancels."); break;
    case 5: hint = tr("News → %1. Press Enter to ask what's new with them. Esc cancels."); break;
    case 12: hint = tr("What they support → %1. Press Enter to ask. Esc cancels."); break;
    case 14: hint = tr("Heard list → %1. Press Enter to ask who they can hear. Esc cancels."); break;
    case 17: hint = tr("Wake %1 — this sounds an alarm at their radio. Press Enter to send it. Esc cancels."); break;
    default: hint = tr("Ready to send to %1. Press Enter. Esc cancels."); break;
  }
  armAction(ArmedAction::Query, command, hint.arg(who));
}

void ChatsPage::actionAlert() {
  if (!actionsButton->isEnabled()) return;
  armAction(ArmedAction::Alert, 6,
            tr("Alert → %1 — this sounds an alarm at their radio. Type what it should say, then press Enter. Esc "
               "cancels.")
                .arg(callsign_display(currentPeer)));
}

void ChatsPage::actionAskToRepeat(bool later) {
  if (!actionsButton->isEnabled()) return;
  // Cleared first so that an immediate request does not inherit the delay of an earlier one.
  repeatDelayToken.clear();
  if (later) {
    const std::optional<QString> seconds =
        promptText(this, tr("Repeat my message later"),
                   tr("Seconds before %1 repeats it (0-60):").arg(callsign_display(currentPeer)), QStringLiteral("15"));
    if (!seconds) return;
    bool ok = false;
    const int value = seconds->trimmed().toInt(&ok);
    // "45" becomes the token "{45}" and "0" is accepted as "{0}"; "61", "-1" or a word ends here
    // without arming anything.
    if (!ok || value < 0 || value > 60) return;
    repeatDelayToken = QStringLiteral("{%1}").arg(value);
  }
  armAction(ArmedAction::Repeat, later ? 3 : 2,
            tr("Repeat my message → %1 — they send your text to everyone. Type it, then press Enter. Esc cancels.")
                .arg(callsign_display(currentPeer)));
}

void ChatsPage::actionLibraryBrowse() {
  if (!actionsButton->isEnabled()) return;
  armAction(ArmedAction::BrowseFiles, 10,
            tr("Browse %1's shared files — press Enter. Esc cancels.").arg(callsign_display(currentPeer)));
}

// Arms directly, without the button check the menu handlers make, and with an empty hint.
void ChatsPage::testArmMailboxRead() {
  armAction(ArmedAction::MailboxRead, 10, QString());
}

}  // namespace tandrel::desktop
