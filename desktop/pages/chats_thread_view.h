#pragma once

// The thread's list view: one column of rows as wide as the viewport, laid
// out by `ChatsThreadDelegate` at that width, scrolled by pixel. Rows that
// leave the model are forgotten by the delegate.

#include <QListView>

#include "desktop/pages/chats_thread_delegate.h"
#include "desktop/pages/chats_thread_model.h"

namespace tandrel::desktop {

class ChatsThreadView : public QListView {
  Q_OBJECT

 public:
  ChatsThreadView(ChatsThreadModel* model, ThreadLook look, QWidget* parent = nullptr);

  ChatsThreadModel* threadModel() const { return model_; }
  ChatsThreadDelegate* threadDelegate() const { return delegate_; }
  // The rect of a row's part in the viewport's coordinates.
  QRect partRect(int row, const QRect& part) const;
  // The bubble body open for selecting text, on `row`; null when none is.
  QWidget* selectableBody() const;
  void openSelectableBody(int row);

 Q_SIGNALS:
  void actionTriggered(int row, tandrel::desktop::BubbleAction action);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  ChatsThreadModel* model_;
  ChatsThreadDelegate* delegate_;
  QPersistentModelIndex selectable_;
};

}  // namespace tandrel::desktop
