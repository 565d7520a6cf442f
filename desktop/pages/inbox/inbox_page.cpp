/*
 * Shows received letters, sent letters and the user's own folders as one searchable list beside a
 * reader, and keeps that list current without rebuilding it needlessly. refresh() builds text keys
 * from what the list depends on and stops early when they match the last ones. Otherwise it places
 * the changed letters singly, repaints read marks, or resets the model. receivedBase_ and
 * sentBase_ keep the rows as read, while the model holds those the current view lets through.
 * Selecting a row runs showEntry(), which fills the selected fields the buttons go by and calls
 * refresh() again. While the page is hidden, refresh() only sets stale_, and showEvent() catches
 * up.
 */
#include "desktop/pages/inbox/inbox_page.h"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <map>
#include <optional>

#include "desktop/engine/views/mail_view.h"
#include "desktop/pages/inbox/inbox_list_model.h"
#include "desktop/pages/inbox/mail_compose_dialog.h"
#include "desktop/profile/age_phrase.h"
#include "desktop/profile/app_paths.h"
#include "desktop/stores/mail/mail_overview.h"
#include "desktop/stores/mail/mail_store.h"
#include "desktop/widgets/flow_layout.h"
#include "desktop/widgets/plain_text.h"

namespace tandrel::desktop {
namespace {

// Qt does not re-evaluate style sheet rules when a dynamic property changes, so a widget whose
// look depends on one has to be unpolished and polished again.
void repolish(QWidget* w) {
  w->style()->unpolish(w);
  w->style()->polish(w);
}

}  // namespace

// Builds the list side, then the reader side, and only then connects signals, so no slot can run
// against a widget that is still missing. The engine may be null: the page then stands empty, with
// Check mail disabled.
InboxPage::InboxPage(MailView* engine, QWidget* parent) : QWidget(parent), controller_(engine) {
  setObjectName(QStringLiteral("inboxPage"));
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* splitter = new QSplitter(this);
  outer->addWidget(splitter);

  model_ = new InboxListModel(this);
  const MailListPane pane = makeMailListPane(splitter, tr("INBOX — MAIL LEFT FOR YOU"), tr("Mail"), model_);
  QWidget* left = pane.pane;
  QVBoxLayout* leftLayout = pane.layout;
  paneHeader_ = pane.header;
  list_ = pane.list;
  auto* folderRow = new QHBoxLayout;
  folderRow->setContentsMargins(10, 0, 10, 6);
  folderRow->setSpacing(6);
  inboxButton_ = new QPushButton(tr("Inbox"), left);
  inboxButton_->setObjectName(QStringLiteral("mailFolderInboxButton"));
  inboxButton_->setCheckable(true);
  inboxButton_->setChecked(true);
  sentButton_ = new QPushButton(tr("Sent"), left);
  sentButton_->setObjectName(QStringLiteral("mailFolderSentButton"));
  sentButton_->setCheckable(true);
  sentButton_->setToolTip(tr("Letters you wrote, and what became of each one — still holding, left with a carrier, "
                             "delivered, or expired undelivered."));
  folderCombo_ = new QComboBox(left);
  folderCombo_->setObjectName(QStringLiteral("mailUserFolderCombo"));
  folderCombo_->setAccessibleName(tr("Mail folders"));
  folderCombo_->setToolTip(tr("Your own mail folders. Pick one to see the letters filed in it, or create one."));
  folderRow->addWidget(inboxButton_);
  folderRow->addWidget(sentButton_);
  folderRow->addWidget(folderCombo_);
  folderRow->addStretch();
  leftLayout->addLayout(folderRow);
  search_ = new QLineEdit(left);
  search_->setObjectName(QStringLiteral("mailSearch"));
  search_->setPlaceholderText(tr("Search mail — inbox, sent and folders"));
  search_->setClearButtonEnabled(true);
  search_->setAccessibleName(tr("Search mail"));
  // The search field's grey hint is read whole: the field is at least as
  // wide as that text (with its padding and clear button), in the style
  // sheet's font.
  search_->ensurePolished();
  search_->setMinimumWidth(search_->fontMetrics().horizontalAdvance(search_->placeholderText()) + 56);
  leftLayout->addWidget(search_);
  listEmpty_ = plainLabel(QString(), left);
  listEmpty_->setObjectName(QStringLiteral("mailListEmpty"));
  listEmpty_->setWordWrap(true);
  listEmpty_->setContentsMargins(14, 10, 12, 10);
  listEmpty_->hide();
  leftLayout->addWidget(listEmpty_);
  // Without this policy the list would not emit customContextMenuRequested, which showListMenu is
  // connected to below.
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  // Made with the pane, before the search field: Tab still goes search, list.
  QWidget::setTabOrder(search_, list_);
  leftLayout->addWidget(list_, 1);

  QVBoxLayout* rightLayout = makeMailReaderLayout(splitter);
  QWidget* right = rightLayout->parentWidget();
  activity_ = plainLabel(QString(), right);
  activity_->setObjectName(QStringLiteral("mailActivity"));
  activity_->setWordWrap(true);
  activity_->hide();
  rightLayout->addWidget(activity_);
  letterNotice_ = plainLabel(QString(), right);
  letterNotice_->setObjectName(QStringLiteral("mailLetterNotice"));
  letterNotice_->setWordWrap(true);
  letterNotice_->hide();
  rightLayout->addWidget(letterNotice_);
  auto* toolbar = new QWidget(right);
  toolbar->setObjectName(QStringLiteral("inboxToolbar"));
  auto* flow = new FlowLayout(toolbar, 18, 6);
  flow->setContentsMargins(0, 0, 0, 6);
  auto* first = new QWidget(toolbar);
  auto* firstFlow = new FlowLayout(first, 6, 6);
  auto* second = new QWidget(toolbar);
  auto* secondFlow = new FlowLayout(second, 6, 6);
  firstFlow->setContentsMargins(0, 0, 0, 0);
  secondFlow->setContentsMargins(0, 0, 0, 0);
  composeButton_ = makeMailActionButton(tr("New mail…"), "inboxComposeButton",
                                     tr("Write a letter for a station that is not on the air. It is held here and "
                                        "offered automatically the next time they are heard."),
                                     first);
  checkButton_ = makeMailActionButton(tr("Check mail…"), "inboxCheckButton", checkMailTip(), first);
  replyButton_ = makeMailActionButton(tr("Reply"), "inboxReplyButton",
                                   tr("Answer with a mailbox message, so it waits for them the way theirs waited for "
                                      "you."),
                                   first);
  approveButton_ = makeMailActionButton(tr("Approve"), "inboxApproveButton",
                                     tr("Accept this message as read and correct. It stops being flagged, here and in "
                                        "the chat thread."),
                                     first);
  approveButton_->setProperty("approve", true);
  saveButton_ = makeMailActionButton(tr("Save…"), "inboxSaveButton", tr("Write this message or file to disk."), first);
  deleteButton_ = makeMailActionButton(tr("Delete"), "inboxDeleteButton", tr("Remove it from your inbox (Del)."), first);
  unreadButton_ = makeMailActionButton(tr("Mark unread"), "inboxUnreadButton",
                                    tr("Put the blue dot back so it stands out again."), first);
  for (QPushButton* b :
       {composeButton_, checkButton_, replyButton_, approveButton_, saveButton_, deleteButton_, unreadButton_}) {
    firstFlow->addWidget(b);
  }
  holdingButton_ = makeMailActionButton(tr("Holding"), "inboxHoldingButton",
                                     tr("Letters this station is holding for other stations."), second);
  markAllButton_ =
      makeMailActionButton(tr("Mark all read"), "inboxMarkAllButton", tr("Clear every blue dot in the inbox."), second);
  secondFlow->addWidget(holdingButton_);
  secondFlow->addWidget(markAllButton_);
  flow->addWidget(first);
  flow->addWidget(second);
  rightLayout->addWidget(toolbar);
  peerHeader_ = plainLabel(tr("No letter selected"), right);
  peerHeader_->setObjectName(QStringLiteral("peerHeader"));
  peerHeader_->setWordWrap(true);
  rightLayout->addWidget(peerHeader_);
  verdict_ = plainLabel(QString(), right);
  verdict_->setObjectName(QStringLiteral("inboxVerdict"));
  verdict_->setWordWrap(true);
  verdict_->hide();
  rightLayout->addWidget(verdict_);
  reader_ = new QPlainTextEdit(right);
  reader_->setObjectName(QStringLiteral("inboxReader"));
  reader_->setReadOnly(true);
  reader_->setAccessibleName(tr("Letter"));
  rightLayout->addWidget(reader_, 1);
  hint_ = new QLabel(right);
  hint_->setObjectName(QStringLiteral("hintLabel"));
  hint_->setWordWrap(true);
  rightLayout->addWidget(hint_);

  applyPaneTexts();
  // Index 1 is the reader side: it takes the extra width when the window grows.
  splitter->setStretchFactor(1, 1);

  // The selection model belongs to the model set on the view, and setting another model would
  // replace it. This connection therefore has to come after the pane was made with model_, and
  // would be lost if the list were later given a different one.
  connect(list_->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& current) { showEntry(current); });
  connect(list_, &QListView::customContextMenuRequested, this, &InboxPage::showListMenu);
  // The search text is part of the list's signature, so a keystroke rebuilds
  // the list without reading the letters again.
  connect(search_, &QLineEdit::textChanged, this, &InboxPage::refresh);
  // activated is sent for a choice by the user, not for setCurrentIndex() in code, so setFolder()
  // can put the combo back to its first row without ending up in folderActivated.
  connect(folderCombo_, qOverload<int>(&QComboBox::activated), this, &InboxPage::folderActivated);
  connect(inboxButton_, &QPushButton::clicked, this, [this] { setFolder(MailFolder::Inbox); });
  connect(sentButton_, &QPushButton::clicked, this, [this] { setFolder(MailFolder::Sent); });
  connect(replyButton_, &QPushButton::clicked, this, &InboxPage::replyToCurrent);
  connect(saveButton_, &QPushButton::clicked, this, &InboxPage::saveCurrent);
  connect(approveButton_, &QPushButton::clicked, this, &InboxPage::approveCurrent);
  connect(deleteButton_, &QPushButton::clicked, this, &InboxPage::deleteCurrent);
  connect(composeButton_, &QPushButton::clicked, this, &InboxPage::composeHeldMail);
  connect(checkButton_, &QPushButton::clicked, this, &InboxPage::checkForMail);
  connect(holdingButton_, &QPushButton::clicked, this, &InboxPage::showHolding);
  connect(unreadButton_, &QPushButton::clicked, this, &InboxPage::markCurrentUnread);
  connect(markAllButton_, &QPushButton::clicked, this, &InboxPage::markAllRead);
  if (controller_) {
    // Only counts. The number is part of the key in refresh(), so the next refresh sees that read
    // marks moved even though no letter was written; the signal itself does not start one.
    connect(&controller_->hubSignals(), &HubSignals::inboxReadStateChanged, this, [this] { ++readMarkChanges_; });
    for (auto signal : {&HubSignals::started, &HubSignals::stopped}) {
      connect(&controller_->hubSignals(), signal, this, &InboxPage::updateCheckAvailability);
    }
  }
  // The signals above report later starts and stops, so the state at construction has to be asked
  // for once.
  updateCheckAvailability();
  list_->installEventFilter(this);
  // The page is not visible yet, so with an engine this only sets stale_; the first showEvent()
  // does the reading.
  refresh();
}

// One source for the sentence, as the tool tip is set at construction and again on each start or
// stop, where a second line may be added to it.
QString InboxPage::checkMailTip() {
  return tr("Ask a station whether it is holding mail for you — the pull side of the automatic announcements.");
}

// Asking needs a radio on the air: without one the button is not offered,
// and its tool tip says why rather than a refusal after the choice.
void InboxPage::updateCheckAvailability() {
  const bool running = controller_ && controller_->running();
  checkButton_->setEnabled(running);
  const QString tip = checkMailTip();
  setChangedToolTip(checkButton_, running ? tip : tip + QLatin1Char('\n') + tr("Start the radio first to ask."));
}

// White space alone is no search: a field holding two blanks trims to nothing, and the folder view
// stays.
bool InboxPage::searchActive() const { return search_ && !search_->text().trimmed().isEmpty(); }

// A search mixes received and sent letters, so the folder cannot tell which kind is selected; the
// flag showEntry() took from the row does. Outside a search the folder decides, which also gives
// an answer when no row is selected.
bool InboxPage::selectedRowIsSent() const {
  return searchActive() ? selectedSent_ : currentFolder_ == MailFolder::Sent;
}

std::vector<InboxEntry> InboxPage::shownEntries() const {
  return visible_entries(controller_, search_->text().trimmed(), currentFolder_, userFolder_);
}

// The model holds only the rows of the current view, so a letter that exists but is filtered out
// counts as not shown.
bool InboxPage::entryShown(const std::string& id) const { return !id.empty() && model_->rowOf(id) >= 0; }

// A user folder is tested first because currentFolder_ stays at Inbox while one is open.
void InboxPage::applyPaneTexts() {
  if (!userFolder_.isEmpty()) {
    paneHeader_->setText(tr("FOLDER — %1").arg(userFolder_.toUpper()));
    hint_->setText(tr("Letters you have filed in %1. To file one here, right-click it in the Inbox and choose Move "
                      "to folder.")
                       .arg(userFolder_));
  } else if (currentFolder_ == MailFolder::Sent) {
    paneHeader_->setText(tr("SENT — LETTERS YOU WROTE"));
    hint_->setText(tr("Every letter you wrote and what became of it. Give up one still holding in the Holding "
                      "window."));
  } else {
    paneHeader_->setText(tr("INBOX — MAIL LEFT FOR YOU"));
    hint_->setText(tr("Letters other stations leave for you land here. Unread ones show a blue dot."));
  }
}

void InboxPage::setFolder(MailFolder folder) {
  // The second test matters when a user folder is open: currentFolder_ is Inbox then, so a click
  // on Inbox would otherwise look like no change and the user could not get back.
  if (folder != currentFolder_ || !userFolder_.isEmpty()) {
    currentFolder_ = folder;
    userFolder_.clear();
    if (folderCombo_->count() > 0) folderCombo_->setCurrentIndex(0);
    inboxButton_->setChecked(folder == MailFolder::Inbox);
    sentButton_->setChecked(folder == MailFolder::Sent);
    // With the selection emptied before refresh(), the new view opens on its first letter instead
    // of looking for one from the old view.
    clearReader();
    applyPaneTexts();
    refresh();
    return;
  }
  // A click on a checkable button flips it, so choosing the folder already shown would leave its
  // button up. The checks are set again although nothing else changes.
  inboxButton_->setChecked(folder == MailFolder::Inbox);
  sentButton_->setChecked(folder == MailFolder::Sent);
}

// currentFolder_ goes to Inbox because filed letters are received ones. userFolder_ then narrows
// the view, and neither of the two buttons stays checked.
void InboxPage::showUserFolder(const QString& name) {
  currentFolder_ = MailFolder::Inbox;
  userFolder_ = name;
  inboxButton_->setChecked(false);
  sentButton_->setChecked(false);
  clearReader();
  applyPaneTexts();
  refresh();
}

// The count comes back whether or not there are lines to show, so the Holding button is right even
// while the activity label is hidden.
std::size_t InboxPage::refreshActivity(const std::vector<MailCustodyRow>& rows) {
  // The current rows of the overview are the letters held here: their
  // number is the Holding button's count, without a second walk.
  const std::vector<QString> lines = mail_activity_lines(rows);
  if (lines.empty()) {
    activity_->hide();
    return rows.size();
  }
  QStringList joined;
  for (const QString& line : lines) joined << line;
  activity_->setText(joined.join(QLatin1Char('\n')));
  activity_->show();
  return rows.size();
}

// The flag is a hint for one refresh: it allows the repaint of marks alone. If the rows turn out
// to differ in more than their marks, refresh() still resets the model. While the page is hidden
// the flag stays set until a refresh really runs.
void InboxPage::refreshReadState() {
  readStateRefresh_ = true;
  refresh();
}

namespace {

// One row's share of a list signature. The signature is the rows' sum: a
// row that changes changes it by its own share alone, and as the rows'
// order follows their times, the times stand for the order.
std::size_t inboxRowShare(const InboxEntry& e, bool withUnread) {
  const std::size_t id = qHash(QByteArrayView(e.id.data(), static_cast<qsizetype>(e.id.size())));
  // Every value whose change must rebuild or replace a row belongs here. One left out, such as the
  // state text of a sent letter, could change without the list noticing.
  const std::size_t share = qHashMulti(0, id, e.stateText, static_cast<int>(e.assurance), e.time.toMSecsSinceEpoch(),
                                       e.storeTime.toMSecsSinceEpoch());
  // The unread flag is mixed in last, on request, so the two sums kept by refresh() differ in that
  // flag alone. With three rows and one marked read, the sum with the flag changes and the one
  // without it stays, which shows that only marks moved.
  return withUnread ? qHashMulti(share, e.unread) : share;
}

}  // namespace

// Takes the count from the model, so it is right only after the model holds the rows that the sum
// was made from.
QString InboxPage::signatureText(std::size_t sum) const {
  return listPrefix_ + QString::number(sum) + QLatin1Char('/') + QString::number(model_->rowCount());
}

// Looks up the present state of each changed letter. No value means that placing them singly is
// not worthwhile or not possible, and the caller reads everything again. A letter found in neither
// list is kept as a change with both sides empty, which later removes its row.
std::optional<std::vector<InboxPage::LetterChange>> InboxPage::gatherLetterChanges(
    const std::vector<std::string>& changed) const {
  // Past a few letters, one read of them all is as cheap.
  constexpr std::size_t kOneByOne = 64;
  std::vector<std::string> ids = changed;
  std::sort(ids.begin(), ids.end());
  // One letter may be named several times, and unique() drops only neighbours, hence the sort
  // before it. Duplicates must go before the limit is tested: 70 reports about 10 letters are
  // still 10 lookups, while 65 different letters give no value.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.size() > kOneByOne) return std::nullopt;
  std::vector<LetterChange> changes;
  for (const std::string& id : ids) {
    LetterChange c{id, controller_->inboxLetter(id), controller_->sentLetter(id)};
    // A letter in both lists shows twice in a search: read them all.
    if (c.received && c.sent) return std::nullopt;
    changes.push_back(std::move(c));
  }
  return changes;
}

// Looks at the letter as it is now and as it was last read, so both filing a letter and taking it
// out of a folder count. The old side comes from receivedBase_, so this has to run before
// applyLetterChanges() replaces those rows.
bool InboxPage::changesTouchFolders(const std::vector<LetterChange>& changes) const {
  for (const LetterChange& c : changes) {
    if (c.received && !c.received->folder.trimmed().isEmpty()) return true;
    const auto was = std::find_if(receivedBase_.begin(), receivedBase_.end(),
                                  [&c](const InboxEntry& e) { return e.id == c.id; });
    if (was != receivedBase_.end() && !was->folder.trimmed().isEmpty()) return true;
  }
  return false;
}

// Tests the present custody and the rows of the last overview, so a letter just taken in and one
// just let go both count. custodyRows_ must still be the old overview at this point.
bool InboxPage::changesTouchCustody(const std::vector<LetterChange>& changes) const {
  for (const LetterChange& c : changes) {
    if (controller_->inCustodyHere(c.id)) return true;
    if (std::any_of(custodyRows_.begin(), custodyRows_.end(), [&c](const MailCustodyRow& r) { return r.id == c.id; })) {
      return true;
    }
  }
  return false;
}

// Brings the base rows, the model and both sums to the new state, one letter at a time. The sums
// must already describe the rows in the model, since each step only takes off a row's old share
// and adds its new one. Unsigned arithmetic wraps, so taking off a share exactly undoes having
// added it, even past the top of the range.
void InboxPage::applyLetterChanges(std::vector<LetterChange>& changes, const std::vector<MailCustodyRow>& custody) {
  const QString own = controller_->savedIdentity();
  const std::map<std::string, QString> notDelivered = sent_phase_texts(custody);
  const QString search = search_->text().trimmed();
  // Removing or replacing rows can move the current index. With the signals held back, that does
  // not run showEntry() and open, or mark as read, a letter nobody chose.
  const QSignalBlocker block(list_->selectionModel());
  for (LetterChange& c : changes) {
    const auto sameId = [&c](const InboxEntry& e) { return e.id == c.id; };
    // The old row is taken out of both bases before the new one goes in, so a letter never stands
    // there twice. One that is gone from the store has no new row and simply ends here.
    for (InboxRows* rows : {&receivedBase_, &sentBase_}) {
      if (const auto it = std::find_if(rows->begin(), rows->end(), sameId); it != rows->end()) rows->erase(it);
    }
    std::optional<InboxEntry> entry;
    if (c.received) entry = received_entry(*c.received, controller_);
    if (c.sent) entry = sent_entry(*c.sent, own, notDelivered);
    if (entry) {
      InboxRows& base = entry->sent ? sentBase_ : receivedBase_;
      // The bases stay sorted by entry_newer, which this binary search depends on.
      base.insert(std::lower_bound(base.begin(), base.end(), *entry, entry_newer), *entry);
    }
    // The same choice the full read makes: a search looks through all letters and ignores the
    // folder, and without one the folder decides.
    const bool shown = entry && (search.isEmpty() ? entry_in_folder(*entry, currentFolder_, userFolder_)
                                                  : entry_matches(*entry, search));
    const int row = model_->rowOf(c.id);
    if (row >= 0) {
      const InboxEntry& old = model_->entries()[static_cast<std::size_t>(row)];
      // The shares must come off while old still refers to a row in the model; removeEntry() below
      // ends that reference.
      fullSum_ -= inboxRowShare(old, true);
      structureSum_ -= inboxRowShare(old, false);
      // A row whose times are unchanged keeps its place, and placeEntry() can replace it there
      // without a removal. The order of the tests matters: entry may be empty, and then shown is
      // false and its times are not looked at.
      if (!shown || old.time != entry->time || old.storeTime != entry->storeTime) model_->removeEntry(row);
    }
    if (shown) {
      // Added before the entry is moved into the model, as its strings may be gone afterwards.
      fullSum_ += inboxRowShare(*entry, true);
      structureSum_ += inboxRowShare(*entry, false);
      model_->placeEntry(std::move(*entry));
    }
  }
  listSignature_ = signatureText(fullSum_);
  structureSignature_ = signatureText(structureSum_);
  const int current = model_->rowOf(selectedId_);
  // Puts the current index back on the open letter if rows above it came or went. The signals are
  // still blocked, so the reader keeps its text and scroll position.
  if (current >= 0 && list_->currentIndex().row() != current) list_->setCurrentIndex(model_->index(current));
}

// Brings the whole page up to date and is cheap to call when nothing changed. The keys nest:
// otherKey is what letters depend on beside the store, letterKey adds the store's write count, and
// key adds the read marks and the view. Comparing them singly tells which part of the work can be
// skipped.
void InboxPage::refresh() {
  if (!controller_) return;
  if (!isVisible()) {
    stale_ = true;
    return;
  }
  const UiRefreshTimer timer(*controller_, "InboxPage");
  // Taken and cleared at once, so the hint serves this refresh alone and a nested call does not
  // inherit it.
  const bool readOnly = readStateRefresh_;
  readStateRefresh_ = false;
  const QString search = search_->text().trimmed();
  // What the letters come from beside the mail store's own writes: the
  // binned history ids they leave out and the station's mail names (not the
  // history as a whole, which changes with every row a running radio files);
  // the profile too, as another profile's stores may stand at the same counts.
  QString otherKey = QStringLiteral("%1|%2|%3|")
                         .arg(controller_->binnedMessagesRevision())
                         .arg(controller_->running() ? 1 : 0)
                         .arg(paths::activeProfile());
  for (const QString& name : controller_->mailProfileIdentities()) otherKey += name + QLatin1Char(',');
  otherKey += controller_->savedIdentity();
  // A running radio moves letters through their phases without a write:
  // then where each held letter stands is part of what the page shows.
  std::vector<MailCustodyRow> custody;
  const bool running = controller_->running();
  if (running) {
    custody = controller_->custodyOverview(false);
    std::size_t phases = 0;
    for (const MailCustodyRow& row : custody) {
      // Each hash is the seed of the next, so unlike the list's sums this one also changes when
      // the overview's order does.
      phases = qHashMulti(phases, QByteArrayView(row.id.data(), static_cast<qsizetype>(row.id.size())), row.phase,
                          row.tries, row.via, row.heldForFile, row.fileExchangePeer);
    }
    otherKey += QLatin1Char('|') + QString::number(phases);
  }
  const QString letterKey = QString::number(MailStore::writeGeneration()) + QLatin1Char('|') + otherKey;
  // The last two texts are filled in by one arg() call, so a folder name that contains a place
  // marker such as %3 is not itself replaced by the search text.
  const QString viewKey = QStringLiteral("%1|%2|%3").arg(static_cast<int>(currentFolder_)).arg(userFolder_, search);
  const QString key = letterKey + QStringLiteral("|%1|").arg(readMarkChanges_) + viewKey;
  // Nothing the list is built from changed: nothing to do.
  if (!stale_ && key == sourceKey_ && !listSignature_.isEmpty()) {
    // The list may be unchanged while the selection is not: showEntry() calls refresh() after each
    // choice, and the buttons must follow the new row.
    applyFolderUi();
    refreshLetterNotice();
    return;
  }
  stale_ = false;
  sourceKey_ = key;

  // An action that cleared the list's signature reads everything anew.
  const bool actionAfter = listSignature_.isEmpty();
  // Only the mail store changed since the rows were read, for the list as
  // shown: the letters it changed are placed one by one.
  std::optional<std::vector<LetterChange>> changes;
  // Placing singly needs the view, the read marks and all other sources to be as they were when
  // the rows were built; the store's count alone may differ. If the engine gives no list of
  // changed letters, changes stays empty and the full read below serves.
  if (!actionAfter && !readOnly && baseKey_ != letterKey && otherKey == baseOtherKey_ && viewKey == modelViewKey_ &&
      baseReadMarks_ == readMarkChanges_) {
    if (const std::optional<std::vector<std::string>> changed = controller_->mailChangedSince(baseMark_)) {
      changes = gatherLetterChanges(*changed);
    }
  }
  // With the radio stopped the overview follows the store alone: it is read
  // again only when a changed letter is or was held here for another.
  if (!running) {
    // The old overview may be kept only if it was made with the radio stopped, the changes are
    // known letter by letter, and none of them is or was held here.
    if (!(changes && custodyKnown_ && !changesTouchCustody(*changes))) {
      custodyRows_ = controller_->custodyOverview(false);
    }
    custody = custodyRows_;
  }
  // A running radio moves letters on without touching custodyRows_, so the first refresh after it
  // stops has to read the overview again.
  custodyKnown_ = !running;
  const std::size_t held = refreshActivity(custody);
  // The folders change only with the letters or the folder shown, and
  // then only with a letter that is or was in a folder.
  if (actionAfter || (letterKey + userFolder_ != folderComboKey_ && (!changes || changesTouchFolders(*changes)))) {
    folderComboKey_ = letterKey + userFolder_;
    refreshFolderCombo();
  }
  // The combo drops a folder that has gone, and the view with it.
  if (changes && viewKey != QStringLiteral("%1|%2|%3").arg(static_cast<int>(currentFolder_)).arg(userFolder_, search)) {
    changes.reset();
  }
  // A search covers both kinds of letters, so it does not count as the Sent view even when Sent is
  // the chosen folder.
  const bool sentView = currentFolder_ == MailFolder::Sent && !searchActive();
  // Built after the combo was refreshed, because that may have cleared userFolder_. It must also
  // be set before applyLetterChanges(), which puts it in front of the new signatures.
  listPrefix_ = (sentView ? QStringLiteral("sent|") : QStringLiteral("inbox|")) + userFolder_ + QLatin1Char('|') +
                search + QLatin1Char('|');
  const bool placed = changes.has_value();
  if (placed) applyLetterChanges(*changes, custody);
  if (placed) {
    // The other base keys need no update here: changes exist only if they were equal to begin
    // with.
    baseKey_ = letterKey;
    baseMark_ = controller_->mailChangeMark();
  } else {
    // The letters are read again only when they changed; a folder switch, a
    // search keystroke or a read mark works on the rows already read.
    if (actionAfter || baseKey_ != letterKey) {
      // The key was made before the letters are read. A store write in between leaves it behind
      // the store's count, so the next refresh reads again rather than missing it.
      baseKey_ = letterKey;
      baseOtherKey_ = otherKey;
      baseMark_ = controller_->mailChangeMark();
      receivedBase_ = inbox_rows(collect_entries(controller_));
      sentBase_ = inbox_rows(collect_sent_entries(controller_, custody));
    } else if (baseReadMarks_ != readMarkChanges_) {
      // Only received letters carry a mark that can change this way, so the sent rows are left
      // alone.
      for (InboxEntry& e : receivedBase_) e.unread = !controller_->isRead(e.id);
    }
    baseReadMarks_ = readMarkChanges_;
    std::vector<InboxEntry> entries = visible_from(receivedBase_, sentBase_, search, currentFolder_, userFolder_);
    std::size_t fullSum = 0;
    std::size_t structureSum = 0;
    for (const InboxEntry& e : entries) {
      fullSum += inboxRowShare(e, true);
      structureSum += inboxRowShare(e, false);
    }
    // signatureText() cannot be used here, as the model still has the old rows and would give
    // their count. The new count is taken from entries, before they are moved.
    const QString full = listPrefix_ + QString::number(fullSum) + QLatin1Char('/') + QString::number(entries.size());
    const QString structure =
        listPrefix_ + QString::number(structureSum) + QLatin1Char('/') + QString::number(entries.size());
    if (full != listSignature_) {
      const bool sameRows = static_cast<int>(entries.size()) == model_->rowCount();
      // Repainting marks keeps the scroll position and the selection, which a reset loses. It is
      // right only for the same rows in the same order, so the sums without the marks and the row
      // counts must both agree.
      if (readOnly && !listSignature_.isEmpty() && structure == structureSignature_ && sameRows) {
        model_->updateReadMarks(entries);
      } else {
        structureSignature_ = structure;
        // A reset drops the current index, and setting it again would count as a new choice. With
        // signals blocked, showEntry() does not run and the open letter stays as the user left it.
        const QSignalBlocker block(list_->selectionModel());
        model_->reset(std::move(entries), searchActive());
        const int row = model_->rowOf(selectedId_);
        if (row >= 0) list_->setCurrentIndex(model_->index(row));
      }
      // Stored last, and no longer empty: an empty signature is how an action asks for a full
      // read.
      listSignature_ = full;
    }
    fullSum_ = fullSum;
    structureSum_ = structureSum;
    modelViewKey_ = viewKey;
  }

  markAllButton_->setEnabled(!sentView && model_->unreadCount() > 0);
  holdingButton_->setText(held == 0 ? tr("Holding") : tr("Holding (%1)").arg(held));
  const int selectedRow = selectedId_.empty() ? -1 : model_->rowOf(selectedId_);
  if (selectedRow >= 0) {
    const InboxEntry& selected = model_->entries()[static_cast<std::size_t>(selectedRow)];
    const QString title = reader_title(selected);
    if (peerHeader_->text() != title) peerHeader_->setText(title);
    peerHeader_->setToolTip(fullTimestamp(selected.time));
    applyAssuranceUi(selected.assurance);
    // A sent letter can reach its end while it is open. The new value is what lets applyFolderUi()
    // enable Delete without the row being chosen again.
    if (sentView && selected.stateFinal != selectedFinal_) selectedFinal_ = selected.stateFinal;
  } else {
    // The open letter has left the view, through deletion, filing or a search for instance.
    // Clearing the selection here also lets the last line of this method pick the first row.
    if (!selectedId_.empty()) clearReader();
    applyAssuranceUi(MessageAssurance::trusted);
  }

  // The most specific reason wins: a search that finds nothing says so even inside a user folder
  // or Sent.
  if (!search.isEmpty()) {
    listEmpty_->setText(tr("No letters match “%1”.").arg(search));
  } else if (!userFolder_.isEmpty()) {
    listEmpty_->setText(tr("Nothing is filed in %1 yet.").arg(userFolder_));
  } else if (sentView) {
    listEmpty_->setText(tr("No letters sent yet. Write one with New mail…"));
  } else {
    listEmpty_->setText(tr("No mail yet. Letters other stations leave for you will appear here."));
  }
  listEmpty_->setVisible(model_->rowCount() == 0);
  applyFolderUi();
  refreshLetterNotice();
  // Opens the first letter when none is selected. The change of index runs showEntry(), which
  // calls refresh() once more; that inner call finds selectedId_ set, so the chain ends there.
  if (selectedId_.empty() && model_->rowCount() > 0) list_->setCurrentIndex(model_->index(0));
}

// Starts following the letter just written. With an empty id there is no letter to follow and the
// notice stays hidden. The letter must be among the sent rows by the next full pass of refresh(),
// or the notice is dropped as if the letter had gone.
void InboxPage::followLetter(const MailComposeDialog& dialog) {
  followedId_ = dialog.letterId;
  followedState_.reset();
  letterNotice_->setText(dialog.resultText);
  letterNotice_->setVisible(!followedId_.empty());
}

void InboxPage::refreshLetterNotice() {
  if (followedId_.empty()) return;
  const auto found = std::find_if(sentBase_.begin(), sentBase_.end(),
                                  [this](const InboxEntry& e) { return e.id == followedId_; });
  if (found == sentBase_.end()) {
    // Deleted or given up and gone: nothing is left for the sentence to be true of.
    followedId_.clear();
    letterNotice_->hide();
    return;
  }
  // The sentence was written against the state the letter had when it was
  // stored; any later state is news it cannot tell.
  if (!followedState_) {
    followedState_ = found->stateText;
    return;
  }
  if (found->stateText == *followedState_) return;
  letterNotice_->setText(tr("Mail for %1: %2.").arg(found->peer, found->stateText));
}

// Opens a row in the reader. An invalid index is ignored, so an empty list leaves the reader as it
// is. Without an engine refresh() never fills the model, so the row test also keeps controller_
// from being used when null.
void InboxPage::showEntry(const QModelIndex& index) {
  if (!index.isValid()) return;
  const int row = index.row();
  const InboxRows& entries = model_->entries();
  if (row < 0 || row >= static_cast<int>(entries.size())) return;
  // A copy, so nothing below depends on a row in the model that a refresh may replace.
  const InboxEntry entry = entries[static_cast<std::size_t>(row)];
  // The selected fields are set before applyAssuranceUi() and refresh(), which read them: the id
  // tells whether anything is selected, and the kind chooses the wording of the verdict.
  selectedSent_ = entry.sent;
  selectedId_ = entry.id;
  selectedPeer_ = entry.peer;
  selectedMailboxFile_ = entry.mailboxFile;
  selectedFinal_ = entry.stateFinal;
  selectedKind_ = entry.kind;
  selectedBody_ = entry.body;
  peerHeader_->setText(reader_title(entry));
  peerHeader_->setToolTip(fullTimestamp(entry.time));
  applyAssuranceUi(entry.assurance);
  reader_->setPlainText(entry.body);
  // A letter selected while the page is hidden has not been seen and keeps its dot; showEvent()
  // comes back here once the page is on screen.
  if (entry.unread && isVisible()) {
    controller_->markRead(entry.id);
    // Lets the refresh below repaint the dot alone instead of resetting the list.
    readStateRefresh_ = true;
  }
  refresh();
}

void InboxPage::clearReader() {
  // Cleared first, because applyAssuranceUi() at the end takes an empty id to mean that nothing is
  // selected and hides the verdict.
  selectedId_.clear();
  selectedSent_ = false;
  selectedPeer_.clear();
  selectedKind_.clear();
  selectedBody_.clear();
  selectedMailboxFile_.clear();
  selectedFinal_ = false;
  peerHeader_->setText(tr("No letter selected"));
  peerHeader_->setToolTip(QString());
  reader_->clear();
  applyAssuranceUi(MessageAssurance::trusted);
}

// Sets the buttons from the selected row and whether it is still in the view. It changes neither
// list nor selection, so refresh() can call it even when nothing else changed.
void InboxPage::applyFolderUi() {
  const bool sentRow = selectedRowIsSent();
  const bool present = entryShown(selectedId_);
  const bool answerable = present && !sentRow;
  replyButton_->setEnabled(answerable);
  unreadButton_->setEnabled(answerable);
  replyButton_->setToolTip(sentRow ? tr("Replying belongs to mail somebody sent you.") : QString());
  markAllButton_->setVisible(!sentRow);
  saveButton_->setEnabled(present);
  if (present && sentRow) {
    // A sent letter can be deleted only once its state is final; before that the tool tip points
    // to the Holding window. In a search this goes by the row, so a received letter beside it can
    // be deleted at once.
    deleteButton_->setEnabled(selectedFinal_);
    deleteButton_->setToolTip(selectedFinal_ ? QString()
                                             : tr("This letter is still being delivered. Give it up in the Holding "
                                                  "window if you want it stopped."));
  } else {
    deleteButton_->setEnabled(present);
    deleteButton_->setToolTip(QString());
  }
}

// Shows how far the open letter can be relied on. Approve is offered only for a selected letter
// that is not yet trusted. selectedId_ and selectedKind_ must be up to date before the call.
void InboxPage::applyAssuranceUi(MessageAssurance assurance) {
  selectedAssurance_ = assurance;
  const bool selected = !selectedId_.empty();
  approveButton_->setEnabled(selected && assurance != MessageAssurance::trusted);
  if (!selected || assurance == MessageAssurance::trusted) {
    verdict_->hide();
    verdict_->clear();
    return;
  }
  const bool review = assurance == MessageAssurance::review;
  // Trusted has already returned above, so whatever is not review gets the watch look and the
  // MONITORED text.
  verdict_->setProperty("level", review ? QStringLiteral("review") : QStringLiteral("watch"));
  // The property must be set before this, as the style is chosen from the value it finds.
  repolish(verdict_);
  if (!review) {
    verdict_->setText(tr("👁 MONITORED — attributed text the receiver does not stand behind at all. It is kept for "
                         "completeness and is never answered automatically."));
  } else if (selectedKind_ == QStringLiteral("inbox")) {
    verdict_->setText(tr("⚠ NOT VERIFIED — this letter arrived intact, but this station did not ask for it, so "
                         "nothing vouches for who it says wrote it. Read it, then Approve or Delete."));
  } else {
    verdict_->setText(tr("⚠ NOT VERIFIED — this message was decoded well enough to say who sent it, but not well "
                         "enough to stand behind every character. Read it, then Approve or Delete."));
  }
  verdict_->show();
}

// Handles keys pressed in the list. Returning true keeps them from the view, which would otherwise
// act on them too; other keys go on as usual, so the arrows still move the selection.
bool InboxPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == list_ && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Delete || key == Qt::Key_Backspace) {
      deleteCurrent();
      return true;
    }
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      // Opens the row even if it is already the current one, when no change of index would do so,
      // and then moves the focus so the letter can be scrolled from the keyboard.
      showEntry(list_->currentIndex());
      reader_->setFocus();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void InboxPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The refresh comes first, so the row opened next is from the current list and not from the one
  // left when the page was hidden.
  if (stale_) refresh();
  // Opens the current letter again now that the page is visible, which is when an unread one is
  // marked as read.
  showEntry(list_->currentIndex());
}

}  // namespace tandrel::desktop
