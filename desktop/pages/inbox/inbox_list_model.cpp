/*
 * Supplies the mail list: helpers that build its panes, a model over sorted InboxEntry rows, and a
 * delegate that paints each row in two lines. The delegate sees the model only through its roles,
 * so the texts and role values produced in data() are a contract with paint(). The model must stay
 * in entry_newer order because placeEntry searches by halves, and each change to the rows also
 * keeps unread_ in step.
 */
#include "desktop/pages/inbox/inbox_list_model.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QHelpEvent>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QPushButton>
#include <QSplitter>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>

#include "desktop/widgets/plain_text.h"

namespace tandrel::desktop {
namespace {

constexpr int kRowPadLeft = 14;
constexpr int kRowPadTop = 8;
constexpr int kRowPadRight = 12;
constexpr int kRowGap = 2;

QString modelTr(const char* text) { return QCoreApplication::translate("InboxPage", text); }

}  // namespace

// Folds line breaks and runs of spaces first, so the 48 characters kept are all text for one line.
QString inbox_preview(const QString& body) { return body.simplified().left(48); }

// The splitter owns the pane, and the pane owns its widgets. The view does not take over the
// model, so the caller must keep it alive as long as the list.
MailListPane makeMailListPane(QSplitter* splitter, const QString& header, const QString& listName,
                              QAbstractItemModel* model) {
  MailListPane out;
  out.pane = new QWidget(splitter);
  out.pane->setObjectName(QStringLiteral("threadsPane"));
  out.layout = new QVBoxLayout(out.pane);
  out.layout->setContentsMargins(0, 0, 0, 0);
  out.layout->setSpacing(0);
  out.header = new QLabel(header, out.pane);
  out.header->setObjectName(QStringLiteral("paneHeader"));
  out.layout->addWidget(out.header);
  out.list = new QListView(out.pane);
  out.list->setObjectName(QStringLiteral("conversationList"));
  out.list->setAccessibleName(listName);
  out.list->setMinimumWidth(260);
  // Lets the view measure one row and use that for all; this holds because sizeHint depends on the
  // font and not on the entry.
  out.list->setUniformItemSizes(true);
  out.list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  out.list->setSelectionMode(QAbstractItemView::SingleSelection);
  out.list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  out.list->setModel(model);
  // A view does not own its delegate, so the list is given as its parent to have it deleted along
  // with the list.
  out.list->setItemDelegate(new InboxRowDelegate(out.list));
  return out;
}

// Returns only the layout; the widget that carries it belongs to the splitter.
QVBoxLayout* makeMailReaderLayout(QSplitter* splitter) {
  auto* right = new QWidget(splitter);
  auto* layout = new QVBoxLayout(right);
  layout->setContentsMargins(18, 12, 18, 14);
  layout->setSpacing(10);
  return layout;
}

QPushButton* makeMailActionButton(const QString& text, const char* name, const QString& tip, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setToolTip(tip);
  // Sets the same property as the buttons of the Holding dialog.
  b->setProperty("inboxAction", true);
  return b;
}

InboxListModel::InboxListModel(QObject* parent) : QAbstractListModel(parent) {}

// The list is flat: a valid parent is a row, and rows have no children.
int InboxListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(entries_.size());
}

QVariant InboxListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(entries_.size())) return {};
  const InboxEntry& e = entries_[static_cast<std::size_t>(index.row())];
  // State text is filled for sent letters, so this picks between the delivery state and the plain
  // message wording below.
  const bool state = !e.stateText.isEmpty();
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
      // paint() takes the name back out of this text by splitting at the dash, so the separator
      // has to be the same in both places.
      return visibleName(e.peer) + QStringLiteral(" — ") + inbox_preview(e.body);
    case IdRole:
      return QString::fromStdString(e.id);
    case NameMarkupRole:
      return row_name_markup(e, showTo_);
    case UnreadRole:
      return e.unread;
    case PreviewRole:
      return inbox_preview(e.body);
    case KindTextRole:
      return state ? e.stateText : modelTr("Message");
    case KindRole:
      // The value selects the chip colour: "file" is amber, for a letter whose state can still
      // change, and "message" is green, for a final state or a letter with none.
      return state ? (e.stateFinal ? QStringLiteral("message") : QStringLiteral("file")) : QStringLiteral("message");
    case KindTipRole:
      return state ? modelTr("Where this letter has got to.") : modelTr("A note left in your mailbox.");
    case VerdictRole:
      if (e.assurance == MessageAssurance::review) return modelTr("⚠ UNVERIFIED");
      if (e.assurance == MessageAssurance::watch) return modelTr("👁 MONITORED");
      return QString();
    case VerdictLevelRole:
      if (e.assurance == MessageAssurance::review) return QStringLiteral("review");
      if (e.assurance == MessageAssurance::watch) return QStringLiteral("watch");
      return QString();
    case TimeTextRole:
      // Entries keep their stored time and are converted only here. The C locale keeps month names
      // in English whatever the system language.
      return QLocale::c().toString(e.time.toLocalTime(), QStringLiteral("MMM d hh:mm"));
    default:
      return {};
  }
}

// Takes entries already in entry_newer order; they are not sorted here. A reset makes attached
// views drop their selection, so a caller that wants it back must find the row again, for instance
// with rowOf.
void InboxListModel::reset(std::vector<InboxEntry> entries, bool showTo) {
  beginResetModel();
  entries_ = inbox_rows(std::move(entries));
  showTo_ = showTo;
  unread_ = static_cast<int>(std::count_if(entries_.begin(), entries_.end(), [](const InboxEntry& e) { return e.unread; }));
  endResetModel();
}

void InboxListModel::removeEntry(int row) {
  if (row < 0 || row >= static_cast<int>(entries_.size())) return;
  beginRemoveRows({}, row, row);
  // Counted before the erase, while the entry can still be read. A row out of range is ignored.
  if (entries_[static_cast<std::size_t>(row)].unread) --unread_;
  entries_.erase(entries_.begin() + row);
  endRemoveRows();
}

// Puts one entry in its sorted place without a reset and returns its row. With rows at 12:00,
// 11:00 and 10:00, one from 11:30 goes in at row 1.
int InboxListModel::placeEntry(InboxEntry entry) {
  const auto at = std::lower_bound(entries_.begin(), entries_.end(), entry, entry_newer);
  const int row = static_cast<int>(at - entries_.begin());
  if (entry.unread) ++unread_;
  // The id is compared only at the sorted place, which is where an entry with unchanged times is
  // found and replaced. Remove a letter first if its times have changed.
  if (at != entries_.end() && at->id == entry.id) {
    // The new entry was counted above, so the old one is taken off: replacing unread by unread
    // leaves the total as it was.
    if (at->unread) --unread_;
    *at = std::move(entry);
    Q_EMIT dataChanged(index(row), index(row));
    return row;
  }
  beginInsertRows({}, row, row);
  entries_.insert(at, std::move(entry));
  endInsertRows();
  return row;
}

// Compares by position, not by id, so the caller must pass the same letters in the same order;
// surplus rows on either side are left alone. Returns how many marks changed, and only those rows
// are announced to views.
int InboxListModel::updateReadMarks(const std::vector<InboxEntry>& entries) {
  int changed = 0;
  for (std::size_t i = 0; i < entries_.size() && i < entries.size(); ++i) {
    if (entries_[i].unread == entries[i].unread) continue;
    entries_[i].unread = entries[i].unread;
    unread_ += entries_[i].unread ? 1 : -1;
    const QModelIndex at = index(static_cast<int>(i));
    Q_EMIT dataChanged(at, at, {NameMarkupRole, UnreadRole});
    ++changed;
  }
  return changed;
}

// A linear search, as the rows are ordered by time and not by id. Returns -1 when the id is
// absent.
int InboxListModel::rowOf(const std::string& id) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].id == id) return static_cast<int>(i);
  }
  return -1;
}

QSize InboxRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  const QFontMetrics fm(option.font);
  // Two text lines with padding: a font 16 pixels high gives 16 + 32 + 2 + 4 = 54. If paint()
  // gains a line or larger gaps, this must grow with it.
  return {1, kRowPadTop * 2 + fm.height() * 2 + kRowGap + 4};
}

void InboxRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QStyleOptionViewItem opt = option;
  initStyleOption(&opt, index);
  opt.text.clear();
  const QWidget* widget = option.widget;
  QStyle* style = widget ? widget->style() : QApplication::style();
  // The style draws only the row's background and selection; the text is painted by hand below.
  style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, painter, widget);

  painter->save();
  const bool selected = (option.state & QStyle::State_Selected) != 0;
  const QPalette& pal = option.palette;
  const QColor text = selected ? pal.color(QPalette::HighlightedText) : pal.color(QPalette::Text);
  // On a selected row the muted colour gives way to the highlight text colour, so the time and
  // preview stay readable.
  const QColor muted = selected ? text : pal.color(QPalette::PlaceholderText);
  const QRect r = option.rect.adjusted(kRowPadLeft, kRowPadTop, -kRowPadRight, -kRowPadTop);
  const QFontMetrics fm(option.font);
  const bool unread = index.data(InboxListModel::UnreadRole).toBool();

  // Top line: the dot, the name, the kind, the verdict chip; the time at the right.
  int x = r.left();
  // drawText with a point takes the baseline, so the ascent is added to the top of the row.
  const int base = r.top() + fm.ascent();
  if (unread) {
    painter->setPen(QColor(0x4d, 0xa3, 0xff));
    painter->drawText(x, base, QStringLiteral("●"));
    x += fm.horizontalAdvance(QStringLiteral("● "));
  }
  const QString timeText = index.data(InboxListModel::TimeTextRole).toString();
  const int timeWidth = fm.horizontalAdvance(timeText);
  painter->setPen(muted);
  painter->drawText(r.right() - timeWidth, base, timeText);
  // The time is placed first from the right, and name and chips share what lies left of this edge.
  const int nameRight = r.right() - timeWidth - 8;

  QFont nameFont = option.font;
  nameFont.setBold(unread);
  painter->setFont(nameFont);
  painter->setPen(text);
  const QModelIndex at = index;
  QString name = at.data(Qt::DisplayRole).toString().section(QStringLiteral(" — "), 0, 0);
  const QFontMetrics nfm(nameFont);
  // The chips keep their room; the name gives way first, down to a few letters.
  const QString kindText = index.data(InboxListModel::KindTextRole).toString();
  const QString verdictText = index.data(InboxListModel::VerdictRole).toString();
  int chips = 0;
  for (const QString& label : {kindText, verdictText}) {
    if (!label.isEmpty()) chips += fm.horizontalAdvance(label) + 14;
  }
  // Take nameRight 169, x 14 and one chip of 64: the name gets 169 - 14 - 64 - 8 = 83 pixels. A
  // chip of 164 would leave -17, so a long name falls back to 48 pixels, a short one to its own
  // width, and the chip is shortened instead.
  const int nameRoom = std::max(std::min(nfm.horizontalAdvance(name), 48), nameRight - x - chips - 8);
  name = nfm.elidedText(name, Qt::ElideRight, std::max(0, nameRoom));
  painter->drawText(x, base, name);
  x += nfm.horizontalAdvance(name) + 8;
  painter->setFont(option.font);

  // Captures x by reference and moves it on, so chips line up in the order of the calls. The 8
  // pixels of padding and the gap of 6 make up the 14 reserved per label above. With 24 pixels or
  // less left, the chip is dropped.
  auto chip = [&](const QString& label, const QColor& colour) {
    if (label.isEmpty() || x + 24 >= nameRight) return;
    const QString shown = fm.elidedText(label, Qt::ElideRight, std::max(0, nameRight - x - 8));
    const int w = fm.horizontalAdvance(shown) + 8;
    const QRect box(x, r.top(), w, fm.height());
    painter->setPen(Qt::NoPen);
    QColor fill = colour;
    fill.setAlpha(60);
    painter->setBrush(fill);
    painter->drawRoundedRect(box, 3, 3);
    // The fill is nearly transparent, so on a selected row the label takes the highlight text
    // colour to stand out.
    painter->setPen(selected ? text : colour);
    painter->drawText(box, Qt::AlignCenter, shown);
    x += w + 6;
  };
  const QString kind = index.data(InboxListModel::KindRole).toString();
  chip(kindText, kind == QStringLiteral("file") ? QColor(0xc0, 0x8a, 0x00) : QColor(0x3d, 0x8b, 0x5a));
  const QString level = index.data(InboxListModel::VerdictLevelRole).toString();
  chip(verdictText, level == QStringLiteral("review") ? QColor(0xc2, 0x6a, 0x00) : QColor(0x7a, 0x7a, 0x7a));

  // Second line: the preview.
  QFont previewFont = option.font;
  // Unread rows are bold on both lines, so the preview is measured with its own font before it is
  // shortened.
  previewFont.setBold(unread);
  painter->setFont(previewFont);
  painter->setPen(unread ? text : muted);
  const QFontMetrics pfm(previewFont);
  const QString preview =
      pfm.elidedText(index.data(InboxListModel::PreviewRole).toString(), Qt::ElideRight, r.width());
  painter->drawText(r.left(), r.top() + fm.height() + kRowGap + pfm.ascent(), preview);
  painter->restore();
}

bool InboxRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) {
  // The model returns nothing for the usual tooltip role, so the tip is fetched from KindTipRole
  // here. It appears over the whole row, not just the chip; other help events go to the base
  // class.
  if (event && event->type() == QEvent::ToolTip && index.isValid()) {
    QToolTip::showText(event->globalPos(), index.data(InboxListModel::KindTipRole).toString(), view);
    return true;
  }
  return QStyledItemDelegate::helpEvent(event, view, option, index);
}

}  // namespace tandrel::desktop
