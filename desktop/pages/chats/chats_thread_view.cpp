/*
 * Shows the thread and routes mouse and keyboard to buttons that are painted rather than being
 * widgets. Clicks reach runAction through the delegate's signal and key presses reach it directly,
 * so both end in the item's own callback. The focused button and the open body are held as
 * persistent indexes, which follow their rows when others are inserted or removed and turn invalid
 * when their own row goes. The delegate holds copies of both for painting, so changes must go
 * through focusButton, showFocus and openSelectableBody to keep the two sides equal.
 */
#include "desktop/pages/chats/chats_thread_view.h"

#include <QApplication>
#include <QFocusEvent>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QScrollBar>

#include <algorithm>

namespace tandrel::desktop {

ChatsThreadView::ChatsThreadView(ChatsThreadModel* model, ThreadLook look, QWidget* parent)
    : QListView(parent), model_(model), delegate_(new ChatsThreadDelegate(std::move(look), this)) {
  setObjectName(QStringLiteral("threadView"));
  setFrameShape(QFrame::NoFrame);
  setSelectionMode(QAbstractItemView::NoSelection);
  // No click or key opens an editor by itself; openSelectableBody is the way in.
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setResizeMode(QListView::Adjust);
  setUniformItemSizes(false);
  // Without tracking, mouse moves arrive only while a button is held, and the delegate could not
  // follow the pointer for its hover colour.
  setMouseTracking(true);
  // The column's margins above the first line and below the last.
  setViewportMargins(0, 14, 0, 14);
  setItemDelegate(delegate_);
  setModel(model_);
  delegate_->setWidth(viewport()->width());
  connect(model_, &ChatsThreadModel::uidsDropped, delegate_, &ChatsThreadDelegate::forget);
  connect(delegate_, &ChatsThreadDelegate::actionTriggered, this,
          [this](const QModelIndex& index, BubbleAction action) { runAction(index.row(), action); });
}

void ChatsThreadView::runAction(int row, BubbleAction action) {
  Q_EMIT actionTriggered(row, action);
  // Checked after the signal, since a handler may already have removed rows.
  if (row < 0 || row >= model_->rowCount()) return;
  // A copy: what the button does may rebuild the rows.
  const auto act = model_->item(row).act;
  if (act) act(action);
}

std::vector<BubbleAction> ChatsThreadView::keyButtons(int row) const {
  if (row < 0 || row >= model_->rowCount() || isRowHidden(row)) return {};
  const ThreadItem& item = model_->item(row);
  std::vector<BubbleAction> buttons;
  // Cancel stands before the buttons on the footer line.
  if (takeBackOf(item) == TakeBack::cancel) buttons.push_back(BubbleAction::cancel);
  for (const BubbleAction action : bubbleActions(item)) buttons.push_back(action);
  return buttons;
}

// First tries the neighbouring button in the same row, then walks row by row in the direction of
// travel until one has buttons. An empty result means there is nothing further that way, and the
// focus may leave the view.
std::optional<ChatsThreadView::FocusedButton> ChatsThreadView::stepButton(bool next) const {
  const int rows = model_->rowCount();
  if (rows == 0) return std::nullopt;
  int from = -1;
  if (focused_.row.isValid()) {
    from = focused_.row.row();
    const std::vector<BubbleAction> here = keyButtons(from);
    const auto at = std::find(here.begin(), here.end(), focused_.action);
    if (at != here.end()) {
      const auto place = at - here.begin();
      if (next && place + 1 < static_cast<std::ptrdiff_t>(here.size()))
        return FocusedButton{focused_.row, here[static_cast<std::size_t>(place + 1)]};
      if (!next && place > 0) return FocusedButton{focused_.row, here[static_cast<std::size_t>(place - 1)]};
      // Only a row that still has the focused button is stepped past. If that button has gone, the
      // search starts in the same row, at its first or last button.
      from += next ? 1 : -1;
    }
  } else if (selectable_.isValid() && viewport()->isAncestorOf(QApplication::focusWidget())) {
    // From the body being read, to its own buttons.
    from = selectable_.row();
  } else {
    // Coming in: from the rows in sight.
    const int x = viewport()->width() / 2;
    const QModelIndex edge = indexAt(QPoint(x, next ? 0 : viewport()->height() - 1));
    // No row may lie at the viewport's edge, for instance when the rows do not fill it; the search
    // then starts at the first or the last row.
    from = edge.isValid() ? edge.row() : next ? 0 : rows - 1;
  }
  for (int row = from; row >= 0 && row < rows; row += next ? 1 : -1) {
    const std::vector<BubbleAction> buttons = keyButtons(row);
    // Headings, system lines and hidden rows have no buttons and are passed over.
    if (buttons.empty()) continue;
    return FocusedButton{QPersistentModelIndex(model_->index(row)), next ? buttons.front() : buttons.back()};
  }
  return std::nullopt;
}

QRect ChatsThreadView::buttonRect(int row, BubbleAction action) const {
  const ThreadRowPlaces& at = delegate_->places(model_->index(row));
  if (action == BubbleAction::cancel) return partRect(row, at.takeBack);
  for (const auto& [shown, rect] : at.buttons)
    if (shown == action) return partRect(row, rect);
  return {};
}

// Moves the keyboard's button, or clears it when given none, and repaints both the old row and the
// new one. The old index is copied first because the assignment below overwrites it.
void ChatsThreadView::focusButton(std::optional<FocusedButton> button) {
  const QPersistentModelIndex before = focused_.row;
  focused_ = button.value_or(FocusedButton{});
  showFocus();
  if (before.isValid()) viewport()->update(visualRect(before));
  if (!focused_.row.isValid()) return;
  // The row becomes the current one, which is what assistive tools follow
  // (they read its accessible name); the view's own scroll to it is left
  // out, the button's place decides.
  if (QItemSelectionModel* selection = selectionModel()) {
    const bool scrolls = hasAutoScroll();
    setAutoScroll(false);
    selection->setCurrentIndex(focused_.row, QItemSelectionModel::NoUpdate);
    setAutoScroll(scrolls);
  }
  // The button is brought into sight as the operator's own scroll, so the
  // thread does not snap back to where a build left it.
  const QRect rect = buttonRect(focused_.row.row(), focused_.action);
  QScrollBar* bar = verticalScrollBar();
  int move = 0;
  // In a viewport 400 high, a button whose bottom is at 430 needs a move of 31. One whose top is
  // at -12 needs a move of -12.
  if (rect.bottom() >= viewport()->height()) move = rect.bottom() - viewport()->height() + 1;
  if (rect.top() + move < 0) move = rect.top();
  if (move != 0) bar->setSliderPosition(bar->value() + move);
  viewport()->update(visualRect(focused_.row));
}

void ChatsThreadView::showFocus() {
  if (hasFocus() && focused_.row.isValid()) {
    delegate_->setFocusedButton(focused_.row, focused_.action);
  } else {
    delegate_->setFocusedButton(QModelIndex(), std::nullopt);
  }
  if (focused_.row.isValid()) viewport()->update(visualRect(focused_.row));
}

// Qt calls this for Tab and Backtab. The button is chosen before setFocus, so that focusInEvent
// finds one already set and does not pick another. When no button is left the choice is cleared,
// and the base class passes the focus on.
bool ChatsThreadView::focusNextPrevChild(bool next) {
  if (const auto button = stepButton(next)) {
    focusButton(button);
    if (!hasFocus()) setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
  }
  focusButton(std::nullopt);
  return QListView::focusNextPrevChild(next);
}

void ChatsThreadView::focusInEvent(QFocusEvent* event) {
  QListView::focusInEvent(event);
  const bool tab = event->reason() == Qt::TabFocusReason;
  // Only arriving by Tab or Backtab picks a button. Other ways in, such as a click, show again the
  // one kept from before, if there is one.
  if (!focused_.row.isValid() && (tab || event->reason() == Qt::BacktabFocusReason)) {
    focusButton(stepButton(tab));
    return;
  }
  showFocus();
}

void ChatsThreadView::focusOutEvent(QFocusEvent* event) {
  QListView::focusOutEvent(event);
  // Takes the mark off the painted button but keeps focused_, so the same button is marked when
  // the focus returns.
  showFocus();
}

void ChatsThreadView::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  const bool press = key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter;
  // The keypad's Enter carries KeypadModifier, which would otherwise fail the test for no
  // modifiers.
  const auto modifiers = event->modifiers() & ~Qt::KeypadModifier;
  if (press && modifiers == Qt::NoModifier && focused_.row.isValid()) {
    const int row = focused_.row.row();
    const std::vector<BubbleAction> buttons = keyButtons(row);
    // The row may have been hidden or replaced since the button was focused, so the action must
    // still be among its buttons.
    if (std::find(buttons.begin(), buttons.end(), focused_.action) != buttons.end()) {
      event->accept();
      // A held key is swallowed without running the action again.
      if (!event->isAutoRepeat()) runAction(row, focused_.action);
      return;
    }
  }
  QListView::keyPressEvent(event);
}

QRect ChatsThreadView::partRect(int row, const QRect& part) const {
  const QRect item = visualRect(model_->index(row));
  return part.translated(item.topLeft());
}

QWidget* ChatsThreadView::selectableBody() const {
  return selectable_.isValid() ? indexWidget(selectable_) : nullptr;
}

void ChatsThreadView::openSelectableBody(int row) {
  const QModelIndex index = model_->index(row);
  // Opening the body that is already open changes nothing, so a selection in it survives.
  if (selectable_ == index && selectableBody()) return;
  // One body at a time is a label; the others stay painted.
  if (selectable_.isValid()) closePersistentEditor(selectable_);
  selectable_ = QPersistentModelIndex();
  delegate_->setLiveBody(QModelIndex());
  // The previous body is closed by now, so an invalid row or one that is not a bubble simply
  // leaves none open.
  if (!index.isValid() || model_->item(row).kind != ThreadItemKind::bubble) return;
  selectable_ = index;
  delegate_->setLiveBody(index);
  openPersistentEditor(index);
}

void ChatsThreadView::mousePressEvent(QMouseEvent* event) {
  const QPoint point = event->position().toPoint();
  const QModelIndex index = indexAt(point);
  if (index.isValid() && model_->item(index.row()).kind == ThreadItemKind::bubble &&
      partRect(index.row(), delegate_->places(index).body).contains(point)) {
    openSelectableBody(index.row());
    if (QWidget* body = selectableBody()) {
      // The press that opened it starts the selection in it.
      body->setFocus(Qt::MouseFocusReason);
      // The position is mapped to the label's coordinates, since the event was given in the
      // viewport's.
      QMouseEvent press(event->type(), body->mapFrom(viewport(), event->position()), event->globalPosition(),
                        event->button(), event->buttons(), event->modifiers());
      QApplication::sendEvent(body, &press);
      return;
    }
  }
  QListView::mousePressEvent(event);
}

void ChatsThreadView::resizeEvent(QResizeEvent* event) {
  // The rows are laid out at the new width before the view asks their sizes.
  delegate_->setWidth(viewport()->width());
  QListView::resizeEvent(event);
}

}  // namespace tandrel::desktop
