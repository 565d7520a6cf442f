#pragma once

// The Mail page's list: the rows as one model, painted by a delegate, so a
// list of thousands of letters costs what is in view.

#include <QAbstractListModel>
#include <QStyledItemDelegate>

#include <vector>

#include "desktop/pages/inbox_entries.h"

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

  const std::vector<InboxEntry>& entries() const { return entries_; }
  // The whole list anew.
  void reset(std::vector<InboxEntry> entries, bool showTo);
  // Only the read marks changed: the rows whose mark differs are repainted.
  int updateReadMarks(const std::vector<InboxEntry>& entries);
  int rowOf(const std::string& id) const;

 private:
  std::vector<InboxEntry> entries_;
  bool showTo_ = false;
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

}  // namespace tandrel::desktop
