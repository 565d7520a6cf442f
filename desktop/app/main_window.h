#pragma once

// The application's one top-level window. Its source is cut by topic:
//   main_window.cpp               construction and wiring
//   main_window_state.cpp         window-level handlers and window state
//   main_window_topbar.cpp        the top bar and its waveform selectors
//   main_window_notices.cpp       notices, alerts and prompts
//   main_window_nav.cpp           the navigation rail and profile switching
//   main_window_page_windows.cpp  pages in windows of their own

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "core/fsq/fsq_mode.h"
#include "desktop/app/alert_pacer.h"
#include "desktop/app/page_window.h"

class QAbstractButton;
class QComboBox;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QTimer;
class QToolButton;
class QHBoxLayout;
class QFrame;

namespace tandrel::desktop {

class AxTransfersPage;
enum class RxAudioArrival : int;
class ChannelPage;
class ChatsPage;
class CurrentPageStack;
class DeletedPage;
class ElidedLabel;
class NoticeBar;
class EngineController;
class WizardView;
class InboxPage;
class MapPage;
class PendingChangeGate;
class RadioPage;
class RigFrequencyControl;
class SettingsPage;
class ShortNameCombo;
class SpectrumWidget;
class StationPanel;
struct ServiceNoticeBrief;
struct EngineSeams;

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  struct PageInfo {
    QWidget* page = nullptr;
    QString key;
    QString title;
    QAbstractButton* navButton = nullptr;
    int slot = 0;
    int shortcutDigit = 0;
    bool ownWindowAllowed = false;
    QPointer<PageWindow> window;
    QPointer<QWidget> placeholder;
  };

  explicit MainWindow(QWidget* parent = nullptr);
  // The hub built on these seams: tests hand in a loopback sound card and a
  // simulated clock.
  explicit MainWindow(EngineSeams seams, QWidget* parent = nullptr);
  ~MainWindow() override;

  EngineController* engineController() const { return engine; }
  // The hub as the first-run wizard sees it.
  WizardView* wizardView() const;
  static int firstWindowWidth(int fullWidth, int minimumWidth, int availableWidth);
  // The window at or below which the top bar and the rig dial go compact.
  static constexpr int kCompactWidthLimit = 1401;

  // Page windows.
  void initPageWindows();
  void restorePageWindows();
  PageWindow* openInOwnWindow(QWidget* page);
  void dockPageWindow(PageInfo& info, bool persist);
  void togglePageWindow(PageInfo& info);
  void bringPageBack(QWidget* page);
  void bringAllPagesBack();
  void closePageWindowsForExit();
  void showPage(QWidget* page, bool activate);
  bool raisePageWindowAtSlot(int slot);
  void bringMainForward();
  void refreshPageWindows();
  void refreshPageWindowMarks();
  void installPageShortcuts(QWidget* window);
  void showRailMenu(QToolButton* button, const QPoint& globalPos);
  void savePageWindowLayout();
  std::vector<PageWindow*> pageWindows() const;
  QString waveformSpeedText() const;
  const PageInfo* infoForPage(const QWidget* page) const;
  PageInfo* infoForPage(const QWidget* page);
  PageInfo* infoForSlot(int slot);
  bool canOpenInOwnWindow(const QWidget* page) const;
  PageWindow* pageWindowOf(const QWidget* page) const;
  QAbstractButton* navButtonFor(const QWidget* page) const;
  const std::vector<PageInfo>& pages() const { return pageInfos; }

  // Top bar.
  void updateTopBar();
  void fitTopBar();
  void updateTopMeter();
  void wireTopMeter();
  void showNoAudioInStatus(RxAudioArrival arrival);
  QString shownRadioTrouble;  // the status line's last word on a radio that runs unheard
  void updateNetModeButton();
  void updateRestartIndicator();
  void restartForPendingSettings();
  void showRestartRefusal(const QString& text);
  // A restart question's text with what the restart would cost, if anything.
  QString withRestartCost(const QString& text) const;
  bool topBarIsCompact() const { return topBarCompact; }
  int topBarFullWidthPx() const { return topBarFullWidth; }

  // Waveform selectors.
  void showModeInCombo(const QString& label);
  void showHxProfileInCombos();
  void onModeSelected();
  void applyModeChange(const QString& from, const QString& to);
  void onHxProfileSelected();
  void applyHxProfileChange(int speed, int fec);
  void landPendingChanges();

  // Notices.
  void setNoticeText(const QString& text, const QStringList& shortForms);
  void showNotice(const QString& text, const QStringList& shortForms);
  void showServiceNotice(const QString& text);
  void showMailActivity(const QString& text, const ServiceNoticeBrief& brief);
  // The brief's short forms, each after the mark, and the mark alone last.
  static QStringList markedShortForms(const QString& mark, const ServiceNoticeBrief& brief);
  void showStandingNotice(const QString& text, const QStringList& shortForms);
  void clearStandingNotice();
  // What the stores could not do with their files: a standing notice while a
  // write fails or a file cannot be kept, a transient one for lines set aside.
  void watchStoreHealth();
  void showStoreHealth();
  // Asks, once a file, whether to set a damaged history or channel log aside.
  void offerDamagedStores();
  // Notices that stay until the operator dismisses them, in the bar under
  // the top bar: what the last run could not keep and a transmitter the
  // start released, posted at construction and after a profile switch.
  void postNotice(const QString& key, const QString& text, const QString& toolTip);
  void postStartNotices();
  NoticeBar* notices() const { return noticeBar; }

  // The program's end by SIGTERM or Ctrl+C: the window closes asking no
  // question; messages not yet saved are tried for a few seconds, and what
  // is still not kept is said on the log.
  void closeForTermination();
  static constexpr int kTerminationSaveSeconds = 5;

  // Alerts and prompts.
  void soundAlert(int toneKind);
  void paceArrivalTone();
  void summonOperator();
  void onAttention(const QString& station, const QString& text, bool alert, bool relayed);

  // Navigation rail and badges.
  QToolButton* makeNavButton(const QString& label, int iconKind, int slot);
  void refreshNavIcons();
  void setActiveNav(int slot);
  void updateInboxBadge();
  void updateChatsBadge(int count);
  void updateFilesBadge(int count);

  // Profiles.
  void rebuildProfileMenu();
  void switchProfile(const QString& id);
  void manageProfiles();
  void reloadAfterProfileSwitch();
  // After the first-run wizard: the profile is the same one, set up anew,
  // and its map has not been cleared.
  void reloadAfterSetUp();

  // Window-level handlers.
  void openHelp();
  void showRadioSetup();
  void openReportProblem();
  void repairMaximizedWorkArea();

  // Test seams: the steady clock of the pacers, the receivers of a
  // snapshotUpdated in the order they run.
  void setPacerClockForTest(std::function<std::chrono::steady_clock::time_point()> now);
  void setWiringTraceForTest(std::function<void(const char*)> trace) { wiringTrace_ = std::move(trace); }

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void buildTopBar(QWidget* central);
  void buildPages(QHBoxLayout* body);
  void buildStatusBar();
  void wireEngine();
  void wireSettingsPage();
  void wirePages();
  void wireOwnWidgets();
  void reloadProfile(bool switched);
  void trace(const char* step) const {
    if (wiringTrace_) wiringTrace_(step);
  }
  bool fsqInUse() const;
  bool hx48InUse() const;
  void onTransmitStateChanged(bool transmitting, int slot);
  void onNetModeToggled(bool on);
  void onRadioStarted();
  void onQueuedNotSent(int count);
  void showTransmitWaiting();
  void onNoticeTimeout();
  void onFsqModeChanged(bool applied);
  void onHx48ProfileChanged(bool applied);
  void onTransmitDisabled(const QString& text, const QString& detail);
  void openChatWith(const QString& station);
  void showStationPanel(const QString& station);
  void showListing(const QString& station, const QString& listingText);
  void reReadSettingsOnApply();
  void cancelMailSend();
  void applyEnginePolicies();
  void trailingSummon();
  void trailingArrival();
  // At the window's close: the history's owed writes once more, then, while
  // some messages are still not saved, the operator is asked (Retry, Quit
  // anyway); at a termination, tries for a few seconds instead.
  void keepUnsavedMessagesAtClose();

  // What the window asks of the hub's outgoing-traffic side (mode and
  // profile requests, net mode, the transmit refusal, the emergency stop).
  int hubRequestFsqMode(FsqMode mode);
  int hubRequestHx48Profile(int speed, int fec);
  QString hubPendingFsqModeLabel(QString* reason) const;
  QString hubPendingHx48Label(QString* reason) const;
  QString hubTransmitRefusal() const;
  void hubSetNetMode(bool on);

  // --- construction ---
  EngineController* engine = nullptr;
  std::vector<PageInfo> pageInfos;
  std::vector<QToolButton*> navButtons;
  CurrentPageStack* pageStack = nullptr;
  ChatsPage* chatsPage = nullptr;
  AxTransfersPage* filesPage = nullptr;
  InboxPage* inboxPage = nullptr;
  DeletedPage* deletedPage = nullptr;
  MapPage* mapPage = nullptr;
  ChannelPage* channelPage = nullptr;
  RadioPage* radioPage = nullptr;
  SettingsPage* settingsPage = nullptr;
  SpectrumWidget* spectrum = nullptr;
  QHBoxLayout* topBarLayout = nullptr;
  QLabel* wordmark = nullptr;
  QMenu* profileMenu = nullptr;
  PendingChangeGate* pendingChangeGate = nullptr;
  QString currentFsqModeLabel;
  QString pendingFsqModeLabel;
  int pendingHx48Speed = -1;
  int pendingHx48Fec = -1;
  QString cancelTarget;
  QString standingNoticeText;
  QStringList standingNoticeShortForms;
  // The store notice the standing line holds, empty when none.
  QString storeNoticeText;
  QStringList damagedStoresOffered;
  NotificationPacer summonPacer{std::chrono::milliseconds(3000)};
  NotificationPacer arrivalPacer{std::chrono::milliseconds(3000)};
  QTimer* summonPacerTimer = nullptr;
  QTimer* arrivalPacerTimer = nullptr;
  std::function<std::chrono::steady_clock::time_point()> pacer_now_;
  CachedAudioDevices audioDevices;
  bool alertConflictReported = false;
  // The status line of the last failed radio start, cleared by the next page.
  QString startFailureStatus;
  // Says in the status line that a start failed or was refused, which try
  // it was, and the way to mend it.
  void sayStartFailure(const QString& reason, bool stationIdentity);
  int startFailures = 0;  // since the radio last started
  int notSentCount = 0;
  StationPanel* stationPanel = nullptr;
  QTimer* noticeTimer = nullptr;
  QTimer* hxSelectTimer = nullptr;
  QTimer* meterTimer = nullptr;
  // The meter's timer has fired since the meter was last refreshed; it is
  // refreshed at the spectrum's next tick, while the spectrum is shown.
  bool topMeterDue = false;
  // A snapshot came while nobody saw the window: the bar redraws once seen.
  bool topBarDue = false;
  // Spectrum ticks since the meter was last due, in ms, while the spectrum
  // carries the meter's refresh and its timer stands still.
  int meterTickMs = 0;
  QTimer* workAreaTimer = nullptr;
  QPointer<StopTxKeyFilter> stopTxFilter;
  QTimer* pageLayoutSaveTimer = nullptr;

  // Widgets by object name.
  QFrame* topBar = nullptr;
  QLabel* mycallChip = nullptr;
  QLabel* techChip = nullptr;
  QToolButton* profileButton = nullptr;
  QProgressBar* rxMeterTop = nullptr;
  // What the top meter and its tip last showed: a tick that would show the
  // same builds nothing (the meter ticked five times a second).
  struct TopMeterShown {
    bool running = false;
    int arrival = -1;
    long level = 0;
    QString device;
    std::array<std::uint64_t, 5> dropouts{};
    bool operator==(const TopMeterShown&) const = default;
  };
  std::optional<TopMeterShown> topMeterShown;
  RigFrequencyControl* rigFrequency = nullptr;
  ElidedLabel* channelPill = nullptr;
  QToolButton* stopTxButton = nullptr;
  ElidedLabel* mailPill = nullptr;
  QToolButton* mailPillStopButton = nullptr;
  QLabel* fsqModeLabelWidget = nullptr;
  QComboBox* modeTop = nullptr;
  QLabel* hx48SpeedLabel = nullptr;
  ShortNameCombo* hx48SpeedTop = nullptr;
  QLabel* hx48FecLabel = nullptr;
  QComboBox* hx48FecTop = nullptr;
  QToolButton* netModeButton = nullptr;
  QToolButton* powerButton = nullptr;
  QToolButton* helpButton = nullptr;
  QMenu* helpMenu = nullptr;
  QScrollArea* pagesScroll = nullptr;
  QScrollArea* navRailScroll = nullptr;
  QFrame* navRail = nullptr;
  QLabel* hintLabel = nullptr;
  QWidget* restartIndicator = nullptr;
  QLabel* restartIndicatorLabel = nullptr;
  QPushButton* restartIndicatorButton = nullptr;
  QLabel* txIndicator = nullptr;

  // --- top bar fitting, window state, rail, summons ---
  bool topBarCompact = false;
  int topBarFullWidth = 0;
  bool firstShowDone = false;
  bool repairingWorkArea = false;
  QVariantMap lastRestartPromptSettings;
  std::optional<std::chrono::steady_clock::time_point> lastSummonTime;

  // --- notices that wait to be dismissed, and the end ---
  NoticeBar* noticeBar = nullptr;
  // Lines set aside per kept-in file this run, for their notice.
  std::map<QString, int> keptLinesTold;
  bool terminating = false;

  // --- page windows ---
  bool closedForExit = false;
  bool restoringWindows = false;

  std::function<void(const char*)> wiringTrace_;
};

}  // namespace tandrel::desktop
