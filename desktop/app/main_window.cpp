/*
 * Builds the main window around one engine, which it owns: a top bar, a notice bar, a rail of page
 * buttons beside the page stack, and a status bar. Build functions create the widgets and wire
 * functions connect them, so building must come first. After that, control runs on signals: engine
 * events refresh the bars and pages, while page and settings signals call the engine or open
 * another page. Mode choices can be held by a gate while the rig is keyed. The destructor docks
 * the page windows, stops the engine and cuts the connections.
 */
#include "desktop/app/main_window.h"

#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QSqlDatabase>
#include <QStatusBar>
#include <QTime>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>
#include <iterator>

#include "core/fsq/fsq_mode.h"
#include "core/hx48/hx48_modem.h"
#include "core/station/callsign.h"
#include "desktop/app/library_approval_prompt.h"
#include "desktop/app/main_window_widgets.h"
#include "desktop/app/rig_frequency_control.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/pages/channel/channel_page.h"
#include "desktop/pages/chats/chats_page.h"
#include "desktop/pages/common/audio_device_scan_scope.h"
#include "desktop/pages/common/spectrum_widget.h"
#include "desktop/pages/common/station_panel.h"
#include "desktop/pages/files/ax_transfers_page.h"
#include "desktop/pages/inbox/deleted_page.h"
#include "desktop/pages/inbox/inbox_page.h"
#include "desktop/pages/map/map_page.h"
#include "desktop/pages/radio/radio_page.h"
#include "desktop/pages/settings/settings_page.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/echo_settings.h"
#include "desktop/profile/fsq_mode_ui.h"
#include "desktop/profile/relay_settings.h"
#include "desktop/profile/settings_readers.h"
#include "desktop/stores/history/history_store.h"
#include "desktop/stores/store_health.h"
#include "desktop/widgets/widget_sight.h"
#include "desktop/widgets/notice_bar.h"
#include "desktop/widgets/pending_change_gate.h"
#include "desktop/widgets/plain_text.h"
#include "desktop/widgets/solid_level_meter.h"
#include "desktop/widgets/status_line.h"

// Outside every namespace, as the resource system's registration asks.
static void mainWindowInitResources() { Q_INIT_RESOURCE(keldrin); }

namespace tandrel::desktop {

namespace {

// A string_view need not end in a null character, so its length is passed along.
QString mainWindowText(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// The status bar's first words when the history did not open: the missing
// driver by name only when it is the driver that is missing.
QString historyUnavailableStatus(const EngineController& engine) {
  if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QSQLITE"))) {
    return MainWindow::tr(
        "Radio stopped. (Message history unavailable — SQLite driver failed to load; conversations won't survive a "
        "restart.)");
  }
  // There may be no store, or one that gives no reason; both end in the general wording below, so
  // the sentence has no hole after the dash.
  const HistoryStore* store = engine.historyDatabase();
  const QString reason = store ? store->unavailableReason() : QString();
  return MainWindow::tr("Radio stopped. (Message history unavailable — %1; conversations won't survive a restart.)")
      .arg(reason.isEmpty() ? MainWindow::tr("the history database could not be opened") : reason);
}

}  // namespace

MainWindow::MainWindow(QWidget* parent) : MainWindow(defaultEngineSeams(), parent) {}

WizardView* MainWindow::wizardView() const { return engine; }

// The engine is created before the widgets because the top bar's frequency control, the spectrum
// and all pages except Settings take it in their constructors. Being a child of the window, it is
// also destroyed with it.
MainWindow::MainWindow(EngineSeams seams, QWidget* parent) : QMainWindow(parent) {
  // 1. Resources and the settings upgrade.
  mainWindowInitResources();
  {
    // The block closes these settings before the engine and the pages are built, so they start
    // from the upgraded values.
    AppSettings settings;
    upgradeProfileSettings(settings);
  }
  // 2. Title, icon, size.
  setWindowTitle(QStringLiteral("Keldrin %1 %2 (%3)")
                     .arg(mainWindowText(version_string()), QStringLiteral("by Q9ABC"), mainWindowText(git_commit())));
  setWindowIcon(QIcon(QStringLiteral(":/tandrel/icon.png")));
  resize(1100, 660);
  // The pacer's clock is a replaceable function, which setPacerClockForTest swaps. The default is
  // a steady clock, so setting the computer's time cannot stretch or shorten a pause.
  pacer_now_ = &std::chrono::steady_clock::now;

  // 3, 4. The engine and the gate for changes chosen while keyed.
  engine = new EngineController(std::move(seams), this);
  // The gate is given three functions: whether the rig is keyed, whether a choice is waiting, and
  // how to carry it out. A waiting choice is a non-empty mode label or an HX48 speed of 0 or more,
  // so speed 0 counts and a negative value means none. The signals that can change the keyed state
  // call recheck on it.
  pendingChangeGate = new PendingChangeGate(
      this, [this] { return rigIsKeyed(*engine); },
      [this] { return !pendingFsqModeLabel.isEmpty() || pendingHx48Speed >= 0; }, [this] { landPendingChanges(); },
      250);
  pendingChangeGate->setObjectName(QStringLiteral("pendingChangeGate"));

  // 5 to 7. Central widget and top bar.
  auto* central = new QWidget;
  auto* centralLayout = new QVBoxLayout(central);
  centralLayout->setContentsMargins(0, 0, 0, 0);
  centralLayout->setSpacing(0);
  buildTopBar(central);
  centralLayout->addWidget(topBar, 0);
  fitTopBar();
  noticeBar = new NoticeBar(central);
  centralLayout->addWidget(noticeBar, 0);

  // 8 to 14. Body: rail and pages.
  auto* body = new QWidget(central);
  auto* bodyLayout = new QHBoxLayout(body);
  bodyLayout->setContentsMargins(0, 0, 0, 0);
  bodyLayout->setSpacing(0);
  centralLayout->addWidget(body, 1);
  // Has to come before buildStatusBar, whose first text asks radioPage about the station identity,
  // and before the wire functions, which need the pages, the help button and the spectrum to
  // exist.
  buildPages(bodyLayout);
  setCentralWidget(central);

  // 15. Status bar.
  buildStatusBar();

  // 16 to 18. Wiring, then the first refresh and the timers.
  wireEngine();
  wireSettingsPage();
  wirePages();
  wireOwnWidgets();
  updateTopBar();
  wireTopMeter();
  workAreaTimer = new QTimer(this);
  workAreaTimer->setInterval(1000);
  workAreaTimer->setTimerType(Qt::VeryCoarseTimer);
  connect(workAreaTimer, &QTimer::timeout, this, &MainWindow::repairMaximizedWorkArea);
  workAreaTimer->start();
  // The first repair runs as soon as the event loop does instead of a second later; by then this
  // constructor has finished.
  QTimer::singleShot(0, this, &MainWindow::repairMaximizedWorkArea);
  connect(engine, &EngineController::transmitStateChanged, this, &MainWindow::onTransmitStateChanged);
  // Also put off to the event loop, so page windows are restored only after the wiring above and
  // the start notices below are done.
  QTimer::singleShot(0, this, &MainWindow::restorePageWindows);
  watchStoreHealth();
  postStartNotices();
}

// Creates the bar's widgets from left to right, as each is appended to the layout. The signals of
// the combos and buttons are left to wireOwnWidgets, so filling a combo or selecting the saved
// mode here cannot count as an operator's choice.
void MainWindow::buildTopBar(QWidget* central) {
  topBar = new QFrame(central);
  topBar->setObjectName(QStringLiteral("topBar"));
  topBarLayout = new QHBoxLayout(topBar);
  topBarLayout->setContentsMargins(16, 7, 16, 7);
  topBarLayout->setSpacing(14);
  topBar->installEventFilter(this);

  wordmark = new QLabel(topBar);
  wordmark->setTextFormat(Qt::RichText);
  // The leading run is written in the theme's text colour (the style sheet
  // gives the label its colour), so that it reads on the light bar as well.
  wordmark->setText(QStringLiteral("<span style=\"font-weight:700\">Kel</span>"
                                   "<span style=\"font-weight:700;color:#4da3ff\">drin</span>"));
  topBarLayout->addWidget(wordmark, 0);

  mycallChip = new QLabel(tr("NO CALL"), topBar);
  mycallChip->setObjectName(QStringLiteral("mycallChip"));
  mycallChip->setTextFormat(Qt::PlainText);
  mycallChip->setCursor(Qt::PointingHandCursor);
  mycallChip->setToolTip(tr("Your station identity. Click to change it in Settings."));
  mycallChip->setAccessibleName(tr("Station callsign"));
  // A QLabel has no clicked signal, so clicks on the chip have to be picked up by the window's
  // event filter; techChip is set up the same way.
  mycallChip->installEventFilter(this);
  topBarLayout->addWidget(mycallChip, 0);

  techChip = new QLabel(topBar);
  techChip->setObjectName(QStringLiteral("techChip"));
  techChip->setTextFormat(Qt::PlainText);
  techChip->setCursor(Qt::PointingHandCursor);
  techChip->setAccessibleName(tr("Waveform"));
  techChip->installEventFilter(this);
  topBarLayout->addWidget(techChip, 0);

  profileButton = new QToolButton(topBar);
  profileButton->setObjectName(QStringLiteral("profileButton"));
  profileButton->setPopupMode(QToolButton::InstantPopup);
  profileButton->setToolButtonStyle(Qt::ToolButtonTextOnly);
  profileMenu = new QMenu(this);
  profileButton->setMenu(profileMenu);
  profileButton->setAccessibleName(tr("Listening profile"));
  topBarLayout->addWidget(profileButton, 0);

  // Opaque on the bar's solid background: its rounded corners would repaint
  // the window, its central widget and the bar under it on every new level.
  rxMeterTop = new SolidLevelMeter(topBar);
  rxMeterTop->setObjectName(QStringLiteral("rxMeterTop"));
  rxMeterTop->setRange(-60, 0);
  // Starts at the bottom of its range, so the meter stands empty until a level arrives.
  rxMeterTop->setValue(-60);
  rxMeterTop->setFormat(QStringLiteral("%v dBFS"));
  rxMeterTop->setTextVisible(true);
  rxMeterTop->setFixedSize(120, 18);
  rxMeterTop->setAccessibleName(tr("Receive audio level"));
  topBarLayout->addWidget(rxMeterTop, 0);

  // The bar's two plain stretches take only what the notice line, the one
  // part with a stretch factor, leaves: a notice gets the room there is
  // before it is shortened.
  topBarLayout->addStretch();

  // Needs no parent here: adding it to the layout makes it a child of topBar.
  rigFrequency = new RigFrequencyControl(engine, nullptr);
  rigFrequency->setCompact(width() <= kCompactWidthLimit);
  topBarLayout->addWidget(rigFrequency, 0);

  channelPill = new ElidedLabel(tr("● Radio off"));
  channelPill->setObjectName(QStringLiteral("channelPill"));
  channelPill->setProperty("pillState", QStringLiteral("off"));
  channelPill->setAccessibleName(tr("Channel state"));
  stopTxButton = new QToolButton;
  stopTxButton->setObjectName(QStringLiteral("stopTxButton"));
  stopTxButton->setText(tr("■  Stop TX"));
  stopTxButton->setToolTip(stopTxTooltip());
  stopTxButton->setAccessibleName(tr("Stop transmitting"));
  stopTxButton->hide();
  auto* pillSlot = new PillSlot(channelPill, stopTxButton, topBar);
  pillSlot->setObjectName(QStringLiteral("channelPillSlot"));
  auto* pillGrid = new QGridLayout(pillSlot);
  pillGrid->setContentsMargins(0, 0, 0, 0);
  // Both widgets share one grid cell, so the stop button appears where the pill stands and not
  // beside it. It starts hidden.
  pillGrid->addWidget(channelPill, 0, 0, Qt::AlignLeft | Qt::AlignVCenter);
  pillGrid->addWidget(stopTxButton, 0, 0, Qt::AlignLeft | Qt::AlignVCenter);
  topBarLayout->addWidget(pillSlot, 0);

  mailPill = new ElidedLabel;
  mailPill->setObjectName(QStringLiteral("mailPill"));
  mailPill->setTextFormat(Qt::PlainText);
  mailPill->setAccessibleName(tr("Mail service activity"));
  mailPill->hide();
  mailPillStopButton = new QToolButton;
  mailPillStopButton->setObjectName(QStringLiteral("mailPillStopButton"));
  mailPillStopButton->setText(tr("Cancel send"));
  mailPillStopButton->setAccessibleName(tr("Cancel this mail send"));
  mailPillStopButton->setToolTip(
      tr("Cancel sending this letter. It is parked back in Holding — nothing is lost, and Send Now retries it."));
  mailPillStopButton->hide();
  auto* noticeSlot = new NoticeHost(mailPill, mailPillStopButton, topBarLayout->spacing(), topBar);
  noticeSlot->setObjectName(QStringLiteral("noticeSlot"));
  topBarLayout->addWidget(noticeSlot, 1);

  topBarLayout->addStretch();

  fsqModeLabelWidget = new QLabel(tr("Mode"), topBar);
  fsqModeLabelWidget->setObjectName(QStringLiteral("squelchLabel"));
  modeTop = new QComboBox(topBar);
  modeTop->setObjectName(QStringLiteral("modeTop"));
  fsqModeLabelWidget->setBuddy(modeTop);
  modeTop->setFixedWidth(104);
  modeTop->setAccessibleName(tr("FSQ mode"));
  modeTop->setToolTip(tr("FSQ mode. A change is used from your next transmission, with no restart. Anything already "
                         "queued or arriving, and a file transfer in progress, finish first."));
  bool separated = false;
  for (const FsqModeInfo& info : fsq_modes()) {
    // One separator goes in before the first mode that is not single-lane, which divides the list
    // properly only while fsq_modes() gives the single-lane modes first. The separator takes an
    // index of its own, so the tooltip below goes to count() - 1 and not to a running mode number:
    // after three modes and the separator, the next mode has index 4.
    if (!info.single_lane && !separated) {
      modeTop->insertSeparator(modeTop->count());
      separated = true;
    }
    const QString label = fsqModeLabel(info.mode);
    // The label is stored as the item's data as well, so a selection can be traced back to its
    // mode without relying on its index.
    modeTop->addItem(label, label);
    modeTop->setItemData(modeTop->count() - 1, fsqModeSummary(info.mode), Qt::ToolTipRole);
  }
  {
    const AppSettings settings;
    // Read from the settings and not from the combo, which selected its first entry by itself when
    // that was added.
    currentFsqModeLabel = fsqModeLabel(savedFsqMode(settings));
  }
  showModeInCombo(currentFsqModeLabel);
  topBarLayout->addWidget(fsqModeLabelWidget, 0);
  topBarLayout->addWidget(modeTop, 0);

  hx48SpeedLabel = new QLabel(tr("Mode"), topBar);
  hx48SpeedLabel->setObjectName(QStringLiteral("squelchLabel"));
  hx48SpeedTop = new ShortNameCombo(topBar);
  hx48SpeedTop->setObjectName(QStringLiteral("hx48SpeedTop"));
  hx48SpeedLabel->setBuddy(hx48SpeedTop);
  hx48SpeedTop->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  hx48SpeedTop->setAccessibleName(tr("HX48 mode"));
  hx48SpeedTop->setToolTip(
      tr("<b>HX48 mode.</b> How fast this station TRANSMITS, in bits per second. Receive follows the sender "
         "automatically — the frame header says which mode was used — so this only sets what you send.<br><br>Faster "
         "modes pack more into the same bandwidth and tolerate less noise, drift and multipath: on a weak or fluttery "
         "path a slower mode gets through where a faster one will not decode at all. HX48-FM 2400 is the fastest and "
         "the least tolerant.<br><br>A change is used from your next transmission, with no restart. Anything already "
         "queued, and a file transfer in progress, finish first."));
  // Item position and mode number are the same, 0 to 6, and setItemData relies on it: an entry put
  // in between would shift the short names. The short name is made from the bit rate, so a rate of
  // 2400 reads "FM 2400".
  for (int mode = 0; mode <= 6; ++mode) {
    const auto hxMode = static_cast<Hx48Mode>(mode);
    hx48SpeedTop->addItem(QString::fromStdString(hx48::mode_label(hxMode)), mode);
    hx48SpeedTop->setItemData(mode, tr("FM %1").arg(hx48::mode_profile(hxMode).bit_rate),
                              ShortNameCombo::kShortNameRole);
  }
  topBarLayout->addWidget(hx48SpeedLabel, 0);
  topBarLayout->addWidget(hx48SpeedTop, 0);

  hx48FecLabel = new QLabel(tr("FEC"), topBar);
  hx48FecLabel->setObjectName(QStringLiteral("squelchLabel"));
  hx48FecTop = new QComboBox(topBar);
  hx48FecTop->setObjectName(QStringLiteral("hx48FecTop"));
  hx48FecLabel->setBuddy(hx48FecTop);
  hx48FecTop->setFixedWidth(64);
  hx48FecTop->setAccessibleName(tr("HX48 forward error correction"));
  hx48FecTop->setToolTip(
      tr("<b>Forward error correction.</b> Spare bits sent alongside your data so the receiver can rebuild what the "
         "noise damaged, without asking for a retransmission.<br><br>The rate is how much of the frame is your data: "
         "at F1 (3/4) three quarters of it is yours, at F3 (1/2) only half — so stronger correction means a longer "
         "transmission for the same message. F0 sends no spare bits at all: fastest, and any damaged frame is lost. "
         "Both stations choose independently; the header tells the receiver what you used.<br><br>A change is used "
         "from your next transmission, with no restart. Anything already queued, and a file transfer in progress, "
         "finish first."));
  // Indexed by the FEC number, so the order must follow F0 to F3 and the length must match the
  // loop below.
  const QString fecTips[] = {tr("No FEC. Fastest; any damaged frame is simply lost."),
                             tr("Rate 3/4 — three quarters of the frame is your data."),
                             tr("Rate 2/3 — two thirds of the frame is your data."),
                             tr("Rate 1/2 — half the frame is your data. Most robust.")};
  for (int fec = 0; fec <= 3; ++fec) {
    hx48FecTop->addItem(QStringLiteral("F%1").arg(fec), fec);
    hx48FecTop->setItemData(fec, fecTips[fec], Qt::ToolTipRole);
  }
  // Runs once both combos are filled, so the entries to select are there.
  showHxProfileInCombos();
  topBarLayout->addWidget(hx48FecLabel, 0);
  topBarLayout->addWidget(hx48FecTop, 0);

  netModeButton = new QToolButton(topBar);
  netModeButton->setObjectName(QStringLiteral("netModeButton"));
  netModeButton->setCheckable(true);
  netModeButton->setText(tr("Net mode"));
  netModeButton->setToolTip(
      tr("For directed nets: transmit nothing automatically. Presence beacons and sounding stop, queries go "
         "unanswered until you reply yourself, and held mail waits. What you type and send is untouched. Turns itself "
         "off when the application restarts."));
  netModeButton->setAccessibleName(tr("Net mode"));
  topBarLayout->addWidget(netModeButton, 0);

  powerButton = new QToolButton(topBar);
  powerButton->setObjectName(QStringLiteral("powerButton"));
  powerButton->setText(tr("Start radio"));
  powerButton->setToolTip(tr("Start the radio"));
  powerButton->setAccessibleName(tr("Start or stop the radio"));
  topBarLayout->addWidget(powerButton, 0);
}

// Builds the rail and the page column. One table of rows drives the page stack, the rail buttons,
// their shortcut tooltips and pageInfos. A new page needs a row of its own, and the loops that
// count to 8 have to be changed with it.
void MainWindow::buildPages(QHBoxLayout* body) {
  navRail = new QFrame;
  navRail->setObjectName(QStringLiteral("navRail"));
  auto* railLayout = new QVBoxLayout(navRail);
  railLayout->setContentsMargins(7, 10, 7, 10);
  railLayout->setSpacing(4);
  pageStack = new CurrentPageStack;

  {
    // Covers the construction of the pages and ends with the block, so nothing after it runs
    // inside the scan scope.
    const AudioDeviceScanScope scan;
    chatsPage = new ChatsPage(engine);
    filesPage = new AxTransfersPage(engine);
    inboxPage = new InboxPage(engine);
    deletedPage = new DeletedPage(engine);
    mapPage = new MapPage(engine);
    channelPage = new ChannelPage(engine);
    radioPage = new RadioPage(engine);
    settingsPage = new SettingsPage;
  }
  // SettingsPage gets no engine in its constructor; these callbacks let it ask for the restart
  // warning and the number of offered files when it needs them.
  settingsPage->restartWarning = [this] { return engine->restartCostWarning(); };
  settingsPage->offeredFileCount = [this] { return engine->libraryOfferedCount(); };
  connect(engine, &EngineController::libraryIndexChanged, settingsPage, &SettingsPage::refreshSharingSummary);

  // One page's fixed facts. A row's position in the table is its slot; digit is the number in its
  // Ctrl shortcut and its place on the rail; ownWindow says whether the page may be moved into a
  // window of its own.
  struct PageRow {
    QWidget* page;
    const char* key;
    QString title;
    int digit;
    bool ownWindow;
    int iconKind;
  };
  // Slot and digit follow different orders: Files sits in slot 1 but has Ctrl+3, while Inbox sits
  // in slot 2 and has Ctrl+2. Chats has to stay in slot 0 as long as setActiveNav(0) below is to
  // mark it at the start.
  const PageRow rows[] = {
      {chatsPage, "chats", tr("Chats"), 1, true, 0},       {filesPage, "files", tr("Files"), 3, true, 8},
      {inboxPage, "inbox", tr("Inbox"), 2, true, 6},       {deletedPage, "deleted", tr("Deleted"), 8, false, 7},
      {mapPage, "network", tr("Network"), 4, true, 2},     {channelPage, "channel", tr("Channel"), 5, true, 3},
      {radioPage, "radio", tr("Radio"), 6, false, 4},      {settingsPage, "settings", tr("Settings"), 7, false, 5},
  };
  for (const PageRow& row : rows) pageStack->addWidget(row.page);

  // 11. Rail buttons in slot order, laid out in shortcut order.
  for (int slot = 0; slot < 8; ++slot) makeNavButton(rows[slot].title, rows[slot].iconKind, slot);
  // For each digit the row that carries it is looked up, which puts the buttons in the order
  // Chats, Inbox, Files, Network, Channel, Radio, Settings, Deleted. Each digit from 1 to 8 must
  // occur exactly once in the table: a row with another number would leave its button out of the
  // rail's layout.
  for (int digit = 1; digit <= 8; ++digit) {
    for (int slot = 0; slot < 8; ++slot) {
      if (rows[slot].digit != digit) continue;
      QToolButton* button = navButtons[std::size_t(slot)];
      railLayout->addWidget(button);
      // NativeText writes the shortcut as the platform does, so macOS shows its own key symbols
      // instead of the word Ctrl.
      button->setToolTip(QStringLiteral("%1 (%2)").arg(
          button->text(), QKeySequence(QStringLiteral("Ctrl+%1").arg(digit)).toString(QKeySequence::NativeText)));
    }
  }
  railLayout->addStretch(0);
  // Filled in slot order, so an entry's index equals its slot, and complete before initPageWindows
  // runs.
  for (int slot = 0; slot < 8; ++slot) {
    PageInfo info;
    info.page = rows[slot].page;
    info.key = QString::fromLatin1(rows[slot].key);
    info.title = rows[slot].title;
    info.navButton = navButtons[std::size_t(slot)];
    info.slot = slot;
    info.shortcutDigit = rows[slot].digit;
    info.ownWindowAllowed = rows[slot].ownWindow;
    pageInfos.push_back(info);
  }
  initPageWindows();

  // 12. Help at the rail's foot.
  helpButton = new QToolButton(navRail);
  helpButton->setObjectName(QStringLiteral("helpButton"));
  helpButton->setText(tr("Help"));
  helpButton->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  helpButton->setIconSize(QSize(22, 22));
  helpButton->setProperty("iconKind", 9);
  helpButton->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  helpButton->setToolTip(tr("Open the operator guide in your web browser (%1)")
                             .arg(QKeySequence(QKeySequence::HelpContents).toString(QKeySequence::NativeText)));
  helpMenu = new QMenu(helpButton);
  helpMenu->setObjectName(QStringLiteral("helpMenu"));
  QAction* guide = helpMenu->addAction(tr("Operator guide"));
  guide->setObjectName(QStringLiteral("helpGuideAction"));
  connect(guide, &QAction::triggered, this, &MainWindow::openHelp);
  QAction* report = helpMenu->addAction(tr("Report a problem…"));
  report->setObjectName(QStringLiteral("helpReportAction"));
  connect(report, &QAction::triggered, this, &MainWindow::openReportProblem);
  helpButton->setMenu(helpMenu);
  // The button has two parts: its main area opens the guide through clicked, connected in
  // wireOwnWidgets, and its arrow opens the menu. A right click gives the same menu through the
  // custom context menu signal.
  helpButton->setPopupMode(QToolButton::MenuButtonPopup);
  helpButton->setContextMenuPolicy(Qt::CustomContextMenu);
  railLayout->addWidget(helpButton);
  refreshNavIcons();
  auto* f1 = new QShortcut(QKeySequence::HelpContents, this);
  f1->setContext(Qt::WindowShortcut);
  connect(f1, &QShortcut::activated, this, &MainWindow::openHelp);
  setActiveNav(0);
  auto* find = new QShortcut(QKeySequence::Find, this);
  find->setContext(Qt::WindowShortcut);
  // The page is shown before its search field is focused, so the shortcut also works from another
  // page.
  connect(find, &QShortcut::activated, this, [this] {
    showPage(chatsPage, true);
    chatsPage->focusSearch();
  });

  // 13. The rail in its scroll area.
  navRailScroll = new QScrollArea;
  navRailScroll->setObjectName(QStringLiteral("navRailScroll"));
  navRailScroll->setFixedWidth(76);
  navRailScroll->setFocusPolicy(Qt::NoFocus);
  navRailScroll->setAccessibleName(tr("Pages"));
  navRailScroll->setFrameShape(QFrame::NoFrame);
  navRailScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  navRailScroll->setWidgetResizable(true);
  // The scroll area takes ownership of navRail, which was made without a parent. In a low window
  // the rail can then be scrolled up and down, while the area's width stays fixed at 76.
  navRailScroll->setWidget(navRail);
  body->addWidget(navRailScroll, 0);

  // 14. The page column.
  auto* column = new QWidget;
  auto* columnLayout = new QVBoxLayout(column);
  columnLayout->setContentsMargins(0, 0, 0, 0);
  columnLayout->setSpacing(0);
  // Stands above the scroll area with no stretch, so it stays in place when the page below is
  // scrolled or changed.
  spectrum = new SpectrumWidget(engine);
  columnLayout->addWidget(spectrum, 0);
  pagesScroll = new QScrollArea;
  pagesScroll->setObjectName(QStringLiteral("pagesScroll"));
  pagesScroll->setWidgetResizable(true);
  pagesScroll->setFrameShape(QFrame::NoFrame);
  pagesScroll->setWidget(pageStack);
  // The same window also filters events of the top bar and its chips, so the filter has to tell by
  // the watched object which one an event belongs to.
  pageStack->installEventFilter(this);
  columnLayout->addWidget(pagesScroll, 1);
  body->addWidget(column, 1);
}

void MainWindow::buildStatusBar() {
  // A long message (a start that failed, with its reason) goes on over a
  // second line rather than being cut beside the indicators.
  setStatusBar(new StatusLine(this));
  hintLabel = new QLabel(tr("● recording diagnostics"));
  hintLabel->setObjectName(QStringLiteral("hintLabel"));
  hintLabel->hide();
  // Permanent widgets sit at the right end of a QStatusBar and are not covered by its messages, so
  // the indicators stay readable beside a text.
  statusBar()->addPermanentWidget(hintLabel, 0);
  connect(engine, &EngineController::diagnosticRecordingChanged, hintLabel, &QLabel::setVisible);

  restartIndicator = new QWidget;
  restartIndicator->setObjectName(QStringLiteral("restartIndicator"));
  restartIndicator->hide();
  auto* restartLayout = new QHBoxLayout(restartIndicator);
  restartLayout->setContentsMargins(0, 0, 0, 0);
  restartLayout->setSpacing(6);
  restartIndicatorLabel = new QLabel(restartIndicator);
  restartIndicatorLabel->setObjectName(QStringLiteral("restartIndicatorLabel"));
  restartIndicatorLabel->setTextFormat(Qt::PlainText);
  restartIndicatorButton = new QPushButton(restartIndicator);
  restartIndicatorButton->setObjectName(QStringLiteral("restartIndicatorButton"));
  restartIndicatorButton->setFlat(true);
  restartIndicatorButton->setCursor(Qt::PointingHandCursor);
  restartLayout->addWidget(restartIndicatorLabel);
  restartLayout->addWidget(restartIndicatorButton);
  connect(restartIndicatorButton, &QPushButton::clicked, this, &MainWindow::restartForPendingSettings);
  statusBar()->addPermanentWidget(restartIndicator, 0);

  txIndicator = new QLabel(tr("RX"));
  txIndicator->setObjectName(QStringLiteral("txIndicator"));
  statusBar()->addPermanentWidget(txIndicator, 0);

  // Where a new station starts: what is missing before Start can work, or
  // that Start is all that is left.
  QString stopped = historyUnavailableStatus(*engine);
  // With the history available, the text becomes the operator's next step; otherwise the history
  // warning stays, as it concerns conversations that would be lost. An empty refusal means that
  // nothing in the station identity stands in the way of a start.
  if (engine->historyAvailable()) {
    stopped = radioPage->identityRefusal(nullptr).isEmpty()
                  ? tr("Radio stopped — press Start radio to go on the air.")
                  : tr("Radio stopped — set your callsign on the Settings page (Ctrl+7), then press Start radio.");
  }
  statusBar()->showMessage(stopped);
}

// Connects the engine's signals to the widgets and pages. Where one signal has several direct
// connections, Qt calls them in the order they were made: started, for example, first refreshes
// the bar and the pages and only later resets the failure count.
void MainWindow::wireEngine() {
  connect(engine, &EngineController::rigUpdated, rigFrequency, &RigFrequencyControl::refresh);
  // The engine's state is mirrored on the button, and the button's toggled signal goes back to
  // onNetModeToggled. This does not go round in circles, as setChecked emits toggled only when the
  // state really changes.
  connect(engine, &EngineController::netModeChanged, netModeButton, &QToolButton::setChecked);
  // Unseen, the top bar only redraws once it is seen again; the windows of
  // pages moved out of this one are their own.
  new SightWatch(*this, [this] {
    if (!widget_seen(*this)) return;
    // topBarDue is set by snapshots that arrive while the window is unseen. The missed redraw is
    // made up here once, however many there were.
    if (topBarDue) updateTopBar();
    // The meter's timer, stopped while nobody saw it, runs again where no
    // spectrum's ticks carry its refresh.
    if (meterTimer && !meterTimer->isActive() && !(spectrum && spectrum->isVisible())) {
      meterTimer->start();
      topMeterDue = false;
      // Redraws at once, so the old level does not stand until the timer's first tick.
      updateTopMeter();
    }
  });
  // A snapshot is the broadest refresh: the top bar first, then the pages, with the inbox badge
  // and the waiting text among them. Each trace call names the step that starts right after it, so
  // the order of the pairs matters.
  connect(engine, &EngineController::snapshotUpdated, this, [this] {
    trace("updateTopBar");
    if (widget_seen(*this)) {
      updateTopBar();
    } else {
      topBarDue = true;
      // Pages in windows of their own may still be on screen when this window is not, so they are
      // refreshed although the top bar waits.
      refreshPageWindows();
    }
    trace("chats");
    chatsPage->noteSnapshot();
    trace("inbox");
    inboxPage->refresh();
    trace("deleted");
    deletedPage->noteSnapshot();
    trace("inboxBadge");
    updateInboxBadge();
    trace("channel");
    channelPage->refresh();
    trace("map");
    mapPage->noteSnapshot();
    trace("transmitWaiting");
    showTransmitWaiting();
  });
  connect(engine, &EngineController::waveformStatusChanged, this, &MainWindow::updateTopBar);
  connect(engine, &EngineController::started, this, [this] {
    updateTopBar();
    channelPage->rebuild();
    updateRestartIndicator();
    settingsPage->refreshRelayStatus();
    audioDevices.markStale();
    onRadioStarted();
  });
  connect(engine, &EngineController::stopped, this, [this] {
    updateTopBar();
    channelPage->rebuild();
    // Stopping can end the keyed state, so a mode change that the gate held back may be able to
    // land now.
    pendingChangeGate->recheck();
    updateRestartIndicator();
    settingsPage->refreshRelayStatus();
    statusBar()->showMessage(tr("Radio stopped."));
  });
  connect(engine, &EngineController::waveformStatusChanged, settingsPage, &SettingsPage::refreshRelayStatus);
  // A stopped radio is said as the Radio page's choices would start it, so
  // both pages read one state.
  settingsPage->relayStatusSource = [this] {
    // Worked out at each request and not stored, so the answer follows the radio from planned to
    // running without a new connection.
    return engine->running() ? engine->relayStatusInput() : engine->plannedRelayStatusInput(radioPage->plannedConfig());
  };
  connect(engine, &EngineController::relayPolicyChanged, settingsPage, &SettingsPage::refreshRelayStatus);
  connect(engine, &EngineController::inboxReadStateChanged, this, &MainWindow::updateInboxBadge);
  connect(engine, &EngineController::slotHopped, chatsPage, &ChatsPage::noteSlotHop);
  connect(engine, &EngineController::mailActivity, this,
          [this](const QString& station, const QString& text, const ServiceNoticeBrief& brief) {
            trace("chats");
            chatsPage->noteMailActivity(station, text);
            trace("mailNotice");
            showMailActivity(text, brief);
          });
  connect(engine, &EngineController::libraryListingWaitChanged, this, [this](const QString& station, bool waiting) {
    if (!waiting) {
      clearStandingNotice();
      // A store's trouble outranks the wait and comes back when it ends.
      storeNoticeText.clear();
      showStoreHealth();
      return;
    }
    // A store's trouble that is already on show is not overwritten by the wait.
    if (!storeNoticeText.isEmpty()) return;
    const QString call = station.toUpper();
    const QStringList forms = markedShortForms(QStringLiteral("📄"), ServiceNoticeBrief{5, call});
    showStandingNotice(tr("📄 Asking %1 for their shared files. The list comes back as a file transfer, so at a slow "
                          "speed this can take several minutes.")
                           .arg(call),
                       forms);
  });
  connect(engine, &EngineController::mailDeliveryActivity, this, [this](const QString& mailId) {
    cancelTarget = mailId;
    // The button belongs to the pill and would stand alone without it, so it follows the pill's
    // visibility. cancelTarget is kept in either case, for cancelMailSend to use.
    mailPillStopButton->setVisible(mailPill->isVisible());
  });
  connect(engine, &EngineController::libraryListingReceived, this, &MainWindow::showListing);
  // No pointer is kept: the prompt connects itself to the engine and is destroyed as a child of
  // this window.
  new LibraryApprovalPrompt(engine, this);
  connect(engine, &EngineController::libraryListingUndelivered, filesPage, &AxTransfersPage::handleLibraryUndelivered);
  connect(engine, &EngineController::pttStateChanged, this, [this] {
    updateTopBar();
    // The end of keying is what a held mode change waits for, so each change of the PTT state lets
    // the gate look again.
    pendingChangeGate->recheck();
  });
  connect(engine, &EngineController::transmitStateChanged, pendingChangeGate, &PendingChangeGate::recheck);
  connect(engine, &EngineController::fsqModeChanged, this, &MainWindow::onFsqModeChanged);
  connect(engine, &EngineController::hx48TransmitProfileChanged, this, &MainWindow::onHx48ProfileChanged);
  connect(engine, &EngineController::incomingMessage, this, &MainWindow::paceArrivalTone);
  connect(engine, &EngineController::stationAttention, this, &MainWindow::onAttention);
  connect(engine, &EngineController::alertReceived, this,
          [this](const QString& text) { onAttention(tr("A station"), text, true, false); });
  connect(engine, &EngineController::queuedMessagesNotSent, this, &MainWindow::onQueuedNotSent);
  connect(engine, &EngineController::errorOccurred, this,
          [this](const QString& text) { statusBar()->showMessage(tr("Error: %1").arg(text)); });
  // The failure's text goes once the history is written again, unless
  // another text has replaced it since.
  connect(engine, &EngineController::historySavedAgain, this, [this] {
    // The comparison is made on the shown text, so the wording has to be built exactly as the
    // errorOccurred handler above builds it, from the same translated pattern.
    if (statusBar()->currentMessage() == tr("Error: %1").arg(EngineController::historyNotSavedText())) {
      statusBar()->clearMessage();
    }
  });
  connect(engine, &EngineController::noticeOccurred, this,
          [this](const QString& text) { statusBar()->showMessage(text); });
  connect(engine, &EngineController::profileFolderNotice, this, [this](const QString& text, const QString& tip) {
    postNotice(QStringLiteral("profile-folder"), text, tip);
  });
  // After the error itself: each try says when it was made, so a second
  // press that fails the same way is seen to have tried, and what to do.
  connect(engine, &EngineController::started, this, [this] {
    // A radio that has started ends the run of failures, so the next one is counted as try 1
    // again. The chats page is given an empty text in place of the last failure.
    startFailures = 0;
    chatsPage->noteStartFailure(QString());
  });
  connect(engine, &EngineController::startFailed, this, [this](const QString& reason) {
    // A start that got as far as building a runtime was seen running by
    // what it said on its way; the bar reads the radio again now it is not.
    updateTopBar();
    // Held off for a damaged history or channel log: the choice is asked
    // again, which is what lets the radio start.
    if (const QString damaged = engine->damagedStoreKeepingNothing(); !damaged.isEmpty()) {
      statusBar()->showMessage(reason);
      // Taken off the list of stores already offered, so that the question can come up again. It
      // waits for the event loop, which lets this signal handler return before a dialog opens.
      // This path does not count as a try: startFailures stays as it is.
      damagedStoresOffered.removeAll(damaged);
      QTimer::singleShot(0, this, &MainWindow::offerDamagedStores);
      return;
    }
    sayStartFailure(reason, false);
  });
  // A start the Radio page refused before asking the engine is said in the
  // same line, wherever the operator pressed.
  connect(radioPage, &RadioPage::startRefused, this, &MainWindow::sayStartFailure);
  connect(engine, &EngineController::transmitDisabled, this, &MainWindow::onTransmitDisabled);
}

// Says a failed start in the status bar and on the chats page. stationIdentity picks the page
// where the fault is mended, Settings when true and Radio when false. A first failure at noon with
// the reason "No sound card" reads "The radio did not start (try 1, at 12:00:00): No sound card."
// followed by the advice.
void MainWindow::sayStartFailure(const QString& reason, bool stationIdentity) {
  QString why = reason.trimmed();
  // The advice follows on the same line, so the reason has to end as a sentence; an empty one gets
  // no stray full stop.
  if (!why.isEmpty() && !why.endsWith(QLatin1Char('.'))) why += QLatin1Char('.');
  ++startFailures;
  // On the page the mend is on, the way there is not worth a word.
  const QWidget* mendPage = stationIdentity ? static_cast<QWidget*>(settingsPage) : radioPage;
  const auto mend = [stationIdentity](bool here) {
    if (stationIdentity) {
      return here ? tr("Type it under Station, then press Start radio again.")
                  : tr("Type it on the Settings page (Ctrl+7) under Station, then press Start radio again.");
    }
    return here ? tr("Choose the radio's sound card or link on the Setup tab, then press Start radio again.")
                : tr("Choose the radio's sound card or link on the Radio page (Ctrl+6), then press Start radio "
                     "again.");
  };
  startFailureStatus = tr("The radio did not start (try %1, at %2): %3 %4")
                           .arg(QString::number(startFailures),
                                QTime::currentTime().toString(QStringLiteral("HH:mm:ss")), why,
                                mend(pageStack->currentWidget() == mendPage));
  statusBar()->showMessage(startFailureStatus);
  // Gets the wording that names the page to go to, as the chats page is not one of the two where
  // this is mended.
  chatsPage->noteStartFailure(why + QLatin1Char(' ') + mend(false));
}

void MainWindow::wireSettingsPage() {
  // Connected before the larger handler below, and Qt runs the two in that order: the engine has
  // the new limits before the radio is restarted.
  connect(settingsPage, &SettingsPage::applyRequested, engine, [this] { reReadSettingsOnApply(); });
  connect(settingsPage, &SettingsPage::applyRequested, this, [this] {
    radioPage->refreshStationIdentity();
    chatsPage->refresh();
    // Comes after the station identity is refreshed and before the relay status and top bar are
    // updated, so those are read again after the restart has been asked for.
    radioPage->restartIfRunning();
    radioPage->updateRelayStatus();
    updateTopBar();
    settingsPage->refreshRelayStatus();
    alertConflictReported = false;
    audioDevices.markStale();
  });
  // The saved policies are given to the engine once here; the connections below pass on later
  // changes one at a time, as the settings page reports them.
  applyEnginePolicies();
  connect(settingsPage, &SettingsPage::relayPolicyChanged, engine,
          [this](const RelaySettings& relay, bool allowRelay) { engine->applyRelayPolicy(relay, allowRelay); });
  connect(settingsPage, &SettingsPage::echoPolicyChanged, engine,
          [this](const EchoSettings& echo) { engine->applyEchoPolicy(echo); });
  connect(settingsPage, &SettingsPage::groupsChanged, engine,
          [this](const QString& groups) { engine->applyLiveAxGroups(groups); });
  // The signal carries no status, so it is read from the settings. The engine decides whether an
  // offer is wanted; only then is the operator asked, and an announcement that fails is explained
  // in the status bar.
  connect(settingsPage, &SettingsPage::presenceStatusSaved, this, [this] {
    const QString status = AppSettings().value(QStringLiteral("station/presence_status")).toString();
    if (!engine->presenceOfferWanted(status)) return;
    const bool announce =
        plainQuestion(this, tr("Presence"), tr("Announce the new status now?")) == QMessageBox::Yes;
    QString whyNot;
    if (announce && !engine->announcePresenceNow(&whyNot)) statusBar()->showMessage(whyNot);
  });
  connect(settingsPage, &SettingsPage::radioStyleRowsSaved, radioPage, &RadioPage::reloadStyleRows);
  connect(settingsPage, &SettingsPage::airtimePolicyChanged, engine,
          [this](const AirtimeSettings& airtime) { engine->applyAirtimePolicy(airtime); });
  connect(settingsPage, &SettingsPage::hfAutomaticRuleChanged, engine,
          [this](HfAutomaticRule rule) { engine->setHfAutomaticRule(rule); });
  connect(settingsPage, &SettingsPage::manageSharedFilesRequested, this, [this] {
    showPage(filesPage, true);
    filesPage->focusSharing();
  });
  settingsPage->refreshRelayStatus();
  settingsPage->syncKnownCallsigns = [this] { engine->flushKnownCallsigns(); };
}

void MainWindow::wirePages() {
  connect(radioPage, &RadioPage::styleRowWritten, settingsPage, &SettingsPage::radioStyleRowWritten);
  connect(radioPage, &RadioPage::restartPendingChanged, this, [this] { updateRestartIndicator(); });
  // Brings up to date what depends on the chosen technology: the HX48 combos, the top bar, the
  // channel and chats pages, and which settings are shown together with their relay status.
  connect(radioPage, &RadioPage::technologyChanged, this, [this] {
    showHxProfileInCombos();
    updateTopBar();
    channelPage->modeChanged();
    chatsPage->refresh();
    settingsPage->applyTechnologyVisibility();
    settingsPage->refreshRelayStatus();
  });
  connect(radioPage, &RadioPage::plannedRadioChanged, settingsPage, &SettingsPage::refreshRelayStatus);
  connect(radioPage, &RadioPage::editStationIdentityRequested, this, [this] { showPage(settingsPage, true); });
  connect(radioPage, &RadioPage::relaySettingsRequested, this, [this] {
    showPage(settingsPage, true);
    settingsPage->showRelayCard();
  });
  updateRestartIndicator();

  connect(chatsPage, &ChatsPage::unreadChatCountChanged, this, &MainWindow::updateChatsBadge);
  connect(chatsPage, &ChatsPage::stationInfoRequested, this, &MainWindow::showStationPanel);
  connect(chatsPage, &ChatsPage::serviceNoticeRequested, this, &MainWindow::showServiceNotice);
  connect(chatsPage, &ChatsPage::switchWaveformRequested, radioPage, &RadioPage::requestTechnologySwitch);
  // Shared by the chats page and the map. The files page is prepared before it is shown, while
  // browseFilesOf shows the page first and then starts browsing.
  const auto sendFileTo = [this](const QString& station) {
    filesPage->prepareFor(station);
    showPage(filesPage, true);
  };
  const auto browseFilesOf = [this](const QString& station) {
    showPage(filesPage, true);
    filesPage->browseFor(station);
  };
  connect(chatsPage, &ChatsPage::fileTransferRequested, this, sendFileTo);
  connect(chatsPage, &ChatsPage::browseFilesRequested, this, browseFilesOf);
  connect(chatsPage, &ChatsPage::groupSubscriptionRequested, settingsPage, &SettingsPage::subscribeGroup);
  connect(filesPage, &AxTransfersPage::unreadFileCountChanged, this, &MainWindow::updateFilesBadge);
  // The count is asked for once, since the signal connected above reports only what happens from
  // now on.
  updateFilesBadge(filesPage->unreadFileCount());
  connect(inboxPage, &InboxPage::openChatRequested, this, &MainWindow::openChatWith);
  connect(inboxPage, &InboxPage::replyByMailRequested, this, [this](const QString& station) {
    showPage(chatsPage, true);
    chatsPage->composeMailboxReply(station);
  });
  // Sets the badge from what is already in the inbox, without waiting for a snapshot or a
  // read-state signal.
  updateInboxBadge();
  connect(channelPage, &ChannelPage::reportProblemRequested, this, &MainWindow::openReportProblem);
  connect(channelPage, &ChannelPage::openChatRequested, this, &MainWindow::openChatWith);
  connect(mapPage, &MapPage::openChatRequested, this, &MainWindow::openChatWith);
  connect(mapPage, &MapPage::fileTransferRequested, this, sendFileTo);
  connect(mapPage, &MapPage::browseFilesRequested, this, browseFilesOf);
  // The same slot as the power button's, so both ways of starting pass through the Radio page,
  // which can refuse the start.
  connect(spectrum, &SpectrumWidget::startListeningRequested, radioPage, &RadioPage::startStop);
  connect(spectrum, &SpectrumWidget::callsignSetupRequested, this, [this] { showPage(settingsPage, true); });
}

void MainWindow::wireOwnWidgets() {
  connect(profileMenu, &QMenu::aboutToShow, this, &MainWindow::rebuildProfileMenu);
  connect(mailPillStopButton, &QToolButton::clicked, this, &MainWindow::cancelMailSend);
  noticeTimer = new QTimer(this);
  noticeTimer->setSingleShot(true);
  noticeTimer->setInterval(12000);
  // The single-shot timer runs out 12 seconds after its last start. With mailPill as the context
  // object the connection ends with the pill, so the handler cannot run once the pill is gone.
  connect(noticeTimer, &QTimer::timeout, mailPill, [this] { onNoticeTimeout(); });
  connect(netModeButton, &QToolButton::toggled, this, &MainWindow::onNetModeToggled);
  updateNetModeButton();
  connect(helpButton, &QToolButton::clicked, this, &MainWindow::openHelp);
  connect(helpButton, &QToolButton::customContextMenuRequested, this,
          [this](const QPoint& pos) { helpMenu->popup(helpButton->mapToGlobal(pos)); });
  connect(powerButton, &QToolButton::clicked, radioPage, &RadioPage::startStop);
  connect(stopTxButton, &QToolButton::clicked, engine, &EngineController::emergencyStop);
  connect(modeTop, &QComboBox::currentIndexChanged, this, [this] {
    onModeSelected();
    // The gate looks again right after onModeSelected has dealt with the choice, so one made while
    // the rig is not keyed need not wait for the next change of state.
    pendingChangeGate->recheck();
  });
  hxSelectTimer = new QTimer(this);
  hxSelectTimer->setSingleShot(true);
  hxSelectTimer->setInterval(400);
  // Each change restarts the 400 ms wait, so going through several entries, or setting speed and
  // FEC in quick succession, gives a single onHxProfileSelected. qOverload picks the start()
  // without an argument; the other one would take the combo's new index as a time in milliseconds.
  connect(hx48SpeedTop, &QComboBox::currentIndexChanged, hxSelectTimer, qOverload<>(&QTimer::start));
  connect(hx48FecTop, &QComboBox::currentIndexChanged, hxSelectTimer, qOverload<>(&QTimer::start));
  connect(hxSelectTimer, &QTimer::timeout, this, &MainWindow::onHxProfileSelected);
  // These two stay idle until something starts them, and being single-shot, each start leads to
  // one trailing call at most. Starting a timer that is already running begins its wait again.
  summonPacerTimer = new QTimer(this);
  summonPacerTimer->setSingleShot(true);
  arrivalPacerTimer = new QTimer(this);
  arrivalPacerTimer->setSingleShot(true);
  connect(summonPacerTimer, &QTimer::timeout, this, &MainWindow::trailingSummon);
  connect(arrivalPacerTimer, &QTimer::timeout, this, &MainWindow::trailingArrival);
}

// Reads the saved airtime, relay and echo policies and applies them to the engine. It does not go
// through the settings page, so the values hold even if that page is not opened.
void MainWindow::applyEnginePolicies() {
  const AppSettings settings;
  engine->applyAirtimePolicy(loadAirtimeSettings(settings));
  engine->applyRelayPolicy(loadRelaySettings(settings), loadAllowRelay(settings));
  engine->applyEchoPolicy(loadEchoSettings(settings));
}

void MainWindow::reReadSettingsOnApply() {
  const AppSettings settings;
  const int saved = readSettingInt(settings, QStringLiteral("station/group_signal_report_limit_minutes"), 5,
                                  std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
  static constexpr int kAllowedLimits[] = {0, 1, 2, 5, 10, 15, 30};
  // The full int range is let through above so that this list decides. A saved 10 is kept; a saved
  // 7 is not in the list and gives 5. Zero is allowed and is passed on as zero minutes.
  const bool allowed = std::find(std::begin(kAllowedLimits), std::end(kAllowedLimits), saved) != std::end(kAllowedLimits);
  engine->setGroupSignalReportLimit(std::chrono::minutes(allowed ? saved : 5));
  engine->setActiveWindowMinutes(
      readSettingInt(settings, QStringLiteral("station/active_min"), 120, 0, std::numeric_limits<int>::max()));
}

void MainWindow::openChatWith(const QString& station) {
  showPage(chatsPage, true);
  chatsPage->openChat(station);
}

// Opens the one station panel, created on first use and then reused. It has to belong to the
// window that holds the chats page: with that page in a window of its own the panel moves there,
// otherwise it comes back to this window.
void MainWindow::showStationPanel(const QString& station) {
  if (!stationPanel) {
    stationPanel = new StationPanel(engine, this);
    connect(stationPanel, &StationPanel::openChatRequested, this, &MainWindow::openChatWith);
  }
  PageWindow* own = pageWindowOf(chatsPage);
  QWidget* holder = own ? static_cast<QWidget*>(own) : static_cast<QWidget*>(this);
  // The flags are passed on because setParent without them clears the window flag and would place
  // the panel inside its holder. Changing the parent also hides a widget, so showStation has to
  // come after it.
  if (stationPanel->parentWidget() != holder) stationPanel->setParent(holder, stationPanel->windowFlags());
  stationPanel->showStation(station);
}

// The listing is handed over before the page is shown, and the focus goes to the browse part last.
// showPage gets false here, while the other calls in this code, which open a page for an
// operator's request, pass true.
void MainWindow::showListing(const QString& station, const QString& listingText) {
  filesPage->showListing(station, listingText);
  showPage(filesPage, false);
  filesPage->focusBrowse();
}

// The target is cleared after use, so a second call stops nothing more. With no target it only
// hides the button.
void MainWindow::cancelMailSend() {
  if (!cancelTarget.isEmpty()) engine->stopMailDelivery(cancelTarget.toStdString());
  mailPillStopButton->hide();
  cancelTarget.clear();
}

// The box is non-modal and deletes itself on closing, so this returns at once and the operator can
// go on using the window. An earlier box is not looked for, so several can be open together.
void MainWindow::onTransmitDisabled(const QString& text, const QString& detail) {
  QMessageBox* box = plainMessageBox(QMessageBox::Warning, tr("Cannot transmit"), text, QMessageBox::Ok, this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setObjectName(QStringLiteral("transmitDisabledDialog"));
  setPlainInformativeText(box, detail);
  box->setModal(false);
  box->show();
  box->raise();
}

// The function must not be empty, as calling an empty std::function throws.
void MainWindow::setPacerClockForTest(std::function<std::chrono::steady_clock::time_point()> now) {
  pacer_now_ = std::move(now);
}

MainWindow::~MainWindow() {
  // Skipped when closedForExit says that this work has been done. The layout is saved before the
  // docking, which takes away the very windows it describes, and the save timer is stopped in
  // between so that it cannot write the docked state over it.
  if (!closedForExit) {
    savePageWindowLayout();
    closedForExit = true;
    if (pageLayoutSaveTimer) pageLayoutSaveTimer->stop();
    for (PageInfo& info : pageInfos) dockPageWindow(info, false);
  }
  // The children go after this body, the hub first: a radio still running
  // stops then, and the Radio page answers its stop with a restart-pending
  // change. Stop it now, while this is still a whole window, and let nothing
  // a child says after this point reach a window taken apart.
  if (engine) engine->stop();
  // The listener is held outside this window and does not go with it; left in place, it could
  // still be called after the window is gone.
  storehealth::setListener({});
  // findChildren goes through all descendants, and only their connections to this window are cut.
  // This is needed because QWidget's destructor deletes the children while the connections kept by
  // its QObject base still stand.
  for (QObject* child : findChildren<QObject*>()) disconnect(child, nullptr, this, nullptr);
}

}  // namespace tandrel::desktop
