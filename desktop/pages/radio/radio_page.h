#pragma once

#include <QMessageBox>
#include <QString>
#include <QVariantMap>
#include <QWidget>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/audio/portaudio_device.h"
#include "core/rig/rig_controller.h"
#include "core/runtimes/radio_technology.h"
#include "desktop/engine/radio/radio_config.h"
#include "desktop/engine/views/hub_view_pointer.h"
#include "desktop/profile/relay_settings.h"
#include "desktop/profile/stamped_settings.h"
#include "desktop/widgets/pending_change_gate.h"

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QFormLayout;
class QFrame;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSettings;
class QSlider;
class QSpinBox;
class QDoubleSpinBox;
class QTabWidget;
class QTimer;
class QShowEvent;
class QToolButton;
class QVBoxLayout;

namespace tandrel::desktop {

class AutoDoubleSpinBox;
class BleKissClient;
class DeviceComboBox;
class DirectPttTest;
class RadioMoreOptions;
class RadioView;
class SerialKissClient;
struct StationIdentity;
class TcpKissClient;
class WrappedNote;

// The 28 values of a configuration whose change needs a restart to act.
QVariantMap startTimeView(const RadioConfig& config);
// The shared settings every configuration carries (default delivery, files,
// automatic signal reports).
template <typename Config>
void applyUniformSettings(Config& config, const QSettings& settings);
// A waveform's status sentence: the engine's own text when it has one,
// else by the flags (first match wins).
QString waveformStatusSentence(const QString& engineText, bool engineRunning, bool waveformRunning, bool selected,
                               bool answering);
// A sentence over 44 characters is broken after its first ": " (when that
// stands inside it) for the narrow Live status rows.
QString breakStatusSentence(const QString& sentence);
QString txLevelHint(RadioTechnology technology);
// The Rig tab's meter line of a connected rig: S-meter, SWR (when the rig
// can report it) and power, or "—".
QString rigMetersText(const RigState& state, const RigCapabilities& capabilities);
// Every question of the page: through the test hook when one is set.
QMessageBox::StandardButton radioPageQuestion(QWidget* parent, const QString& title, const QString& text);
// A warning with an OK button, through the same hook as the questions.
void radioPageWarning(QWidget* parent, const QString& title, const QString& text);
// Where a busy-margin rebuild finds the running devices again; the refusal
// sentence, empty when both were found.
QString reResolveAudioDevices(RadioConfig& config, const std::vector<platform::AudioDeviceInfo>& devices);

// The radio page: waveform, station identity, sound card, link, waveform
// settings, receivers, keying, rig control, transmit level, the tests, the
// live health of the radio and its Start button. Every change is saved at
// once; the page tells the main window when saved choices would start a
// different radio than the running one.
class RadioPage : public QWidget {
  Q_OBJECT
 public:
  enum Tab { Setup = 0, Transmit = 1, Receive = 2, Rig = 3, Live = 4, SetupTab = Setup };

  explicit RadioPage(RadioView* engine, QWidget* parent = nullptr);
  ~RadioPage() override;

  // How the page lists sound devices (the scan scope by default).
  void setAudioScanForTest(std::function<std::vector<platform::AudioDeviceInfo>()> scan);
  // How long a cancel result stays shown (15 s unless a test shortens it).
  void setWaitingResultHideForTest(std::chrono::milliseconds after) { waitingResultHideAfter_ = after; }

  QString waveformStatusText(RadioTechnology technology) const;
  QString applyPendingRestart();
  QVariantMap startTimeSettings() const;
  bool restartPending() const { return restartPending_; }
  void showTab(int tab);
  Tab currentTab() const;
  RadioTechnology selectedTechnology() const;
  Ax25LinkKind selectedLinkKind() const;
  QString currentPttPort() const;
  QString lastStartRefusal() const { return lastStartRefusal_; }
  void fillConfigFromPage(RadioConfig& config, const QSettings& settings) const;
  // The radio the page's choices would start now (sound cards and identity
  // aside), for what is said of a stopped radio.
  RadioConfig plannedConfig() const;
  bool identityUsableOrExplain(const QString& what, StationIdentity* out);
  // Why the stored identity cannot transmit, as a sentence; empty when it
  // can (and then copied into `out` when given).
  QString identityRefusal(StationIdentity* out) const;
  TcpKissClient* tcpKissClient() const { return tcpClient_; }

 public Q_SLOTS:
  void updateRelayStatus();
  void refreshDevices();
  void startStop();
  void setSquelch(double value);
  void restartIfRunning();
  void refreshPorts();
  void reloadForProfile();
  void refreshStationIdentity();
  void reloadHx48Selectors();
  void updateForFsqMode();
  void toggleTune();
  void sendModeToRig();
  void reloadStyleRows();
  void requestTechnologySwitch(tandrel::desktop::RadioTechnology technology);
  void updateHealth();
  void updateRigHealth();

 Q_SIGNALS:
  void styleRowWritten(QString row);
  void technologyChanged();
  void restartPendingChanged(bool pending);
  void editStationIdentityRequested();
  void relaySettingsRequested();
  // A start refused before the engine was asked: the reason, and whether
  // the station identity (rather than the sound card) is what to mend.
  void startRefused(const QString& reason, bool stationIdentity);
  // A choice that changes what a stopped radio is said to do once started
  // (the band claim, what the other waveforms may do).
  void plannedRadioChanged();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // The refresh timer's slot: only a page that is seen is refreshed.
  void healthTick();

  // Building, by tab.
  QVBoxLayout* addTab(Tab tab, const QString& title, const QString& name, const QString& tip);
  void buildSetupTab();
  void buildAxBlock(QFormLayout* radioForm);
  void buildHxBlock(QFormLayout* radioForm);
  void buildTransmitTab();
  void buildReceiveTab();
  void buildRigTab();
  void buildLiveTab();
  void buildFooter();
  void connectEngine();
  void connectSaves();
  void makeKissClients();

  // Settings.
  void loadChoices();
  void loadWasapiOffer();
  void persistChoices();

  // Frame and waveform.
  void selectTechnology(RadioTechnology technology);
  void onTechnologyClicked(int id);
  void applyTechnologyVisibility();
  void updateWaveformStatusRows();
  void updateMoreOptions();

  // Identity and band claim.
  void updateBandNote();
  void onBandClaimChanged();

  // Start and restart.
  void onStarted();
  void onStopped();
  void takeSnapshot();
  void dropSnapshotOnStop();
  void updateRestartPending();
  void rebuildForSquelch();
  bool linkUsesSoundCard(RadioTechnology technology, Ax25LinkKind kind) const;
  std::vector<platform::AudioDeviceInfo> scanDevices() const;

  // FSQ channel, receivers, emphasis.
  void updateRxProfileNote();
  void applyFsqModeConstraint();
  void applyPayloadCrcConstraint();
  bool fsqListens() const;
  void applyFsqListening();
  void applyOtherWaveformsChoice();
  void applyRxEmphasisMode();
  void updateRxEmphasisNote();
  void updateReceiversBeside();
  // The stored settings the health tick shows, read from the file again only
  // when it may have changed: the tick ran several times a second.
  struct TickSettings {
    RelaySettings relay;
    QString otherWaveforms;
    bool receiveFiles = false;
  };
  const TickSettings& tickSettings();
  void setAllReceiversAuto();

  // AX1200 link and KISS.
  void applyLinkVisibility();
  void attachSelectedKissClient();
  void detachKissClients();
  void updateSerialStatus();
  void updateTcpStatus();
  void showKissReach();
  void updateBleStatus();
  void refreshSerialPorts();
  void onLinkKindChanged();
  void updateAxServicePolicy();

  // HX48.
  void onHx48ProfileChanged();

  // Keying, rig, drive and tests.
  void onKeyingChanged();
  void onRigBackendChanged();
  void updateRigAdvice();
  void applyDrive(RadioTechnology waveform, int dB);
  void updateDriveRows();
  void showTransmitTestResult();
  void toggleTransmitTest(int kind);
  // The PTT test while the radio is stopped: the page opens the keying itself.
  void startDirectPttTest();
  void showTestResult(QLabel* target, int outcome, const QString& text);

  // Live status.
  void updateFooterStrip();
  void updateWaiting(bool force);
  void reviewWaiting();
  void cancelAllWaiting();
  void clearPttAlarm();
  void setStatus(const QString& text);
  // The stopped line before any start: it asks for a callsign only while
  // the station has no usable one.
  static QString noCallsignStatus();
  void showStoppedStatusForIdentity(bool usable);

  // The hub outlives the page in the program; a test may end it first.
  HubViewPointer<RadioView> engine_;
  std::function<std::vector<platform::AudioDeviceInfo>()> audio_scan_;

  QTabWidget* tabs_ = nullptr;
  std::array<QVBoxLayout*, 5> tabLayouts_{};
  AdvancedVisibility advanced_;
  QCheckBox* advancedToggle_ = nullptr;
  QButtonGroup* technologyGroup_ = nullptr;
  QWidget* fsqSettings_ = nullptr;
  QWidget* axSettings_ = nullptr;
  QWidget* hxSettings_ = nullptr;
  QFormLayout* radioForm_ = nullptr;
  QFormLayout* fsqForm_ = nullptr;
  QFormLayout* axForm_ = nullptr;
  QFormLayout* hxForm_ = nullptr;
  RadioMoreOptions* moreAudio_ = nullptr;
  RadioMoreOptions* moreAx_ = nullptr;
  RadioMoreOptions* moreKeying_ = nullptr;
  RadioMoreOptions* moreHxTransmit_ = nullptr;
  RadioMoreOptions* moreRig_ = nullptr;
  RadioMoreOptions* moreEmphasis_ = nullptr;
  RadioMoreOptions* moreMultiReceive_ = nullptr;
  RadioMoreOptions* moreFsqReceive_ = nullptr;
  bool savedProviderUnselectable_ = false;

  // Identity and band claim.
  QLabel* identityLabel_ = nullptr;
  QLabel* axIdentityNote_ = nullptr;
  QComboBox* bandClaimCombo_ = nullptr;
  QLabel* bandClaimHelper_ = nullptr;
  QFrame* bandNote_ = nullptr;
  bool bandNoteDismissed_ = false;
  bool bandNoteShown_ = false;
  bool bandNoteApplied_ = false;

  // Sound card and FSQ channel.
  DeviceComboBox* inputCombo_ = nullptr;
  DeviceComboBox* outputCombo_ = nullptr;
  QCheckBox* offerWasapi_ = nullptr;
  QComboBox* rateCombo_ = nullptr;
  QComboBox* channelModeCombo_ = nullptr;
  QLabel* channelNote_ = nullptr;

  // AX1200.
  QComboBox* linkKindCombo_ = nullptr;
  QLabel* linkNote_ = nullptr;
  QWidget* bleCard_ = nullptr;
  QComboBox* bleDevice_ = nullptr;
  QPushButton* bleScan_ = nullptr;
  QPushButton* bleConnect_ = nullptr;
  QPushButton* bleDisconnect_ = nullptr;
  QCheckBox* bleReconnect_ = nullptr;
  QLabel* bleStatus_ = nullptr;
  QWidget* serialCard_ = nullptr;
  QComboBox* serialPort_ = nullptr;
  QComboBox* serialBaud_ = nullptr;
  QPushButton* serialConnect_ = nullptr;
  QPushButton* serialDisconnect_ = nullptr;
  QCheckBox* serialReconnect_ = nullptr;
  QLabel* serialStatus_ = nullptr;
  QString pendingSerialPort_;
  QWidget* tcpCard_ = nullptr;
  QLineEdit* tcpHost_ = nullptr;
  QSpinBox* tcpPort_ = nullptr;
  // A TNC port in the file that no socket can reach (the box cannot show
  // it): the start hands it on, so the refusal names it, until the
  // operator sets the port.
  std::optional<int> invalidStoredTcpPort_;
  // That port as the file has it, which a number may not hold (20 digits).
  QString invalidStoredTcpPortText_;
  QPushButton* tcpConnect_ = nullptr;
  QPushButton* tcpDisconnect_ = nullptr;
  QCheckBox* tcpReconnect_ = nullptr;
  QLabel* tcpStatus_ = nullptr;
  QWidget* kissTimingCard_ = nullptr;
  QSpinBox* kissAllowance_ = nullptr;
  QSpinBox* kissPort_ = nullptr;
  BleKissClient* bleClient_ = nullptr;
  SerialKissClient* serialClient_ = nullptr;
  TcpKissClient* tcpClient_ = nullptr;
  QComboBox* networkProfile_ = nullptr;
  QLabel* aprsNote_ = nullptr;
  QLineEdit* axDestination_ = nullptr;
  QLineEdit* axPath_ = nullptr;
  QComboBox* axChatFormat_ = nullptr;
  QSpinBox* fecData_ = nullptr;
  QSpinBox* fecParity_ = nullptr;
  QSpinBox* axFileWindow_ = nullptr;
  QSpinBox* axResponseTimeout_ = nullptr;
  QSpinBox* axClearGuard_ = nullptr;
  QLabel* relayStatus_ = nullptr;

  // HX48.
  QComboBox* hxMode_ = nullptr;
  QComboBox* hxFec_ = nullptr;
  QComboBox* hxAcquisition_ = nullptr;
  QCheckBox* hxAdaptive_ = nullptr;
  AutoDoubleSpinBox* hxDcdMargin_ = nullptr;
  QDoubleSpinBox* hxTurnaround_ = nullptr;
  QDoubleSpinBox* hxLevel_ = nullptr;
  QSpinBox* hxVoxLead_ = nullptr;

  // Receive tab.
  QComboBox* rxProfileCombo_ = nullptr;
  QLabel* rxProfileNote_ = nullptr;
  AutoDoubleSpinBox* busyMargin_ = nullptr;
  QLabel* receiversBeside_ = nullptr;
  QComboBox* rxEmphasisCombo_ = nullptr;
  QSpinBox* emphasisCorner_ = nullptr;
  QLabel* emphasisNote_ = nullptr;
  QComboBox* otherWaveforms_ = nullptr;
  QComboBox* fsqListenerFast_ = nullptr;
  QComboBox* fsqListenerMode_ = nullptr;
  QLabel* fsqOnlyNote_ = nullptr;
  QWidget* fsqReceiveCard_ = nullptr;
  QComboBox* payloadCrcCombo_ = nullptr;
  QLabel* payloadCrcNote_ = nullptr;
  QComboBox* wholeWaitCombo_ = nullptr;
  QComboBox* maxHeadsCombo_ = nullptr;

  // Transmit tab.
  QWidget* pttCard_ = nullptr;
  QComboBox* keyingCombo_ = nullptr;
  QLabel* rigAdvice_ = nullptr;
  QWidget* pttSerialBlock_ = nullptr;
  QComboBox* pttSerialPort_ = nullptr;
  QPushButton* pttTestButton_ = nullptr;
  QLabel* pttTestResult_ = nullptr;
  DirectPttTest* directPttTest_ = nullptr;
  QComboBox* pttLine_ = nullptr;
  QComboBox* pttInvert_ = nullptr;
  QSpinBox* pttLead_ = nullptr;
  QSpinBox* pttTail_ = nullptr;
  QWidget* levelCard_ = nullptr;
  std::array<QSlider*, 3> driveSliders_{};
  std::array<QLabel*, 3> driveValues_{};
  std::array<QLabel*, 3> driveLabels_{};
  QLabel* driveNote_ = nullptr;
  QProgressBar* txPeakMeter_ = nullptr;
  QPushButton* tuneButton_ = nullptr;
  QPushButton* deviationButton_ = nullptr;
  QLabel* tuneHint_ = nullptr;
  QLabel* deviationResult_ = nullptr;
  QWidget* kissTransmitNote_ = nullptr;

  // Rig tab.
  QComboBox* rigBackendCombo_ = nullptr;
  QWidget* rigDetails_ = nullptr;
  QLineEdit* rigHost_ = nullptr;
  QSpinBox* rigPort_ = nullptr;
  QSpinBox* rigPoll_ = nullptr;
  QComboBox* rigPollWhileTx_ = nullptr;
  QLabel* rigLink_ = nullptr;
  QLabel* rigFrequency_ = nullptr;
  QLabel* rigMode_ = nullptr;
  QLabel* rigMeters_ = nullptr;
  QComboBox* rigModeChoice_ = nullptr;
  QComboBox* rigWidthChoice_ = nullptr;
  QStringList rigModesShown_;
  std::vector<int> rigWidthsShown_;

  // Live tab and footer.
  QLabel* audioPath_ = nullptr;
  QLabel* pttState_ = nullptr;
  QPushButton* clearAlarmButton_ = nullptr;
  std::array<QLabel*, 3> waveformRows_{};
  QProgressBar* rxLevelMeter_ = nullptr;
  QLabel* dropouts_ = nullptr;
  QLabel* recovery_ = nullptr;
  QFormLayout* liveForm_ = nullptr;
  bool recoveryRowShown_ = false;
  StampedSettings<TickSettings> tickSettings_;
  QLabel* waitingToSend_ = nullptr;
  QPushButton* waitingReviewButton_ = nullptr;
  QPushButton* cancelAllWaitingButton_ = nullptr;
  QLabel* waitingResult_ = nullptr;
  // Raised with every shown cancel result; a hide timer acts only on its own.
  std::uint64_t waitingResultGeneration_ = 0;
  std::chrono::milliseconds waitingResultHideAfter_{15000};
  QPushButton* stopTxButton_ = nullptr;
  QPushButton* axPresenceButton_ = nullptr;
  QPushButton* presenceButton_ = nullptr;
  QPushButton* startButton_ = nullptr;
  QLabel* radioStatus_ = nullptr;
  QPushButton* footerAlarmButton_ = nullptr;
  QLabel* statusStrip_ = nullptr;
  QLabel* waitingStrip_ = nullptr;
  QTimer* healthTimer_ = nullptr;
  std::chrono::steady_clock::time_point lastWaitingRefresh_{};

  // Start, stop and restart.
  QString lastStartRefusal_;
  QVariantMap startTimeSnapshot_;
  bool startTimeSnapshotValid_ = false;
  bool restarting_ = false;
  bool restartPending_ = false;
  QTimer* squelchTimer_ = nullptr;
  double pendingSquelch_ = 3.0;
  bool starting_ = false;
};

}  // namespace tandrel::desktop
