#pragma once

// Paints the rows of `ChatsThreadModel`: bubbles with their verdict, body,
// footer, receipt and buttons, centred system lines and day headings.
//
// A row is laid out once per width: its documents and the places of its
// parts are kept under the row's number (`ChatsThreadModel::UidRole`) and
// made again only when the row is replaced or the width changes. Hiding
// rows, adding one or scrolling lays out nothing that was laid out before.
// Clicks on a button and tool tips are answered from the kept places.

#include <QColor>
#include <QHash>
#include <QList>
#include <QRect>
#include <QSize>
#include <QStyledItemDelegate>

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "desktop/pages/chats/chats_thread_model.h"
#include "desktop/profile/ui_text_size.h"
#include "desktop/widgets/theme.h"

class QTextDocument;

namespace tandrel::desktop {

// The colours and font sizes the thread is painted with.
struct ThreadLook {
  QColor theirs, mine, reviewWash, reviewEdge, watchWash, watchEdge;
  QColor text, watchText, dim, dimmer, action, actionDanger, actionDangerHover, actionApprove, receipt, cancel;
  QColor rule;
  // Behind the button the keyboard is on.
  QColor focus;
  int contentPx = 13;
  int secondaryPx = 11;
  int tinyPx = 10;
  // Between rows, as the thread's column spaces its lines, and its sides.
  int spacing = 10;
  int side = 18;

  bool operator==(const ThreadLook&) const = default;
};

ThreadLook threadLookFor(Theme theme, UiTextSize textSize);

// Where the parts of one laid-out row stand, from the row's top left.
struct ThreadRowPlaces {
  QRect bubble;
  QRect verdict;
  QRect body;
  QRect footer;
  QRect receipt;
  QRect takeBack;
  std::vector<std::pair<BubbleAction, QRect>> buttons;
};

class ChatsThreadDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  explicit ChatsThreadDelegate(ThreadLook look, QObject* parent = nullptr);
  ~ChatsThreadDelegate() override;

  // The width rows are laid out at: the view's viewport width.
  void setWidth(int width);
  int width() const { return width_; }
  void setLook(ThreadLook look);
  const ThreadLook& look() const { return look_; }

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override;
  // A bubble's body as a selectable label over the painted one, so that its
  // text can be selected and copied (the view opens it on a press).
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                        const QModelIndex& index) const override;
  void setEditorData(QWidget* editor, const QModelIndex& index) const override;
  void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
  void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const override;

  // The row's parts, laying it out when it is not yet.
  const ThreadRowPlaces& places(const QModelIndex& index) const;
  // The button (or Cancel) under `point`, given from the row's top left.
  std::optional<BubbleAction> actionAt(const QModelIndex& index, QPoint point) const;
  // The tool tip at `point`, from the row's top left; empty where none.
  QString tipAt(const QModelIndex& index, QPoint point) const;

  // The row whose body is the selectable label: its painted text is left out.
  void setLiveBody(const QModelIndex& index) { liveBody_ = index; }
  // The button painted as the keyboard's; none without an action.
  void setFocusedButton(const QModelIndex& index, std::optional<BubbleAction> action) {
    focusedRow_ = index;
    focusedAction_ = action;
  }

  // How many rows were laid out since the delegate was made.
  std::uint64_t layoutsMade() const { return layoutsMade_; }
  // Forgets the rows with these numbers (they left the model).
  void forget(const QList<std::uint64_t>& uids);
  std::size_t rowsKept() const { return laid_.size(); }

 Q_SIGNALS:
  void actionTriggered(const QModelIndex& index, tandrel::desktop::BubbleAction action);

 private:
  struct Laid;
  Laid& laidOut(const QModelIndex& index) const;
  // A row measured from the cache has its documents made when it is painted.
  void makeDocuments(Laid& laid, const ThreadItem& item) const;
  void layOut(Laid& laid, const ThreadItem& item) const;
  void laidAt(Laid& laid, const ThreadItem& item, int width) const;
  // The size the style gives a tool button (or a label) of that name and
  // text, as the bubble's own buttons had: measured once on a hidden one.
  QSize styledSize(const char* objectName, const QString& text, bool label, QSize fallback) const;

  ThreadLook look_;
  int width_ = 400;
  mutable std::unordered_map<std::uint64_t, std::unique_ptr<Laid>> laid_;
  // Each row's measures at the current width and look, by its key (equal
  // keys, equal rows): a row put in again, as a search does with every
  // line it shows, is measured once.
  // Kept for the last two widths: a scroll bar coming and going switches
  // between them.
  struct Measured;
  mutable std::vector<std::pair<int, QHash<QString, Measured>>> measured_;
  QHash<QString, Measured>& measuredAt(int width) const;
  mutable std::uint64_t layoutsMade_ = 0;
  mutable QHash<QString, QSize> styledSizes_;
  // The row and button under the pointer, painted in their hover colour.
  QPersistentModelIndex hovered_;
  QPersistentModelIndex liveBody_;
  std::optional<BubbleAction> hoveredAction_;
  QPersistentModelIndex focusedRow_;
  std::optional<BubbleAction> focusedAction_;
};

}  // namespace tandrel::desktop
