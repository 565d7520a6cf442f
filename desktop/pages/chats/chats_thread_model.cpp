/*
 * Stores the thread's rows and turns each item's flags into what can be done with it. Inserting,
 * removing and replacing all go through the model's row signals, and each stored row takes the
 * next number from a counter that only goes up, so a number is not used twice within one model.
 * Rows that leave or are replaced have their old numbers announced first, which lets caches keyed
 * by them drop their entries. The free functions work out buttons, glyphs and tips from the item
 * alone and keep no state.
 */
#include "desktop/pages/chats/chats_thread_model.h"

#include <QCoreApplication>

#include <algorithm>
#include <iterator>

namespace tandrel::desktop {

// Builds the list in footer order. A form wins over an attachment, so an item with both gets the
// two form buttons and no saveFile. For example, an incoming bubble with a form and assurance 2
// gives print, saveForm, approve, remove. Cancel is not in this list; it comes from takeBackOf.
std::vector<BubbleAction> bubbleActions(const ThreadItem& item) {
  if (item.kind != ThreadItemKind::bubble) return {};
  std::vector<BubbleAction> actions;
  if (item.hasForm) {
    actions.push_back(BubbleAction::print);
    actions.push_back(BubbleAction::saveForm);
  } else if (item.hasAttachment) {
    actions.push_back(BubbleAction::saveFile);
  }
  if (item.incoming && item.assurance != 0) actions.push_back(BubbleAction::approve);
  actions.push_back(BubbleAction::remove);
  return actions;
}

// Cancellable is tested before onAir, so an item with both flags set still offers Cancel.
TakeBack takeBackOf(const ThreadItem& item) {
  if (item.kind != ThreadItemKind::bubble) return TakeBack::none;
  if (item.cancellable) return TakeBack::cancel;
  return item.onAir ? TakeBack::onAir : TakeBack::none;
}

namespace {

// The page's own words, under the page's translation context.
QString pageText(const char* text) { return QCoreApplication::translate("tandrel::desktop::ChatsPage", text); }

}  // namespace

QString bubbleActionText(BubbleAction action) {
  switch (action) {
    case BubbleAction::print:
      return QStringLiteral("🖨");
    case BubbleAction::saveForm:
    case BubbleAction::saveFile:
      return QStringLiteral("⬇");
    case BubbleAction::approve:
      return QStringLiteral("✓");
    case BubbleAction::remove:
      return QStringLiteral("✕");
    case BubbleAction::cancel:
      return pageText("Cancel");
  }
  // Reached only by a value outside the enum, since each enumerator returns above.
  return {};
}

QString bubbleActionTip(BubbleAction action, const ThreadItem& item) {
  switch (action) {
    case BubbleAction::print:
      return pageText("Print this ICS-213");
    case BubbleAction::saveForm:
      return pageText("Save this ICS-213 as TXT or PDF");
    case BubbleAction::saveFile:
      return pageText("Save this file to your computer");
    case BubbleAction::approve:
      return pageText("Approve — accept this message as read and correct");
    case BubbleAction::remove:
      // The same test that adds approve in bubbleActions, so Discard is worded only where Approve
      // is offered beside it.
      return item.incoming && item.assurance != 0
                 ? pageText("Discard — throw this unverified message away (recoverable from Deleted)")
                 : pageText("Delete this message");
    case BubbleAction::cancel:
      return item.fileWaiting ? pageText("Cancel this file. If its offer already went out, a short ABORT tells "
                                         "the other station to stop waiting for it.")
                              : pageText("Take this back before the radio keys.");
  }
  return {};
}

QString onAirText() { return pageText("Can't be taken back"); }

QString onAirTip() { return pageText("It is on the air now and can't be taken back."); }

ChatsThreadModel::ChatsThreadModel(QObject* parent) : QAbstractListModel(parent) {}

int ChatsThreadModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

// An index outside the current rows gives an empty QVariant, as does a role not listed here.
QVariant ChatsThreadModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
  const Row& row = rows_[static_cast<std::size_t>(index.row())];
  const ThreadItem& item = row.item;
  switch (role) {
    case Qt::DisplayRole:
      return item.searchText;
    case Qt::ToolTipRole:
      return item.tip.isEmpty() ? QVariant() : QVariant(item.tip);
    case Qt::AccessibleTextRole:
      return item.accessibleName;
    case Qt::AccessibleDescriptionRole:
      return item.accessibleDescription;
    case KindRole:
      return static_cast<int>(item.kind);
    case UidRole:
      return QVariant::fromValue<qulonglong>(row.uid);
    case KeyRole:
      return item.key;
    case HtmlRole:
      return item.html;
    case FooterRole:
      return item.footer;
    case ReceiptRole:
      return item.receipt;
    case VerdictRole:
      return item.verdict;
    case IncomingRole:
      return item.incoming;
    case AssuranceRole:
      return item.assurance;
    case ActionsRole: {
      QVariantList actions;
      for (const BubbleAction action : bubbleActions(item)) actions << static_cast<int>(action);
      return actions;
    }
    case TakeBackRole:
      return static_cast<int>(takeBackOf(item));
    case RowIdRole:
      return QString::fromStdString(item.rowId);
    default:
      return {};
  }
}

QHash<int, QByteArray> ChatsThreadModel::roleNames() const {
  // Starts from the base map so that names such as display and toolTip stay usable beside the
  // row's own.
  QHash<int, QByteArray> names = QAbstractListModel::roleNames();
  names.insert(KindRole, "kind");
  names.insert(UidRole, "uid");
  names.insert(KeyRole, "key");
  names.insert(HtmlRole, "html");
  names.insert(FooterRole, "footer");
  names.insert(ReceiptRole, "receipt");
  names.insert(VerdictRole, "verdict");
  names.insert(IncomingRole, "incoming");
  names.insert(AssuranceRole, "assurance");
  names.insert(ActionsRole, "actions");
  names.insert(TakeBackRole, "takeBack");
  names.insert(RowIdRole, "rowId");
  return names;
}

void ChatsThreadModel::insertItems(int at, std::vector<ThreadItem> items) {
  if (items.empty()) return;
  // A position past the end appends: with 5 rows, at 9 becomes 5, and two items are announced as
  // rows 5 to 6.
  at = std::clamp(at, 0, rowCount());
  std::vector<Row> made;
  made.reserve(items.size());
  for (ThreadItem& item : items) made.push_back(Row{std::move(item), nextUid_++});
  beginInsertRows(QModelIndex(), at, at + static_cast<int>(made.size()) - 1);
  rows_.insert(rows_.begin() + at, std::make_move_iterator(made.begin()), std::make_move_iterator(made.end()));
  endInsertRows();
}

// Both arguments are clamped, so a range reaching past the end takes what is there, and an empty
// one emits no signal at all.
void ChatsThreadModel::removeItems(int at, int count) {
  at = std::clamp(at, 0, rowCount());
  count = std::clamp(count, 0, rowCount() - at);
  if (count == 0) return;
  QList<std::uint64_t> uids;
  uids.reserve(count);
  // The numbers are collected while the rows still exist, because the erase below destroys them.
  for (int i = at; i < at + count; ++i) uids << rows_[static_cast<std::size_t>(i)].uid;
  Q_EMIT uidsDropped(uids);
  beginRemoveRows(QModelIndex(), at, at + count - 1);
  rows_.erase(rows_.begin() + at, rows_.begin() + at + count);
  endRemoveRows();
}

// Relies on the clamping in removeItems: with 4 rows, keepFirst(10) asks for -6 rows from 10 and
// removes nothing, while a negative count removes every row.
void ChatsThreadModel::keepFirst(int count) { removeItems(count, rowCount() - count); }

// Changes the row in place, so the row count and persistent indexes to it stay valid, unlike a
// removal followed by an insertion. The old number must be announced before it is overwritten.
void ChatsThreadModel::replaceItem(int row, ThreadItem item) {
  if (row < 0 || row >= rowCount()) return;
  Row& at = rows_[static_cast<std::size_t>(row)];
  Q_EMIT uidsDropped({at.uid});
  at.item = std::move(item);
  at.uid = nextUid_++;
  const QModelIndex changed = index(row);
  Q_EMIT dataChanged(changed, changed);
}

}  // namespace tandrel::desktop
