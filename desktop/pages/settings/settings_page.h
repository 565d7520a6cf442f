#pragma once

#include <QFrame>
#include <QHash>
#include <QListWidget>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "core/audio/portaudio_device.h"
#include "core/runtimes/radio_technology.h"
#include "core/station/conversation.h"
#include "desktop/engine/radio/multi_bearer_tx_arbiter.h"
#include "desktop/engine/words/message_footer.h"
#include "desktop/pages/common/more_options.h"
#include "desktop/profile/airtime_settings.h"
#include "desktop/profile/echo_settings.h"
#include "desktop/profile/relay_settings.h"
#include "desktop/profile/settings_readers.h"
#include "desktop/profile/station_identity.h"
#include "desktop/profile/station_style.h"
#include "desktop/stores/memory/known_callsign_settings.h"
#include "desktop/widgets/theme.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QScrollArea;
class QSettings;
class QSpinBox;
class QTimer;
class QTreeWidget;
class QVBoxLayout;

namespace tandrel::desktop {

// Where alert sounds play, resolved against the devices present now: a saved
// device is found again by its key when its index moved; a named card that is
// gone gives the system default rather than whatever took its index.
struct AlertRouting {
  int alertDevice = -1;  // -1 the default output, -2 silent
  int radioInput = -1;
  int radioOutput = -1;
};
AlertRouting alertRoutingIn(const QSettings& settings, const std::vector<platform::AudioDeviceInfo>& devices);

// The waveforms named on the About card and in the first-run wizard: "FSQ and
// AX1200", or with HX48 "FSQ, HX48 and AX1200".
QString aboutBearersText(bool withHx48);

// The received message the text-size sample shows, and its footer's context:
// a message of `technology` heard at 21 dB and full link quality, taking as
// long as that waveform's own rate gives.
std::pair<ConversationMessage, FooterContext> textSizePreviewSample(Theme theme, RadioTechnology technology);

// The Settings page's section list: as wide as its longest title.
class SectionList : public QListWidget {
  Q_OBJECT
 public:
  using QListWidget::QListWidget;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void changeEvent(QEvent* event) override;
};

// Every setting of the station. Most rows wait for Save (which restarts a
// running radio); the relaying, groups, appearance and update rows apply at
// once. It holds no engine: it reports through its signals, and the window
// gives it the hooks below.
class SettingsPage : public QWidget {
  Q_OBJECT
 public:
  struct StagedEntry {
    QString id;
    QWidget* control = nullptr;
    QVariant value;
    bool live = false;
  };
  struct Section {
    QString id;
    QString title;
    QWidget* page = nullptr;
  };
  struct FindEntry {
    QWidget* focusTarget = nullptr;
    QWidget* field = nullptr;
    QWidget* labelOrField = nullptr;
    QFrame* card = nullptr;
    int section = 0;
    QString label;
    QString path;
    QString haystack;
  };

  explicit SettingsPage(QWidget* parent = nullptr);
  ~SettingsPage() override;

  // Set by the main window; the page calls each only when set.
  std::function<QString()> restartWarning;
  std::function<std::optional<int>()> offeredFileCount;
  std::function<RelayStatusInput()> relayStatusSource;
  std::function<void()> syncKnownCallsigns;

  // One question the page asks the operator.
  struct Prompt {
    enum Kind { Question, Warning, Text, OpenFile, SaveFile, Folder, ShowFolder };
    Kind kind = Question;
    QString title;
    QString text;
    QStringList buttons;  // Question: the buttons in order, the last the default
    QString start;        // Text: the default; files: the folder or name to start from
    QString filter;
  };
  // Every question goes through the process-wide prompt hook: the index of
  // the button pressed (-1 for Esc) for Question and Warning, the text typed
  // or the path chosen (empty for Cancel) for the others. ShowFolder opens
  // `start` in the file manager; its answer is not used.

  bool hasUnsavedChanges = false;
  int unsavedCount = 0;

  std::vector<StagedEntry> stagedEntries() const;
  QMap<QString, QVariant> stagedValues() const;
  void captureBaseline();
  void recountUnsaved();
  void markDirty();
  QStringList highlightedRows() const;
  void saveAfterAskingAboutTheRestart();
  void loadFromSettings();

  // Identity and files folder.
  StationIdentity typedIdentity() const;
  bool callsignRefused() const;
  void updateCallsignProblem();
  QString typedFilesFolder() const;
  bool filesFolderChanged() const;
  static QString filesFolderNotice(const QString& oldFolder, const QString& newFolder);
  bool confirmFilesFolderChange();

  // Station styles.
  StationStyleKeys stagedStyleKeys() const;
  StationStyleMatch stationStyleMatch() const;
  QString stationStyleText() const;
  void chooseStationStyle(StationStyle style);

  // The relaying card.
  RelaySettings relayCardSettings() const;
  EchoSettings echoCardSettings() const;
  AirtimeSettings airtimeCardSettings() const;

  // Sections and find.
  void selectSection(int index);
  void showSection(const QString& id);
  void showSectionOf(const QWidget* widget);
  QString currentSectionId() const;
  QStringList sectionIds() const;
  void updateSectionNavigation();
  void buildFindIndex();
  void updateFindResults();
  void activateFindEntry(int index);
  bool findEntryAvailable(const FindEntry& entry) const;
  void hideFindResults();
  const std::vector<FindEntry>& findIndex() const { return findEntries; }

  void updateGroupsNote();
  void updateAlertDeviceNote();
  void refreshAlertDevices();
  void refreshKnownCallsigns();
  const std::vector<KnownCallsignEntry>& stagedKnownCallsigns() const { return knownStaged; }

  bool eventFilter(QObject* watched, QEvent* event) override;

 public Q_SLOTS:
  // Validates and writes the staged settings; stays unsaved when it refused.
  void save();
  void discard();
  void refreshSharingSummary();
  void applyTechnologyVisibility();
  void updateAxOnlyControls();
  void refreshRelayStatus();
  void subscribeGroup(const QString& group);
  void radioStyleRowWritten(const QString& row);
  void showRelayCard();

 Q_SIGNALS:
  void applyRequested();
  void manageSharedFilesRequested();
  void relayPolicyChanged(tandrel::desktop::RelaySettings relay, bool allowRelay);
  void hfAutomaticRuleChanged(tandrel::desktop::HfAutomaticRule rule);
  void echoPolicyChanged(tandrel::desktop::EchoSettings echo);
  void airtimePolicyChanged(tandrel::desktop::AirtimeSettings airtime);
  void groupsChanged(const QString& groups);
  void radioStyleRowsSaved();
  void presenceStatusSaved();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Construction, one card group a file.
  QVBoxLayout* addSection(const QString& id, const QString& title);
  void buildHeader(QVBoxLayout* pageLayout);
  void buildStationCards(QVBoxLayout* section);
  void buildKnownCallsignsCard(QVBoxLayout* section);
  void buildPresenceCard(QVBoxLayout* section);
  void buildAutomaticCards(QVBoxLayout* section);
  void buildMailCards(QVBoxLayout* section);
  void buildChatCards(QVBoxLayout* section);
  void buildAppearanceCards(QVBoxLayout* section);
  void buildAboutCards(QVBoxLayout* section);
  void buildDirtyBar(QVBoxLayout* pageLayout);
  void connectStagedControls();
  void connectStyleCard();
  void setTabOrderOfToggles();

  void updateUnsavedHighlights(const std::vector<StagedEntry>& entries);
  void updateStyleSelector();
  void loadStationRows(const QSettings& settings);
  void loadUpdateCheckRow(const QSettings& settings);
  void loadMailAskIntervalRow(const QSettings& settings);
  void loadHfAutomaticRule(const QSettings& settings);
  void loadRelayCard(const QSettings& settings);
  void selectData(QComboBox* combo, const QVariant& value);
  void selectOrAddData(QComboBox* combo, int value, const QString& text);
  void showSettingsFileNote();
  bool saveChecked(QSettings& settings);
  QVariant ask(const Prompt& prompt);
  void showFolder(const QString& path);

  void applyRelayCard();
  void applyEchoCard();
  void applyAirtimeCard();
  void applyHfAutomaticRule();
  void writeLiveRows();
  void rebaseLiveRows();
  void rememberRelaySome(bool partialOnly);
  void onRelayCarryChanged();
  void onGroupsTextChanged();
  void applyTextSizeSample(int size);
  void changeKnownCallsigns(const std::function<bool(KnownCallsignStore&)>& change);
  void addKnownCallsign();
  void removeKnownCallsign();
  void pinKnownCallsign();
  void clearExpiredKnownCallsigns();
  void importKnownCallsigns();
  void exportKnownCallsigns();
  void testAlertSound();

  QMap<QString, QVariant> baseline;
  bool loading = false;
  bool liveCardsLoading = false;
  bool hfRuleLoading = false;
  bool updateRowLoading = false;
  bool mailAskLoading = false;
  bool groupsLoading = false;
  bool styleStagedLiveRows = false;
  std::optional<int> pendingOtherWaveforms;
  std::optional<int> pendingWholeClearWait;
  QList<QPointer<QWidget>> highlighted;
  std::vector<KnownCallsignEntry> knownStaged;
  std::vector<KnownCallsignEntry> knownSaved;
  SettingsValueNotes valueNotes;
  QHash<QWidget*, QString> baseToolTips;
  bool relaySomeValid = false;
  bool relaySomeRemembered[3] = {false, false, false};

  std::vector<Section> sections;
  int currentSection = 0;
  std::vector<FindEntry> findEntries;
  MoreOptions moreOptions;

  QCheckBox* showAdvanced = nullptr;
  QLineEdit* findEdit = nullptr;
  QListWidget* findResults = nullptr;
  SectionList* sectionList = nullptr;
  QComboBox* sectionCombo = nullptr;
  QScrollArea* scrollArea = nullptr;
  QVBoxLayout* sectionColumn = nullptr;
  QLabel* settingsFileNote = nullptr;
  QWidget* dirtyBarHost = nullptr;
  QFrame* dirtyBar = nullptr;
  QLabel* dirtyLabel = nullptr;
  QPushButton* saveButton = nullptr;
  QPushButton* discardButton = nullptr;

  // Station style and Station.
  QComboBox* stationStyle = nullptr;
  QPushButton* stationStyleReset = nullptr;
  QLabel* styleNote = nullptr;
  QFormLayout* stationForm = nullptr;
  QLineEdit* stationBase = nullptr;
  QLineEdit* stationSuffix = nullptr;
  QComboBox* axSsid = nullptr;
  QButtonGroup* fsqNameGroup = nullptr;
  QRadioButton* fsqNameSameAsAx = nullptr;
  QRadioButton* fsqNameWithSuffix = nullptr;
  QLabel* fsqIdentityPreview = nullptr;
  QLabel* axIdentityPreview = nullptr;
  QLabel* callsignProblem = nullptr;
  QLineEdit* qthEdit = nullptr;
  QLineEdit* qtcEdit = nullptr;

  // Known callsigns.
  QComboBox* knownRetention = nullptr;
  QTreeWidget* knownTree = nullptr;
  QLabel* knownBearerNote = nullptr;

  // Presence.
  QComboBox* soundingCombo = nullptr;
  QLineEdit* presenceStatus = nullptr;
  QComboBox* activeCombo = nullptr;
  QComboBox* forgetCombo = nullptr;

  // Automatic replies.
  QComboBox* autoreplyCombo = nullptr;
  QComboBox* groupReportCombo = nullptr;
  QComboBox* groupReportLimit = nullptr;
  QComboBox* heardListCombo = nullptr;
  QComboBox* softwareCombo = nullptr;
  QComboBox* unaskedReports = nullptr;
  QSpinBox* unaskedInterval = nullptr;

  // Relaying, repeating, limits.
  QFrame* relayCard = nullptr;
  QFormLayout* relayForm = nullptr;
  QComboBox* relayCarry = nullptr;
  QWidget* relaySomeRow = nullptr;
  QCheckBox* relayTicks[3] = {nullptr, nullptr, nullptr};  // by waveform number: FSQ, AX1200, HX48
  QSpinBox* relayHops = nullptr;
  QComboBox* relayAnswerRelayed = nullptr;
  QComboBox* allowRelay = nullptr;
  QComboBox* echoFor = nullptr;
  QLineEdit* echoStations = nullptr;
  QSpinBox* echoInterval = nullptr;
  QSpinBox* echoDuplicate = nullptr;
  QComboBox* echoLength = nullptr;
  QComboBox* echoBudget = nullptr;
  QSpinBox* automaticMinutes = nullptr;
  QSpinBox* automaticWindow = nullptr;
  QCheckBox* automaticUnlimited = nullptr;
  QSpinBox* forwardMinutes = nullptr;
  QSpinBox* forwardWindow = nullptr;
  QCheckBox* forwardUnlimited = nullptr;
  QComboBox* hfRule = nullptr;
  QLabel* relayRightNow = nullptr;
  QLabel* liveNote = nullptr;
  bool liveNoteRadioRunning = false;  // as the relay status last read it
  void showLiveNote();
  QTimer* relayStatusTimer = nullptr;

  // Mail, files, shared files.
  QComboBox* mailboxCombo = nullptr;
  QComboBox* custodyCombo = nullptr;
  QComboBox* mailRetention = nullptr;
  QComboBox* mailAnnounce = nullptr;
  QComboBox* mailAskInterval = nullptr;
  QCheckBox* filesAccept = nullptr;
  QSpinBox* filesIncomingQuota = nullptr;
  QSpinBox* filesOutgoingQuota = nullptr;
  QSpinBox* filesMaxIncoming = nullptr;
  QSpinBox* filesMaxPerSender = nullptr;
  QSpinBox* filesMaxOutgoing = nullptr;
  QLabel* sharingSummary = nullptr;
  QComboBox* librarySubfolders = nullptr;
  QComboBox* libraryMaxFile = nullptr;
  QComboBox* libraryBudget = nullptr;
  QComboBox* libraryRate = nullptr;
  QComboBox* libraryApproval = nullptr;

  // Chats and groups.
  QComboBox* allcallProjection = nullptr;
  QComboBox* defaultDelivery = nullptr;
  QPlainTextEdit* groupsEdit = nullptr;
  QLabel* groupsNote = nullptr;

  // Appearance, alerts, files folder, updates.
  QComboBox* themeCombo = nullptr;
  QComboBox* textSizeCombo = nullptr;
  QLabel* textSizeSample = nullptr;
  QComboBox* beepCombo = nullptr;
  QComboBox* alertDeviceCombo = nullptr;
  QLabel* alertNote = nullptr;
  QLineEdit* filesDirEdit = nullptr;
  QCheckBox* updateCheckEnabled = nullptr;
  QLabel* updateCheckStatus = nullptr;
};

}  // namespace tandrel::desktop
