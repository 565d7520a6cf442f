#pragma once

// The Mail page's list: the rows as one model, painted by a delegate, so a
// list of thousands of letters costs what is in view.

#include <QAbstractListModel>
#include <QStyledItemDelegate>

class QLabel;
class QListView;
class QPushButton;
class QSplitter;
class QVBoxLayout;

#include <vector>

#include "desktop/pages/inbox/inbox_entries.h"

namespace tandrel::desktop {

class InboxListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role {
    IdRole = Qt::UserRole,         // the letter id, UTF-8
    NameMarkupRole = Qt::UserRole + 1,  // row_name_markup
    UnreadRole,
    PreviewRole,
    KindTextRole,
    KindRole,        // "message" or "file"
    KindTipRole,
    VerdictRole,     // "⚠ UNVERIFIED", "👁 MONITORED" or empty
    VerdictLevelRole,
    TimeTextRole,
  };

  explicit InboxListModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

  const InboxRows& entries() const { return entries_; }
  // The whole list anew.
  void reset(std::vector<InboxEntry> entries, bool showTo);
  // Only the read marks changed: the rows whose mark differs are repainted.
  int updateReadMarks(const std::vector<InboxEntry>& entries);
  int rowOf(const std::string& id) const;
  // One row's change, in the list's order (entry_newer): a refresh after a
  // letter changed costs that row, not the list.
  void removeEntry(int row);
  // Where the entry goes; it replaces the row in place when it stays there.
  int placeEntry(InboxEntry entry);
  int unreadCount() const { return unread_; }

 private:
  InboxRows entries_;
  bool showTo_ = false;
  int unread_ = 0;
};

class InboxRowDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override;
};

// The preview line: white space collapsed, the first 48 characters.
QString inbox_preview(const QString& body);

// The left pane of the Mail and Deleted pages: a header over a list whose
// rows the row delegate paints. What goes between the two is the page's; the
// list is the caller's to add to the layout last.
struct MailListPane {
  QWidget* pane = nullptr;
  QVBoxLayout* layout = nullptr;
  QLabel* header = nullptr;
  QListView* list = nullptr;
};
MailListPane makeMailListPane(QSplitter* splitter, const QString& header, const QString& listName,
                              QAbstractItemModel* model);
// The right pane's layout, beside the list.
QVBoxLayout* makeMailReaderLayout(QSplitter* splitter);
// A toolbar button of either page.
QPushButton* makeMailActionButton(const QString& text, const char* name, const QString& tip, QWidget* parent);

}  // namespace tandrel::desktop
