#pragma once

// The thread's list view: one column of rows as wide as the viewport, laid
// out by `ChatsThreadDelegate` at that width, scrolled by pixel. Rows that
// leave the model are forgotten by the delegate.
//
// The bubbles' buttons are painted, so the view gives them the keyboard:
// it keeps one focused button (a row and an action), Tab and Backtab walk
// the buttons of the rows not hidden, from the rows in sight when the focus
// comes in, scrolling each into sight, and leave the view past the last or
// the first; Space, Enter and Return press the focused button.

#include <QListView>
#include <QPersistentModelIndex>

#include <optional>
#include <vector>

#include "desktop/pages/chats/chats_thread_delegate.h"
#include "desktop/pages/chats/chats_thread_model.h"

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

  // The button the keyboard is on; no row when none is.
  struct FocusedButton {
    QPersistentModelIndex row;
    BubbleAction action = BubbleAction::remove;
  };
  const FocusedButton& focusedButton() const { return focused_; }

 Q_SIGNALS:
  void actionTriggered(int row, tandrel::desktop::BubbleAction action);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  bool focusNextPrevChild(bool next) override;

 private:
  ChatsThreadModel* model_;
  ChatsThreadDelegate* delegate_;
  QPersistentModelIndex selectable_;
  FocusedButton focused_;

  // The keyboard's buttons of a row, in the order they stand.
  std::vector<BubbleAction> keyButtons(int row) const;
  // The button after (or before) the focused one; from the rows in sight
  // when none is focused.
  std::optional<FocusedButton> stepButton(bool next) const;
  void focusButton(std::optional<FocusedButton> button);
  // Tells the delegate which button to paint focused: none while the view
  // has not the focus.
  void showFocus();
  QRect buttonRect(int row, BubbleAction action) const;
  void runAction(int row, BubbleAction action);
};

}  // namespace tandrel::desktop
