// The radio configuration the page hands to the engine: the widgets' values,
// the shared settings, and the start-time view that restart detection
// compares.

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QSlider>
#include <QSpinBox>

#include <algorithm>
#include <limits>
#include <cmath>

#include "desktop/pages/common/audio_device_pickers.h"
#include "desktop/pages/common/file_settings.h"
#include "desktop/pages/radio/radio_page.h"
#include "desktop/pages/radio/radio_page_widgets.h"
#include "desktop/profile/fsq_mode_ui.h"
#include "desktop/profile/relay_settings.h"
#include "desktop/profile/settings_readers.h"
#include "desktop/stores/memory/known_callsign_settings.h"

namespace tandrel::desktop {

namespace {

// The readers the Settings page and the main window use: a stored value of
// the wrong type reads as the default everywhere alike.
int configInt(const QSettings& s, const char* key, int fallback) {
  // The full int range is passed as the limits, so nothing is clamped here. A caller that needs a
  // narrower range applies it itself, as the signal report interval and the receive profile do
  // below.
  return readSettingInt(s, QLatin1String(key), fallback, std::numeric_limits<int>::min(),
                        std::numeric_limits<int>::max());
}
bool configBool(const QSettings& s, const char* key, bool fallback) {
  return readSettingBool(s, QLatin1String(key), fallback);
}

}  // namespace

// Copies the settings that come from the store alone, with no widget involved. Being a template,
// it works for a config type that has these same field names, and it overwrites each of them
// without looking at the old value.
template <typename Config>
void applyUniformSettings(Config& c, const QSettings& s) {
  c.axDeliveryMode =
      loadDefaultChatVerified(s) ? transport::Ax25DeliveryMode::verified : transport::Ax25DeliveryMode::live;
  // Loaded once, so the six file fields below come from the same reading of the settings.
  const FileSettings files = loadFileSettings(s);
  c.receiveFiles = files.receiveFiles;
  c.incomingQuotaMib = files.incomingQuotaMib;
  c.outgoingQuotaMib = files.outgoingQuotaMib;
  c.maxIncomingTransfers = files.maxIncomingTransfers;
  c.maxIncomingPerSender = files.maxIncomingPerSender;
  c.maxOutgoingFiles = files.maxOutgoingFiles;
  c.axAutomaticSignalReports = configBool(s, "ax1200/automatic_signal_reports", false);
  // A missing value reads as 30. A stored number outside 5 to 3600 is pulled to the nearest end: 2
  // becomes 5 and 9999 becomes 3600.
  c.axSignalReportIntervalSeconds = std::clamp(configInt(s, "ax1200/signal_report_interval_seconds", 30), 5, 3600);
}

// The template body lives in this .cpp, so other translation units can link against it only for
// types instantiated here. Another config type needs its own line like this one, placed after the
// definition.
template void applyUniformSettings<RadioConfig>(RadioConfig& config, const QSettings& settings);

// Overwrites fields of a config the caller supplies. Fields not named here, such as the audio
// device indexes and keys, keep what the caller put in them. The pickers are read through their
// item data, so labels can be reworded or translated without changing the result.
void RadioPage::fillConfigFromPage(RadioConfig& c, const QSettings& s) const {
  c.technology = selectedTechnology();
  c.sampleRate = rateCombo_->currentData().toUInt();
  c.planMode = channelModeCombo_->currentData().toInt();
  c.fsqMode = savedFsqMode(s);
  c.squelch = s.value(QStringLiteral("radio/squelch"), 3.0).toDouble();
  c.payloadCrc = payloadCrcCombo_->currentData().toBool();
  c.aprsCoexistence = networkProfile_->currentData().toBool();
  c.axDestination = axDestination_->text().trimmed().toUpper();
  c.digipeaterPath = axPath_->text().trimmed().toUpper();
  c.axProtocolPreference = static_cast<std::uint8_t>(axChatFormat_->currentData().toInt());
  // Runs on the same settings object as the rest of this method, so the page and the shared part
  // agree on one source.
  applyUniformSettings(c, s);
  c.axFecDataBlocks = fecData_->value();
  c.axFecParityBlocks = fecParity_->value();
  c.linkKind = selectedLinkKind();
  // The HX48 widgets may not exist. hxMode_ stands for the whole set: if it is null, the HX48
  // fields keep the values already in the config; if it is set, the others are used without a
  // check.
  if (hxMode_) {
    c.hx48Profile.mode = static_cast<Hx48Mode>(hxMode_->currentData().toInt());
    c.hx48Profile.fec = static_cast<Hx48Fec>(hxFec_->currentData().toInt());
    c.hx48Acquisition = static_cast<std::uint8_t>(hxAcquisition_->currentData().toInt());
    c.hx48AdaptiveRxEqualization = hxAdaptive_->isChecked();
    c.hx48DcdOpenMarginDb = hxDcdMargin_->value();
    // The box holds seconds and the config milliseconds. Rounding matters because a decimal
    // fraction may be stored slightly low and a plain cast would drop a millisecond: 0.35 s gives
    // 350.
    c.hx48TransmitTurnaroundMs = static_cast<std::int32_t>(std::lround(hxTurnaround_->value() * 1000.0));
    c.hx48TransmitAmplitude = static_cast<float>(hxLevel_->value());
    c.hx48VoxAudioLeadMs = hxVoxLead_->value();
  }
  c.bleDeviceId = bleDevice_->currentData().toString();
  c.serialPort = serialPort_->currentData().toString();
  c.serialBaud = serialBaud_->currentData().toInt();
  c.bleDeviceName = bleDevice_->currentText();
  c.bleAutoReconnect = bleReconnect_->isChecked();
  c.kissHandoverAllowanceMs = kissAllowance_->value();
  c.kissPort = kissPort_->value();
  c.tcpHost = tcpHost_->text().trimmed();
  // The spin box can only hold 1 to 65535, so a stored port it cannot show is kept in
  // invalidStoredTcpPort_. While that is set it wins over the box, and the config carries the
  // stored number instead of whatever the box displays.
  c.tcpPort = invalidStoredTcpPort_.value_or(tcpPort_->value());
  c.tcpAutoReconnect = tcpReconnect_->isChecked();
  c.axFileWindow = axFileWindow_->value();
  c.axClearGuardMs = axClearGuard_->value();
  c.axResponseTimeoutMs = axResponseTimeout_->value();
  // One comma-separated list serves both modes, so the AX1200 and FSQ groups cannot differ.
  const QString groups = loadSubscribedGroups(s).join(QStringLiteral(", "));
  c.axGroups = groups;
  c.fsqGroups = groups;
  c.presenceIntervalMinutes = configInt(s, "station/sounding_min", 0);
  // There is no separate on/off setting: an interval of zero, which is also the default, or below
  // zero turns presence off.
  c.presenceEnabled = c.presenceIntervalMinutes > 0;
  c.soundingMinutes = configInt(s, "station/sounding_min", 0);
  c.presenceStatus = s.value(QStringLiteral("station/presence_status"), QStringLiteral("available")).toString().trimmed();
  c.qth = s.value(QStringLiteral("station/qth")).toString();
  c.qtc = s.value(QStringLiteral("station/qtc")).toString();
  c.pttMode = keyingCombo_->currentData().toInt();
  c.pttPort = currentPttPort();
  // 0 keys with RTS, 1 with DTR and 2 with both, so either flag is true for two of the three
  // values.
  const int line = pttLine_->currentData().toInt();
  c.pttRts = line == 0 || line == 2;
  c.pttDtr = line == 1 || line == 2;
  c.pttInvert = pttInvert_->currentData().toBool();
  c.pttLeadMs = pttLead_->value();
  c.pttTailMs = pttTail_->value();
  // One picker feeds two flags: "manual" sets rxPreemphasis here and "adaptive" sets
  // adaptiveRxEmphasis further down. They cannot both be true, and any other value leaves both
  // off. The corner frequency is copied in every case.
  const QString emphasis = rxEmphasisCombo_->currentData().toString();
  c.rxPreemphasis = emphasis == QLatin1String("manual");
  c.rxPreemphasisCornerHz = emphasisCorner_->value();
  for (std::size_t i = 0; i < 3; ++i) c.txAttenuationByWaveformDb[i] = driveSliders_[i]->value();
  // Must follow the loop above, which fills the array. The technology number picks the slider, so
  // technology 1 takes the second value; the clamp keeps any other number inside the three
  // entries.
  c.txAttenuationDb = c.txAttenuationByWaveformDb[static_cast<std::size_t>(std::clamp(static_cast<int>(c.technology), 0, 2))];
  const int backend = rigBackendCombo_->currentData().toInt();
  // Any value other than 1 or 2, including an empty selection, which reads as 0, means no rig
  // control.
  c.rigBackend = backend == 1 ? RigBackend::flrig : backend == 2 ? RigBackend::rigctld : RigBackend::none;
  c.rigHost = rigHost_->text().trimmed();
  c.rigPort = static_cast<std::uint16_t>(rigPort_->value());
  c.rigPollMs = rigPoll_->value();
  c.rigPollWhileTx = rigPollWhileTx_->currentData().toBool();
  c.autoreply = configBool(s, "station/autoreply", true);
  c.answerGroupSignalReports = configBool(s, "station/answer_group_signal_reports", true);
  bool limitOk = false;
  const qlonglong limit = s.value(QStringLiteral("station/group_signal_report_limit_minutes"), 5).toLongLong(&limitOk);
  static constexpr qlonglong kAllowedLimits[] = {0, 1, 2, 5, 10, 15, 30};
  // The limit must be one of the listed steps and is not rounded to a near one: 7 becomes 5, as
  // does text that is not a number, while 0 is accepted as it stands.
  c.groupSignalReportLimitMinutes =
      limitOk && std::find(std::begin(kAllowedLimits), std::end(kAllowedLimits), limit) != std::end(kAllowedLimits)
          ? limit
          : 5;
  const RelaySettings relay = loadRelaySettings(s);
  c.relayForwardFsq = relay.forwardFsq;
  c.relayForwardAx1200 = relay.forwardAx1200;
  c.relayForwardHx48 = relay.forwardHx48;
  c.relayAnswerRelayed = relay.answerRelayed;
  c.axMaximumRelayHops = relay.maximumRelayHops;
  c.answerHeardList = configBool(s, "station/answer_heard_list", true);
  c.answerSoftwareVersion = configBool(s, "station/answer_software_version", true);
  c.mailbox = configBool(s, "station/mailbox", true);
  c.mailboxReadPublic = configBool(s, "station/mailbox_read_public", false);
  c.acceptCustody = configBool(s, "mail/accept_custody", true);
  c.mailRetentionHours = configInt(s, "mail/retention_hours", 168);
  c.mailAnnounceRateSeconds = configInt(s, "mail/announce_rate_s", 120);
  c.activeMinutes = configInt(s, "station/active_min", 120);
  const int profile = configInt(s, "rx/profile", 2);
  // A profile outside 0 to 4 falls back to 2 and is not clamped, so 7 gives 2, not 4. The check
  // comes before the cast, so the enum receives a number from that range.
  c.rxProfile = static_cast<RxProfile>(profile >= 0 && profile <= 4 ? profile : 2);
  c.adaptiveRxEmphasis = emphasis == QLatin1String("adaptive");
  c.forgetMinutes = configInt(s, "station/forget_min", 1440);
  c.wholeChannelWaitSeconds = wholeWaitCombo_->currentData().toInt();
  c.maxHeads = maxHeadsCombo_->currentData().toInt();
  const QString others = otherWaveforms_->currentData().toString();
  // "off" gives 0 and "listen" gives 1; everything else, an empty selection included, gives 2.
  c.otherWaveforms = others == QLatin1String("off") ? 0 : others == QLatin1String("listen") ? 1 : 2;
  c.fsqListenerFast = fsqListenerFast_->currentData().toBool();
  c.fsqListenerMode = fsqListenerMode_->currentData().toString();
  // One picker sets two flags that exclude each other: 1 claims FM, 2 claims HF, and any other
  // value claims neither.
  const int claim = bandClaimCombo_->currentData().toInt();
  c.fsqRadioOnFm = claim == 1;
  c.radioOnHf = claim == 2;
  // Only the exact text "no_restriction" lifts the restriction. A missing or unknown value keeps
  // it.
  c.hfAutomaticNoRestriction =
      s.value(QStringLiteral("relaying/hf_automatic_traffic")).toString() == QLatin1String("no_restriction") ? 1 : 0;
  c.knownCallsigns = loadKnownCallsignEntries(s);
  c.maximumLearnedCallsigns = s.value(QStringLiteral("station/maximum_learned_callsigns"), 128).toUInt();
  c.learnedCallsignRetentionDays = configInt(s, "station/learned_callsign_retention_days", 60);
}

// Starts from a default RadioConfig, so what fillConfigFromPage does not set keeps its default.
// The settings are opened afresh on each call and the engine is not touched, which lets
// updateRelayStatus ask what a start would use.
RadioConfig RadioPage::plannedConfig() const {
  RadioConfig config;
  fillConfigFromPage(config, AppSettings());
  return config;
}

// A change is visible to a comparison of two views only if its field is listed here. The serial
// port, TCP host and Bluetooth device are not, so a change to those alone leaves the views equal.
// Enums and small integers are cast to int, and the float amplitude to double, so QVariant
// compares plain numbers.
QVariantMap startTimeView(const RadioConfig& c) {
  return {
      {QStringLiteral("ax_aprs_coexistence"), c.aprsCoexistence},
      {QStringLiteral("ax_destination_address"), c.axDestination},
      {QStringLiteral("ax_digipeater_path"), c.digipeaterPath},
      {QStringLiteral("ax_protocol_preference"), int(c.axProtocolPreference)},
      {QStringLiteral("ax_fec_data_blocks"), c.axFecDataBlocks},
      {QStringLiteral("ax_fec_parity_blocks"), c.axFecParityBlocks},
      {QStringLiteral("ax_link_kind"), int(c.linkKind)},
      {QStringLiteral("ax_kiss_handover_allowance_ms"), c.kissHandoverAllowanceMs},
      {QStringLiteral("ax_kiss_port"), c.kissPort},
      {QStringLiteral("ax_file_window"), c.axFileWindow},
      {QStringLiteral("ax_clear_guard_ms"), c.axClearGuardMs},
      {QStringLiteral("ax_response_timeout_ms"), c.axResponseTimeoutMs},
      {QStringLiteral("hx_acquisition"), int(c.hx48Acquisition)},
      {QStringLiteral("hx_adaptive_rx_equalization"), c.hx48AdaptiveRxEqualization},
      {QStringLiteral("hx_dcd_open_margin_db"), c.hx48DcdOpenMarginDb},
      {QStringLiteral("hx_transmit_turnaround_ms"), c.hx48TransmitTurnaroundMs},
      {QStringLiteral("hx_transmit_amplitude"), double(c.hx48TransmitAmplitude)},
      {QStringLiteral("hx_vox_audio_lead_ms"), c.hx48VoxAudioLeadMs},
      {QStringLiteral("rx_profile"), int(c.rxProfile)},
      {QStringLiteral("rx_preemphasis"), c.rxPreemphasis},
      {QStringLiteral("rx_preemphasis_corner_hz"), c.rxPreemphasisCornerHz},
      {QStringLiteral("adaptive_rx_emphasis"), c.adaptiveRxEmphasis},
      {QStringLiteral("payload_crc"), c.payloadCrc},
      {QStringLiteral("whole_channel_wait_seconds"), c.wholeChannelWaitSeconds},
      {QStringLiteral("max_heads"), c.maxHeads},
      {QStringLiteral("other_waveforms"), c.otherWaveforms},
      {QStringLiteral("fsq_listener_fast"), c.fsqListenerFast},
      {QStringLiteral("fsq_listener_mode"), c.fsqListenerMode},
  };
}

// Device indexes can shift when hardware is plugged or unplugged, so the saved keys are looked up
// again in the current list. Returns an empty string on success, or the text to show the user. A
// key saved at index 4 whose device now sits at 6 gets index 6.
QString reResolveAudioDevices(RadioConfig& c, const std::vector<platform::AudioDeviceInfo>& devices) {
  const auto resolve = [&devices](std::int32_t& index, const QString& key, bool input) -> QString {
    // Other negative indexes, such as the system default, name no particular device and stay as
    // they are. kAudioNotConnected goes on, so a device that has come back is found again.
    if (index < 0 && index != kAudioNotConnected) return {};
    int matches = 0;
    int found = -1;
    for (const auto& device : devices) {
      // Devices without channels in the wanted direction are skipped, so an output with the same
      // key does not count as a match for an input.
      if ((input ? device.max_input_channels : device.max_output_channels) <= 0) continue;
      if (audioDeviceKey(device) != key) continue;
      if (matches++ == 0) found = device.index;
    }
    // Two devices with one key cannot be told apart, so the choice is refused instead of taking
    // the first.
    if (matches > 1) {
      index = kAudioNotConnected;
      return audioDeviceAmbiguousText(input, key);
    }
    if (!key.isEmpty()) {
      if (found < 0) {
        index = kAudioNotConnected;
        return audioDeviceNotConnectedText(input, key);
      }
      index = found;
      return {};
    }
    // Reached with an empty key and at most one match: the bare index is all there is to go by. It
    // is kept if the list has a suitable device there, otherwise the system default takes over.
    if (!audioDeviceAt(devices, index, input)) index = kAudioSystemDefault;
    return {};
  };
  // The input goes first and a refusal ends the call, so the output fields are then left as they
  // were.
  QString refusal = resolve(c.inputDevice, c.inputDeviceKey, true);
  if (!refusal.isEmpty()) return refusal;
  const platform::AudioDeviceInfo* in = c.inputDevice >= 0 ? audioDeviceAt(devices, c.inputDevice, true) : nullptr;
  // Emptied when no specific input is selected, so a name from an earlier device does not linger.
  c.inputDeviceName = in ? QString::fromStdString(in->name) : QString();
  return resolve(c.outputDevice, c.outputDeviceKey, false);
}

}  // namespace tandrel::desktop
