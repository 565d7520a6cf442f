// Relayed chat in the compose bar: whether the typed line goes out through a
// relay, to whom and how many bytes it carries, and the routed-room line that
// tells, on AX1200, how much room a relayed message has left and holds Send
// back while the line cannot go.

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>

#include "desktop/engine/views/chats_view.h"
#include "desktop/pages/chats/chats_page.h"
#include "desktop/pages/chats/compose_relay.h"
#include "desktop/pages/chats/compose_syntax.h"
#include "desktop/pages/chats/routed_delivery.h"
#include "desktop/widgets/prompt_hook.h"

namespace tandrel::desktop {

std::optional<RoutedChatDraft> ChatsPage::routedChatDraft() const {
  if (currentPeer.isEmpty() || armedAction != ArmedAction::None || !composeInput) return std::nullopt;
  const QString line = composeInput->text().trimmed();
  if (compose_syntax_problem(line)) return std::nullopt;
  if (const auto syntax = parse_compose_syntax(line); syntax && syntax->command != DirectedCommand::None) {
    return std::nullopt;  // a directed request, not chat
  }
  if (const auto relay = parse_compose_relay(line)) {
    const QString own = engine ? engine->localEndpoint() : QString();
    if (relay_problem(*relay, own, relay_limits_for(engine)) != RelayProblem::None) return std::nullopt;
    return RoutedChatDraft{relay->destination, relay->text.toUtf8().size()};
  }
  if (parse_compose_mailbox(line) || currentPeer == QLatin1String("allcall")) return std::nullopt;
  if (routeForSend(currentPeer).isEmpty()) return std::nullopt;
  return RoutedChatDraft{currentPeer, line.toUtf8().size()};
}

void ChatsPage::updateRoutedRoom() {
  if (!routedRoom) return;
  routedOver = false;
  RoutedRoomNote note;
  // Only a radio that really runs has a chat format and a capacity to judge.
  if (engine && engine->running()) {
    if (const std::optional<RoutedChatDraft> draft = routedChatDraft()) {
      note = routed_room_note(draft->bytes, engine->axRoutesNeedFullFormat(),
                              engine->axRoutedChatCapacity(draft->destination));
      routedOver = note.over;
    }
  }
  if (routedRoom->text() != note.text) routedRoom->setText(note.text);
  routedRoom->setVisible(!note.text.isEmpty());
  if (routedRoom->property("over").toBool() != routedOver) {
    routedRoom->setProperty("over", routedOver);
    routedRoom->style()->unpolish(routedRoom);
    routedRoom->style()->polish(routedRoom);
  }
  const bool radioOn = engine && (engine->running() || assumeRadioRunning);
  sendButton->setEnabled(radioOn && !currentPeer.isEmpty() && !routedOver && armedBlocker().isEmpty());
  applySendTooltip();
}

void ChatsPage::actionRelay() {
  if (!actionsButton->isEnabled() || currentPeer.isEmpty()) return;
  QStringList candidates;
  if (engine) {
    for (const HeardStation& station : engine->heardStations()) {
      const QString name = QString::fromStdString(station.call);
      if (name.isEmpty() || name == currentPeer) continue;
      candidates << name.toUpper();
    }
  }
  const QString title = tr("Send through a relay");
  if (candidates.isEmpty()) {
    // Only explains: a relay must be a station this one hears.
    promptText(this, title, tr("No other stations heard yet — a relay must be a station you can hear. (Press Esc.)"));
    return;
  }
  const QString shown = callsign_display(currentPeer);
  const std::optional<QString> relay =
      promptItem(this, title, tr("Relay station (they retransmit to %1):").arg(shown), candidates, 0);
  if (!relay || relay->isEmpty()) return;
  // For this message only; a standing route is the route chip's business.
  composeInput->setText(*relay + u';' + shown + u' ');
  composeInput->setFocus(Qt::OtherFocusReason);
  composeInput->setCursorPosition(static_cast<int>(composeInput->text().size()));
}

}  // namespace tandrel::desktop
