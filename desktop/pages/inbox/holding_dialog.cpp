/*
 * Shows the custody rows in a table and acts on the one selected. The work centres on refresh,
 * which replaces rows_ and the table cells together; it runs at the end of construction, on a
 * snapshot signal, when the finished box is toggled and after a letter is given up. The selection
 * is carried by letter id, stored in the first cell of each row, and rowFor turns that id back
 * into a row. A pointer from rowFor is good only until the next refresh.
 */
#include "desktop/pages/inbox/holding_dialog.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "desktop/engine/views/mail_view.h"
#include "desktop/profile/age_phrase.h"
#include "desktop/widgets/plain_text.h"

namespace tandrel::desktop {
namespace {

const QString kDash = QStringLiteral("—");

// The phases in which a push by hand is offered. In any other phase, kFinished included,
// updateButtons keeps Send now disabled.
bool canSendNow(std::int32_t phase) {
  return phase == mailphase::kParked || phase == mailphase::kNoAnswer || phase == mailphase::kAnnounced ||
         phase == mailphase::kWaitingForCustodian || phase == mailphase::kOffering;
}

// Takes the edit flag off the cell itself, so it stays read-only even if the table's edit triggers
// are changed.
QTableWidgetItem* holdingCell(const QString& text) {
  auto* item = new QTableWidgetItem(text);
  item->setFlags(item->flags() & ~Qt::ItemIsEditable);
  return item;
}

}  // namespace

// Whole units, rounded down: 5400 seconds gives 1 h, 172799 gives 47 h and 172800 gives 2 d. Zero
// and negative values, for a time already past, give "now".
QString holding_expiry_text(qint64 s) {
  if (s < 1) return QCoreApplication::translate("HoldingDialog", "now");
  if (s < 3600) return QCoreApplication::translate("HoldingDialog", "%1 min").arg(s / 60);
  if (s < 172800) return QCoreApplication::translate("HoldingDialog", "%1 h").arg(s / 3600);
  return QCoreApplication::translate("HoldingDialog", "%1 d").arg(s / 86400);
}

HoldingDialog::HoldingDialog(MailView* controller, QWidget* parent)
    : QDialog(parent), controller_(controller) {
  setWindowTitle(tr("Holding"));
  setMinimumSize(920, 340);
  // The dialog stays open beside the other windows, so letters can change under it; the snapshot
  // connection below keeps it current.
  setModal(false);
  auto* layout = new QVBoxLayout(this);
  auto* intro = new QLabel(tr("Letters this station is responsible for. Each is offered automatically when its "
                              "station is heard, and released when the recipient confirms it."),
                           this);
  intro->setWordWrap(true);
  layout->addWidget(intro);

  auto* middle = new QHBoxLayout;
  auto* arrows = new QVBoxLayout;
  up_ = new QPushButton(QStringLiteral("▲"), this);
  down_ = new QPushButton(QStringLiteral("▼"), this);
  up_->setObjectName(QStringLiteral("holdingUpButton"));
  down_->setObjectName(QStringLiteral("holdingDownButton"));
  // Holding an arrow down keeps stepping. The glyph alone tells a screen reader little, so the
  // tooltip text is also the accessible name.
  for (auto [button, text] : {std::pair{up_, tr("Select the letter above")}, {down_, tr("Select the letter below")}}) {
    button->setAutoRepeat(true);
    button->setToolTip(text);
    button->setAccessibleName(text);
  }
  arrows->addStretch();
  arrows->addWidget(up_);
  arrows->addWidget(down_);
  arrows->addStretch();
  middle->addLayout(arrows);

  table_ = new QTableWidget(0, 7, this);
  table_->setObjectName(QStringLiteral("holdingTable"));
  table_->setAccessibleName(tr("Letters being held"));
  // Tab leaves the table for the next control instead of walking through its cells.
  table_->setTabKeyNavigation(false);
  table_->setHorizontalHeaderLabels(
      {tr("To"), tr("Via"), tr("Status"), tr("Tries"), tr("Last announced"), tr("Expires"), tr("Letter")});
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->verticalHeader()->hide();
  table_->horizontalHeader()->setStretchLastSection(true);
  // Six widths for seven columns: the last one, the letter text, stretches over what is left. The
  // order of columns here, in the header labels and in the cells array of refresh must agree.
  const int widths[] = {90, 80, 280, 64, 120, 76};
  for (int c = 0; c < 6; ++c) table_->setColumnWidth(c, widths[c]);
  middle->addWidget(table_, 1);
  layout->addLayout(middle, 1);

  emptyNote_ = new QLabel(tr("No letters are being held. Write one with New mail…"), this);
  emptyNote_->setObjectName(QStringLiteral("holdingEmptyNote"));
  emptyNote_->setAlignment(Qt::AlignCenter);
  layout->addWidget(emptyNote_);

  auto* row = new QHBoxLayout;
  showFinished_ = new QCheckBox(tr("Show finished letters"), this);
  showFinished_->setObjectName(QStringLiteral("holdingShowFinished"));
  row->addWidget(showFinished_);
  row->addStretch();
  view_ = new QPushButton(tr("View letter"), this);
  sendNow_ = new QPushButton(tr("Send now"), this);
  sendNow_->setToolTip(tr("Try to send this letter right now, whether or not its station has been heard."));
  giveUp_ = new QPushButton(tr("Give up letter"), this);
  auto* close = new QPushButton(tr("Close"), this);
  view_->setObjectName(QStringLiteral("holdingViewButton"));
  sendNow_->setObjectName(QStringLiteral("holdingSendNowButton"));
  giveUp_->setObjectName(QStringLiteral("holdingGiveUpButton"));
  for (QPushButton* b : {view_, sendNow_, giveUp_, close}) row->addWidget(b);
  for (QPushButton* b : {up_, down_, view_, sendNow_, giveUp_, close}) b->setProperty("inboxAction", true);
  layout->addLayout(row);

  connect(showFinished_, &QCheckBox::toggled, this, &HoldingDialog::refresh);
  // Without a controller the dialog still opens, with an empty list and its letter actions
  // disabled.
  if (controller_) connect(&controller_->hubSignals(), &HubSignals::snapshotUpdated, this, &HoldingDialog::refresh);
  connect(up_, &QPushButton::clicked, this, [this] { step(-1); });
  connect(down_, &QPushButton::clicked, this, [this] { step(1); });
  connect(view_, &QPushButton::clicked, this, &HoldingDialog::viewSelected);
  connect(sendNow_, &QPushButton::clicked, this, &HoldingDialog::sendNowSelected);
  connect(giveUp_, &QPushButton::clicked, this, &HoldingDialog::giveUpSelected);
  connect(close, &QPushButton::clicked, this, &QDialog::close);
  connect(table_, &QTableWidget::itemSelectionChanged, this, &HoldingDialog::updateButtons);
  // Must come last: it uses the table, the note, the checkbox and the buttons, and sets their
  // first state.
  refresh();
}

// Takes the row of the first selected item and reads the id from column 0, where refresh put it
// under UserRole. Returns an empty string when nothing is selected.
std::string HoldingDialog::selectedId() const {
  const QList<QTableWidgetItem*> items = table_->selectedItems();
  for (QTableWidgetItem* item : items) {
    if (QTableWidgetItem* first = table_->item(item->row(), 0)) {
      return first->data(Qt::UserRole).toString().toStdString();
    }
  }
  return {};
}

// Returns a pointer into rows_, or null when the id is empty or no longer listed. Do not keep it
// across a refresh or anything that runs an event loop.
const MailCustodyRow* HoldingDialog::rowFor(const std::string& id) const {
  for (const MailCustodyRow& row : rows_) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

void HoldingDialog::refresh() {
  // Read before the cells are cleared, since the id lives in them.
  const std::string keep = selectedId();
  rows_ = controller_ ? controller_->custodyOverview(showFinished_->isChecked()) : std::vector<MailCustodyRow>{};
  const QDateTime now = QDateTime::currentDateTimeUtc();
  // Clearing and reselecting would otherwise run updateButtons halfway through the rebuild. With
  // the signal blocked, the call at the end of this method is what brings the buttons up to date.
  const QSignalBlocker block(table_);
  table_->clearContents();
  table_->setRowCount(static_cast<int>(rows_.size()));
  const QBrush grey = palette().brush(QPalette::Disabled, QPalette::Text);
  int reselect = -1;
  int open = 0;
  for (int r = 0; r < static_cast<int>(rows_.size()); ++r) {
    const MailCustodyRow& row = rows_[static_cast<std::size_t>(r)];
    const bool finished = row.phase == mailphase::kFinished;
    // Counts only letters still being held, for the window title; finished ones may be listed
    // without being counted.
    if (!finished) ++open;
    auto* to = holdingCell(visibleName(row.recipient));
    to->setData(Qt::UserRole, QString::fromStdString(row.id));
    auto* via = holdingCell(row.via.isEmpty() ? kDash : visibleName(row.via));
    auto* status = holdingCell(mail_custody_phase_text(row));
    auto* tries = holdingCell(finished ? kDash : tr("%1 of %2").arg(row.tries).arg(row.tryLimit));
    auto* last = holdingCell(row.lastAnnounceAt.isValid() ? headerStamp(row.lastAnnounceAt, now) : kDash);
    if (row.lastAnnounceAt.isValid()) last->setToolTip(fullTimestamp(row.lastAnnounceAt));
    // A finished letter has no countdown, so the cell shows a dash, but the tooltip below still
    // gives its expiry time.
    const bool expiryShown = !finished && row.expiresAt.isValid();
    auto* expires = holdingCell(expiryShown ? holding_expiry_text(now.secsTo(row.expiresAt)) : kDash);
    if (row.expiresAt.isValid()) expires->setToolTip(fullTimestamp(row.expiresAt));
    // Line breaks and runs of spaces are folded so the letter fits one row; the tooltip has the
    // body as written.
    auto* letter = holdingCell(row.body.simplified());
    letter->setToolTip(plainToolTip(row.body));
    QTableWidgetItem* cells[] = {to, via, status, tries, last, expires, letter};
    for (int c = 0; c < 7; ++c) {
      if (finished) cells[c]->setForeground(grey);
      table_->setItem(r, c, cells[c]);
    }
    if (!keep.empty() && row.id == keep) reselect = r;
  }
  // Found again by id because the row may have moved. If the letter has left the list, nothing is
  // selected.
  if (reselect >= 0) table_->selectRow(reselect);
  const bool none = rows_.empty();
  table_->setVisible(!none);
  up_->setVisible(!none);
  down_->setVisible(!none);
  emptyNote_->setVisible(none);
  setWindowTitle(open == 0 ? tr("Holding") : tr("Holding — %n letter(s)", nullptr, open));
  // With a single letter there is nothing to step to.
  up_->setEnabled(rows_.size() > 1);
  down_->setEnabled(rows_.size() > 1);
  updateButtons();
}

// Runs on a change of selection and at the end of refresh. Sending also needs a running
// controller, while viewing needs only a selected letter; a finished letter can be viewed but not
// given up.
void HoldingDialog::updateButtons() {
  const std::string id = selectedId();
  const MailCustodyRow* row = rowFor(id);
  view_->setEnabled(!id.empty());
  sendNow_->setEnabled(row && canSendNow(row->phase) && controller_ && controller_->running());
  giveUp_->setEnabled(!id.empty() && row && row->phase != mailphase::kFinished);
}

void HoldingDialog::step(int delta) {
  const int count = table_->rowCount();
  if (count == 0) return;
  const QList<QTableWidgetItem*> items = table_->selectedItems();
  // With nothing selected, the start lies just outside the table, so one step lands on an end.
  // With 5 rows, up starts from 5 and selects row 4, and down starts from -1 and selects row 0.
  // The clamp keeps further steps on the end row instead of wrapping round.
  const int base = !items.isEmpty() ? items.front()->row() : (delta <= 0 ? count : -1);
  table_->selectRow(std::clamp(base + delta, 0, count - 1));
}

void HoldingDialog::viewSelected() {
  const MailCustodyRow* row = rowFor(selectedId());
  if (!row) return;
  // The title and body are handed to the box before exec. A snapshot may arrive while the box is
  // open and replace rows_, so row must not be used after that.
  QDialog box(this);
  box.setWindowTitle(tr("Letter for %1").arg(row->recipient));
  box.setMinimumSize(420, 260);
  auto* layout = new QVBoxLayout(&box);
  auto* text = new QPlainTextEdit(row->body, &box);
  text->setReadOnly(true);
  text->setAccessibleName(tr("Letter"));
  layout->addWidget(text);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &box);
  // A Close button has the reject role, so it arrives through rejected and not accepted.
  connect(buttons, &QDialogButtonBox::rejected, &box, &QDialog::reject);
  layout->addWidget(buttons);
  box.exec();
}

void HoldingDialog::sendNowSelected() {
  const std::string id = selectedId();
  if (id.empty() || !controller_) return;
  QString refusal;
  // Silent when the letter was pushed; any other result shows the reason that nudgeMail wrote into
  // refusal.
  if (controller_->nudgeMail(id, &refusal) != MailSendNow::pushed) plainInformation(this, tr("Send now"), refusal);
}

void HoldingDialog::giveUpSelected() {
  // A copy of the id, not a row pointer: the list may be rebuilt while the question is on screen.
  const std::string id = selectedId();
  if (id.empty() || !controller_) return;
  if (plainQuestion(this, tr("Give up letter"), tr("Stop holding this letter? It will not be delivered."),
                    QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes) {
    return;
  }
  controller_->cancelCustody(id);
  // Shows the result at once instead of waiting for the next snapshot.
  refresh();
}

}  // namespace tandrel::desktop
