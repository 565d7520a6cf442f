#include "desktop/pages/chats_thread_view.h"

#include <QApplication>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QScrollBar>

namespace tandrel::desktop {

ChatsThreadView::ChatsThreadView(ChatsThreadModel* model, ThreadLook look, QWidget* parent)
    : QListView(parent), model_(model), delegate_(new ChatsThreadDelegate(std::move(look), this)) {
  setObjectName(QStringLiteral("threadView"));
  setFrameShape(QFrame::NoFrame);
  setSelectionMode(QAbstractItemView::NoSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setResizeMode(QListView::Adjust);
  setUniformItemSizes(false);
  setMouseTracking(true);
  // The column's margins above the first line and below the last.
  setViewportMargins(0, 14, 0, 14);
  setItemDelegate(delegate_);
  setModel(model_);
  delegate_->setWidth(viewport()->width());
  connect(model_, &ChatsThreadModel::uidsDropped, delegate_, &ChatsThreadDelegate::forget);
  connect(delegate_, &ChatsThreadDelegate::actionTriggered, this,
          [this](const QModelIndex& index, BubbleAction action) {
            const int row = index.row();
            Q_EMIT actionTriggered(row, action);
            if (row < 0 || row >= model_->rowCount()) return;
            // A copy: what the button does may rebuild the rows.
            const auto act = model_->item(row).act;
            if (act) act(action);
          });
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
  if (selectable_ == index && selectableBody()) return;
  // One body at a time is a label; the others stay painted.
  if (selectable_.isValid()) closePersistentEditor(selectable_);
  selectable_ = QPersistentModelIndex();
  delegate_->setLiveBody(QModelIndex());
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
