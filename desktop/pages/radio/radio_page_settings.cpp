// Loading the radio page's choices from the profile and saving them back:
// every key the page owns is written on every save, nothing while loading.

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>

#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "core/fsq/fsq_mode.h"
#include "desktop/engine/views/radio_view.h"
#include "desktop/links/bearer_selection.h"
#include "desktop/links/radio_technology.h"
#include "desktop/pages/common/audio_device_pickers.h"
#include "desktop/pages/common/audio_device_scan_scope.h"
#include "desktop/pages/common/band_claim.h"
#include "desktop/pages/radio/radio_page.h"
#include "desktop/pages/radio/radio_page_widgets.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/fsq_mode_ui.h"
#include "desktop/profile/settings_write_behind.h"

namespace tandrel::desktop {

namespace {

// A stored text that is not a number reads as 0.
int storedInt(const QSettings& s, const char* key, int fallback) {
  // The fallback answers only for a key that is absent. Text that is present but unreadable skips
  // it, so a caller that needs a range has to check the result itself.
  return s.value(QLatin1String(key), fallback).toInt();
}

// As with the integers, the fallback covers a missing key and not a bad value: stored text that
// does not parse gives 0.0.
double storedDouble(const QSettings& s, const char* key, double fallback) {
  return s.value(QLatin1String(key), fallback).toDouble();
}

// Text from the ini goes through QVariant's conversion: "false", "0" and an empty value read as
// false, other text as true.
bool storedBool(const QSettings& s, const char* key, bool fallback) { return s.value(QLatin1String(key), fallback).toBool(); }

QString storedText(const QSettings& s, const char* key, const QString& fallback = QString()) {
  return s.value(QLatin1String(key), fallback).toString();
}

// One save's changes, applied in order on the settings writer's thread.
struct RadioSettingsSave {
  std::vector<SettingsChange> changes;
  // Takes the change by value and moves it into the list, so whatever a lambda captured is not
  // copied a second time.
  void with(SettingsChange change) { changes.push_back(std::move(change)); }
};

// Keys are string literals: the pointer outlives the write.
void put(RadioSettingsSave& s, const char* key, const QVariant& value) {
  // The value is captured as a copy, so the widget it came from may change again, or go away,
  // before this runs.
  s.with([key, value](QSettings& settings) { settings.setValue(QLatin1String(key), value); });
}

}  // namespace

// Fills the page from the profile with the widgets' signals blocked. Because nothing is emitted,
// whatever depends on a choice has to be refreshed by the explicit apply and update calls, each
// placed after the values it reads. A new setting with a dependent row needs such a call here too.
void RadioPage::loadChoices() {
  const AppSettings s;
  // The blockers live until the function returns, so the whole load stays silent. Releasing them
  // earlier would let the remaining setters announce changes as if the user had made them.
  std::vector<std::unique_ptr<QSignalBlocker>> blockers;
  // The search is recursive but sees only widgets already parented under the page. A control has
  // to be placed in a layout of the page before the load if it is to be silenced here.
  for (QWidget* w : findChildren<QWidget*>()) {
    if (qobject_cast<QComboBox*>(w) || qobject_cast<QAbstractSpinBox*>(w) || qobject_cast<QLineEdit*>(w) ||
        qobject_cast<QCheckBox*>(w) || qobject_cast<QSlider*>(w)) {
      blockers.push_back(std::make_unique<QSignalBlocker>(w));
    }
  }
  // A button group is a QObject and not a QWidget, so the search above cannot return it and it
  // needs a blocker of its own.
  blockers.push_back(std::make_unique<QSignalBlocker>(technologyGroup_));

  busyMargin_->setValue(storedDouble(s, "radio/squelch", 3.0));
  // One scan serves both pickers, so input and output are matched against the same device list.
  const std::vector<platform::AudioDeviceInfo> devices = scanDevices();
  selectAudioDeviceIn(inputCombo_, devices, storedInt(s, "radio/input", -1), storedText(s, "radio/input_name"), true);
  selectAudioDeviceIn(outputCombo_, devices, storedInt(s, "radio/output", -1), storedText(s, "radio/output_name"), false);
  selectByData(rateCombo_, s.value(QStringLiteral("radio/rate"), 48000u).toUInt());
  selectByData(channelModeCombo_, storedInt(s, "radio/plan_mode", 1));
  selectByData(rxProfileCombo_, storedInt(s, "rx/profile", 2));
  updateRxProfileNote();
  applyFsqModeConstraint();

  const ProviderSelection selection = savedProviderSelection(s);
  // persistChoices reads this flag later: while it is set, a save goes through saveRadioTechnology
  // and does not call saveProviderSelection with an id worked out from the widgets.
  savedProviderUnselectable_ = selection.saved_unavailable;
  RadioTechnology technology = RadioTechnology::Fsq;
  Ax25LinkKind kind = Ax25LinkKind::SoundCardModem;
  // Technology and kind are filled in by this call. When the provider id is not recognised, the
  // technology comes from savedRadioTechnology instead, and the link kind further down comes from
  // its own stored key, so neither is used from a failed lookup.
  const bool known = legacy_selection_for(selection.provider_id.toStdString(), technology, kind);
  if (!known) technology = savedRadioTechnology(s);
  selectTechnology(technology);
  // Has to follow selectTechnology, because the label shows the identity for the waveform that is
  // selected at this moment.
  refreshStationIdentity();

  selectByData(networkProfile_, storedBool(s, "ax1200/aprs_coexistence", false));
  axDestination_->setText(storedText(s, "ax1200/application_destination", QStringLiteral("APZTV1")));
  axPath_->setText(storedText(s, "ax1200/digipeater_path"));
  selectByData(axChatFormat_, storedInt(s, "ax1200/protocol_preference", 0));
  fecData_->setValue(storedInt(s, "ax1200/fec_data_blocks", 16));
  fecParity_->setValue(storedInt(s, "ax1200/fec_parity_blocks", 4));
  selectByData(linkKindCombo_,
               known ? ax25_link_kind_to_setting(kind) : storedInt(s, "ax1200/link_kind", 0));

  // The HX48 widgets are created together by buildHxBlock or not at all, so this one pointer
  // stands for the whole group.
  if (hxMode_) {
    selectByData(hxMode_, storedInt(s, "hx48/mode", 6));
    selectByData(hxFec_, storedInt(s, "hx48/fec", 0));
    selectByData(hxAcquisition_, storedInt(s, "hx48/acquisition", 0));
    hxAdaptive_->setChecked(storedBool(s, "hx48/adaptive_rx_equalization", true));
    hxDcdMargin_->setValue(storedDouble(s, "hx48/dcd_open_margin_db", 0.0));
    // Stored in milliseconds and shown in seconds: 1500 becomes 1.5. persistChoices converts back,
    // so the two factors must stay in step.
    hxTurnaround_->setValue(storedInt(s, "hx48/transmit_turnaround_ms", 1500) / 1000.0);
    hxLevel_->setValue(storedDouble(s, "hx48/transmit_amplitude", 0.8));
    // The fallback is read from a default RadioConfig, so changing the default there changes it
    // here as well.
    hxVoxLead_->setValue(storedInt(s, "hx48/vox_audio_lead_ms", RadioConfig{}.hx48VoxAudioLeadMs));
  }

  bleReconnect_->setChecked(storedBool(s, "ax1200/ble/auto_reconnect", true));
  serialReconnect_->setChecked(storedBool(s, "ax1200/serial/auto_reconnect", true));
  selectByData(serialBaud_, storedInt(s, "ax1200/serial/baud", 9600));
  pendingSerialPort_ = storedText(s, "ax1200/serial/port");
  refreshSerialPorts();
  kissAllowance_->setValue(storedInt(s, "ax1200/kiss/handover_allowance_ms", 1500));
  kissPort_->setValue(storedInt(s, "ax1200/kiss/port", 0));
  tcpReconnect_->setChecked(storedBool(s, "ax1200/tcp/auto_reconnect", true));
  tcpHost_->setText(storedText(s, "ax1200/tcp/host", QStringLiteral("127.0.0.1")));
  const QString storedTcpPortText = storedText(s, "ax1200/tcp/port", QStringLiteral("8001")).trimmed();
  bool tcpPortNumber = false;
  // The flag is what tells a stored "0" from text such as "abc", since both convert to 0.
  const int storedTcpPort = storedTcpPortText.toInt(&tcpPortNumber);
  tcpPort_->setValue(storedTcpPort);
  const bool tcpPortValid = tcpPortNumber && storedTcpPort >= 1 && storedTcpPort <= 65535;
  // An empty optional means the stored port was usable. Otherwise the number and the original text
  // are both kept: "70000" parses but is out of range, so 70000 and "70000" are remembered, while
  // "abc" gives 0 and "abc".
  invalidStoredTcpPort_ = tcpPortValid ? std::nullopt : std::optional<int>(storedTcpPort);
  invalidStoredTcpPortText_ = tcpPortValid ? QString() : storedTcpPortText;

  const QString bleId = storedText(s, "ax1200/ble/device_id");
  const QString bleName = storedText(s, "ax1200/ble/device_name");
  bleDevice_->clear();
  if (!bleId.isEmpty()) {
    bleDevice_->addItem(bleName.isEmpty() ? bleId : QStringLiteral("%1 (%2)").arg(bleName, bleId), bleId);
  }

  axFileWindow_->setValue(storedInt(s, "ax1200/file_window", 16));
  axClearGuard_->setValue(storedInt(s, "ax1200/clear_guard_ms", 100));
  axResponseTimeout_->setValue(storedInt(s, "ax1200/response_timeout_ms", 1500));
  applyTechnologyVisibility();

  selectByData(keyingCombo_, storedInt(s, "ptt/mode", 0));
  // Set as text and not looked up as an item, so a saved port that is not in the list at the
  // moment is still shown.
  pttSerialPort_->setEditText(storedText(s, "ptt/port"));
  selectByData(pttLine_, storedInt(s, "ptt/line", 0));
  selectByData(pttInvert_, storedBool(s, "ptt/invert", false));
  pttLead_->setValue(storedInt(s, "ptt/lead_ms", 100));
  pttTail_->setValue(storedInt(s, "ptt/tail_ms", 100));

  selectByData(rxEmphasisCombo_, storedText(s, "rx/emphasis_mode", QStringLiteral("adaptive")));
  emphasisCorner_->setValue(storedInt(s, "rx/preemphasis_corner_hz", 210));
  applyRxEmphasisMode();

  // The keying combo is silent during the load, so its dependents are set by hand: mode 1 shows
  // the serial block and mode 0 enables the VOX lead, which exists only with the HX48 widgets.
  const int keying = keyingCombo_->currentData().toInt();
  pttSerialBlock_->setVisible(keying == 1);
  if (hxVoxLead_) hxVoxLead_->setEnabled(keying == 0);

  const int backend = storedInt(s, "rig/backend", 0);
  selectByData(rigBackendCombo_, backend);

  QString others = storedText(s, "multi_receive/other_waveforms", QStringLiteral("answer"));
  // Unknown text falls back to "answer", so the lookup below always gets one of three values.
  // persistChoices applies the same rule when it writes.
  if (others != QLatin1String("off") && others != QLatin1String("listen")) others = QStringLiteral("answer");
  selectByData(otherWaveforms_, others);
  selectByData(fsqListenerFast_, storedBool(s, "multi_receive/fsq_listener_fast", true));
  const QString listenerMode = storedText(s, "multi_receive/fsq_listener_mode").trimmed();
  // The first entry is the result for an empty or unknown label. A known one is turned into a mode
  // and back into its own label before the search, so the item is found by the label the mode
  // table uses.
  fsqListenerMode_->setCurrentIndex(0);
  if (const auto mode = fsq_mode_from_label(listenerMode.toStdString())) {
    const std::string_view label = fsq_mode_info(*mode).label;
    // A string_view need not end in a null character, so the length is passed along with the
    // pointer.
    const int at = fsqListenerMode_->findData(QString::fromLatin1(label.data(), static_cast<qsizetype>(label.size())));
    fsqListenerMode_->setCurrentIndex(at >= 0 ? at : 0);
  }
  applyOtherWaveformsChoice();

  selectByData(payloadCrcCombo_, savedPayloadCrc(s));
  const int wait = storedInt(s, "channel/whole_clear_wait_s", 30);
  selectStoredInt(wholeWaitCombo_, wait, tr("%1 seconds").arg(wait));
  const int heads = storedInt(s, "channel/max_heads", 0);
  selectStoredInt(maxHeadsCombo_, heads, tr("At most %1 decoders").arg(heads));
  applyPayloadCrcConstraint();
  applyFsqListening();

  selectByData(bandClaimCombo_, static_cast<int>(loadBandClaim(s)));
  rigHost_->setText(storedText(s, "rig/host", QStringLiteral("127.0.0.1")));
  const int port = storedInt(s, "rig/port", 0);
  // A port of 0 or below counts as not chosen, and the backend's default is shown. If that backend
  // has none, defaultRigPort gives 0 and the field gets 12345. The next save writes the number
  // shown, after which it is read as an explicit choice.
  if (port > 0) {
    rigPort_->setValue(port);
  } else {
    const int fallback = defaultRigPort(static_cast<RigBackend>(backend));
    rigPort_->setValue(fallback == 0 ? 12345 : fallback);
  }
  rigPoll_->setValue(storedInt(s, "rig/poll_ms", 1000));
  selectByData(rigPollWhileTx_, storedBool(s, "rig/poll_while_tx", false));
  // This relies on the backend-dependent entry being the first one in moreRig_. Adding another
  // ahead of it would make this line hide the wrong row. The refresh comes after the flag so that
  // it sees the new value.
  moreRig_->entries.front().visible = backend != 0;
  moreRig_->refresh();
  updateRigAdvice();
  updateMoreOptions();

  const int attenuation = storedInt(s, "radio/tx_atten_db", 10);
  // Indexed by the number of the RadioTechnology value, like driveSliders_, so the order FSQ,
  // AX1200, HX48 must match the enum.
  const char* const driveKeys[] = {"radio/tx_atten_fsq_db", "radio/tx_atten_ax1200_db", "radio/tx_atten_hx48_db"};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto waveform = static_cast<RadioTechnology>(i);
    // The shared key holds the selected waveform's level and is also the fallback for the others.
    // With 14 in it, AX1200 selected, 8 stored for FSQ and nothing for HX48, the sliders become 8,
    // 14 and 14.
    const int value = waveform == selectedTechnology() ? attenuation : storedInt(s, driveKeys[i], attenuation);
    driveSliders_[i]->setValue(value);
    // The level is read back from the slider, so a stored value outside its range is applied as
    // the slider limited it.
    applyDrive(waveform, driveSliders_[i]->value());
  }
  updateDriveRows();

  bandNoteDismissed_ = storedBool(s, "radio/band_note_dismissed", false);
  // Comes last because it reads the band claim, the other-waveforms choice, the rig backend and
  // the dismissed flag, all of which are loaded above.
  updateBandNote();
}

// Builds the complete list of changes from the widgets and hands it over in one piece. The queued
// lambdas hold plain values and never a widget or this, because they run on another thread; a new
// setting must keep to that.
void RadioPage::persistChoices() {
  // Every keystroke saves: the values are taken here and the ini is written
  // on the settings writer's thread, so typing never waits for the disk.
  RadioSettingsSave s;
  const RadioTechnology technology = selectedTechnology();
  if (savedProviderUnselectable_) {
    s.with([technology](QSettings& settings) { saveRadioTechnology(settings, technology); });
  } else {
    const std::string_view id = provider_id_for(technology, selectedLinkKind());
    const QString provider = QString::fromLatin1(id.data(), static_cast<qsizetype>(id.size()));
    s.with([provider](QSettings& settings) { saveProviderSelection(settings, provider); });
  }
  // The key the picker's item carries is the listed device's own (only
  // devices with channels that way are items), so a save on every
  // keystroke does not enumerate the sound system again.
  const auto saveDevice = [&](QComboBox* combo, const char* indexKey, const char* nameKey) {
    const int data = combo->currentData().toInt();
    // Both keys are left alone for this entry, so the device saved earlier stays in the profile
    // and can be selected again once it is back.
    if (data == kAudioNotConnected) return;
    put(s, indexKey, data);
    // A negative index is stored with an empty name, so no name from an earlier device is left
    // beside it.
    put(s, nameKey, data >= 0 ? combo->currentData(kAudioKeyRole).toString() : QString());
  };
  saveDevice(inputCombo_, "radio/input", "radio/input_name");
  saveDevice(outputCombo_, "radio/output", "radio/output_name");

  put(s, "radio/rate", rateCombo_->currentData());
  put(s, "radio/plan_mode", channelModeCombo_->currentData());
  put(s, "rx/profile", rxProfileCombo_->currentData());
  put(s, "ax1200/aprs_coexistence", networkProfile_->currentData());
  put(s, "ax1200/application_destination", axDestination_->text().trimmed().toUpper());
  put(s, "ax1200/digipeater_path", axPath_->text().trimmed().toUpper());
  put(s, "ax1200/protocol_preference", axChatFormat_->currentData());
  put(s, "ax1200/fec_data_blocks", fecData_->value());
  put(s, "ax1200/fec_parity_blocks", fecParity_->value());
  put(s, "ax1200/link_kind", linkKindCombo_->currentData());
  if (hxMode_) {
    put(s, "hx48/mode", hxMode_->currentData());
    put(s, "hx48/fec", hxFec_->currentData());
    put(s, "hx48/acquisition", hxAcquisition_->currentData());
    put(s, "hx48/adaptive_rx_equalization", hxAdaptive_->isChecked());
    put(s, "hx48/dcd_open_margin_db", hxDcdMargin_->value());
    // Rounded and not cut off: 2.01 times 1000 lands just below 2010 in binary floating point, and
    // a plain cast would store 2009.
    put(s, "hx48/transmit_turnaround_ms", static_cast<int>(std::lround(hxTurnaround_->value() * 1000.0)));
    put(s, "hx48/transmit_amplitude", hxLevel_->value());
    put(s, "hx48/vox_audio_lead_ms", hxVoxLead_->value());
  }
  put(s, "ax1200/ble/auto_reconnect", bleReconnect_->isChecked());
  put(s, "ax1200/serial/auto_reconnect", serialReconnect_->isChecked());
  put(s, "ax1200/serial/baud", serialBaud_->currentData());
  // Keeps the member that loadChoices fills equal to the port being saved, so it does not go on
  // holding the one read at load time.
  pendingSerialPort_ = serialPort_->currentData().toString();
  put(s, "ax1200/serial/port", pendingSerialPort_);
  put(s, "ax1200/kiss/handover_allowance_ms", kissAllowance_->value());
  put(s, "ax1200/kiss/port", kissPort_->value());
  put(s, "ax1200/tcp/auto_reconnect", tcpReconnect_->isChecked());
  put(s, "ax1200/tcp/host", tcpHost_->text().trimmed());
  put(s, "ax1200/tcp/port", tcpPort_->value());
  put(s, "ax1200/ble/device_id", bleDevice_->currentData().toString());
  put(s, "ax1200/ble/device_name", bleDevice_->currentText());
  put(s, "ax1200/file_window", axFileWindow_->value());
  put(s, "ax1200/clear_guard_ms", axClearGuard_->value());
  put(s, "ax1200/response_timeout_ms", axResponseTimeout_->value());
  put(s, "ptt/mode", keyingCombo_->currentData());
  put(s, "ptt/port", currentPttPort());
  put(s, "ptt/line", pttLine_->currentData());
  put(s, "ptt/invert", pttInvert_->currentData());
  put(s, "ptt/lead_ms", pttLead_->value());
  put(s, "ptt/tail_ms", pttTail_->value());
  put(s, "rx/emphasis_mode", rxEmphasisCombo_->currentData());
  put(s, "rx/preemphasis_corner_hz", emphasisCorner_->value());
  put(s, "rig/backend", rigBackendCombo_->currentData());
  const bool payloadCrc = payloadCrcCombo_->currentData().toBool();
  s.with([payloadCrc](QSettings& settings) { savePayloadCrc(settings, payloadCrc); });
  put(s, "channel/whole_clear_wait_s", wholeWaitCombo_->currentData());
  put(s, "channel/max_heads", maxHeadsCombo_->currentData());
  const QString others = otherWaveforms_->currentData().toString();
  put(s, "multi_receive/other_waveforms",
      others == QLatin1String("off") || others == QLatin1String("listen") ? others : QStringLiteral("answer"));
  put(s, "multi_receive/fsq_listener_fast", fsqListenerFast_->currentData());
  put(s, "multi_receive/fsq_listener_mode", fsqListenerMode_->currentData().toString());
  const auto claim = static_cast<BandClaim>(bandClaimCombo_->currentData().toInt());
  s.with([claim](QSettings& settings) { saveBandClaim(settings, claim); });
  put(s, "rig/host", rigHost_->text().trimmed());
  put(s, "rig/port", rigPort_->value());
  put(s, "rig/poll_ms", rigPoll_->value());
  put(s, "rig/poll_while_tx", rigPollWhileTx_->currentData());
  put(s, "radio/tx_atten_fsq_db", driveSliders_[0]->value());
  put(s, "radio/tx_atten_ax1200_db", driveSliders_[1]->value());
  put(s, "radio/tx_atten_hx48_db", driveSliders_[2]->value());
  // Repeats the selected waveform's level under the shared key, which loadChoices prefers over
  // that waveform's own key. A group with no checked button reports -1, and 0 is written then.
  put(s, "radio/tx_atten_db",
      technologyGroup_->checkedId() < 0 ? 0 : driveSliders_[static_cast<std::size_t>(technology)]->value());
  // The list is moved away here, so a change added below this line would not be saved.
  writeSettingsBehind(paths::configFile(), std::move(s.changes));
  updateRestartPending();
}

// The accessor returns a reference, so assigning to it changes the flag the pickers share. The
// check box is then set with its signals blocked, so loading does not look like a click.
void RadioPage::loadWasapiOffer() {
  audioPickersOfferWasapi() = AppSettings().value(QStringLiteral("radio/offer_wasapi_audio"), false).toBool();
  const QSignalBlocker blocker(offerWasapi_);
  offerWasapi_->setChecked(audioPickersOfferWasapi());
}

void RadioPage::reloadForProfile() {
  // Held for the whole function, so it spans both scans: the one in refreshDevices and the one in
  // loadChoices.
  const AudioDeviceScanScope scope;
  loadWasapiOffer();
  refreshDevices();
  refreshPorts();
  // Runs after the device and port lists are refilled, so the saved choices are selected in the
  // new lists.
  loadChoices();
  // A running engine keeps its start-time snapshot across the reload. With no engine, or a stopped
  // one, the snapshot is marked invalid before the restart state is worked out again.
  if (!engine_ || !engine_->running()) startTimeSnapshotValid_ = false;
  updateRestartPending();
}

}  // namespace tandrel::desktop
