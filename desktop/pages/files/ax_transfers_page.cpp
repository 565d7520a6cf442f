/*
 * Builds the scrolling files page and keeps it in step with the engine's signals. Each refresh
 * first runs the arrived files through a badge tally, saves what has been seen and emits the
 * unread count; only a full refresh goes on to redraw the table, policy line, listing and
 * activity. Being looked at turns unread files into seen ones, so show, hide and window activation
 * events feed the same path. The seen record belongs to the profile and has to be loaded before
 * the first refresh.
 */
#include "desktop/pages/files/ax_transfers_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QHideEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QScrollArea>
#include <QShowEvent>
#include <QTableWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "desktop/engine/views/files_view.h"
#include "desktop/profile/app_paths.h"
#include "desktop/widgets/plain_text.h"

namespace tandrel::desktop {

namespace {

// One nanosecond under 15 seconds, so with the strict comparison in refreshImpl an index aged
// exactly 15'000'000'000 ns already counts as stale.
constexpr std::int64_t kIndexStaleNs = 14'999'999'999;

// The division drops the remainder, so 1'999'999 ns gives 1 ms. Arrival times and the seeding time
// both pass through here and can be compared directly.
qint64 msSinceEpoch(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count() / 1'000'000;
}

}  // namespace

AxTransfersPage::AxTransfersPage(FilesView* engineIn, QWidget* parent) : QWidget(parent), engine(engineIn) {
  setObjectName(QStringLiteral("axTransfersPage"));
  // The written return type matters: without it the lambda would deduce a plain vector and copy
  // all the rows at each call.
  transferRows = [this]() -> const std::vector<AxTransferItem>& { return engine->fileTransfers(); };
  clock = [] { return QDateTime::currentDateTime(); };
  startRetryTimer = [this](std::chrono::milliseconds wait, std::function<void()> then) {
    // Having the page as context drops a waiting timer when the page is destroyed.
    QTimer::singleShot(wait, Qt::CoarseTimer, this, std::move(then));
  };
  activitySource = [this]() -> const std::deque<transport::FileLibraryEvent>& {
    return engine->libraryActivityLog();
  };
  carriedRowsExpanded = AppSettings().value(QStringLiteral("files/carriedRowsExpanded"), false).toBool();

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  filesScroll = new QScrollArea(this);
  filesScroll->setObjectName(QStringLiteral("filesScroll"));
  filesScroll->setWidgetResizable(true);
  filesScroll->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget(filesScroll);
  content->setObjectName(QStringLiteral("filesContent"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(18, 14, 18, 18);
  column->setSpacing(10);
  auto* title = new QLabel(tr("Files"), content);
  title->setObjectName(QStringLiteral("pageTitle"));
  column->addWidget(title);
  axFilePolicyLabel = plainLabel(QString(), content);
  axFilePolicyLabel->setObjectName(QStringLiteral("axFilePolicyLabel"));
  axFilePolicyLabel->setWordWrap(true);
  column->addWidget(axFilePolicyLabel);
  buildActionBar(column);
  buildSendSection(column);
  buildTransferTable(column);
  buildBrowseSection(column);
  buildSharingSection(column);
  buildActivitySection(column);
  filesScroll->setWidget(content);
  outer->addWidget(filesScroll);

  openFolder = [](const QString& folder) { QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); };
  // A changed item always drops the cached ticks, but during a refresh the actions wait, because
  // refreshImpl updates them once at its end.
  connect(axTransferTable, &QTableWidget::itemChanged, this, [this] {
    checkedCache_.reset();
    if (!refreshing) updateActions();
  });
  connect(axFileDestination, &QComboBox::currentTextChanged, this, [this] { updateActions(); });
  connect(axFilePath, &QLineEdit::textChanged, this, [this] { updateActions(); });
  HubSignals& hub = engine->hubSignals();
  connect(&hub, &HubSignals::snapshotUpdated, this, &AxTransfersPage::noteSnapshot);
  connect(&hub, &HubSignals::started, this, &AxTransfersPage::refresh);
  connect(&hub, &HubSignals::stopped, this, &AxTransfersPage::refresh);
  connect(&hub, &HubSignals::libraryAnswered, this, &AxTransfersPage::handleLibraryAnswer);
  connect(&hub, &HubSignals::libraryRetryAbandoned, this, &AxTransfersPage::handleLibraryRetryAbandoned);
  connect(&hub, &HubSignals::libraryFetchReleased, this, &AxTransfersPage::handleLibraryFetchReleased);
  // Queued, so an index change raised while the page is inside a call to the engine is handled on
  // a later turn of the event loop and not midway through a refresh.
  connect(&hub, &HubSignals::libraryIndexChanged, this, &AxTransfersPage::handleLibraryIndexChanged,
          Qt::QueuedConnection);

  // Must come before the first refresh, which may save: this sets the store's path and loads the
  // record that arrivals are judged against.
  loadSeenState();
  refreshImpl(true);
  refreshSharing();
  refreshActivity();
}

// A page left open behind another window does not count as looked at, so its arrivals stay unread.
bool AxTransfersPage::lookedAt() const {
  const QWidget* top = window();
  return isVisible() && top && top->isActiveWindow() && !top->isMinimized();
}

void AxTransfersPage::refresh() { refreshImpl(true); }

// A hidden page still updates the badge but skips the redraw, which showEvent makes up for.
void AxTransfersPage::noteSnapshot() { refreshImpl(isVisible()); }

void AxTransfersPage::refreshImpl(bool full) {
  UiRefreshTimer timer(*engine, "AxTransfersPage");
  const std::vector<AxTransferItem>& rows = transferRows();
  for (const AxTransferItem& item : rows) {
    // The tally is refilled from the rows at each refresh, since finish empties it.
    if (item.state == 8 && item.purpose == 0 && item.incoming) badgeTally.arrivals.insert(item.id, msSinceEpoch(item.at));
  }
  lastLookedAt = lookedAt();
  const FilesBadgeResult result = badgeTally.finish(lastLookedAt, std::chrono::system_clock::now());
  saveSeenStateIfChanged();
  unreadCount = result.unread;
  Q_EMIT unreadFileCountChanged(unreadCount);
  if (!full) return;

  refreshing = true;
  // Blocking keeps the fill from raising itemChanged for each cell. The earlier state is restored
  // afterwards, so an outer block stays in force.
  const bool wasBlocked = axTransferTable->blockSignals(true);
  populateDestinations();
  if (!tableUnchanged(rows, result.newIds)) {
    // Ticks are read before the table is refilled and passed in, so that a redraw can keep them.
    const QStringList checked = checkedTransferIds();
    fillTransferTable(rows, result.newIds, QSet<QString>(checked.begin(), checked.end()));
  }
  axTransferTable->blockSignals(wasBlocked);
  refreshing = false;

  QString reason;
  axFilePolicyLabel->setText(engine->zvkFileSendAvailable(&reason) ? subtitleText() : reason);
  updateActions();
  if (isVisible()) {
    const LibraryIndexView index = engine->libraryIndexView();
    if (index.built && !index.rebuilding && index.ageNs > kIndexStaleNs) engine->refreshLibraryIndex(std::chrono::seconds(15));
  }
  renderListing();
  refreshActivity();
}

void AxTransfersPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  QWidget* top = window();
  // The page may have moved to another top-level window, so the event filter moves with it. A page
  // that is its own window gets no filter on itself.
  if (top != watchedWindow.data()) {
    if (watchedWindow) watchedWindow->removeEventFilter(this);
    watchedWindow = top;
    if (top && top != this) top->installEventFilter(this);
  }
  refreshImpl(true);
}

void AxTransfersPage::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Spontaneous hides come from the window system, such as minimising, and do not end the visit.
  // Leaving the page does, and files seen during it are no longer marked new.
  if (!event->spontaneous()) badgeTally.seenThisVisit.clear();
}

bool AxTransfersPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == axFilePath && event->type() == QEvent::MouseButtonRelease) {
    chooseFile();
    return true;
  }
  if (watched == watchedWindow.data() &&
      (event->type() == QEvent::ActivationChange || event->type() == QEvent::WindowStateChange) && isVisible()) {
    // Refreshes only when the looked-at state really flipped, for instance when activating the
    // window turns unread files into seen ones. Returning false lets the window handle its own
    // event.
    if (lookedAt() != lastLookedAt) refreshImpl(true);
    return false;
  }
  return QWidget::eventFilter(watched, event);
}

void AxTransfersPage::reloadForProfile() {
  // The old rows go first, because refreshImpl carries ticks over from the table as it stands. The
  // seen record is then reloaded before the refresh counts the new profile's arrivals.
  axTransferTable->clearSpans();
  axTransferTable->setRowCount(0);
  shownValid_ = false;
  checkedCache_.reset();
  axFilePath->clear();
  axFileDestination->clearEditText();
  axFileDestination->clear();
  cachedListings.clear();
  listingNotes.clear();
  downloadRequests.clear();
  browsedStation.clear();
  if (browseStationBox) {
    browseStationBox->clearEditText();
    browseStationBox->clear();
  }
  activityCursor = ActivityCursor{};
  carriedRowsExpanded = AppSettings().value(QStringLiteral("files/carriedRowsExpanded"), false).toBool();
  loadSeenState();
  refreshImpl(true);
  refreshSharing();
  renderListing();
  refreshActivity();
}

void AxTransfersPage::prepareFor(const QString& station) {
  // An empty station or "allcall" in any case leaves the destination as it was; the refresh
  // happens either way.
  if (axFileDestination && !station.isEmpty() && station.compare(QLatin1String("allcall"), Qt::CaseInsensitive) != 0) {
    axFileDestination->setCurrentText(station.toUpper());
  }
  refreshImpl(true);
}

void AxTransfersPage::focusBrowse() {
  filesScroll->ensureWidgetVisible(browseSection, 50, 50);
  browseStationBox->setFocus(Qt::OtherFocusReason);
}

void AxTransfersPage::focusSharing() {
  // isVisible is false for every child of a hidden page, so the page must be shown first or the
  // empty-state branch is taken.
  if (sharedFilesCard->isVisible()) {
    filesScroll->ensureWidgetVisible(sharedFilesCard, 50, 50);
    sharingSwitch->setFocus(Qt::OtherFocusReason);
  } else {
    filesScroll->ensureWidgetVisible(sharingEmptyState, 50, 50);
    sharingChooseFolder->setFocus(Qt::OtherFocusReason);
  }
}

// --- Seen files and the badge ---

FilesBadgeResult FilesBadgeTally::finish(bool lookedAt, std::chrono::system_clock::time_point now) {
  // On the first run without a record, everything already present counts as seen, so old files do
  // not flood the badge.
  if (!seenState.seeded) {
    seenState.seeded = true;
    seenState.seededAtMs = msSinceEpoch(now);
    for (auto it = arrivals.cbegin(); it != arrivals.cend(); ++it) seenState.seen.insert(it.key());
    changed = true;
  }
  FilesBadgeResult result;
  for (auto it = arrivals.cbegin(); it != arrivals.cend(); ++it) {
    const QString& id = it.key();
    if (seenState.seen.contains(id)) {
      // A file seen during this visit stays marked new until the page is left, though it no longer
      // counts as unread.
      if (seenThisVisit.contains(id)) result.newIds.insert(id);
      continue;
    }
    // With seeding at 5000 ms, a file timed 4000 that turns up later is quietly marked seen, while
    // one timed 6000 goes on as new.
    if (it.value() < seenState.seededAtMs) {
      seenState.seen.insert(id);
      changed = true;
      continue;
    }
    result.newIds.insert(id);
    // Two new files that arrive while nobody looks give unread 2. At the next look both are still
    // in newIds, but unread is 0.
    if (lookedAt) {
      seenState.seen.insert(id);
      seenThisVisit.insert(id);
      changed = true;
    } else {
      ++result.unread;
    }
  }
  arrivals.clear();
  return result;
}

void AxTransfersPage::loadSeenState() {
  seenStore.setPath(paths::historyDir() + QStringLiteral("/files_seen.jsonl"));
  badgeTally.seenState = seenStore.load();
  badgeTally.seenThisVisit.clear();
  badgeTally.arrivals.clear();
  // Cleared so that a change left over from the earlier profile is not written to the new path.
  badgeTally.changed = false;
  seenSaveWarned = false;
}

void AxTransfersPage::saveSeenStateIfChanged() {
  // The flag stays set when saving fails, so the next refresh tries again as well as the timer.
  // The warning is logged once per run of failures.
  if (!badgeTally.changed) return;
  if (seenStore.save(badgeTally.seenState)) {
    badgeTally.changed = false;
    seenSaveWarned = false;
    return;
  }
  if (!seenSaveWarned) {
    qWarning().noquote() << "Files: could not save which arrivals have been seen to"
                         << QDir::toNativeSeparators(seenStore.path());
    seenSaveWarned = true;
  }
  // One retry waits at a time; it tries again for as long as saving fails.
  if (!seenSaveRetryPending) {
    seenSaveRetryPending = true;
    startRetryTimer(kSeenSaveRetry, [this] {
      // Cleared before the call so that another failure can start the next timer.
      seenSaveRetryPending = false;
      saveSeenStateIfChanged();
    });
  }
}

}  // namespace tandrel::desktop
