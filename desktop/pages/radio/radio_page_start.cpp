// Starting and stopping the radio from the page, following the run, the
// busy-margin rebuild and the restart handshake with the main window; and
// the page's connections, made once the saved choices are loaded.

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QSpinBox>
#include <QStyle>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include "desktop/engine/views/radio_view.h"
#include "desktop/rig/direct_ptt_test.h"
#include "desktop/links/tcp_kiss_client.h"
#include "desktop/pages/common/audio_device_pickers.h"
#include "desktop/pages/radio/radio_page.h"
#include "desktop/pages/radio/radio_page_widgets.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/settings_write_behind.h"
#include "desktop/profile/station_identity.h"

namespace tandrel::desktop {

// True when the link needs the sound card for at least one of three things: its devices, its
// keying or its transmit level. startStop() and rebuildForSquelch() ask it before they let an
// audio device problem hold the radio back, so a link that needs none of the three still starts
// with its device unplugged.
bool RadioPage::linkUsesSoundCard(RadioTechnology technology, Ax25LinkKind kind) const {
  const Ax25LinkRequirements needs = ax25_link_requirements(technology, kind);
  return needs.audio_devices || needs.ptt_keying || needs.transmit_level;
}

// One button does both jobs: a running radio is stopped and nothing else happens. Otherwise the
// checks run in order, identity, audio devices, then the stored TCP port, and the engine is
// started once they pass. startRefused carries true for an identity refusal and false for the
// later ones.
void RadioPage::startStop() {
  if (!engine_) return;
  if (engine_->running()) {
    engine_->stop();
    return;
  }
  // The page's own PTT test may be holding the serial line or the audio output, so it is ended
  // before the radio wants them.
  if (directPttTest_) directPttTest_->stop();
  StationIdentity identity;
  if (!identityUsableOrExplain(tr("Could not start"), &identity)) {
    Q_EMIT startRefused(identityRefusal(nullptr), true);
    return;
  }
  const AppSettings settings;
  refreshStationIdentity();
  RadioConfig config;
  config.technology = selectedTechnology();
  // AX1200 goes by the base callsign, with its full source address set separately in axSource
  // below; the other technologies take the FSQ identity.
  config.callsign = config.technology == RadioTechnology::Ax1200 ? identity.base : identity.fsqIdentity();
  config.fsqIdentity = identity.fsqIdentity();
  // The pickers are refilled from a fresh scan before their data is read, so the device numbers
  // put into the config belong to the devices present now and not to an earlier list.
  const std::vector<platform::AudioDeviceInfo> devices = scanDevices();
  fillAudioDevicePickers(inputCombo_, outputCombo_, devices);
  QString refusal;
  // The input is checked first, so when both devices are unplugged the refusal names the input.
  if (inputCombo_->currentData().toInt() == kAudioNotConnected) {
    refusal = audioDeviceNotConnectedText(true, inputCombo_->currentData(kAudioKeyRole).toString());
  } else if (outputCombo_->currentData().toInt() == kAudioNotConnected) {
    refusal = audioDeviceNotConnectedText(false, outputCombo_->currentData(kAudioKeyRole).toString());
  }
  // Must come before the port check: it wipes an audio refusal the link does not care about, and
  // the port check runs only while no refusal stands.
  if (!linkUsesSoundCard(config.technology, selectedLinkKind())) refusal.clear();
  // A stored port is named as the file has it, which a number may not hold.
  if (refusal.isEmpty() && config.technology == RadioTechnology::Ax1200 &&
      selectedLinkKind() == Ax25LinkKind::NetworkKiss && !invalidStoredTcpPortText_.isEmpty()) {
    // This text stays set until the port box changes, when the handler in connectSaves() clears
    // it, so the radio is refused until another port is entered.
    refusal = TcpKissClient::invalidPortText(invalidStoredTcpPortText_);
  }
  if (!refusal.isEmpty()) {
    lastStartRefusal_ = refusal;
    setStatus(tr("Could not start: %1").arg(refusal));
    updateHealth();
    Q_EMIT startRefused(refusal, false);
    return;
  }
  lastStartRefusal_.clear();
  config.inputDevice = inputCombo_->currentData().toInt();
  config.outputDevice = outputCombo_->currentData().toInt();
  config.inputDeviceKey = inputCombo_->currentData(kAudioKeyRole).toString();
  config.outputDeviceKey = outputCombo_->currentData(kAudioKeyRole).toString();
  config.sampleRate = rateCombo_->currentData().toUInt();
  // Looked up in the same scan by number, and only among devices that can record. When nothing
  // matches, the name stays empty.
  const platform::AudioDeviceInfo* in = nullptr;
  for (const auto& device : devices) {
    if (device.index == config.inputDevice && device.max_input_channels > 0) in = &device;
  }
  config.inputDeviceName = in ? QString::fromStdString(in->name) : QString();
  fillConfigFromPage(config, settings);
  config.axSource = identity.axSource();
  // While this is set, the errorOccurred handler in connectEngine() keeps quiet, so an error
  // raised inside start() does not overwrite the "Could not start" line that startFailed writes.
  starting_ = true;
  engine_->start(config);
  starting_ = false;
}

void RadioPage::onStarted() {
  startButton_->setText(tr("Stop radio"));
  // Qt does not re-evaluate a style sheet when a dynamic property changes. The unpolish and polish
  // pair makes the button take the look for its new "running" value.
  startButton_->setProperty("running", true);
  startButton_->style()->unpolish(startButton_);
  startButton_->style()->polish(startButton_);
  const int kind = engine_->primaryKind();
  // Kinds 2 and 3 share one message, but showKissReach() acts on kind 3 alone and may replace the
  // line at once. A kind not handled here leaves the status as it was.
  if (kind == 2 || kind == 3) {
    setStatus(tr("Running AX1200 - packet channel active."));
    showKissReach();
  } else if (kind == 4) {
    setStatus(tr("Running HX48 (experimental) — native packet channel active."));
  } else if (kind == 1) {
    setStatus(tr("Running — %1 slots, monitoring all of them.").arg(engine_->fsqSlots().size()));
  }
  updateHealth();
}

// No packet channel is active while the KISS TNC cannot be reached,
// whatever the start said.
void RadioPage::showKissReach() {
  // Works by comparing the status text, so a line it did not write, such as a notice, is left
  // standing. The text in "active" must match the one onStarted() sets, word for word, or the
  // change to "unreachable" would never be made.
  if (!radioStatus_ || !engine_ || !engine_->running() || engine_->primaryKind() != 3) return;
  const QString active = tr("Running AX1200 - packet channel active.");
  const QString trouble = engine_->kissTncUnreachable();
  const QString current = radioStatus_->text();
  if (!trouble.isEmpty()) {
    const QString down = tr("Running AX1200, but the KISS TNC is unreachable: %1").arg(trouble);
    // The second half catches a changed reason. If the line shows reason A and the engine now
    // reports B, it is rewritten; if it still reports A, nothing is set.
    if (current == active || (current.startsWith(tr("Running AX1200, but the KISS TNC is unreachable")) &&
                              current != down)) {
      setStatus(down);
    }
  } else if (current.startsWith(tr("Running AX1200, but the KISS TNC is unreachable"))) {
    setStatus(active);
  }
}

// Runs on each start and keeps what the engine is really running with, cut down by
// startTimeView(). updateRestartPending() later compares the page with this, so it is refreshed
// here to clear a restart that has just been carried out.
void RadioPage::takeSnapshot() {
  startTimeSnapshot_ = startTimeView(engine_->runningConfig());
  startTimeSnapshotValid_ = true;
  updateRestartPending();
}

void RadioPage::onStopped() {
  startButton_->setText(tr("Start radio"));
  startButton_->setProperty("running", false);
  startButton_->style()->unpolish(startButton_);
  startButton_->style()->polish(startButton_);
  setStatus(tr("Stopped."));
  updateHealth();
}

// In a restart the snapshot outlives the stop. If the start that follows is refused, the page
// still differs from the snapshot, the restart stays pending, and applyPendingRestart() can try
// again. A plain stop forgets both, since the next start reads the page anyway.
void RadioPage::dropSnapshotOnStop() {
  if (restarting_) return;
  startTimeSnapshotValid_ = false;
  if (restartPending_) {
    restartPending_ = false;
    Q_EMIT restartPendingChanged(false);
  }
}

// Fills a config from the page as startStop() does and passes it through the same startTimeView()
// as takeSnapshot(), so the two maps can be compared directly.
QVariantMap RadioPage::startTimeSettings() const {
  RadioConfig config;
  // The check after each keystroke reads the file as it is, without the wait
  // an AppSettings makes for that keystroke's write. Of the keys it reads
  // from the profile only the receive profile is also one the page saves:
  // while a save is on its way, the page's own choice is the newest. Asked
  // before the file is read: a save that lands while it is read would
  // otherwise count as on disk for a file read without it.
  const QString file = paths::configFile();
  const bool saving = settingsWritesPending(file);
  fillConfigFromPage(config, SettingsAsItStands(file));
  if (saving) config.rxProfile = static_cast<RxProfile>(rxProfileCombo_->currentData().toInt());
  return startTimeView(config);
}

// Emits on a change of state, not on each call. Altering a start-time choice gives true, putting
// it back gives false, and further edits in between give nothing. With no valid snapshot the
// answer is false, and the settings are not read.
void RadioPage::updateRestartPending() {
  const bool pending = startTimeSnapshotValid_ && startTimeSettings() != startTimeSnapshot_;
  if (pending == restartPending_) return;
  restartPending_ = pending;
  Q_EMIT restartPendingChanged(pending);
}

// The mode constraint and the identity are refreshed even for a stopped radio; the rest needs a
// running one.
void RadioPage::restartIfRunning() {
  applyFsqModeConstraint();
  refreshStationIdentity();
  if (!engine_ || !engine_->running()) return;
  // Checked before the stop, so an unusable identity leaves the radio running instead of taking it
  // down with no way back up.
  if (!identityUsableOrExplain(tr("Not restarted"), nullptr)) return;
  // Has to cover both calls: dropSnapshotOnStop() reads it during the stop, and startStop() starts
  // only because the engine is no longer running by then.
  restarting_ = true;
  engine_->stop();
  startStop();
  restarting_ = false;
  // A refused start brings no started signal and so no takeSnapshot(), which is why the pending
  // state is worked out again here.
  updateRestartPending();
}

// Returns an empty string when there was nothing to do or the restart took effect, otherwise the
// status line as the reason. The middle branch serves a radio left stopped by a restart that was
// refused: it is not running, but its changes are still pending.
QString RadioPage::applyPendingRestart() {
  if (!engine_) return {};
  if (engine_->running()) {
    restartIfRunning();
  } else if (restartPending_) {
    startStop();
  } else {
    return {};
  }
  return restartPending_ ? radioStatus_->text() : QString();
}

// The value is saved at once, but a running radio is rebuilt only after 400 ms without a change,
// because a rebuild stops it. Changes at 0, 200 and 350 ms restart the timer each time and lead to
// one rebuild at about 750 ms.
void RadioPage::setSquelch(double value) {
  AppSettings().setValue(QStringLiteral("radio/squelch"), value);
  if (!engine_ || !engine_->running()) return;
  pendingSquelch_ = value;
  if (!squelchTimer_) {
    squelchTimer_ = new QTimer(this);
    squelchTimer_->setObjectName(QStringLiteral("squelchTimer"));
    squelchTimer_->setSingleShot(true);
    squelchTimer_->setInterval(400);
    connect(squelchTimer_, &QTimer::timeout, this, &RadioPage::rebuildForSquelch);
  }
  squelchTimer_->start();
}

void RadioPage::rebuildForSquelch() {
  // The radio may have been stopped while the timer ran.
  if (!engine_ || !engine_->running()) return;
  // Starts from the running config, not from the page, so other edits waiting for a restart are
  // not slipped in with the new margin.
  RadioConfig copy = engine_->runningConfig();
  const double a = copy.squelch;
  const double b = pendingSquelch_;
  // A relative comparison that treats values within about one part in 10^12 as equal. Going from
  // 0.30 to 0.31 rebuilds; moving away and back within the 400 ms does not. Two zeros count as
  // equal, while zero against 0.5 does not.
  if (std::fabs(a - b) * 1e12 <= std::min(std::fabs(a), std::fabs(b))) return;
  copy.squelch = pendingSquelch_;
  engine_->stop();
  // The devices are scanned again since they may have changed after the start. A refusal that
  // matters to this link leaves the radio stopped, with the reason in the status.
  const QString refusal = reResolveAudioDevices(copy, scanDevices());
  if (!refusal.isEmpty() && linkUsesSoundCard(copy.technology, copy.linkKind)) {
    lastStartRefusal_ = refusal;
    setStatus(tr("Stopped: %1").arg(refusal));
    updateHealth();
    return;
  }
  engine_->rebuild(copy);
}

// Qt calls directly connected slots in the order they were connected, so the order here counts: on
// started the PTT test lets go first, and the status is set before the snapshot is taken.
void RadioPage::connectEngine() {
  if (!engine_) return;
  HubSignals* hub = &engine_->hubSignals();
  connect(startButton_, &QPushButton::clicked, this, &RadioPage::startStop);
  connect(tuneButton_, &QPushButton::clicked, this, &RadioPage::toggleTune);
  directPttTest_ = new DirectPttTest(this);
  directPttTest_->setObjectName(QStringLiteral("directPttTest"));
  connect(directPttTest_, &DirectPttTest::finished, this, [this](int outcome, const QString& text) {
    showTestResult(pttTestResult_, outcome, text);
    updateHealth();
  });
  // The running radio opens the line itself.
  connect(hub, &HubSignals::started, directPttTest_, &DirectPttTest::stop);
  // The 0 and 1 are TransmitTestKind values: toggleTransmitTest() casts them, and
  // showTransmitTestResult() picks the label by them.
  connect(pttTestButton_, &QPushButton::clicked, this, [this] { toggleTransmitTest(0); });
  connect(deviationButton_, &QPushButton::clicked, this, [this] { toggleTransmitTest(1); });
  connect(hub, &HubSignals::transmitTestChanged, this, [this] {
    showTransmitTestResult();
    updateHealth();
  });
  connect(hub, &HubSignals::tuningChanged, this, [this](bool tuning) {
    tuneButton_->setText(tuning ? tr("Stop tuning") : tr("Tune"));
    updateHealth();
  });
  for (std::size_t i = 0; i < 3; ++i) {
    // The slider's place in the array doubles as its RadioTechnology value, so the rows built in
    // buildTransmitTab() must keep the order of that enum.
    connect(driveSliders_[i], &QSlider::valueChanged, this, [this, i](int value) {
      applyDrive(static_cast<RadioTechnology>(i), value);
      persistChoices();
    });
  }
  // The signals in one braced list must share a signature, or the list has no single type to loop
  // over.
  for (auto signal : {&HubSignals::waveformStatusChanged, &HubSignals::started, &HubSignals::stopped}) {
    connect(hub, signal, this, &RadioPage::updateBandNote);
  }
  for (auto signal : {&HubSignals::waveformStatusChanged, &HubSignals::snapshotUpdated,
                      &HubSignals::started, &HubSignals::stopped}) {
    connect(hub, signal, this, &RadioPage::updateWaveformStatusRows);
  }
  // Fills the rows once now, without waiting for the first signal.
  updateWaveformStatusRows();
  for (auto signal : {&HubSignals::waveformStatusChanged, &HubSignals::started, &HubSignals::stopped,
                      &HubSignals::relayPolicyChanged}) {
    connect(hub, signal, this, &RadioPage::updateRelayStatus);
  }
  connect(hub, &HubSignals::started, this, &RadioPage::attachSelectedKissClient);
  // Detaching hangs on the signal sent before the runtime goes, not on stopped, so the clients let
  // go while it still exists.
  connect(hub, &HubSignals::runtimeAboutToBeDestroyed, this, &RadioPage::detachKissClients);
  for (auto update : {&RadioPage::updateBleStatus, &RadioPage::updateSerialStatus, &RadioPage::updateTcpStatus}) {
    connect(hub, &HubSignals::stopped, this, update);
  }
  connect(hub, &HubSignals::hx48TransmitProfileChanged, this, &RadioPage::reloadHx48Selectors);
  // The constraint is applied whether or not the change landed; the slot count in the status is
  // rewritten only when it did and FSQ is the primary kind.
  connect(hub, &HubSignals::fsqModeChanged, this, [this](bool landed) {
    applyFsqModeConstraint();
    if (!landed) return;
    if (engine_->primaryKind() == 1) {
      setStatus(tr("Running — %1 slots, monitoring all of them.").arg(engine_->fsqSlots().size()));
    }
  });
  connect(hub, &HubSignals::rigUpdated, this, &RadioPage::updateRigHealth);
  connect(hub, &HubSignals::started, this, &RadioPage::onStarted);
  connect(hub, &HubSignals::stopped, this, &RadioPage::onStopped);
  connect(hub, &HubSignals::errorOccurred, this, [this](const QString& text) {
    if (!starting_) setStatus(text);
  });
  connect(hub, &HubSignals::noticeOccurred, this, &RadioPage::setStatus);
  connect(hub, &HubSignals::transmitAborted, this, &RadioPage::setStatus);
  connect(hub, &HubSignals::transmitStateChanged, this, [this](bool transmitting) {
    // The technology cannot be switched in the middle of a transmission.
    for (QAbstractButton* button : technologyGroup_->buttons()) button->setEnabled(!transmitting);
  });
  connect(hub, &HubSignals::startFailed, this,
          [this](const QString& reason) { setStatus(tr("Could not start: %1").arg(reason)); });
  connect(hub, &HubSignals::started, this, &RadioPage::takeSnapshot);
  connect(hub, &HubSignals::stopped, this, &RadioPage::dropSnapshotOnStop);
}

// These signals also fire when code sets a widget, so connecting them before the saved choices are
// loaded would write a half-filled page back over the file.
void RadioPage::connectSaves() {
  const auto save = [this] { persistChoices(); };
  connect(offerWasapi_, &QCheckBox::toggled, this, [this](bool on) {
    AppSettings().setValue(QStringLiteral("radio/offer_wasapi_audio"), on);
    // Set before refreshDevices(), so the lists it rebuilds already follow the new choice.
    audioPickersOfferWasapi() = on;
    refreshDevices();
  });
  // The casts give the list one element type, as the two device pickers are a class derived from
  // QComboBox. Entries may be null when their controls were not built, hence the check in the
  // loop.
  for (QComboBox* combo : {static_cast<QComboBox*>(inputCombo_), static_cast<QComboBox*>(outputCombo_), rateCombo_,
                           channelModeCombo_, pttLine_, pttInvert_, rigPollWhileTx_, axChatFormat_, hxAcquisition_,
                           payloadCrcCombo_, maxHeadsCombo_, fsqListenerFast_, fsqListenerMode_}) {
    if (combo) connect(combo, &QComboBox::currentIndexChanged, this, save);
  }
  // The box is editable, and a typed port name changes the text without changing the index.
  connect(pttSerialPort_, &QComboBox::currentTextChanged, this, save);
  for (QSpinBox* spin : {pttLead_, pttTail_, rigPort_, rigPoll_, fecData_, fecParity_, axFileWindow_, axClearGuard_,
                         axResponseTimeout_, kissAllowance_, kissPort_, hxVoxLead_, emphasisCorner_}) {
    if (spin) connect(spin, &QSpinBox::valueChanged, this, save);
  }
  for (QDoubleSpinBox* spin : {static_cast<QDoubleSpinBox*>(hxDcdMargin_), hxTurnaround_, hxLevel_}) {
    if (spin) connect(spin, &QDoubleSpinBox::valueChanged, this, save);
  }
  for (QLineEdit* edit : {rigHost_, axDestination_, axPath_}) connect(edit, &QLineEdit::textChanged, this, save);
  for (QCheckBox* box : {bleReconnect_, serialReconnect_, tcpReconnect_, hxAdaptive_}) {
    if (box) connect(box, &QCheckBox::toggled, this, save);
  }
  connect(networkProfile_, &QComboBox::currentIndexChanged, this, [this] {
    updateAxServicePolicy();
    persistChoices();
    updateReceiversBeside();
  });
  connect(linkKindCombo_, &QComboBox::currentIndexChanged, this, &RadioPage::onLinkKindChanged);
  connect(bleDevice_, &QComboBox::currentIndexChanged, this, [this] {
    persistChoices();
    updateBleStatus();
  });
  connect(serialPort_, &QComboBox::currentIndexChanged, this, [this] {
    persistChoices();
    updateSerialStatus();
  });
  connect(serialBaud_, &QComboBox::currentIndexChanged, this, [this] {
    persistChoices();
    updateSerialStatus();
  });
  connect(tcpHost_, &QLineEdit::textChanged, this, [this] {
    persistChoices();
    updateTcpStatus();
  });
  connect(tcpPort_, &QSpinBox::valueChanged, this, [this] {
    // The unreadable stored port is forgotten before the save, so the number just entered takes
    // its place and startStop() stops refusing.
    invalidStoredTcpPort_.reset();
    invalidStoredTcpPortText_.clear();
    persistChoices();
    updateTcpStatus();
  });
  connect(rxEmphasisCombo_, &QComboBox::currentIndexChanged, this, [this] {
    applyRxEmphasisMode();
    persistChoices();
    updateHealth();
  });
  connect(rxProfileCombo_, &QComboBox::currentIndexChanged, this, [this] {
    updateRxProfileNote();
    persistChoices();
  });
  if (hxMode_) {
    connect(hxMode_, &QComboBox::currentIndexChanged, this, &RadioPage::onHx48ProfileChanged);
    connect(hxFec_, &QComboBox::currentIndexChanged, this, &RadioPage::onHx48ProfileChanged);
  }
  connect(technologyGroup_, &QButtonGroup::idClicked, this, &RadioPage::onTechnologyClicked);
  connect(keyingCombo_, &QComboBox::currentIndexChanged, this, &RadioPage::onKeyingChanged);
  connect(rigBackendCombo_, &QComboBox::currentIndexChanged, this, &RadioPage::onRigBackendChanged);
  // The choice is applied and saved before the signals go out, so a listener that reads the
  // settings back meets the new one.
  connect(otherWaveforms_, &QComboBox::currentIndexChanged, this, [this] {
    applyOtherWaveformsChoice();
    applyFsqListening();
    persistChoices();
    updateReceiversBeside();
    updateBandNote();
    Q_EMIT styleRowWritten(QStringLiteral("multi_receive/other_waveforms"));
    Q_EMIT plannedRadioChanged();
  });
  connect(wholeWaitCombo_, &QComboBox::currentIndexChanged, this, [this] {
    persistChoices();
    Q_EMIT styleRowWritten(QStringLiteral("channel/whole_clear_wait_s"));
  });
  connect(bandClaimCombo_, &QComboBox::currentIndexChanged, this, &RadioPage::onBandClaimChanged);
  // The margin has its own path: setSquelch() saves it and also schedules the rebuild of a running
  // radio.
  connect(busyMargin_, &QDoubleSpinBox::valueChanged, this, &RadioPage::setSquelch);
}

}  // namespace tandrel::desktop
