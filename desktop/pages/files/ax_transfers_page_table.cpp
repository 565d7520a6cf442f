// The Files page's transfer table: its rows, their wording and the carried group.

#include <QApplication>
#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QScrollBar>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "desktop/engine/views/files_view.h"
#include "desktop/pages/files/ax_transfers_page.h"
#include "desktop/pages/files/transfer_progress.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/size_text.h"
#include "desktop/stores/memory/file_history_store.h"
#include "desktop/widgets/fitted_columns.h"
#include "desktop/widgets/plain_text.h"

namespace tandrel::desktop {

namespace {

// The column count also sizes the header labels, the texts array in fillTransferRow and the group
// row's span, and columns are addressed by bare index throughout. Adding or moving one means
// changing the labels, the texts, the widths, the ranks and those indexes together.
constexpr int kColumns = 11;
constexpr int kStateColumn = 9;
// Transfer keys start with "transfer:", so no transfer id can collide with the key of the group's
// heading.
const char* const kGroupKey = "group:carried";

// The icon is drawn once and shared by the rows. It is built on first call because a QPixmap needs
// the application object, which does not exist yet while namespace-scope constants are
// initialised.
const QIcon& newRowIcon() {
  static const QIcon icon = [] {
    QPixmap pixmap(12, 12);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(QStringLiteral("#4da3ff")));
    painter.drawEllipse(QRectF(2, 2, 8, 8));
    return QIcon(pixmap);
  }();
  return icon;
}

// Returns the width of the widest sample plus 28 px of padding: samples 40 and 65 px wide give 93.
// An empty list gives 28. The samples are measured in the regular table font, not the bold of a
// new row.
int widestPlus(const QFontMetrics& metrics, const QStringList& samples) {
  int widest = 0;
  for (const QString& s : samples) widest = std::max(widest, metrics.horizontalAdvance(s));
  return widest + 28;
}

// Paths elide on the left: the folder at the end is the part that tells two
// locations apart.
class TransferLocationDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  // The table elides on the right as a whole, so this overrides the mode only for the column that
  // carries the delegate.
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    option->textElideMode = Qt::ElideLeft;
  }
};

// The fields a row shows: equal items draw the same row.
bool sameShown(const AxTransferItem& a, const AxTransferItem& b) {
  // Both tableUnchanged and fillTransferTable skip work when this returns true, so a field that
  // starts to influence a row's text, tip or buttons must be compared here too, or the row keeps
  // its old content. What a row takes from elsewhere, such as the new mark, the cancel revision
  // and the run prefix, is compared by the callers.
  return a.id == b.id && a.peer == b.peer && a.fileName == b.fileName && a.localPath == b.localPath &&
         a.sourcePath == b.sourcePath && a.detail == b.detail && a.incoming == b.incoming && a.active == b.active &&
         a.paused == b.paused && a.confirmedBlocks == b.confirmedBlocks && a.totalBlocks == b.totalBlocks &&
         a.sizeBytes == b.sizeBytes && a.state == b.state && a.retries == b.retries && a.attempt == b.attempt &&
         a.attemptLimit == b.attemptLimit && a.parityRecovered == b.parityRecovered &&
         a.sentBlocks == b.sentBlocks && a.framesRepeated == b.framesRepeated && a.rateBps == b.rateBps &&
         a.mode == b.mode && a.purpose == b.purpose && a.published == b.published;
}

}  // namespace

// Creates the table, sizes its columns from sample texts, hands those widths to FittedColumns,
// then adds the action buttons and the connections. The other table methods use axTransferTable
// without a null check, so this has to run before them.
void AxTransfersPage::buildTransferTable(QVBoxLayout* column) {
  axTransferTable = new QTableWidget(0, kColumns, this);
  QTableWidget* t = axTransferTable;
  t->setObjectName(QStringLiteral("axTransferTable"));
  t->setAccessibleName(tr("File transfers"));
  // Tab then leaves the table for the next control instead of stepping from cell to cell.
  t->setTabKeyNavigation(false);
  t->setHorizontalHeaderLabels({QString(), tr("Direction"), tr("Station"), tr("Mode"), tr("File"), tr("Size"),
                                tr("Progress"), tr("Rate"), tr("Retries"), tr("State"), tr("Location")});
  // The header items exist only once the labels are set; before that horizontalHeaderItem returns
  // null.
  t->horizontalHeaderItem(7)->setToolTip(plainToolTip(transfer_rate_header_tip()));
  t->horizontalHeaderItem(8)->setToolTip(
      plainToolTip(tr("How many times the sending station had to repeat a request. Retries are counted by the "
                      "sending station, so a file you receive leaves this empty; - means no count was recorded.")));
  t->setSelectionMode(QAbstractItemView::NoSelection);
  t->setEditTriggers(QAbstractItemView::NoEditTriggers);
  t->setAlternatingRowColors(true);
  t->setWordWrap(false);
  t->setTextElideMode(Qt::ElideRight);
  t->verticalHeader()->hide();
  QHeaderView* header = t->horizontalHeader();
  header->setSectionResizeMode(QHeaderView::Interactive);
  // The call above sets the mode for all sections, so the exception for the tick column has to
  // follow it.
  header->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  const QFontMetrics metrics(t->font());
  // A carried file's direction names what it carried ("Incoming · Mail"):
  // the column is wide enough for those too.
  QStringList directions{tr("Direction"), tr("Incoming"), tr("Outgoing")};
  // Each purpose is paired with both directions, which adds six samples to the three above, built
  // with the same pattern fillTransferRow uses for the cell.
  for (const FilePurpose purpose : {FilePurpose::MailBody, FilePurpose::Form, FilePurpose::LibraryListing}) {
    for (const QString& way : {tr("Incoming"), tr("Outgoing")}) directions << tr("%1 · %2").arg(way, file_purpose_label(purpose));
  }
  t->setColumnWidth(1, widestPlus(metrics, directions));
  t->setColumnWidth(2, widestPlus(metrics, {tr("Station"), QStringLiteral("Q9ABC-10")}));
  t->setColumnWidth(3, widestPlus(metrics, {tr("Mode"), QStringLiteral("HX48-FM 2400/F0")}));
  t->setColumnWidth(4, widestPlus(metrics, {QStringLiteral("ics213_resource_request.txt")}));
  t->setColumnWidth(5, widestPlus(metrics, {tr("Size"), size_text(1'048'474)}));
  t->setColumnWidth(6, widestPlus(metrics, {tr("Progress"), QStringLiteral("999 / 999 sent · 999 confirmed")}));
  t->setColumnWidth(7, widestPlus(metrics, {tr("Rate"), QStringLiteral("99999 B/s")}));
  t->setColumnWidth(8, widestPlus(metrics, {tr("Retries")}));
  // This cell may hold the state and a Cancel button side by side, so the button's word and 24 px
  // more are added to the widest state. The samples are plain literals, not translated, because
  // stateText returns them that way.
  t->setColumnWidth(kStateColumn, widestPlus(metrics, {tr("State"), QStringLiteral("Receiving"),
                                                       QStringLiteral("Cancelled"), QStringLiteral("Confirming"),
                                                       QStringLiteral("Offering… try 8 of 8")}) +
                                      metrics.horizontalAdvance(tr("Cancel")) + 24);
  // Location, last, takes the room the other columns leave: at its sample
  // width it ran past the right edge of a 1400 px page. It keeps at least
  // the room for its heading, and its paths elide on the left.
  t->setColumnWidth(10, widestPlus(metrics, {tr("Location")}));
  // A view does not take ownership of its delegates; the table as parent is what deletes this one.
  t->setItemDelegateForColumn(10, new TransferLocationDelegate(t));
  header->setStretchLastSection(true);
  // Short of room, the columns whose texts elide best (mode, file and
  // progress, then direction) give way down to their headings, so the last
  // column stays in view; the table scrolls only beyond that.
  std::vector<FittedColumn> fitted;
  for (int c = 0; c < kColumns; ++c) {
    const QTableWidgetItem* heading = t->horizontalHeaderItem(c);
    // Station, size, rate and state keep room for their widest samples, but
    // give it up, last, down to what the rows shown say (keepShown).
    const int rank = c == 3 || c == 4 || c == 6                                         ? 1
                     : c == 1 || c == 2 || c == 5 || c == 7 || c == kStateColumn ? 2
                                                                                        : 0;
    // The width set above is read back as the wished width, so this loop must come after the
    // setColumnWidth calls. A rank of 0 gets the same value as wish and least and so has nothing
    // to give; the other columns may shrink to their heading plus padding.
    const int wish = t->columnWidth(c);
    fitted.push_back({wish, rank > 0 ? widestPlus(metrics, {heading ? heading->text() : QString()}) : wish, rank});
  }
  // A file's name keeps room for a short one whole.
  fitted[4].least = widestPlus(metrics, {tr("File"), QStringLiteral("report.txt")});
  // The list is moved away here, so adjustments such as the one to the file column have to be made
  // before this line.
  fittedColumns_ = new FittedColumns(header, std::move(fitted));
  t->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  t->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  t->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  t->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  t->setMinimumHeight(220);
  column->addWidget(t, 1);

  auto* actions = new QHBoxLayout;
  // The page is the parent from the start, so the buttons have an owner before the layout takes
  // them in.
  auto button = [this](const char* name, const QString& text, QStyle::StandardPixmap icon) {
    auto* b = new QToolButton(this);
    b->setObjectName(QLatin1String(name));
    b->setText(text);
    b->setIcon(style()->standardIcon(icon));
    b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    return b;
  };
  axFilePauseButton = button("axFilePauseButton", tr("Pause"), QStyle::SP_MediaPause);
  axFileResumeButton = button("axFileResumeButton", tr("Resume"), QStyle::SP_MediaPlay);
  axFileCancelButton = button("axFileCancelButton", tr("Cancel"), QStyle::SP_DialogCancelButton);
  axFileDeleteButton = button("axFileDeleteButton", tr("Delete entry"), QStyle::SP_TrashIcon);
  axFileDeleteButton->setToolTip(tr("Removes the finished transfer from this list. The file itself stays on disk."));
  axFileCancelNote = plainLabel(QString(), this);
  axFileCancelNote->setObjectName(QStringLiteral("axFileCancelNote"));
  axFileCancelNote->setWordWrap(true);
  axFileCancelNote->hide();
  axFileOpenFolderButton = button("axFileOpenFolderButton", tr("Open folder"), QStyle::SP_DirOpenIcon);
  actions->addWidget(axFilePauseButton);
  actions->addWidget(axFileResumeButton);
  actions->addWidget(axFileCancelButton);
  actions->addWidget(axFileDeleteButton);
  // While the note is hidden it takes no room and the stretch after it pushes Open folder to the
  // right edge. Once shown, its factor of 1 beats the stretch's 0 and the note gets the spare
  // width to wrap in.
  actions->addWidget(axFileCancelNote, 1);
  actions->addStretch();
  actions->addWidget(axFileOpenFolderButton);
  column->addLayout(actions);

  connect(axFilePauseButton, &QToolButton::clicked, this, [this] { pauseSelected(); });
  connect(axFileResumeButton, &QToolButton::clicked, this, [this] { resumeSelected(); });
  connect(axFileCancelButton, &QToolButton::clicked, this, [this] { cancelSelected(); });
  connect(axFileDeleteButton, &QToolButton::clicked, this, [this] { deleteSelected(); });
  connect(axFileOpenFolderButton, &QToolButton::clicked, this, [this] { openSelectedFolder(); });
  connect(t, &QTableWidget::cellDoubleClicked, this, [this](int row, int) {
    // The id is kept on the first column's item, whichever column was clicked. The group row
    // carries none, so a double click there opens no folder.
    const QTableWidgetItem* first = axTransferTable->item(row, 0);
    if (first && !first->data(Qt::UserRole).toString().isEmpty()) openFoldersFor({first->data(Qt::UserRole).toString()});
  });
  // This fires for clicks on transfer rows as well; toggleCarriedGroup returns at once unless the
  // row is the group's heading.
  connect(t, &QTableWidget::cellClicked, this, [this](int row, int) { toggleCarriedGroup(row); });
}

// Compares the new snapshot with the shown members that the last fillTransferTable stored. Order
// counts: the same transfers in another sequence are a change. Ticks are not compared here.
bool AxTransfersPage::tableUnchanged(const std::vector<AxTransferItem>& rows, const QSet<QString>& newIds) const {
  // The cancel revision and the run prefix are checked because the cancel note and the Cancel
  // button depend on the engine, not only on the item. The size check also keeps the index into
  // shownRows_ below in range.
  if (!shownValid_ || shownExpanded_ != carriedRowsExpanded || shownNewIds_ != newIds ||
      shownRows_.size() != rows.size() || shownCancelRevision_ != engine->cancelRevision() ||
      shownRun_ != engine->runPrefix()) {
    return false;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!sameShown(rows[i], shownRows_[i])) return false;
  }
  return true;
}

// Works out the wanted row order and its keys, reconciles the table's rows with them, rewrites
// only the rows whose content differs, and finally records what is shown for the next comparison.
void AxTransfersPage::fillTransferTable(const std::vector<AxTransferItem>& rows, const QSet<QString>& newIds,
                                        const QSet<QString>& ticked) {
  ++tablePasses_;
  // Holds pointers into rows, one per table row, with nullptr standing for the group's heading.
  // They stay valid because rows is not changed during the pass.
  std::vector<const AxTransferItem*> order;
  order.reserve(rows.size() + 1);
  std::vector<const AxTransferItem*> carried;
  // Purpose 0 is an ordinary transfer; any other purpose goes under the group. Both lists keep the
  // snapshot's sequence.
  for (const AxTransferItem& r : rows) (r.purpose == 0 ? order : carried).push_back(&r);
  QList<QString> keys;
  keys.reserve(static_cast<qsizetype>(rows.size() + 1));
  for (const AxTransferItem* r : order) keys.push_back(QStringLiteral("transfer:") + r->id);
  // Taken before the heading is pushed, so it is the heading's own row. With 3 ordinary and 2
  // carried transfers it is 3; expanded, the carried ones sit at rows 4 and 5, and collapsed, the
  // table ends at the heading with 4 rows.
  const int groupAt = carried.empty() ? -1 : static_cast<int>(order.size());
  if (!carried.empty()) {
    keys.push_back(QLatin1String(kGroupKey));
    order.push_back(nullptr);
    if (carriedRowsExpanded) {
      for (const AxTransferItem* r : carried) {
        keys.push_back(QStringLiteral("transfer:") + r->id);
        order.push_back(r);
      }
    }
  }
  // Rows that kept their place and show the same item are not rewritten: a
  // snapshot usually moves one row's progress.
  const bool sameRows = shownValid_ && keys == shownKeys_ && shownCancelRevision_ == engine->cancelRevision() &&
                        shownRun_ == engine->runPrefix();
  // The loop below writes one table row per key, so a differing row count forces a reconcile even
  // when the keys match.
  if (!sameRows || axTransferTable->rowCount() != static_cast<int>(keys.size())) reconcileRows(axTransferTable, keys);
  // Maps each table row to its index in rows, with -1 for the heading. For rows A ordinary, B
  // carried, C ordinary, the expanded table reads A, C, heading, B and this becomes 0, 2, -1, 1.
  std::vector<int> shownOrder(order.size(), -1);
  for (int row = 0; row < static_cast<int>(order.size()); ++row) {
    if (row == groupAt) {
      // The heading is rewritten on each pass: while the group is collapsed its count can change
      // without any key changing.
      fillGroupRow(row, static_cast<int>(carried.size()));
      continue;
    }
    const AxTransferItem& item = *order[static_cast<std::size_t>(row)];
    // The item is a reference into rows, so subtracting the start of the data gives its index.
    shownOrder[static_cast<std::size_t>(row)] = static_cast<int>(&item - rows.data());
    const bool isNew = newIds.contains(item.id);
    if (sameRows) {
      // The previous item is found through the old map, not by the same index, because ordinary
      // and carried transfers may interleave differently in a snapshot while the table's rows stay
      // the same. Equal keys mean equal length, so the lookup is in range.
      const int before = shownOrder_[static_cast<std::size_t>(row)];
      if (before >= 0 && sameShown(item, shownRows_[static_cast<std::size_t>(before)]) &&
          shownNewIds_.contains(item.id) == isNew) {
        continue;
      }
    }
    fillTransferRow(row, item, isNew, ticked.contains(item.id));
  }
  // Measures the cells' texts and widgets, so it has to wait until the rows are written.
  keepShownTexts();
  // Rows kept in place keep their ticks; anything else reads them afresh.
  if (!sameRows) checkedCache_.reset();
  // These members are replaced only now because the loop above still read their old values.
  // shownOrder_ holds indexes into shownRows_, so the two must always be stored from the same
  // pass.
  shownKeys_ = keys;
  shownOrder_ = std::move(shownOrder);
  // With no transfers there is nothing to scroll to, so the bar stays away even if the headings
  // alone are wider than the view.
  axTransferTable->setHorizontalScrollBarPolicy(rows.empty() ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
  shownRows_ = rows;
  shownNewIds_ = newIds;
  shownExpanded_ = carriedRowsExpanded;
  shownCancelRevision_ = engine->cancelRevision();
  shownRun_ = engine->runPrefix();
  shownValid_ = true;
}

// Finds, for each column, the widest content among the rows shown and passes these widths to the
// fitted columns.
void AxTransfersPage::keepShownTexts() {
  // The columns that give way stop where a shown text would be cut; past
  // that the table scrolls.
  QTableWidget* t = axTransferTable;
  // The tick column is not measured and keeps 0, as do all columns when the table is empty.
  std::vector<int> needs(kColumns, 0);
  for (int row = 0; row < t->rowCount(); ++row) {
    if (t->columnSpan(row, 0) != 1) continue;  // the carried group's heading
    for (int c = 1; c < kColumns; ++c) {
      const QTableWidgetItem* cell = t->item(row, c);
      if (!cell) continue;
      // The cell's own margins and a little air, not the samples' padding.
      int need = QFontMetrics(cell->font()).horizontalAdvance(cell->text()) + 16;
      // The direction keeps room for the new-row mark, on every row: a row
      // that turns new or old does not cut its words.
      if (c == 1) need += newRowIcon().actualSize(QSize(12, 12)).width() + 4;
      // In the state column a Cancel cell or a note can be wider than the item's text, so the
      // larger of the two counts.
      if (const QWidget* widget = t->cellWidget(row, c)) need = std::max(need, widget->sizeHint().width());
      needs[static_cast<std::size_t>(c)] = std::max(needs[static_cast<std::size_t>(c)], need);
    }
  }
  if (fittedColumns_) fittedColumns_->keepShown(needs);
}

// Turns a row into the group's heading. The row may have shown a transfer before, so whatever
// fillTransferRow leaves behind is cleared as well.
void AxTransfersPage::fillGroupRow(int row, int carried) {
  QTableWidget* t = axTransferTable;
  // The span is set only when it differs, which spares the view a needless layout on each pass.
  if (t->rowSpan(row, 0) != 1 || t->columnSpan(row, 0) != kColumns) t->setSpan(row, 0, 1, kColumns);
  // Cell widgets lie on top of the items, so a leftover Cancel cell would stay visible over the
  // heading.
  for (int c = 0; c < kColumns; ++c) t->removeCellWidget(row, c);
  QTableWidgetItem* item = textCell(t, row, 0,
                                    tr("%1  Carried for Mail, Forms and Library (%2)")
                                        .arg(carriedRowsExpanded ? QStringLiteral("▾") : QStringLiteral("▸"))
                                        .arg(carried));
  item->setFlags(Qt::ItemIsEnabled);
  // Dropping the checkable flag does not remove the box: the delegate draws one as long as this
  // role holds a value.
  item->setData(Qt::CheckStateRole, QVariant());
  // Without an id the double-click handler ignores the row.
  item->setData(Qt::UserRole, QVariant());
  // Marks the row as the heading. toggleCarriedGroup looks for this flag, and fillTransferRow uses
  // it to recognise a row it must turn back into a transfer.
  item->setData(Qt::UserRole + 1, true);
  item->setData(kRowKeyRole, QLatin1String(kGroupKey));
  item->setToolTip(plainToolTip(
      tr("Objects a waveform carried as files because a file is the carriage it has: the body of a letter, an "
         "ICS-213 or a mailbox note too long for one action, and answers to a shared-files browse. They are listed "
         "here with every column they have always had; the message itself is in the Inbox, and a browse answer is in "
         "the browse section below. Once what one carried has been read out of it, its file is removed and the row "
         "says where it went.")));
  QFont font = item->font();
  font.setWeight(QFont::Bold);
  item->setFont(font);
}

// Brings one row in line with its item and can be called repeatedly on the same row. The state
// cell ends in one of three forms: a label with the cancel note, plain text, or a widget with the
// state and a Cancel button.
void AxTransfersPage::fillTransferRow(int row, const AxTransferItem& item, bool isNew, bool ticked) {
  QTableWidget* t = axTransferTable;
  const QString station = item.peer.toUpper();
  const QString progress =
      transfer_progress_text(item.confirmedBlocks, item.totalBlocks, item.sentBlocks, item.incoming);
  const QString progressTip = transfer_progress_tip(item.confirmedBlocks, item.totalBlocks, item.sentBlocks,
                                                    item.framesRepeated, item.incoming, item.peer);
  const QString rate = transfer_rate_text(item.rateBps);
  const QString rateTip = transfer_rate_tip(item.incoming, item.peer);
  const QString consumed = consumedText(item);
  // Once the carried content has been read and the file is gone, the wording of where it went
  // takes the place of the path.
  const QString location = consumed.isEmpty() ? locationText(item) : consumed;
  QString locationTip;
  if (!consumed.isEmpty()) {
    locationTip = item.purpose == 1   ? tr("The letter this carried is in the Inbox. The file it arrived as has been "
                                           "removed.")
                  : item.purpose == 2 ? tr("The form this carried has been read into the conversation history. The "
                                           "file it arrived as has been removed.")
                                      : tr("The list this carried has been read into the browse section. The file it "
                                           "arrived as has been removed.");
  } else if (item.published) {
    // This case is tested before the one for incoming files, so a published file gets this tip
    // whatever its direction.
    locationTip =
        tr("Published to shared folder: moved here from Incoming under your publish setting.\n%1").arg(location);
  } else if (item.incoming && item.localPath.isEmpty() && !location.isEmpty()) {
    locationTip = tr("It will be saved in this folder once it has arrived and been checked:\n%1").arg(location);
  } else {
    locationTip = location;
  }
  QString cancelNote;
  // The note applies only to an outgoing transfer that is still active and whose cancel was taken
  // back. When it is not empty it replaces both the state text and the Cancel button.
  if (!item.incoming && item.active && engine->cancelTakenBack(item.id)) cancelNote = engine->cancelNote(item.id);

  QString direction = item.incoming ? tr("Incoming") : tr("Outgoing");
  const QString purpose = file_purpose_label(static_cast<FilePurpose>(item.purpose));
  if (!purpose.isEmpty()) direction = tr("%1 · %2").arg(direction, purpose);
  // The index is the column, so the sequence must match the header labels. Entry 0 is a
  // placeholder: the tick column is handled apart and the loop below starts at 1.
  const QString texts[kColumns] = {QString(),
                                   direction,
                                   visibleName(station),
                                   item.mode,
                                   visibleName(item.fileName),
                                   item.sizeBytes ? size_text(*item.sizeBytes) : QStringLiteral("-"),
                                   progress,
                                   rate,
                                   retriesText(item),
                                   cancelNote.isEmpty() ? stateText(item) : QString(),
                                   location};

  // The first item doubles as the row's record: UserRole holds the transfer id, the next role the
  // heading flag and the one after that whether the row was drawn as new.
  QTableWidgetItem* first = t->item(row, 0);
  bool restyled = false;
  if (!first) {
    first = new QTableWidgetItem;
    first->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    t->setItem(row, 0, first);
    restyled = true;
  } else {
    // The old new-mark has to be read here, before it is overwritten below. Fonts and the icon are
    // touched only when it changed, when the row was just created or when it was the heading.
    restyled = first->data(Qt::UserRole + 2).toBool() != isNew;
    if (first->data(Qt::UserRole + 1).toBool()) {
      // A row that was the group row before: it becomes a transfer row again.
      first->setText(QString());
      first->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
      first->setData(Qt::UserRole + 1, QVariant());
      first->setToolTip(QString());
      restyled = true;
    }
  }
  // A row that was the heading still spans all columns, which would hide the other cells; a span
  // of one by one undoes that.
  if (t->columnSpan(row, 0) != 1) t->setSpan(row, 0, 1, 1);
  const Qt::CheckState tick = ticked ? Qt::Checked : Qt::Unchecked;
  // An item without check data also reports Unchecked. For a former heading that should be
  // unticked, comparing states alone would therefore skip the write and leave the row without a
  // box, so the role's validity is tested too.
  if (first->checkState() != tick || !first->data(Qt::CheckStateRole).isValid()) first->setCheckState(tick);
  first->setData(Qt::UserRole, item.id);
  first->setData(Qt::UserRole + 2, isNew);
  first->setData(kRowKeyRole, QStringLiteral("transfer:") + item.id);

  const QString parity = tr("Reed-Solomon parity recovered at least one block.");
  for (int c = 1; c < kColumns; ++c) {
    QTableWidgetItem* cell = textCell(t, row, c, texts[c]);
    // Progress, rate, retries and location have tips of their own; the rest show the item's
    // detail. The detail also steps in for an empty progress tip and for the retries of an
    // outgoing file.
    QString tip = c == 6 && !progressTip.isEmpty() ? progressTip
                  : c == 7                         ? rateTip
                  : c == 8 && item.incoming        ? retriesTip(item)
                  : c == 10                        ? locationTip
                                                   : item.detail;
    // The parity line goes on every column after the tick, either alone or under the tip chosen
    // above.
    if (item.parityRecovered) tip = tip.isEmpty() ? parity : tip + QLatin1Char('\n') + parity;
    if (c == 1 && isNew) {
      tip = tip.isEmpty() ? tr("New since you last looked at Files.")
                          : tr("New since you last looked at Files.\n%1").arg(tip);
    }
    const QString plain = plainToolTip(tip);
    if (cell->toolTip() != plain) cell->setToolTip(plain);
    if (c == kStateColumn) {
      // With a cancel note the item's own text is empty, so a screen reader gets the note through
      // this role. Otherwise the role is cleared, so that an old note does not linger in place of
      // the state text.
      const QVariant accessible = cancelNote.isEmpty() ? QVariant() : QVariant(cancelNote);
      if (cell->data(Qt::AccessibleTextRole) != accessible) cell->setData(Qt::AccessibleTextRole, accessible);
    }
    if (restyled) {
      QFont font = cell->font();
      font.setWeight(isNew ? QFont::Bold : QFont::Normal);
      cell->setFont(font);
      if (c == 1) cell->setIcon(isNew ? newRowIcon() : QIcon());
    }
  }

  QWidget* widget = t->cellWidget(row, kStateColumn);
  // Under the Cancel cell the state is said by the cell's own label; the
  // item keeps the text for the reader and the sort but is not drawn twice.
  QTableWidgetItem* stateItem = t->item(row, kStateColumn);
  // The same condition decides below whether the button cell is built, so the item's text is made
  // transparent exactly when the cell's label draws the state.
  const bool cancellable = cancelNote.isEmpty() && !item.incoming && item.active;
  const QVariant ink = cancellable ? QVariant(QColor(Qt::transparent)) : QVariant();
  if (stateItem && stateItem->data(Qt::ForegroundRole) != ink) stateItem->setData(Qt::ForegroundRole, ink);
  if (!cancelNote.isEmpty()) {
    auto* label = qobject_cast<QLabel*>(widget);
    // The cell may hold nothing, this label or the Cancel cell. The object name tells them apart,
    // and only a label made here is reused.
    if (!label || label->objectName() != QLatin1String("axFileRowCancelState")) {
      label = plainLabel(QString(), nullptr);
      label->setObjectName(QStringLiteral("axFileRowCancelState"));
      label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
      // The table takes ownership of the label and deletes the widget it replaces, so the earlier
      // widget pointer must not be used after this.
      t->setCellWidget(row, kStateColumn, label);
    }
    label->setText(cancelNote);
    return;
  }
  if (item.incoming || !item.active) {
    // Received and finished transfers cannot be cancelled, so a button left from an earlier state
    // is removed and the item's text shows again.
    if (widget) t->removeCellWidget(row, kStateColumn);
    return;
  }
  const QString tip = plainToolTip(tr("Cancel sending %1 to %2. If its offer already went out, a short ABORT tells %2 "
                                      "to stop waiting for it.")
                                       .arg(visibleName(item.fileName), visibleName(station)));
  const QString run = QString::fromStdString(engine->runPrefix());
  // The button covers the cell, so the cell says the state beside it.
  const QString state = texts[kStateColumn];
  // The button's handler was bound to one id and one run, so the cell is kept only if both still
  // match. Keeping it matters because a replacement deletes the old button, and a press in
  // progress on it would be lost at each progress update.
  if (widget && widget->objectName() == QLatin1String("axFileRowCancelCell") &&
      widget->property("transferId").toString() == item.id && widget->property("transferRun").toString() == run) {
    if (auto* b = widget->findChild<QToolButton*>(QStringLiteral("axFileRowCancel"))) b->setToolTip(tip);
    // A state change, say from Sending to Confirming, is written into the existing label.
    if (auto* l = widget->findChild<QLabel*>(QStringLiteral("axFileRowState")); l && l->text() != state) {
      l->setText(state);
    }
    return;
  }
  auto* cellWidget = new QWidget;
  cellWidget->setObjectName(QStringLiteral("axFileRowCancelCell"));
  cellWidget->setProperty("transferId", item.id);
  cellWidget->setProperty("transferRun", run);
  auto* layout = new QHBoxLayout(cellWidget);
  layout->setContentsMargins(4, 0, 4, 0);
  auto* stateLabel = plainLabel(state, cellWidget);
  stateLabel->setObjectName(QStringLiteral("axFileRowState"));
  layout->addWidget(stateLabel);
  layout->addStretch();
  auto* cancel = new QToolButton(cellWidget);
  cancel->setObjectName(QStringLiteral("axFileRowCancel"));
  cancel->setText(tr("Cancel"));
  cancel->setCursor(Qt::PointingHandCursor);
  cancel->setToolTip(tip);
  layout->addWidget(cancel);
  // The handler needs its own copy of the id: the item is a reference into the caller's data,
  // while the button lives on after this call.
  const QString id = item.id;
  connect(cancel, &QToolButton::clicked, this, [this, id, run] { cancelRow(id, run); });
  t->setCellWidget(row, kStateColumn, cellWidget);
}

// Flips the group open or shut, saves the choice and refreshes the page. The flip makes
// carriedRowsExpanded differ from shownExpanded_, so tableUnchanged reports a change even though
// the transfers are the same.
void AxTransfersPage::toggleCarriedGroup(int row) {
  const QTableWidgetItem* first = axTransferTable->item(row, 0);
  if (!first || !first->data(Qt::UserRole + 1).toBool()) return;
  carriedRowsExpanded = !carriedRowsExpanded;
  AppSettings().setValue(QStringLiteral("files/carriedRowsExpanded"), carriedRowsExpanded);
  refreshImpl(true);
}

// Turns the state number into its word. A pause is tested first and hides whatever state lies
// beneath it.
QString AxTransfersPage::stateText(const AxTransferItem& item) {
  if (item.paused) return QStringLiteral("Paused");
  switch (item.state) {
    case 0:
      // An outgoing file counts as being offered once it has an attempt: attempt 3 with a limit of
      // 8 reads "Offering… try 3 of 8". Attempt 0, or an incoming file, reads Queued.
      if (!item.incoming && item.attempt != 0) {
        return QStringLiteral("Offering… try %1 of %2").arg(item.attempt).arg(item.attemptLimit);
      }
      return QStringLiteral("Queued");
    case 1:
      return QStringLiteral("Waiting");
    case 5:
      return QStringLiteral("Failed");
    case 6:
      return QStringLiteral("Cancelled");
    case 8:
      return QStringLiteral("Verified");
    case 9:
      return QStringLiteral("Retrying");
    case 2:
    case 3:
    case 4:
    case 7:
      if (item.incoming) return QStringLiteral("Receiving");
      // With 12 blocks in total, 11 confirmed reads Sending and 12 reads Confirming. The test for
      // zero is needed because a file without a block total would otherwise pass as 0 >= 0 and
      // read Confirming.
      return item.totalBlocks != 0 && item.confirmedBlocks >= item.totalBlocks ? QStringLiteral("Confirming")
                                                                                 : QStringLiteral("Sending");
    default:
      return QStringLiteral("Unknown");
  }
}

// Returns a text only for a received, verified, carried file that is no longer on disk; an empty
// result tells fillTransferRow to show the location instead.
QString AxTransfersPage::consumedText(const AxTransferItem& item) {
  if (!item.incoming || item.state != 8 || item.purpose == 0) return {};
  // As long as the file exists its path is the more useful answer. An empty path counts as gone.
  // The disk is asked at each call, so the result can change while the item does not.
  if (!item.localPath.isEmpty() && QFileInfo::exists(item.localPath)) return {};
  switch (item.purpose) {
    case 1:
      return tr("Stored in Inbox");
    case 2:
      return tr("Read into history");
    default:
      return tr("Read");
  }
}

// A local path wins over the source path. Without either, only an incoming file that may still
// arrive names a folder.
QString AxTransfersPage::locationText(const AxTransferItem& item) {
  if (!item.localPath.isEmpty()) return QDir::toNativeSeparators(item.localPath);
  if (!item.sourcePath.isEmpty()) return QDir::toNativeSeparators(item.sourcePath);
  // States 5, 6 and 8 are the failed, cancelled and verified ones in stateText; no file is still
  // on its way there, so the location stays empty.
  if (item.incoming && item.state != 5 && item.state != 6 && item.state != 8) {
    return QDir::toNativeSeparators(paths::incomingDirHeldWhileWriting());
  }
  return {};
}

QString AxTransfersPage::retriesText(const AxTransferItem& item) {
  if (item.incoming) return {};
  // The count is optional: a recorded 0 shows as "0", and only a missing one shows as "-".
  return item.retries ? QString::number(*item.retries) : QStringLiteral("-");
}

QString AxTransfersPage::retriesTip(const AxTransferItem& item) {
  // Explains the cell that retriesText leaves empty for a received file.
  return item.incoming ? tr("Retries are counted by the sending station.") : QString();
}

}  // namespace tandrel::desktop
