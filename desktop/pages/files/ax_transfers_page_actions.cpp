// The Files page's actions on ticked transfers, and sending a file.

#include <QComboBox>
#include <QCompleter>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <set>

#include "desktop/engine/views/files_view.h"
#include "desktop/engine/words/waiting_traffic.h"
#include "desktop/pages/common/settings_card.h"
#include "desktop/pages/common/waiting_traffic_dialog.h"
#include "desktop/pages/files/ax_transfers_page.h"
#include "desktop/profile/age_phrase.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/fsq_mode_ui.h"
#include "desktop/widgets/placeholder_width.h"
#include "desktop/widgets/plain_text.h"
#include "desktop/widgets/prompt_hook.h"

namespace tandrel::desktop {

namespace {

// Turns the ticks in the transfer table into calls on the engine, and a chosen destination and
// file into a new transfer. The bulk actions start from checkedTransferIds, whose list is cached
// in checkedCache_, and look the ids up again in the current transferRows, so a row that has gone
// meanwhile is skipped. Pause, resume and cancel leave the table to a later refresh, while
// deleting, cancelling a single row and a successful send redraw it at once through refreshImpl.
// The section builders must have run before updateActions, which uses the buttons and both send
// fields without a null check.
const AxTransferItem* rowById(const std::vector<AxTransferItem>& rows, const QString& id) {
  for (const AxTransferItem& r : rows) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

}  // namespace

QStringList AxTransfersPage::checkedTransferIds() const {
  // Ticks change only by the operator's hand or a table pass, and each of
  // those drops the cache: a snapshot that redraws nothing reads no row.
  if (checkedCache_) return *checkedCache_;
  QStringList ids;
  for (int r = 0; r < axTransferTable->rowCount(); ++r) {
    const QTableWidgetItem* first = axTransferTable->item(r, 0);
    // A row without a first cell, or with one not fully ticked, does not count. A ticked row with
    // an empty id is passed over as well, since there is no transfer to act on behind it.
    if (!first || first->checkState() != Qt::Checked) continue;
    const QString id = first->data(Qt::UserRole).toString();
    if (!id.isEmpty()) ids.push_back(id);
  }
  // An empty list is cached too: the optional tells "nothing ticked" apart from "not read yet", so
  // a table without ticks is not walked again on the next call.
  checkedCache_ = ids;
  return ids;
}

// Enables a button as soon as one ticked row can use it, so a mixed selection may hold rows the
// action does not fit. With one running and one paused outgoing transfer ticked, Pause, Resume and
// Cancel are all on; the engine then decides for each id when the action runs.
void AxTransfersPage::updateActions() {
  const QStringList ids = checkedTransferIds();
  const std::vector<AxTransferItem>& rows = transferRows();
  bool pause = false;
  bool resume = false;
  bool cancel = false;
  bool open = false;
  for (const QString& id : ids) {
    const AxTransferItem* row = rowById(rows, id);
    if (!row) continue;
    // Incoming and finished transfers offer no pause, resume or cancel. They can still open a
    // folder, which is why that test stands outside this block.
    if (!row->incoming && row->active) {
      cancel = true;
      pause = pause || !row->paused;
      resume = resume || row->paused;
    }
    // folderTarget asks the file system about the path, so the search stops at the first ticked
    // row that has a folder.
    if (!open) open = !folderTarget(*row).folder.isEmpty();
  }
  axFilePauseButton->setEnabled(pause);
  axFileResumeButton->setEnabled(resume);
  axFileCancelButton->setEnabled(cancel);
  axFileOpenFolderButton->setEnabled(open);
  // Delete looks at the ids alone, not at the state of their rows. A transfer still running is
  // turned down later, in deleteSelected, with words on what to do first.
  axFileDeleteButton->setEnabled(!ids.isEmpty());
  axFileSendButton->setEnabled(engine->zvkFileSendAvailable(nullptr) &&
                               !axFileDestination->currentText().trimmed().isEmpty() &&
                               !axFilePath->text().trimmed().isEmpty());
  updateSendEstimate();
}

void AxTransfersPage::updateSendEstimate() {
  // FSQ's slow modes take most of an hour for a few kilobytes: said before
  // the file goes, where the operator can still choose a faster mode.
  const std::optional<FsqMode> mode = engine->fsqPrimaryMode();
  const QString path = QDir::fromNativeSeparators(axFilePath->text().trimmed());
  const QString to = axFileDestination->currentText();
  // The key joins what the estimate is worked out from: mode, destination and path. Without a
  // primary FSQ mode or a path it is empty, and the text is then empty and the label hidden. An
  // unchanged key returns early, so repeated calls from updateActions do not ask the engine for
  // the airtime again.
  const QString key = mode && !path.isEmpty()
                          ? QString::number(static_cast<int>(*mode)) + u'|' + to.trimmed() + u'|' + path
                          : QString();
  if (key == axFileEstimateKey) return;
  axFileEstimateKey = key;
  QString text;
  if (const auto air = key.isEmpty() ? std::nullopt : engine->fsqFileAirtime(to, path)) {
    // Rounds to whole seconds but not below one, so a block of 0.3 s reads as one second and not
    // as nothing.
    const auto words = [](double seconds) { return span(std::max<qint64>(1, std::llround(seconds))); };
    // The first arg call takes four strings and fills %1 to %4 in one pass. The two calls after it
    // then fill the lowest markers left, %5 with the bytes of a block and %6 with the mean time of
    // one, so their order matters.
    text = tr("At %1 this file takes about %2 on the air: about %3 for the offer and its answer, then %4 of %5 bytes "
              "at about %6 each, with the questions and answers between them. The Mode box at the top sets the "
              "speed.")
               .arg(fsqModeLabel(air->mode), words(air->total_seconds()), words(air->offer_seconds),
                    air->blocks == 1 ? tr("1 block") : tr("%1 blocks").arg(air->blocks))
               .arg(air->block_bytes)
               .arg(words(air->blocks_seconds / air->blocks));
  }
  axFileEstimate->setText(text);
  axFileEstimate->setVisible(!text.isEmpty());
}

// Works out which folder to open for a transfer, preferring the local path to the source path. For
// /data/in/a.txt that has been deleted, folder is /data/in, missingPath is the full file path and
// missing is true. An empty folder in the result means there is nothing to open, and callers test
// for that.
AxTransfersPage::FolderTarget AxTransfersPage::folderTarget(const AxTransferItem& item) {
  FolderTarget target;
  const QString path = item.localPath.isEmpty() ? item.sourcePath : item.localPath;
  // An item for which consumedText has words gets the empty target, even if a path is recorded for
  // it.
  if (path.isEmpty() || !consumedText(item).isEmpty()) return target;
  const QFileInfo info(path);
  target.missingPath = QDir::toNativeSeparators(info.absoluteFilePath());
  // A path that is itself a directory is opened as it is; otherwise the directory holding it is
  // used. That part works on the text of the path, so it gives a folder for a missing file too.
  target.folder = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
  target.missing = !info.exists();
  return target;
}

// Opens the folders of the given transfers and gathers the missing files into one warning, shown
// after the loop, so several lost files do not raise several dialogs.
void AxTransfersPage::openFoldersFor(const QStringList& ids) {
  if (ids.isEmpty()) return;
  const std::vector<AxTransferItem>& rows = transferRows();
  QStringList missing;
  QStringList opened;
  bool folderGone = false;
  for (const QString& id : ids) {
    const AxTransferItem* row = rowById(rows, id);
    if (!row) continue;
    const FolderTarget target = folderTarget(*row);
    if (target.folder.isEmpty()) continue;
    const bool isDir = QFileInfo(target.folder).isDir();
    // A missing file does not stop its folder from being opened: if the folder still exists, it is
    // opened below and the file is named in the warning. folderGone is set when at least one
    // missing file has lost its folder as well.
    if (target.missing) {
      missing.push_back(target.missingPath);
      if (!isDir) folderGone = true;
    }
    // Transfers often share a folder: three files from /data/in open it once.
    if (isDir && !opened.contains(target.folder)) {
      opened.push_back(target.folder);
      openFolder(target.folder);
    }
  }
  if (missing.isEmpty()) return;
  QString text = missing.size() == 1
                     ? tr("This file is no longer there:\n\n%1\n\nIt may have been moved, renamed or deleted since the "
                          "transfer.")
                           .arg(missing.front())
                     : tr("These files are no longer there:\n\n%1\n\nThey may have been moved, renamed or deleted "
                          "since their transfers.")
                           .arg(missing.join(QLatin1Char('\n')));
  if (folderGone) text += tr(" The folder is gone as well, so there is nothing to open.");
  plainWarning(this, tr("Open folder"), text);
}

void AxTransfersPage::openSelectedFolder() { openFoldersFor(checkedTransferIds()); }

// Works on its own copy of the ids, so a redraw while a warning is open does not change the list
// being walked. A refusal is reported for that one transfer and the loop goes on to the next.
// Resume and cancel work the same way.
void AxTransfersPage::pauseSelected() {
  for (const QString& id : checkedTransferIds()) {
    if (!engine->pauseZvkFile(id)) {
      plainWarning(this, tr("Pause transfer"), tr("This transfer cannot be paused in its current state."));
    }
  }
}

void AxTransfersPage::resumeSelected() {
  for (const QString& id : checkedTransferIds()) {
    if (!engine->resumeZvkFile(id)) {
      plainWarning(this, tr("Resume transfer"), tr("This transfer cannot be resumed in its current state."));
    }
  }
}

void AxTransfersPage::cancelSelected() {
  for (const QString& id : checkedTransferIds()) {
    if (!engine->cancelZvkFile(id)) {
      plainWarning(this, tr("Cancel transfer"), tr("This transfer can no longer be cancelled."));
    }
  }
}

// Removes ticked entries from the list after one question that names them, and leaves the files on
// disk. An entry the engine will not forget gets its own warning and keeps its seen state, while
// the rest are still removed.
void AxTransfersPage::deleteSelected() {
  const QStringList ids = checkedTransferIds();
  if (ids.isEmpty()) {
    plainInformation(this, tr("Delete entry"), tr("Tick a finished transfer to remove it from the list."));
    return;
  }
  // Names are read from the table under the same tests as checkedTransferIds, so the question
  // lists the entries that the ids stand for. A row without a file cell adds an empty name, which
  // keeps the count right.
  QStringList names;
  for (int r = 0; r < axTransferTable->rowCount(); ++r) {
    const QTableWidgetItem* first = axTransferTable->item(r, 0);
    if (!first || first->checkState() != Qt::Checked || first->data(Qt::UserRole).toString().isEmpty()) continue;
    const QTableWidgetItem* file = axTransferTable->item(r, 4);
    names.push_back(file ? file->text() : QString());
  }
  const QString question =
      names.size() == 1
          ? tr("Remove \"%1\" from the list?\n\nThe file itself stays on disk.").arg(names.front())
          : tr("Remove these %n entries from the list?\n\n%1\n\nThe files themselves stay on disk.", nullptr,
               static_cast<int>(names.size()))
                .arg(names.join(QLatin1Char('\n')));
  // No is the default button, so pressing Enter by habit removes nothing.
  if (plainQuestion(this, tr("Delete entry"), question, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) !=
      QMessageBox::Yes) {
    return;
  }
  for (const QString& id : ids) {
    if (!engine->forgetFileTransfer(id)) {
      plainWarning(this, tr("Delete entry"),
                   tr("That transfer is still running. Cancel it first, then delete the entry it leaves behind."));
      continue;
    }
    // A forgotten transfer must leave the seen files as well, or its id would stay in the saved
    // state with no row to go with it. The changed flag is what tells saveSeenStateIfChanged that
    // there is something to write, so it is set when the stored set really lost an id.
    badgeTally.seenThisVisit.remove(id);
    if (badgeTally.seenState.seen.remove(id)) badgeTally.changed = true;
  }
  refreshImpl(true);
}

// Cancels one row through the engine's waiting-traffic path, not through cancelZvkFile, and writes
// the outcome in the note label instead of a dialog. The run travels with the id, so the engine is
// told which run of the transfer the row stood for.
void AxTransfersPage::cancelRow(const QString& transferId, const QString& transferRun) {
  WaitingItem item;
  item.kind = WaitingKind::File;
  item.key = transferId;
  item.cancellable = true;
  item.runPrefix = transferRun;
  // The names are copied into the item before the cancel, because the row pointer may not outlive
  // a change to the engine's list. If the row is already gone, the cancel is still sent and the
  // note has no station or file name to show.
  if (const AxTransferItem* row = rowById(transferRows(), transferId)) {
    item.station = visibleName(row->peer.toUpper());
    item.label = visibleName(row->fileName);
  }
  const WaitingCancel outcome = engine->cancelWaiting(item);
  axFileCancelNote->setText(waiting_item_line(item) + QStringLiteral(": ") +
                            waiting_cancel_result(outcome, item.station));
  axFileCancelNote->show();
  refreshImpl(true);
}

// --- Sending ---

QString AxTransfersPage::chooseFileTitle() { return tr("Choose a file to send"); }

QString AxTransfersPage::subtitleText() {
  return tr("Send files to a station and download from stations that share theirs. Interrupted transfers pick up "
            "where they left off.");
}

void AxTransfersPage::buildActionBar(QVBoxLayout* column) {
  auto* frame = new QFrame(this);
  frame->setObjectName(QStringLiteral("filesActionsSection"));
  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(0, 0, 0, 0);
  // makeSettingsCard takes this pointer and has to set it: the rows are added through it further
  // down.
  QFormLayout* form = nullptr;
  layout->addWidget(makeSettingsCard(QString(), form, QString()));
  auto* row = new QHBoxLayout;
  // Buttons join the row in the order of the calls, so moving a call moves its button on the page.
  auto button = [this, row](const char* name, const QString& text, const QString& tip) {
    auto* b = new QPushButton(text, this);
    b->setObjectName(QLatin1String(name));
    b->setToolTip(tip);
    row->addWidget(b);
    return b;
  };
  QPushButton* send = button("filesSendAction", tr("Send a file…"),
                             tr("Choose a file to send, then pick the station under Send a file."));
  QPushButton* browse =
      button("filesBrowseAction", tr("Browse files"), tr("Ask another station for the list of files it shares."));
  filesShareAction = button("filesShareAction", tr("Share files"),
                            tr("Whether you are sharing files right now, and how many. Click to manage sharing."));
  row->addStretch();
  form->addRow(row);
  connect(send, &QPushButton::clicked, this, [this] { chooseFile(); });
  connect(browse, &QPushButton::clicked, this, [this] { focusBrowse(); });
  connect(filesShareAction, &QPushButton::clicked, this, [this] { focusSharing(); });
  column->addWidget(frame);
}

void AxTransfersPage::buildSendSection(QVBoxLayout* column) {
  auto* frame = new QFrame(this);
  frame->setObjectName(QStringLiteral("filesSendSection"));
  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(0, 0, 0, 0);
  QFormLayout* form = nullptr;
  layout->addWidget(makeSettingsCard(tr("Send a file"), form, QStringLiteral("files-actions")));
  auto* row = new QHBoxLayout;
  axFileDestination = new QComboBox(this);
  axFileDestination->setObjectName(QStringLiteral("axFileDestination"));
  axFileDestination->setEditable(true);
  // Without NoInsert, pressing Enter would add the typed text to the list. The list is meant to
  // hold heard stations, and fillStationCombo would see the extra entry as a difference and
  // rebuild the box.
  axFileDestination->setInsertPolicy(QComboBox::NoInsert);
  axFileDestination->setAccessibleName(tr("Send to"));
  axFileDestination->lineEdit()->setPlaceholderText(tr("Destination, e.g. ") + QStringLiteral("Q9ABC-7"));
  axFileDestination->setMinimumWidth(150);
  axFileDestination->setMaximumWidth(220);
  keepPlaceholderWhole(axFileDestination);
  axFilePath = new QLineEdit(this);
  axFilePath->setObjectName(QStringLiteral("axFilePath"));
  axFilePath->setReadOnly(true);
  axFilePath->setAccessibleName(tr("File to send"));
  axFilePath->setPlaceholderText(tr("Choose a file"));
  axFilePath->setCursor(Qt::PointingHandCursor);
  axFilePath->setToolTip(tr("Click to choose the file to send."));
  // QLineEdit has no clicked signal, so the page's eventFilter has to watch the field for the
  // click that its tooltip promises.
  axFilePath->installEventFilter(this);
  axFileBrowseButton = new QToolButton(this);
  axFileBrowseButton->setObjectName(QStringLiteral("axFileBrowseButton"));
  axFileBrowseButton->setIcon(style()->standardIcon(QStyle::SP_DialogOpenButton));
  axFileBrowseButton->setAccessibleName(tr("Choose file"));
  axFileBrowseButton->setToolTip(tr("Choose file"));
  axFileSendButton = new QPushButton(tr("Send file"), this);
  axFileSendButton->setObjectName(QStringLiteral("axFileSendButton"));
  row->addWidget(axFileDestination, 0);
  row->addWidget(axFilePath, 1);
  row->addWidget(axFileBrowseButton, 0);
  row->addWidget(axFileSendButton, 0);
  form->addRow(row);
  axFileEstimate = plainLabel(QString(), this);
  axFileEstimate->setObjectName(QStringLiteral("axFileEstimate"));
  axFileEstimate->setWordWrap(true);
  // Starts hidden to match the empty estimate key: updateSendEstimate returns early while the key
  // stays empty and would not hide the label itself.
  axFileEstimate->hide();
  form->addRow(axFileEstimate);
  connect(axFileBrowseButton, &QToolButton::clicked, this, [this] { chooseFile(); });
  connect(axFileSendButton, &QPushButton::clicked, this, [this] { sendFile(); });
  column->addWidget(frame);
}

void AxTransfersPage::chooseFile() {
  const std::optional<QString> chosen = promptOpenFile(this, chooseFileTitle(), paths::filesDir());
  // An unset or empty answer leaves the earlier choice in place. The path is shown with the
  // platform's separators, and sendFile and updateSendEstimate turn it back before handing it to
  // the engine.
  if (chosen && !chosen->isEmpty()) axFilePath->setText(QDir::toNativeSeparators(*chosen));
}

// Checks the address first, so a destination that cannot be sent gets its own explanation before
// anything is queued. A result other than zero counts as accepted: the path is cleared, which also
// guards against sending the same file twice by a second click, and the destination stays for the
// next file. After a refusal both fields keep their text.
void AxTransfersPage::sendFile() {
  const QString destination = axFileDestination->currentText();
  const QString warning = engine->axTransmitAddressWarning(destination);
  if (!warning.isEmpty()) {
    plainWarning(this, tr("AX1200 address cannot be sent"), warning);
    return;
  }
  QString refusal;
  if (engine->sendZvkFile(destination, QDir::fromNativeSeparators(axFilePath->text()), &refusal) != 0) {
    axFilePath->clear();
    refreshImpl(true);
    return;
  }
  // A full queue also offers to review or take back what is waiting.
  showSendRefusal(this, engine, tr("Send file"), refusal);
}

// Brings a station box in line with the heard stations without disturbing what the operator is
// typing. Both the send box and the browse box go through here.
void AxTransfersPage::fillStationCombo(QComboBox* box) {
  const QString typed = box->currentText();
  const QString own = engine->localEndpoint().toUpper();
  // The set sorts the names and merges stations heard more than once. The local station is left
  // out by a comparison that ignores case.
  std::set<QString> names;
  for (const HeardStation& h : engine->heardStations()) {
    const QString name = QString::fromStdString(h.display).toUpper();
    if (name.isEmpty() || name.compare(own, Qt::CaseInsensitive) == 0) continue;
    names.insert(name);
  }
  QStringList wantNames;
  QStringList wantTips;
  for (const QString& name : names) {
    wantNames.push_back(name);
    wantTips.push_back(sharedFilesBadgeText(engine->sharedFilesEvidence(name)));
  }
  // Tooltips are compared as well as names, so new evidence of shared files rebuilds the list even
  // when the stations are the same. An unchanged list is left alone, which keeps an open drop-down
  // from being emptied under the operator.
  bool same = box->count() == wantNames.size();
  for (int i = 0; same && i < box->count(); ++i) {
    same = box->itemText(i) == wantNames[i] && box->itemData(i, Qt::ToolTipRole).toString() == wantTips[i];
  }
  // Clearing and filling an editable box changes its text and would emit currentTextChanged. For
  // the browse box that would switch browsedStation and redraw the listing, so signals stay
  // blocked until the typed text is back.
  const bool blocked = box->blockSignals(true);
  if (!same) {
    box->clear();
    for (int i = 0; i < wantNames.size(); ++i) {
      box->addItem(wantNames[i]);
      box->setItemData(i, wantTips[i], Qt::ToolTipRole);
      if (!wantTips[i].isEmpty()) box->setItemIcon(i, style()->standardIcon(QStyle::SP_DriveNetIcon));
    }
    if (box->completer()) box->completer()->setCaseSensitivity(Qt::CaseInsensitive);
  }
  // The first item added to an empty box becomes its current text. With "q9a" typed and Q9ABC-7
  // first in the list, the rebuilt box would read Q9ABC-7 without this line.
  if (box->currentText() != typed) box->setCurrentText(typed);
  box->blockSignals(blocked);
}

void AxTransfersPage::populateDestinations() {
  fillStationCombo(axFileDestination);
  // The send box must exist by the time this runs; the browse box may still be null.
  if (browseStationBox) fillStationCombo(browseStationBox);
}

}  // namespace tandrel::desktop
