// The Files page's sharing section and the log of library requests.

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "desktop/engine/views/files_view.h"
#include "desktop/engine/services/shared_files_settings.h"
#include "desktop/pages/common/settings_card.h"
#include "desktop/pages/files/ax_transfers_page.h"
#include "desktop/profile/app_paths.h"
#include "desktop/widgets/plain_text.h"
#include "desktop/widgets/prompt_hook.h"

namespace tandrel::desktop {

namespace {

// Builds and updates the Files page's folder-sharing form and its table of library requests. The
// build functions create the widgets, which the refresh functions then dereference, so building
// has to come first. Saved SharedFilesSettings are the source of truth: an edit in the form is
// loaded, changed, saved, passed on to the engine and then read back into the widgets. The flag
// sharingLoading keeps that last step from being taken for another edit. Counts and warnings come
// from the engine's index and are used only while that index matches the saved folder. The
// activity table is rebuilt from the log only when its cursor shows a change.
QLabel* cardNote(const QString& text, QWidget* parent) {
  QLabel* note = plainLabel(text, parent);
  note->setObjectName(QStringLiteral("cardNote"));
  note->setWordWrap(true);
  return note;
}

}  // namespace

// Creates two alternative frames in the same column, one for when no folder is set and one with
// the full form. Neither gets its stored values here: refreshSharing() fills them and shows
// exactly one.
void AxTransfersPage::buildSharingSection(QVBoxLayout* column) {
  sharingEmptyState = new QFrame(this);
  sharingEmptyState->setObjectName(QStringLiteral("sharingEmptyState"));
  auto* emptyLayout = new QVBoxLayout(sharingEmptyState);
  emptyLayout->setContentsMargins(0, 0, 0, 0);
  // makeSettingsCard() has to set this pointer, since rows are added through it straight after the
  // call. The same goes for sharedFilesForm further down, which is a member because
  // refreshSharing() later hides a row of it.
  QFormLayout* emptyForm = nullptr;
  emptyLayout->addWidget(
      makeSettingsCard(tr("Share a folder with the stations you hear"), emptyForm, QStringLiteral("files-sharing")));
  emptyForm->addRow(cardNote(tr("Other stations can list what is in it and download a file over the radio. Nothing "
                                "leaves the folder you choose, and only when a station asks."),
                             this));
  auto* emptyRow = new QHBoxLayout;
  sharingChooseFolder = new QPushButton(tr("Choose a folder…"), this);
  sharingChooseFolder->setObjectName(QStringLiteral("sharingChooseFolder"));
  auto* how = new QPushButton(tr("How sharing works"), this);
  how->setObjectName(QStringLiteral("sharingHowItWorks"));
  how->setFlat(true);
  emptyRow->addWidget(sharingChooseFolder);
  emptyRow->addWidget(how);
  emptyRow->addStretch();
  emptyForm->addRow(emptyRow);
  sharingEmptyNote = cardNote(QString(), this);
  emptyForm->addRow(sharingEmptyNote);
  column->addWidget(sharingEmptyState);

  sharedFilesCard = new QFrame(this);
  sharedFilesCard->setObjectName(QStringLiteral("sharedFilesSection"));
  auto* cardLayout = new QVBoxLayout(sharedFilesCard);
  cardLayout->setContentsMargins(0, 0, 0, 0);
  cardLayout->addWidget(makeSettingsCard(tr("Your shared files"), sharedFilesForm, QStringLiteral("files-sharing")));
  sharingSwitch = new QCheckBox(tr("Sharing on"), this);
  sharingSwitch->setObjectName(QStringLiteral("sharingSwitch"));
  sharingSwitch->setToolTip(tr("Whether other stations may browse and download files from your folder. The listing "
                               "shows your file names, so share a folder chosen for sharing."));
  sharedFilesForm->addRow(tr("Sharing"), sharingSwitch);
  auto* folderRow = new QHBoxLayout;
  sharingFolderLabel = plainLabel(QString(), this);
  sharingFolderLabel->setObjectName(QStringLiteral("sharingFolder"));
  sharingFolderLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* openShared = new QPushButton(tr("Open folder"), this);
  openShared->setObjectName(QStringLiteral("sharingOpenFolder"));
  auto* change = new QPushButton(tr("Choose folder…"), this);
  change->setObjectName(QStringLiteral("sharingChangeFolder"));
  folderRow->addWidget(sharingFolderLabel, 1);
  folderRow->addWidget(openShared);
  folderRow->addWidget(change);
  sharedFilesForm->addRow(tr("Folder"), folderRow);
  whoMayBrowseBox = new QComboBox(this);
  whoMayBrowseBox->setObjectName(QStringLiteral("libraryAudience"));
  // The second argument is the value that gets saved, and it differs from the position in the
  // list: the first item, at index 0, stores 1. Code must therefore go through currentData() and
  // selectByData(), never the index. Items can be reordered freely, but the value 2 must stay with
  // the allow list, because refreshSharing() tests for it to show the Allowed stations row.
  whoMayBrowseBox->addItem(tr("Stations I have heard"), 1);
  whoMayBrowseBox->addItem(tr("Everyone"), 0);
  whoMayBrowseBox->addItem(tr("Only these stations"), 2);
  whoMayBrowseBox->setToolTip(
      tr("A courtesy control, not security: a callsign is a claim, and nothing on the air can prove one. It decides "
         "who gets an answer, not who can be trusted.\n\nStations I have heard: only a station you have heard may "
         "browse and download. Whether a download waits for your yes is the next setting, When a station asks."));
  sharedFilesForm->addRow(tr("Who may browse"), whoMayBrowseBox);
  allowedStationsEdit = new QLineEdit(this);
  allowedStationsEdit->setObjectName(QStringLiteral("libraryAllowList"));
  allowedStationsEdit->setPlaceholderText(QStringLiteral("Q9ABC, Q9XYZ"));
  sharedFilesForm->addRow(tr("Allowed stations"), allowedStationsEdit);
  publishFromBox = new QComboBox(this);
  publishFromBox->setObjectName(QStringLiteral("libraryPublishMode"));
  publishFromBox->setAccessibleName(tr("Publish files received from"));
  // These values are stored as publishMode. The value 1 must stay with the list choice, because
  // refreshSharing() enables the Stations to publish field only for 1.
  publishFromBox->addItem(tr("Nobody"), 0);
  publishFromBox->addItem(tr("These stations"), 1);
  publishFromBox->addItem(tr("Everyone"), 2);
  publishFromBox->setToolTip(
      tr("Publish files received from these stations: files they send you go into the Received subfolder of your "
         "shared folder, where browsing stations can see and download them, instead of staying in Incoming. Nobody "
         "keeps everything in Incoming (the default).\n\nEveryone: any station that can send you a file can then "
         "publish it from your station, unattended. Use it only for a station you are happy to have serve whatever "
         "it is sent.\n\nNo waveform verifies who sent a file: any station can put any callsign, or SSID, on the air. "
         "List only stations you trust, and remember that others could pose as them.\n\nFiles you asked for "
         "yourself, mail attachments, letters, forms and shared-file lists are never published. If Include "
         "subfolders (Settings › Shared files, an advanced setting) is No, the files go straight into the shared "
         "folder, since stations could not browse a subfolder. Who may browse and the size and daily limits still "
         "decide what is offered."));
  sharedFilesForm->addRow(tr("Publish files received from"), publishFromBox);
  libraryPublishFrom = new QLineEdit(this);
  libraryPublishFrom->setObjectName(QStringLiteral("libraryPublishFrom"));
  libraryPublishFrom->setAccessibleName(tr("Stations whose files are published"));
  libraryPublishFrom->setPlaceholderText(QStringLiteral("Q9ABC, Q9XYZ-1"));
  libraryPublishFrom->setToolTip(tr("Callsigns for These stations. A callsign with an SSID, like Q9ABC-1, matches "
                                    "that station only. A callsign without one, like Q9ABC, matches it with any SSID."));
  sharedFilesForm->addRow(tr("Stations to publish"), libraryPublishFrom);
  libraryAuto = new QComboBox(this);
  libraryAuto->setObjectName(QStringLiteral("libraryAuto"));
  // The item data is a bool, so the first item stores true although its index is 0.
  libraryAuto->addItem(tr("Serve automatically"), true);
  libraryAuto->addItem(tr("Ask me first"), false);
  libraryAuto->setToolTip(
      tr("Serve automatically: a station Who may browse allows is served at once. Ask me first: each download pops a "
         "question, and the asker is told busy until you answer. An unattended station keeps refusing politely, and "
         "a question left open is refused after the Approval timeout under Settings › Shared files."));
  sharedFilesForm->addRow(tr("When a station asks"), libraryAuto);
  sharingWarningsLabel = new QLabel(this);
  sharingWarningsLabel->setObjectName(QStringLiteral("sharingWarnings"));
  sharingWarningsLabel->setWordWrap(true);
  // Rich text is needed for the line breaks between warnings, so whatever is put in this label
  // must be HTML-escaped first, as renderSharedFiles() does.
  sharingWarningsLabel->setTextFormat(Qt::RichText);
  sharedFilesForm->addRow(sharingWarningsLabel);
  sharingCountLabel = plainLabel(QString(), this);
  sharingCountLabel->setObjectName(QStringLiteral("sharingCount"));
  sharingCountLabel->setWordWrap(true);
  sharedFilesForm->addRow(sharingCountLabel);
  sharedFilesForm->addRow(cardNote(tr("Size, airtime and rate limits are under Settings › Shared files (Show advanced "
                                      "settings). Stations download by number from the listing, never by name, so a "
                                      "request cannot reach outside the folder."),
                                   this));
  column->addWidget(sharedFilesCard);

  // The signals are connected only after the boxes are filled. Adding the first item to an empty
  // combo box moves its index from -1 to 0 and emits currentIndexChanged, which would otherwise
  // save a half-built form over the stored settings.
  connect(sharingChooseFolder, &QPushButton::clicked, this, [this] { chooseSharedFolder(); });
  connect(change, &QPushButton::clicked, this, [this] { chooseSharedFolder(); });
  connect(how, &QPushButton::clicked, this, [this] { showHowSharingWorks(); });
  connect(openShared, &QPushButton::clicked, this, [] {
    // The folder is loaded at each click, not captured, so the button follows later changes of
    // folder.
    const QString folder = SharedFilesSettings::load().folder;
    if (!folder.isEmpty()) QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
  });
  connect(sharingSwitch, &QCheckBox::toggled, this, [this] { applySharingChange(); });
  connect(whoMayBrowseBox, &QComboBox::currentIndexChanged, this, [this] { applySharingChange(); });
  // editingFinished is used instead of textChanged so that a list is saved when the user is done
  // with it, not at each keystroke with a half-typed callsign.
  connect(allowedStationsEdit, &QLineEdit::editingFinished, this, [this] { applySharingChange(); });
  connect(publishFromBox, &QComboBox::currentIndexChanged, this, [this] { applySharingChange(); });
  connect(libraryPublishFrom, &QLineEdit::editingFinished, this, [this] { applySharingChange(); });
  connect(libraryAuto, &QComboBox::currentIndexChanged, this, [this] { applySharingChange(); });
}

// Brings the whole section in line with the saved settings. It overwrites the text fields, so it
// suits a settings change or a page refresh, while handleLibraryIndexChanged() takes the lighter
// path.
void AxTransfersPage::refreshSharing() {
  engine->refreshLibraryIndex(std::chrono::seconds(15));
  const SharedFilesSettings settings = SharedFilesSettings::load();
  // A folder of blanks counts as none, so exactly one of the two frames is visible.
  const bool none = settings.folder.trimmed().isEmpty();
  sharingEmptyState->setVisible(none);
  sharedFilesCard->setVisible(!none);
  // A maximum of 0 means no limit, so it gets its own wording instead of a size of zero.
  sharingEmptyNote->setText(settings.maximumFileBytes() != 0
                                ? tr("Off by default. Files larger than %1 are not offered.")
                                      .arg(sharedFilesSizeText(settings.maximumFileBytes()))
                                : tr("Off by default. No size limit is set."));
  // setChecked() and a change of combo index emit the same signals as a user's edit. Without this
  // flag, with sharing on and audience 2 stored, the first fill would go wrong: ticking the switch
  // would call applySharingChange() while the audience box still held its first item, and 1 would
  // be saved over the 2 along with an empty allow list. Every setter that can emit must stay
  // between the two assignments.
  sharingLoading = true;
  sharingSwitch->setChecked(settings.enabled);
  selectByData(whoMayBrowseBox, settings.audience);
  allowedStationsEdit->setText(settings.allowlist);
  libraryPublishFrom->setText(settings.publishFrom);
  selectByData(publishFromBox, static_cast<int>(settings.publishMode));
  libraryPublishFrom->setEnabled(settings.publishMode == 1);
  selectByData(libraryAuto, settings.autoServe);
  sharingLoading = false;
  // Hiding the row leaves its text in place, and applySharingChange() still saves it, so the list
  // survives a switch to another audience and back.
  sharedFilesForm->setRowVisible(allowedStationsEdit, settings.audience == 2);
  const QString folder = QDir::toNativeSeparators(settings.folder);
  // The label shows a shortened path, so the tooltip carries the full one.
  sharingFolderLabel->setText(sharedFilesElidedPath(folder, 64));
  sharingFolderLabel->setToolTip(plainToolTip(folder));
  renderSharedFiles(settings);
}

// Handles an edit to any of the form's fields by writing all of them back, so it doesn't need to
// know which one changed.
void AxTransfersPage::applySharingChange() {
  if (sharingLoading) return;
  // Starting from the saved settings keeps the values this form doesn't edit, such as the folder
  // and the subfolders choice. A fresh object would reset them.
  SharedFilesSettings settings = SharedFilesSettings::load();
  settings.enabled = sharingSwitch->isChecked();
  settings.audience = whoMayBrowseBox->currentData().toInt();
  settings.allowlist = allowedStationsEdit->text().trimmed();
  settings.publishFrom = libraryPublishFrom->text().trimmed();
  // The box holds only 0, 1 and 2, so narrowing to eight bits loses nothing.
  settings.publishMode = static_cast<std::uint8_t>(publishFromBox->currentData().toInt());
  settings.autoServe = libraryAuto->currentData().toBool();
  // Saving comes before the reload because reloadLibrarySettings() is handed none of the new
  // values. refreshSharing() comes last, as it also loads what was saved.
  settings.save();
  engine->reloadLibrarySettings();
  refreshSharing();
}

// Saves a new folder and redraws the section. The path is stored with forward slashes and turned
// back to the platform's form only for display.
void AxTransfersPage::setSharedFolder(const QString& folder) {
  SharedFilesSettings settings = SharedFilesSettings::load();
  settings.folder = QDir::fromNativeSeparators(folder.trimmed());
  // Choosing a folder also turns sharing on, even if the switch was off before. An empty path
  // leaves the switch as it was, and refreshSharing() then shows the empty state.
  if (!settings.folder.isEmpty()) settings.enabled = true;
  settings.save();
  engine->reloadLibrarySettings();
  refreshSharing();
}

void AxTransfersPage::chooseSharedFolder() {
  const SharedFilesSettings settings = SharedFilesSettings::load();
  const QString start = settings.folder.isEmpty() ? paths::filesDir() : settings.folder;
  const std::optional<QString> chosen = promptFolder(this, tr("Folder to share"), start);
  // No value or an empty path changes nothing, so leaving the prompt without a choice keeps the
  // current folder and switch.
  if (chosen && !chosen->isEmpty()) setSharedFolder(*chosen);
}

// Redraws only what depends on the index: the warnings, the count and the text of the share
// action. It touches no input field, so it can run while the user is typing.
void AxTransfersPage::renderSharedFiles(const SharedFilesSettings& settings) {
  const LibraryIndexView index = engine->libraryIndexView();
  // The index may still describe an earlier choice. After a change from folder A to folder B, the
  // result for A fails the comparison, so the label says the files are being counted instead of
  // giving A's number for B. A change of the subfolders setting is caught the same way.
  const bool ready =
      index.hasResult && index.folder == settings.folder.trimmed() && index.subfolders == settings.subfolders;
  const std::vector<transport::FileLibraryEntry> none;
  // Both choices are const lvalues of one type, so this binds to one of them without copying the
  // list. The two locals must outlive the reference, which is why the empty vector has a name.
  const std::vector<transport::FileLibraryEntry>& entries = ready ? index.entries : none;
  QStringList warnings = sharedFilesWarnings(entries, settings);
  // Escaping has to come before the join. A warning containing "<b>" then shows those characters
  // as text, while the "<br>" added between warnings still breaks the line.
  for (QString& w : warnings) w = w.toHtmlEscaped();
  sharingWarningsLabel->setText(warnings.join(QStringLiteral("<br>")));
  sharingWarningsLabel->setVisible(!warnings.isEmpty());
  const int n = static_cast<int>(entries.size());
  // The switch is tested first, so a finished index never makes the label claim that files are
  // offered while sharing is off.
  sharingCountLabel->setText(!settings.enabled ? tr("Sharing is off — nothing is offered.")
                             : ready           ? tr("%1 offered from this folder.").arg(sharedFilesCountText(n))
                                               : tr("Counting the files in this folder…"));
  filesShareAction->setText(settings.served() ? (ready ? tr("Share files: On · %1").arg(sharedFilesCountText(n))
                                                       : tr("Share files: On"))
                                              : tr("Share files: Off"));
}

// Loads the settings anew for the comparison with the index. Calling refreshSharing() here instead
// would reset the text fields and could wipe out a callsign being typed.
void AxTransfersPage::handleLibraryIndexChanged() { renderSharedFiles(SharedFilesSettings::load()); }

void AxTransfersPage::showHowSharingWorks() {
  plainInformation(
      this, tr("How sharing works"),
      tr("You choose one folder. A station that has heard you can ask for the list of what is in it, and then ask for "
         "one file by its number in that list. Your station answers only stations you allow, only files inside that "
         "folder, only up to the size and daily limits under Settings › Shared files, and — if you choose Ask me "
         "first — only after you say yes. Hidden files are never listed, and every ask and answer is recorded under "
         "Sharing activity."));
}

// --- Request activity ---

void AxTransfersPage::buildActivitySection(QVBoxLayout* column) {
  sharingActivity = new QFrame(this);
  sharingActivity->setObjectName(QStringLiteral("sharingActivity"));
  auto* layout = new QVBoxLayout(sharingActivity);
  layout->setContentsMargins(0, 0, 0, 0);
  QFormLayout* form = nullptr;
  layout->addWidget(makeSettingsCard(tr("Sharing activity"), form, QStringLiteral("files-activity")));
  activityHeader = plainLabel(QString(), this);
  activityHeader->setObjectName(QStringLiteral("activityHeader"));
  activityHeader->setWordWrap(true);
  form->addRow(activityHeader);
  activityTable = new QTableWidget(0, 4, this);
  activityTable->setObjectName(QStringLiteral("activityTable"));
  activityTable->setAccessibleName(tr("Shared-files activity"));
  activityTable->setTabKeyNavigation(false);
  activityTable->setHorizontalHeaderLabels({tr("When"), tr("Station"), tr("Asked for"), tr("Answer")});
  activityTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // The table is only for reading, so selection is off as well as editing.
  activityTable->setSelectionMode(QAbstractItemView::NoSelection);
  activityTable->verticalHeader()->hide();
  activityTable->horizontalHeader()->setStretchLastSection(true);
  activityTable->setMinimumHeight(120);
  activityTable->setMaximumHeight(240);
  form->addRow(activityTable);
  column->addWidget(sharingActivity);
}

// Rebuilds the table and its header from the log, oldest request first, unless nothing has changed
// since the last call.
void AxTransfersPage::refreshActivity() {
  const std::deque<transport::FileLibraryEvent>& log = activitySource();
  const std::uint64_t last = log.empty() ? 0 : log.back().id;
  // Size alone isn't enough: a log that drops its oldest entry as it gains one goes from ids 1 to
  // 100 to ids 2 to 101, still 100 long but with a new last id. The read flag covers the first
  // call, since an empty log gives 0 for both numbers and its header text still has to be set
  // once.
  if (activityCursor.read && activityCursor.events == log.size() && activityCursor.lastSequence == last) return;
  activityCursor = ActivityCursor{true, log.size(), last};
  // Taken once, so every row in this pass is compared with the same day.
  const QDate today = clock().date();
  int todayCount = 0;
  // Shrinking the table deletes the surplus rows with their items, and an empty log leaves no
  // rows, so the early return below needs no clearing of its own.
  activityTable->setRowCount(static_cast<int>(log.size()));
  int row = 0;
  for (const transport::FileLibraryEvent& e : log) {
    const QDateTime at =
        QDateTime::fromMSecsSinceEpoch(
            std::chrono::duration_cast<std::chrono::milliseconds>(e.at.time_since_epoch()).count())
            .toLocalTime();
    // The comparison uses the local calendar day, not the last 24 hours: at 00:10, a request from
    // 23:50 isn't counted.
    if (at.date() == today) ++todayCount;
    using Outcome = transport::FileLibraryOutcome;
    QString answer;
    switch (e.outcome) {
      case Outcome::served:
        // The byte count is added only when it isn't zero, so the text never reads "0 B".
        answer = e.bytes != 0 ? tr("served — %1 B").arg(e.bytes) : tr("served");
        break;
      case Outcome::transfer_failed:
        answer = e.bytes != 0 ? tr("transfer failed after %1 B").arg(e.bytes) : tr("transfer failed");
        break;
      default: {
        // Indexed by the outcome's numeric value, so the order must follow the enum: a value of 3
        // gives "refused: no such entry". QT_TR_NOOP only marks the words for translation; tr()
        // looks them up when a row is built.
        static const char* const words[] = {nullptr,
                                            QT_TR_NOOP("waiting for you"),
                                            QT_TR_NOOP("refused: not offered"),
                                            QT_TR_NOOP("refused: no such entry"),
                                            QT_TR_NOOP("refused: listing was stale"),
                                            QT_TR_NOOP("refused: too large"),
                                            QT_TR_NOOP("refused: budget spent"),
                                            QT_TR_NOOP("refused: busy"),
                                            QT_TR_NOOP("refused: asking too often")};
        const auto code = static_cast<std::size_t>(e.outcome);
        // The array has nine slots and slot 0 is null, so only 1 to 8 are looked up. Any other
        // value leaves the answer empty instead of reading a null pointer or past the end. A new
        // outcome needs its words added here.
        if (code >= 1 && code < std::size(words)) answer = tr(words[code]);
      }
    }
    const QString texts[4] = {
        at.toString(QStringLiteral("hh:mm:ss")),
        visibleName(QString::fromUtf8(e.station.data(), static_cast<qsizetype>(e.station.size())).toUpper()),
        e.is_listing ? tr("(file list)")
                     : visibleName(QString::fromUtf8(e.name.data(), static_cast<qsizetype>(e.name.size()))),
        answer};
    // The table takes ownership of each item and deletes the one it replaces, so rewriting rows
    // that already exist doesn't leak.
    for (int c = 0; c < 4; ++c) activityTable->setItem(row, c, new QTableWidgetItem(texts[c]));
    ++row;
  }
  if (log.empty()) {
    activityHeader->setText(tr("Nobody has asked for your shared files this run."));
    return;
  }
  // The inner text is completed first and then put into the sentence: three requests give "3
  // requests today", and none from today gives "0 requests today" while older rows are still
  // listed.
  activityHeader->setText(tr("%1 today · what your shared files were asked for and what your station answered, "
                             "newest last. Cleared when the application restarts.")
                              .arg(todayCount == 1 ? tr("1 request") : tr("%1 requests").arg(todayCount)));
  // The newest row is last, so it has to be scrolled into view. Because of the early return above,
  // this happens only after a change, and a refresh without news leaves the reader's scroll
  // position alone.
  activityTable->scrollToBottom();
}

}  // namespace tandrel::desktop
