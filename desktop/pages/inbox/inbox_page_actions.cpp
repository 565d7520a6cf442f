// The Mail page's actions: reply, approve, save, delete, read marks, New
// mail, Holding, Check mail, the folders and the row menu.

#include <QAction>
#include <QComboBox>
#include <QCompleter>
#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <QFileInfo>
#include <QListView>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>

#include "desktop/engine/views/mail_view.h"
#include "desktop/engine/services/mail_ask_interval.h"
#include "desktop/pages/inbox/heard_station_picker.h"
#include "desktop/pages/inbox/holding_dialog.h"
#include "desktop/pages/inbox/inbox_list_model.h"
#include "desktop/pages/inbox/inbox_page.h"
#include "desktop/pages/inbox/mail_compose_dialog.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/save_file.h"
#include "desktop/stores/mail/mailbox_folder.h"
#include "desktop/widgets/plain_text.h"
#include "desktop/widgets/prompt_hook.h"

namespace tandrel::desktop {

namespace {

// Carries out what the operator asks for a letter, a folder or the mail held elsewhere, then
// brings the page up to date. The letter actions work on the selection held in selectedId_ and its
// companion fields and return early when there is none. Changes go to the controller first, and
// after that the action resets or flags the list state and calls refresh. The folder box and the
// row menu lead to the same folder methods, so both ask the same questions and leave the page in
// the same state. Dialogs run through one helper that a test hook can take over.
InboxPage::ComposeHook& inboxComposeHook() {
  static InboxPage::ComposeHook hook;
  return hook;
}

InboxPage::CheckMailHook& checkMailHook() {
  static InboxPage::CheckMailHook hook;
  return hook;
}

// Modal, unless a test hook types and clicks in the shown dialog instead.
template <typename Dialog>
bool runDialog(Dialog& dialog, const std::function<void(Dialog&)>& hook) {
  // A dialog starts out with the result Rejected and hide() does not change it, so a hook that
  // never gets the dialog accepted counts as a cancel, just as in the modal case.
  if (hook) {
    dialog.show();
    hook(dialog);
    dialog.hide();
    return dialog.result() == QDialog::Accepted;
  }
  return dialog.exec() == QDialog::Accepted;
}

// The template deduces Dialog from both arguments, so the dialog and its hook must name exactly
// the same type.
bool runInboxCompose(MailComposeDialog& dialog) { return runDialog(dialog, inboxComposeHook()); }
bool runCheckMail(QDialog& dialog) { return runDialog(dialog, checkMailHook()); }

}  // namespace

// The hook is shared by all pages of the process and stays until it is replaced. Setting an empty
// function brings the modal dialog back.
void InboxPage::setComposeHookForTest(ComposeHook hook) { inboxComposeHook() = std::move(hook); }
void InboxPage::setCheckMailHookForTest(CheckMailHook hook) { checkMailHook() = std::move(hook); }

void InboxPage::approveCurrent() {
  if (selectedId_.empty() || selectedAssurance_ == MessageAssurance::trusted) return;
  controller_->approveMessage(selectedId_);
  applyAssuranceUi(MessageAssurance::trusted);
  // Actions that change a letter's trust, its folder or its existence empty listSignature_ before
  // refresh, while those that only change read marks set readStateRefresh_ instead. A new action
  // needs the one that fits.
  listSignature_.clear();
  refresh();
}

void InboxPage::replyToCurrent() {
  if (selectedPeer_.isEmpty()) return;
  // A chat is not answered here: the signal hands the station on in lower case and no dialog
  // opens. The other kinds get a compose dialog that quotes the selected body.
  if (selectedKind_ == QStringLiteral("chat")) {
    Q_EMIT replyByMailRequested(selectedPeer_.toLower());
    return;
  }
  MailComposeDialog dialog(controller_, this);
  dialog.setReplyContext(selectedPeer_, selectedBody_);
  if (runInboxCompose(dialog)) {
    // The dialog lives on the stack and is gone when this method returns, so followLetter has to
    // take what it needs from it now.
    followLetter(dialog);
    refresh();
  }
}

void InboxPage::composeHeldMail() {
  MailComposeDialog dialog(controller_, this);
  if (runInboxCompose(dialog)) {
    followLetter(dialog);
    refresh();
  }
}

void InboxPage::showHolding() {
  // The dialog deletes itself when closed and the QPointer then reads as null, so the next call
  // builds a new one. While it is still open, the same dialog is only brought to the front.
  if (!holdingDialog_) {
    holdingDialog_ = new HoldingDialog(controller_, this);
    holdingDialog_->setAttribute(Qt::WA_DeleteOnClose);
  }
  holdingDialog_->show();
  holdingDialog_->raise();
  holdingDialog_->activateWindow();
}

void InboxPage::checkForMail() {
  QDialog dialog(this);
  dialog.setWindowTitle(tr("Check for mail"));
  auto* layout = new QVBoxLayout(&dialog);
  auto* ask = new QLabel(
      tr("Ask which station?\n\nThey will list anything they are holding for you, and it is fetched and delivered "
         "automatically. Asked of all stations or a group, only a station holding mail for you answers: silence "
         "means nobody does."),
      &dialog);
  ask->setWordWrap(true);
  layout->addWidget(ask);
  auto* box = new QComboBox(&dialog);
  box->setObjectName(QStringLiteral("checkMailStation"));
  box->setAccessibleName(tr("Station to ask"));
  box->setEditable(true);
  // Without NoInsert, pressing Enter would add the typed text to the list as a new entry.
  box->setInsertPolicy(QComboBox::NoInsert);
  // Entries carry a visible label and, as data, the name that is sent. The label is translated and
  // the data is not, so the request must be built from the data.
  box->addItem(tr("All stations"), QStringLiteral("allcall"));
  for (const QString& group : controller_->mailAskGroups()) box->addItem(group.toUpper(), group);
  for (const QString& name : heard_station_choices(*controller_, controller_->localEndpoint())) {
    box->addItem(name, name);
  }
  if (QCompleter* completer = box->completer()) completer->setCaseSensitivity(Qt::CaseInsensitive);
  // Adding the first entry to an empty box selects it, so OK pressed at once would ask all
  // stations. With no entry and no text, OK leads to the silent return further down instead.
  box->setCurrentIndex(-1);
  box->setEditText(QString());
  layout->addWidget(box);
  if (const std::optional<QDateTime> last = controller_->lastMailAsk()) {
    // A clock that was set back can put the last request in the future. A request 30 seconds ahead
    // would give -30, which becomes 0 here.
    const std::int64_t age = std::max<std::int64_t>(0, last->secsTo(QDateTime::currentDateTimeUtc()));
    const std::optional<int> wait = controller_->mailAskAvailableIn();
    auto* limit = new QLabel(mailAskLimitNote(age, wait ? std::optional<std::int64_t>(*wait) : std::nullopt,
                                              controller_->mailAskInterval()),
                             &dialog);
    limit->setObjectName(QStringLiteral("checkMailLimit"));
    limit->setWordWrap(true);
    layout->addWidget(limit);
  }
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(buttons);
  box->setFocus();
  if (!runCheckMail(dialog)) return;

  const QString text = box->currentText().trimmed();
  QString station = text;
  // Turns a label back into its data, whatever the case: typing "ALL STATIONS" in an English page
  // yields "allcall". Text that matches no label is used as typed, which lets the operator ask a
  // station that is not listed.
  for (int i = 0; i < box->count(); ++i) {
    if (box->itemText(i).compare(text, Qt::CaseInsensitive) == 0) {
      station = box->itemData(i).toString();
      break;
    }
  }
  if (station.isEmpty()) return;
  QString refusal;
  if (!controller_->queryMailFor(station, &refusal)) {
    plainWarning(this, tr("Check for mail"), refusal);
    return;
  }
  // Tests the resolved name and not the label, so "ALLCALL" typed by hand also gets the answer
  // meant for all stations.
  const bool everyone = station.compare(QStringLiteral("allcall"), Qt::CaseInsensitive) == 0;
  if (everyone || controller_->isGroupPeer(station)) {
    plainInformation(this, tr("Check for mail"),
                     tr("Asked %1. Only a station holding mail for you answers, each after its own short delay, and "
                        "anything they hold arrives in the Inbox. If nobody answers, nobody holds mail for you.")
                         .arg(everyone ? tr("all stations") : station.toUpper()));
    return;
  }
  plainInformation(this, tr("Check for mail"),
                   tr("Asked %1. Anything they hold for you will arrive in the Inbox — give the exchange a minute on "
                      "a slow channel.")
                       .arg(station.toUpper()));
}

void InboxPage::saveCurrent() {
  if (selectedId_.empty()) return;
  // An attachment takes precedence: when the letter has one, only that file is saved and the text
  // is not offered.
  const QString attachment = controller_->mailAttachmentPath(selectedId_);
  if (!attachment.isEmpty()) {
    const QString suggested =
        mailbox::suggestedSaveName(QFileInfo(attachment).fileName(), QStringLiteral("attachment"));
    const std::optional<QString> target = promptSaveFile(this, tr("Save attachment"),
                                                         paths::filesDir() + QLatin1Char('/') + suggested,
                                                         tr("All files (*)"));
    // A cancelled file dialog ends the action without a message; only a failed write warns.
    if (!target || target->isEmpty()) return;
    QString problem;
    if (!controller_->saveMailAttachmentCopy(selectedId_, *target, &problem)) {
      plainWarning(this, tr("Save attachment"), problem);
    }
    return;
  }
  const QString suggested =
      mailbox::suggestedSaveName(selectedPeer_.toLower() + QStringLiteral(".txt"), QStringLiteral("message.txt"));
  const std::optional<QString> target =
      promptSaveFile(this, tr("Save message"), paths::filesDir() + QLatin1Char('/') + suggested,
                     tr("Text file (*.txt);;All files (*)"));
  if (!target || target->isEmpty()) return;
  // Writes the text as the reader shows it now, encoded as UTF-8. An empty return means success,
  // anything else is the reason for the failure.
  const QString problem = saveFileWhole(*target, reader_->toPlainText().toUtf8(), true);
  if (!problem.isEmpty()) plainWarning(this, tr("Save message"), problem);
}

void InboxPage::deleteCurrent() {
  if (selectedId_.empty()) return;
  const bool sentRow = selectedRowIsSent();
  // A letter written here can be deleted only once selectedFinal_ is set. The row menu repeats the
  // delete button's state, but this check also covers a call that comes another way.
  if (sentRow && !selectedFinal_) return;
  const QString what = sentRow ? tr("your letter to %1").arg(selectedPeer_.toUpper())
                               : tr("this message from %1").arg(selectedPeer_.toUpper());
  // Cancel is the default button, so a stray Enter deletes nothing.
  if (plainQuestion(this, tr("Delete message"),
                    tr("Delete %1?\n\nIt moves to the Deleted page, where you can put it back for the next 30 days.")
                        .arg(what),
                    QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel) != QMessageBox::Yes) {
    return;
  }
  // A letter may also have a file in the mailbox folder. Its path is handed over first, while the
  // message is still there, and an empty path leaves only the deletion by id.
  const QString path = mailbox::existingEntryPath(paths::mailboxDir(), selectedMailboxFile_);
  if (!path.isEmpty()) controller_->binFsqMailboxLetter(path, selectedId_);
  controller_->deleteMessage(selectedId_);
  clearReader();
  listSignature_.clear();
  refresh();
}

void InboxPage::markCurrentUnread() {
  if (selectedId_.empty()) return;
  controller_->markUnread(selectedId_);
  readStateRefresh_ = true;
  refresh();
}

void InboxPage::markAllRead() {
  // Gathers the entries from the controller without passing a folder or search text, so the marks
  // do not depend on what the list shows at the moment.
  for (const InboxEntry& e : collect_entries(controller_)) {
    if (e.unread) controller_->markRead(e.id);
  }
  readStateRefresh_ = true;
  refresh();
}

// --- Folders ---

void InboxPage::refreshFolderCombo() {
  if (!folderCombo_) return;
  const QStringList folders = controller_->mailFolders();
  const QString wanted = userFolder_;
  // Rebuilding and selecting below would otherwise emit index changes as if the operator had
  // picked a folder.
  const QSignalBlocker block(folderCombo_);
  const bool shownStill = !wanted.isEmpty() && folders.contains(wanted, Qt::CaseInsensitive);
  // The entries are rebuilt only when the folders or the shown folder changed, or the box is
  // empty. folderCacheBuilt_ tells a box never built from one built for a station with no folders.
  if (!(folderCacheBuilt_ && folders == folderCache_ && wanted == folderCacheName_ && folderCombo_->count() > 0)) {
    folderCache_ = folders;
    folderCacheName_ = wanted;
    folderCacheBuilt_ = true;
    folderCombo_->clear();
    folderCombo_->addItem(tr("Folders…"), QString());
    for (const QString& name : folders) folderCombo_->addItem(name, name);
    // With folders "Club" and "Nets" and "Nets" shown, the heading is 0, the folders are 1 and 2,
    // this separator is 3, "Create a folder…" is 4 and the delete entry is 5.
    folderCombo_->insertSeparator(folderCombo_->count());
    folderCombo_->addItem(tr("Create a folder…"), QString());
    // The action entries have empty names like the heading, so a flag in a role of its own tells
    // them apart: UserRole + 1 for create, UserRole + 2 for delete. folderActivated reads the same
    // two roles.
    folderCombo_->setItemData(folderCombo_->count() - 1, true, Qt::UserRole + 1);
    if (shownStill) {
      folderCombo_->addItem(tr("Delete folder “%1”…").arg(wanted), QString());
      folderCombo_->setItemData(folderCombo_->count() - 1, true, Qt::UserRole + 2);
    }
  }
  int index = 0;
  bool matched = wanted.isEmpty();
  if (!wanted.isEmpty()) {
    for (int i = 0; i < folderCombo_->count(); ++i) {
      if (folderCombo_->itemData(i).toString().compare(wanted, Qt::CaseInsensitive) == 0 &&
          !folderCombo_->itemData(i).toString().isEmpty()) {
        index = i;
        matched = true;
        break;
      }
    }
  }
  // Also runs when nothing was rebuilt, which takes the box off an action entry the operator has
  // just picked.
  folderCombo_->setCurrentIndex(index);
  // The shown folder no longer exists, so the page goes back to the built-in folder in
  // currentFolder_ and the two buttons and the texts follow.
  if (!matched) {
    userFolder_.clear();
    inboxButton_->setChecked(currentFolder_ == MailFolder::Inbox);
    sentButton_->setChecked(currentFolder_ == MailFolder::Sent);
    applyPaneTexts();
  }
}

void InboxPage::folderActivated(int index) {
  if (folderCombo_->itemData(index, Qt::UserRole + 1).toBool()) {
    createFolderFromCombo();
    return;
  }
  if (folderCombo_->itemData(index, Qt::UserRole + 2).toBool()) {
    // Copied first because refreshFolderCombo clears userFolder_ when the folder has disappeared.
    const QString name = userFolder_;
    refreshFolderCombo();
    if (!name.isEmpty()) deleteUserFolder(name);
    return;
  }
  const QString name = folderCombo_->itemData(index).toString();
  if (!name.isEmpty()) {
    showUserFolder(name);
  } else {
    // The heading has neither a flag nor a name, so picking it leaves the folder for the Inbox.
    setFolder(MailFolder::Inbox);
  }
}

void InboxPage::createFolderFromCombo() {
  const QString name = askForNewFolder();
  if (!name.isEmpty()) {
    showUserFolder(name);
  } else {
    // Nothing was created, so the box must be put back from "Create a folder…" to what the page
    // shows.
    refreshFolderCombo();
  }
}

QString InboxPage::askForNewFolder() {
  QString error;
  QString entered;
  // Asks again until the controller accepts a name or the operator cancels, keeping the typed text
  // and showing the reason above the question. A returned name belongs to a folder that already
  // exists; an empty one means cancelled.
  for (;;) {
    const QString label = tr("Name the new folder:");
    const std::optional<QString> answer = promptText(
        this, tr("Create a folder"), error.isEmpty() ? label : error + QStringLiteral("\n\n") + label, entered);
    if (!answer) return {};
    entered = *answer;
    const QString name = entered.trimmed();
    error.clear();
    if (controller_->createMailFolder(name, &error)) return name;
    // A refusal without a reason would repeat the same question with no sign that anything went
    // wrong.
    if (error.isEmpty()) error = tr("That name cannot be used for a folder.");
  }
}

void InboxPage::deleteUserFolder(const QString& given) {
  QString name = given.trimmed();
  // Takes over the stored spelling, so "nets" becomes "Nets" in the question and in the calls
  // below. A name with no match goes on as given.
  for (const QString& folder : controller_->mailFolders()) {
    if (folder.compare(name, Qt::CaseInsensitive) == 0) {
      name = folder;
      break;
    }
  }
  const auto count = visible_entries(controller_, QString(), MailFolder::Inbox, name).size();
  const QString countText = count == 0   ? tr("It is empty.")
                            : count == 1 ? tr("The 1 letter in it moves back to the Inbox.")
                                         : tr("The %1 letters in it move back to the Inbox.").arg(count);
  if (plainQuestion(this, tr("Delete folder"),
                    tr("Delete the folder “%1”?").arg(name) + QStringLiteral("\n\n") + countText +
                        QLatin1Char(' ') + tr("No letter is deleted."),
                    QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel) != QMessageBox::Yes) {
    return;
  }
  QString problem;
  if (controller_->deleteMailFolder(name, &problem)) {
    // When the deleted folder is the one on show, the page must leave it, and setFolder takes the
    // place of the refresh below. Deleting another folder, or failing to, keeps the view and
    // refreshes it.
    if (userFolder_.compare(name, Qt::CaseInsensitive) == 0) {
      setFolder(MailFolder::Inbox);
      return;
    }
  } else {
    plainWarning(this, tr("Delete folder"), problem);
  }
  listSignature_.clear();
  refresh();
}

void InboxPage::fileCurrentInto(const QString& folder) {
  // An empty folder name means the Inbox, as "Move back to Inbox" passes it. If the controller
  // refuses, the page stays untouched.
  if (selectedId_.empty() || !controller_->setMailFolder(selectedId_, folder)) return;
  listSignature_.clear();
  // The target may have been created a moment ago from the row menu, so the box has to learn of it
  // too.
  refreshFolderCombo();
  refresh();
}

QMenu* InboxPage::makeListMenu(const QPoint& pos) {
  const QModelIndex index = list_->indexAt(pos);
  if (!index.isValid()) return nullptr;
  // Selects the row under the pointer first, since the actions and the button states copied below
  // refer to the selection and not to pos.
  list_->setCurrentIndex(index);
  if (selectedId_.empty()) return nullptr;
  bool unread = false;
  QString folder;
  const int row = model_->rowOf(selectedId_);
  // If the model does not hold the letter, the menu treats it as read and in no folder.
  if (row >= 0) {
    unread = model_->entries()[static_cast<std::size_t>(row)].unread;
    folder = model_->entries()[static_cast<std::size_t>(row)].folder;
  }
  auto* menu = new QMenu(this);
  // The menu frees itself once closed, so the caller must not delete it.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  QAction* reply = menu->addAction(tr("Reply"), this, &InboxPage::replyToCurrent);
  reply->setEnabled(replyButton_->isEnabled());
  QAction* save = menu->addAction(tr("Save…"), saveButton_, &QPushButton::click);
  save->setEnabled(saveButton_->isEnabled());
  menu->addSeparator();
  // The direction is fixed when the menu opens, so the action does what its text said, while the
  // letter is looked up again when it is clicked.
  QAction* mark = menu->addAction(unread ? tr("Mark read") : tr("Mark unread"), this, [this, unread] {
    if (selectedId_.empty()) return;
    if (unread) {
      controller_->markRead(selectedId_);
    } else {
      controller_->markUnread(selectedId_);
    }
    readStateRefresh_ = true;
    refresh();
  });
  mark->setEnabled(unreadButton_->isEnabled());
  QAction* del = menu->addAction(tr("Delete"), this, &InboxPage::deleteCurrent);
  del->setEnabled(deleteButton_->isEnabled());
  if (!deleteButton_->toolTip().isEmpty() && !deleteButton_->isEnabled()) del->setToolTip(deleteButton_->toolTip());
  // Letters written here cannot be filed, so their menu ends before the folder entries.
  if (selectedRowIsSent()) return menu;
  menu->addSeparator();
  menu->addAction(tr("Move to folder"))->setEnabled(false);
  for (const QString& name : controller_->mailFolders()) {
    QAction* file = menu->addAction(name, this, [this, name] { fileCurrentInto(name); });
    file->setCheckable(true);
    file->setChecked(folder.compare(name, Qt::CaseInsensitive) == 0);
  }
  menu->addAction(tr("New folder…"), this, [this] {
    const QString name = askForNewFolder();
    if (!name.isEmpty()) fileCurrentInto(name);
  });
  if (!folder.isEmpty()) {
    menu->addSeparator();
    menu->addAction(tr("Move back to Inbox"), this, [this] { fileCurrentInto(QString()); });
    menu->addAction(tr("Delete folder “%1”…").arg(folder), this, [this, folder] { deleteUserFolder(folder); });
  }
  return menu;
}

void InboxPage::showListMenu(const QPoint& pos) {
  // makeListMenu returns null when there is no row at pos. The position is relative to the
  // viewport, both for finding the row and for placing the menu.
  if (QMenu* menu = makeListMenu(pos)) menu->exec(list_->viewport()->mapToGlobal(pos));
}

}  // namespace tandrel::desktop
