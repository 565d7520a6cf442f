#pragma once

// The open conversation's drawn lines as a list model: day headings, centred
// system lines and bubbles, in thread order. A thread of 10^5 lines is one
// view painting the rows it shows, so a new message is one inserted row and
// a search hides rows without laying the others out again.
//
// Each row gets a number of its own when it is put in (`UidRole`); a row
// whose content changes is replaced, so it gets a new number. Whatever is
// kept per row outside the model (a laid-out bubble) is kept under that
// number and stays right as long as the number does.

#include <QAbstractListModel>
#include <QList>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tandrel::desktop {

enum class ThreadItemKind : int { dayHeading = 0, systemLine = 1, bubble = 2 };

// What a bubble's buttons do, in the order they stand on its footer line.
enum class BubbleAction : int { print = 0, saveForm = 1, saveFile = 2, approve = 3, remove = 4, cancel = 5 };

// What stands before a bubble's buttons for taking it back.
enum class TakeBack : int { none = 0, cancel = 1, onAir = 2 };

struct ThreadItem {
  ThreadItemKind kind = ThreadItemKind::bubble;
  // The line's key (a heading's is its text): equal keys, equal rows.
  QString key;
  // A bubble's body, a system line's whole text (rich text), a heading's text.
  QString html;
  QString footer;
  QString receipt;
  // The footer's tool tip.
  QString tip;
  // The verdict over an unverified bubble's body; empty for a trusted one.
  QString verdict;
  QString verdictTip;
  // What a search looks for in the row.
  QString searchText;
  QString accessibleName;
  QString accessibleDescription;
  // The body's own description, as a reader of the text hears it.
  QString bodyDescription;
  std::string rowId;
  bool incoming = false;
  bool cancellable = false;
  bool onAir = false;
  bool fileWaiting = false;
  bool hasForm = false;
  bool hasAttachment = false;
  // 0 trusted, 1 review, 2 watch.
  int assurance = 0;
  // A line a search hides, kept unfilled (its key, row id and searchable
  // text only): filled when a search shows it.
  bool unfilled = false;
  // Does what a button of the bubble asks, with what the line captured.
  std::function<void(BubbleAction)> act;
};

// The buttons of a bubble, in order; none for another kind of row.
std::vector<BubbleAction> bubbleActions(const ThreadItem& item);
TakeBack takeBackOf(const ThreadItem& item);
// A button's glyph or word and its tool tip, as the bubble of `item` shows it.
QString bubbleActionText(BubbleAction action);
QString bubbleActionTip(BubbleAction action, const ThreadItem& item);
// The words standing for a bubble that is on the air, and their tool tip.
QString onAirText();
QString onAirTip();

class ChatsThreadModel : public QAbstractListModel {
  Q_OBJECT

 public:
  enum Role : int {
    KindRole = Qt::UserRole + 1,
    UidRole,
    KeyRole,
    HtmlRole,
    FooterRole,
    ReceiptRole,
    VerdictRole,
    IncomingRole,
    AssuranceRole,
    // The buttons as a list of `BubbleAction` numbers.
    ActionsRole,
    TakeBackRole,
    RowIdRole,
  };

  explicit ChatsThreadModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QHash<int, QByteArray> roleNames() const override;

  const ThreadItem& item(int row) const { return rows_[static_cast<std::size_t>(row)].item; }
  std::uint64_t uid(int row) const { return rows_[static_cast<std::size_t>(row)].uid; }
  const QString& key(int row) const { return rows_[static_cast<std::size_t>(row)].item.key; }

  // Rows [at, at + items.size()) become `items`, the rows from `at` moving on.
  void insertItems(int at, std::vector<ThreadItem> items);
  void removeItems(int at, int count);
  void appendItems(std::vector<ThreadItem> items) { insertItems(rowCount(), std::move(items)); }
  // Keeps the first `count` rows.
  void keepFirst(int count);
  // Row `row` shows `item` from now on, under a new number.
  void replaceItem(int row, ThreadItem item);
  void clear() { keepFirst(0); }

 Q_SIGNALS:
  // The numbers of rows taken out, before they go.
  void uidsDropped(const QList<std::uint64_t>& uids);

 private:
  struct Row {
    ThreadItem item;
    std::uint64_t uid = 0;
  };
  std::vector<Row> rows_;
  std::uint64_t nextUid_ = 1;
};

}  // namespace tandrel::desktop
