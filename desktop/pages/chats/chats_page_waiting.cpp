// The waiting bar above the compose box: what is still to go out to the open
// conversation, with Cancel and Details.

#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "desktop/engine/views/chats_view.h"
#include "desktop/engine/words/waiting_traffic.h"
#include "desktop/pages/chats/chats_page.h"
#include "desktop/pages/common/waiting_traffic_dialog.h"

namespace tandrel::desktop {
namespace {

// Draws the waiting bar from waitingItems, a snapshot that refreshWaiting takes from the engine,
// filtered to the open peer on each redraw. A cancel acts on that same snapshot, stores its
// outcome as a note bound to the peer, then takes a new snapshot and redraws. A timer clears the
// note later, so the bar can outlast its items for a few seconds.
constexpr int kWaitingNoteMs = 8000;

}  // namespace

void ChatsPage::refreshWaiting() {
  waitingItems = engine ? engine->waitingTraffic(false) : std::vector<WaitingItem>();
}

void ChatsPage::updateWaitingBar() {
  if (!waitingBar) return;
  const bool broadcast = currentPeer.isEmpty() || currentPeer == QLatin1String("allcall") ||
                         (engine && engine->isGroupPeer(currentPeer));
  const std::vector<WaitingItem> items = broadcast ? std::vector<WaitingItem>() : waiting_items_for(waitingItems, currentPeer);
  // The note belongs to the peer it was made for: opening another conversation hides it, and
  // returning before the timer fires shows it again.
  const bool noted = !waitingNote.isEmpty() && waitingNotePeer == currentPeer;
  if (items.empty() && !noted) {
    waitingBar->hide();
    return;
  }
  QString text;
  if (!items.empty()) text = QStringLiteral("\u23F3 ") + waiting_bar_text(items, currentPeer);
  if (noted) text = text.isEmpty() ? waitingNote : text + u'\n' + waitingNote;
  if (waitingBarNote->text() != text) waitingBarNote->setText(text);
  const auto cancellable = std::count_if(items.cbegin(), items.cend(), waiting_can_take_back);
  waitingBarCancel->setVisible(cancellable > 0);
  waitingBarDetails->setVisible(!items.empty());
  // The label follows the number of items, not of cancellable ones: three waiting with one
  // cancellable still reads "Cancel all".
  waitingBarCancel->setText(items.size() == 1 ? tr("Cancel") : tr("Cancel all"));
  if (cancellable > 0) {
    if (items.size() > 1) {
      waitingBarCancel->setToolTip(
          tr("Take back everything waiting for %1 that can still be taken back.").arg(currentPeer.toUpper()));
    } else if (items.front().kind == WaitingKind::File) {
      waitingBarCancel->setToolTip(
          tr("Cancel this file. If its offer already went out, a short ABORT tells %1 to stop waiting for it.")
              .arg(items.front().station));
    } else {
      waitingBarCancel->setToolTip(tr("Take this back before the radio keys."));
    }
  }
  if (waitingBar->isHidden()) waitingBar->show();
}

void ChatsPage::cancelFromWaitingBar() {

  const std::vector<WaitingItem> items = waiting_items_for(waitingItems, currentPeer);
  QString note;
  if (items.size() == 1) {
    const QString outcome = cancelWaitingItem(this, engine, items.front());
    if (!outcome.isEmpty()) note = waiting_item_label(items.front()) + QStringLiteral(": ") + outcome;
  } else if (items.size() > 1) {
    note = confirmCancelAllWaiting(this, engine, currentPeer, false);
  }
  if (!note.isEmpty()) {
    waitingNote = note;
    waitingNotePeer = currentPeer;
    // Ties the timer to this note. If a second cancel follows after 5 s, the first timer finds a
    // newer generation at 8 s and leaves the second note its full time.
    const std::uint64_t generation = ++waitingNoteGeneration;
    QTimer::singleShot(kWaitingNoteMs, this, [this, generation] {
      if (generation != waitingNoteGeneration) return;
      waitingNote.clear();
      updateWaitingBar();
    });
  }
  // Must come before the redraw, which reads waitingItems and does not ask the engine.
  refreshWaiting();
  renderThread();
  updateWaitingBar();
}

}  // namespace tandrel::desktop
