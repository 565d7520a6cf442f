/*
 * Shows deleted letters, messages and files in one list, newest first, with a reader beside it and
 * actions to restore or destroy them. refresh() collects entries from the engine and the recycle
 * store into entries_, then hands the model a copy when the keys or their order have changed. The
 * selection is remembered as a key string in currentKey_, not as a row, so it survives a rebuild,
 * and the actions look their entry up through it. While the page is out of sight, updates only set
 * dirty_, and the reading is done once it is seen again.
 */
#include "desktop/pages/inbox/deleted_page.h"

#include <QAbstractListModel>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QVBoxLayout>

#include <algorithm>
#include <set>

#include "desktop/engine/views/mail_view.h"
#include "desktop/pages/inbox/inbox_list_model.h"
#include "desktop/profile/size_text.h"
#include "desktop/stores/history/history_store.h"
#include "desktop/widgets/plain_text.h"
#include "desktop/widgets/widget_sight.h"

namespace tandrel::desktop {

// The rows of the Deleted page, in the roles the Mail page's row painter reads.
class DeletedListModel : public QAbstractListModel {
 public:
  using QAbstractListModel::QAbstractListModel;
  // A flat list: rows exist only under the invalid root index, and an item has no children.
  int rowCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
    const DeletedPage::Entry& e = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
      case Qt::DisplayRole:
      case Qt::AccessibleTextRole:
        return e.title + QStringLiteral(" — ") + e.preview;
      case InboxListModel::IdRole:
        // The prefixed key goes out as the id, and showEntry reads it back from this role to
        // remember the selection.
        return e.key();
      case InboxListModel::PreviewRole:
        return e.preview;
      case InboxListModel::KindTextRole:
        return e.kind;
      case InboxListModel::KindRole:
        return e.isFile ? QStringLiteral("file") : QStringLiteral("message");
      case InboxListModel::TimeTextRole:
        return QLocale::c().toString(e.when.toLocalTime(), QStringLiteral("MMM d hh:mm"));
      case InboxListModel::UnreadRole:
        return false;
      default:
        return {};
    }
  }
  void reset(const std::vector<DeletedPage::Entry>& rows) {
    beginResetModel();
    // The model holds its own copy, so refresh can clear and refill entries_ without changing the
    // rows under the view.
    rows_ = rows;
    endResetModel();
  }

 private:
  std::vector<DeletedPage::Entry> rows_;
};

namespace {

// simplified() turns line breaks and runs of spaces into single spaces, so a body of several lines
// still fits a one-line preview.
QString deletedPreview(const QString& detail) { return detail.simplified().left(48); }

}  // namespace

QString DeletedPage::Entry::key() const {
  // The prefix keeps file paths and message ids apart in one key space: a message with id 7 has
  // the key "m:7", which no file key can equal.
  return isFile ? QStringLiteral("f:") + file.stored : QStringLiteral("m:") + QString::fromStdString(id);
}

DeletedPage::DeletedPage(MailView* engine, QWidget* parent) : QWidget(parent), engine_(engine) {
  // Seen again (its window restored or uncovered), a page that waited
  // catches up at once.
  new SightWatch(*this, [this] {
    if (dirty_ && widget_seen(*this)) refresh();
  });
  setObjectName(QStringLiteral("deletedPage"));
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* splitter = new QSplitter(this);
  outer->addWidget(splitter);
  model_ = new DeletedListModel(this);
  // The 30 here, in the empty-list label and in the hint is wording only; this page does not
  // expire anything itself, so the three have to be changed together.
  const MailListPane pane =
      makeMailListPane(splitter, tr("DELETED — KEPT FOR %1 DAYS").arg(30), tr("Deleted items"), model_);
  list_ = pane.list;
  // An empty list says it is empty, rather than looking like one not filled.
  empty_ = plainLabel(tr("The bin is empty: nothing was deleted in the last %1 days.").arg(30), pane.pane);
  empty_->setObjectName(QStringLiteral("deletedListEmpty"));
  empty_->setWordWrap(true);
  empty_->setContentsMargins(14, 10, 12, 10);
  empty_->hide();
  pane.layout->addWidget(empty_);
  pane.layout->addWidget(list_, 1);

  QVBoxLayout* rightLayout = makeMailReaderLayout(splitter);
  QWidget* right = rightLayout->parentWidget();
  auto* toolbar = new QWidget(right);
  toolbar->setObjectName(QStringLiteral("inboxToolbar"));
  auto* bar = new QHBoxLayout(toolbar);
  bar->setContentsMargins(0, 0, 0, 6);
  bar->setSpacing(6);
  restoreButton_ = makeMailActionButton(tr("Restore"), "deletedRestoreButton", tr("Put this back where it was."), toolbar);
  purgeButton_ = makeMailActionButton(tr("Delete forever"), "deletedPurgeButton",
                               tr("Destroy this one item. There is no undo."), toolbar);
  emptyButton_ = makeMailActionButton(tr("Empty bin"), "deletedEmptyButton",
                               tr("Destroy everything in the bin. There is no undo."), toolbar);
  bar->addWidget(restoreButton_);
  bar->addWidget(purgeButton_);
  bar->addStretch();
  bar->addWidget(emptyButton_);
  rightLayout->addWidget(toolbar);
  header_ = plainLabel(QString(), right);
  header_->setObjectName(QStringLiteral("peerHeader"));
  rightLayout->addWidget(header_);
  reader_ = new QPlainTextEdit(right);
  reader_->setObjectName(QStringLiteral("deletedReader"));
  reader_->setReadOnly(true);
  reader_->setAccessibleName(tr("Deleted item"));
  rightLayout->addWidget(reader_, 1);
  hint_ = new QLabel(tr("Deleted messages and files wait here for %1 days, then go for good. Nothing you delete "
                        "anywhere in Keldrin skips this page — so if you removed the wrong thing, it is still here.")
                         .arg(30),
                     right);
  hint_->setObjectName(QStringLiteral("hintLabel"));
  hint_->setWordWrap(true);
  rightLayout->addWidget(hint_);
  splitter->setStretchFactor(1, 1);

  // A view gets a new selection model whenever it is given another model, and this connection
  // would then be lost. Rows are therefore changed by resetting model_, not by replacing it.
  connect(list_->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& current) { showEntry(current); });
  connect(restoreButton_, &QPushButton::clicked, this, &DeletedPage::restoreCurrent);
  connect(purgeButton_, &QPushButton::clicked, this, &DeletedPage::purgeCurrent);
  connect(emptyButton_, &QPushButton::clicked, this, &DeletedPage::emptyBin);
  // The first fill comes last because refresh touches the buttons, labels and reader made above.
  refresh();
}

// Any number of snapshots arriving while the page is out of sight collapse into one later refresh.
void DeletedPage::noteSnapshot() {
  if (widget_seen(*this)) {
    refresh();
  } else {
    dirty_ = true;
  }
}

void DeletedPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (dirty_) refresh();
}

void DeletedPage::refresh() {
  if (!engine_) return;
  const UiRefreshTimer timer(*engine_, "DeletedPage");
  dirty_ = false;
  entries_.clear();
  // Ids already listed as letters. Mail is read first so that the message loop can skip an item
  // both sources hold, which would otherwise appear twice under the same key.
  std::set<std::string> letters;
  for (const MailMessage& m : engine_->deletedMail()) {
    letters.insert(m.id);
    Entry e;
    e.id = m.id;
    e.title = tr("Letter from %1").arg(visibleName(m.origin.toUpper()));
    e.kind = tr("Mail");
    // For a letter whose body is a file, the reader shows just the attachment's file name, not its
    // content or folder.
    e.detail = m.body_is_file ? tr("Attachment: %1").arg(visibleName(QFileInfo(m.attachment_path).fileName()))
                              : m.body;
    e.preview = deletedPreview(e.detail);
    e.when = m.deleted_at;
    entries_.push_back(std::move(e));
  }
  for (const HistoryStore::Binned& b : engine_->deletedMessages()) {
    const ConversationMessage& m = b.row.message;
    if (letters.count(m.id) != 0) continue;
    // A message without a source shows "?" as its sender, and one without a destination counts as
    // addressed to ALLCALL.
    const QString from = m.source ? QString::fromStdString(*m.source).toUpper() : QStringLiteral("?");
    const QString to = m.dest ? QString::fromStdString(*m.dest).toUpper() : QStringLiteral("ALLCALL");
    Entry e;
    e.id = m.id;
    e.title = m.incoming ? tr("Message from %1").arg(visibleName(from)) : tr("Message to %1").arg(visibleName(to));
    e.kind = m.command == DirectedCommand::MailboxWrite ? tr("Mail") : tr("Message");
    e.detail = QString::fromStdString(m.body);
    e.preview = deletedPreview(e.detail);
    e.when = QDateTime::fromMSecsSinceEpoch(b.deletedAtMs, Qt::UTC);
    entries_.push_back(std::move(e));
  }
  for (recycle::BinnedFile& f : recycle::listFiles()) {
    // A negative size is raised to 0 before the cast, as -1 would turn into a huge unsigned
    // number.
    const QString size = size_text(static_cast<std::uint64_t>(std::max<std::int64_t>(f.bytes, 0)));
    const QString folder = QFileInfo(f.original).path();
    Entry e;
    e.isFile = true;
    e.title = visibleName(QFileInfo(f.stored).fileName());
    e.kind = tr("File");
    e.detail = tr("File: %1\nSize: %2\nWas in: %3").arg(visibleName(QFileInfo(f.original).fileName()), size, folder);
    e.preview = size + QStringLiteral(" · ") + folder;
    e.when = f.deletedAt;
    // Moved only after the title, detail, preview and time have been read from f.
    e.file = std::move(f);
    entries_.push_back(std::move(e));
  }
  std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.when > b.when; });

  // Looked up only now, because the pointer goes into entries_ and sorting would have put another
  // entry behind it. If the selected item has left the bin, the result is null, and both the
  // reader and the item buttons are reset.
  const Entry* cur = currentEntry();
  restoreButton_->setEnabled(cur != nullptr);
  purgeButton_->setEnabled(cur != nullptr);
  emptyButton_->setEnabled(!entries_.empty());
  empty_->setVisible(entries_.empty());
  if (!cur) {
    header_->clear();
    reader_->clear();
  }
  // The signature joins the keys in list order. When it is unchanged the model is not reset, so
  // the view keeps its selection and scroll position through routine refreshes.
  QString signature;
  for (const Entry& e : entries_) signature += e.key();
  if (signature == listSignature_) return;
  listSignature_ = signature;
  // Blocks currentChanged while the selection is put back, so showEntry does not refill the reader
  // and lose the user's place in the text.
  const QSignalBlocker block(list_->selectionModel());
  model_->reset(entries_);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    // Matched by key because the row may have moved: one newer deletion pushes an item from row 2
    // to row 3.
    if (!currentKey_.isEmpty() && entries_[i].key() == currentKey_) {
      list_->setCurrentIndex(model_->index(static_cast<int>(i)));
    }
  }
}

// The pointer refers to an element of entries_ and is valid only until the next refresh. Null
// means nothing is selected or the selected item is no longer in the bin.
const DeletedPage::Entry* DeletedPage::currentEntry() const {
  if (currentKey_.isEmpty()) return nullptr;
  for (const Entry& e : entries_) {
    if (e.key() == currentKey_) return &e;
  }
  return nullptr;
}

void DeletedPage::showEntry(const QModelIndex& index) {
  // An invalid index, as when the list loses its current row, leaves the remembered key and the
  // reader as they are.
  if (!index.isValid()) return;
  currentKey_ = index.data(InboxListModel::IdRole).toString();
  if (const Entry* e = currentEntry()) {
    header_->setText(tr("%1 · deleted %2").arg(e->title, QLocale::c().toString(e->when.toLocalTime(), QStringLiteral("MMM d hh:mm"))));
    reader_->setPlainText(e->detail);
    restoreButton_->setEnabled(true);
    purgeButton_->setEnabled(true);
  }
}

void DeletedPage::resetAfterChange() {
  // With the key gone, refresh finds no current entry and disables Restore and Delete forever
  // until another row is chosen.
  currentKey_.clear();
  header_->clear();
  reader_->clear();
  listSignature_.clear();
  refresh();
}

void DeletedPage::restoreCurrent() {
  const Entry* e = currentEntry();
  if (!e) return;
  if (e->isFile) {
    // Copied out of entries_, so the steps after the restore do not depend on e even if the list
    // is rebuilt meanwhile.
    const recycle::BinnedFile file = e->file;
    const recycle::RestoreOutcome restored = recycle::restoreFile(file);
    // The mailbox entry is reloaded only after a successful restore, and either sign of a mailbox
    // letter is enough. Other files need no word to the engine.
    if (restored && (file.mailboxLetter || recycle::isMailboxEntry(file))) {
      engine_->reloadFsqMailboxEntry(QFileInfo(file.original).fileName());
    }
    if (!restored.notice.isEmpty()) plainInformation(this, tr("Restored elsewhere"), restored.notice);
  } else {
    // Takes the bare id without the key's "m:" prefix, for letters and messages alike.
    engine_->restoreMessage(e->id);
  }
  resetAfterChange();
}

void DeletedPage::purgeCurrent() {
  const Entry* e = currentEntry();
  if (!e) return;
  // Cancel is the default button, so pressing Enter by reflex destroys nothing. Any answer but Yes
  // leaves the item where it is.
  if (plainWarning(this, tr("Delete forever?"), tr("Permanently delete %1?\n\nThis cannot be undone.").arg(e->title),
                   QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel) != QMessageBox::Yes) {
    return;
  }
  if (e->isFile) {
    recycle::purgeFile(e->file);
  } else {
    engine_->purgeMessage(e->id);
  }
  resetAfterChange();
}

void DeletedPage::emptyBin() {
  if (entries_.empty()) return;
  if (plainWarning(this, tr("Empty the bin?"),
                   tr("Permanently delete all %1 items in the bin?\n\nThis cannot be undone.").arg(entries_.size()),
                   QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel) != QMessageBox::Yes) {
    return;
  }
  // Messages and files are held in separate stores, so each needs its own purge. The page is
  // re-read only after both.
  engine_->purgeAllDeletedMessages();
  recycle::purgeAllFiles();
  resetAfterChange();
}

}  // namespace tandrel::desktop
