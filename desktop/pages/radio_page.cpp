/*
 * Turns the saved settings into one RadioConfig and starts, stops or restarts the engine with it.
 * The settings are read afresh for each start, so an edit reaches the radio at the next start or
 * restart and not before. The small readers at the top deal with missing keys, unreadable numbers
 * and older key names, and radioConfigFromSettings adds ranges and derived values. Status texts
 * are judged by the configuration the engine runs with, not by the saved one. The methods that use
 * the engine first check that there is one.
 */
#include "desktop/pages/radio_page.h"

#include <QRegularExpression>
#include <QSet>
#include <QSettings>

#include <algorithm>

#include "desktop/app/app_paths.h"
#include "desktop/app/fsq_mode_ui.h"
#include "desktop/app/relay_settings.h"
#include "desktop/app/station_identity.h"
#include "desktop/engine/engine_controller.h"
#include "desktop/links/radio_technology.h"
#include "desktop/pages/audio_device_scan_scope.h"
#include "desktop/pages/page_placeholder.h"
#include "desktop/stores/known_callsign_settings.h"

namespace tandrel::desktop {

namespace {

// The fallback serves both a missing key and text that is not a number; a stored "0" is kept as 0.
// No range is applied, so a caller that needs one must clamp the result.
int radioPageInt(const QSettings& s, const char* key, int fallback) {
  bool ok = false;
  const int value = s.value(QLatin1String(key), fallback).toInt(&ok);
  return ok ? value : fallback;
}

// The fallback covers a missing key alone. Qt reads empty text, "0" and "false" as false and other
// text as true, so an unknown word counts as true.
bool radioPageBool(const QSettings& s, const char* key, bool fallback) {
  return s.value(QLatin1String(key), fallback).toBool();
}

// A key that exists but is blank stays blank; the fallback is for a missing key.
QString radioPageText(const QSettings& s, const char* key, const QString& fallback = QString()) {
  return s.value(QLatin1String(key), fallback).toString().trimmed();
}

// A files key that older versions kept under "ax1200/", kept in range.
int radioPageFilesLimit(const QSettings& s, const char* name, int fallback, int low, int high) {
  const QString key = QStringLiteral("files/%1").arg(QLatin1String(name));
  const QString legacy = QStringLiteral("ax1200/%1").arg(QLatin1String(name));
  bool ok = false;
  // The new key wins whenever it exists. If it holds something unreadable the result is the
  // fallback, not the older key's value.
  int value = s.value(s.contains(key) ? key : legacy, fallback).toInt(&ok);
  if (!ok) value = fallback;
  // Out-of-range numbers move to the nearest limit: 5000 with limits 1 and 4096 gives 4096.
  return std::clamp(value, low, high);
}

// Joins the groups of both keys into one list, without regard to case when looking for duplicates.
// The first spelling and the first position win: "Net, OPS" and "ops;dx" give "Net, OPS, dx".
QString radioPageGroups(const QSettings& s) {
  QStringList groups;
  QSet<QString> seen;
  static const QRegularExpression split(QStringLiteral("[,;\\s]+"));
  for (const char* key : {"fsq/subscribed_groups", "ax1200/subscribed_groups"}) {
    for (const QString& part : s.value(QLatin1String(key)).toString().split(split, Qt::SkipEmptyParts)) {
      if (seen.contains(part.toLower())) continue;
      seen.insert(part.toLower());
      groups.append(part);
    }
  }
  return groups.join(QStringLiteral(", "));
}

// The result points into devices, so it must not outlive or be kept across a change of that
// vector. A device whose index matches but has no channels in the wanted direction does not count,
// and the answer is then null.
const platform::AudioDeviceInfo* radioPageDevice(const std::vector<platform::AudioDeviceInfo>& devices, int index,
                                                 bool input) {
  for (const auto& device : devices) {
    if (device.index == index && (input ? device.max_input_channels : device.max_output_channels) > 0) return &device;
  }
  return nullptr;
}

}  // namespace

// Builds the configuration without writing to the settings. Some steps lean on earlier ones, so
// their order matters: technology comes before callsign and attenuation, the FSQ mode before the
// payload check, and the sounding interval before the presence fields.
RadioConfig radioConfigFromSettings(const QSettings& s, const std::vector<platform::AudioDeviceInfo>& devices) {
  RadioConfig c;
  c.technology = savedRadioTechnology(s);
  const StationIdentity identity = load_station_identity(s);
  c.callsign = c.technology == RadioTechnology::Ax1200 ? identity.base : identity.fsqIdentity();
  c.fsqIdentity = identity.fsqIdentity();
  c.axSource = identity.axSource();
  const QString emphasis = radioPageText(s, "rx/emphasis_mode", QStringLiteral("adaptive"));
  // One setting becomes two flags that are never both true: "adaptive" sets the first, "manual"
  // the second, and other text leaves both off.
  c.adaptiveRxEmphasis = emphasis == QLatin1String("adaptive");
  c.rxPreemphasis = emphasis == QLatin1String("manual");
  c.inputDevice = radioPageInt(s, "radio/input", -1);
  c.outputDevice = radioPageInt(s, "radio/output", -1);
  // When the saved index matches no usable input, the index stays in the configuration and the
  // name and key are left as they were constructed.
  if (const auto* in = radioPageDevice(devices, c.inputDevice, true)) {
    c.inputDeviceName = QString::fromStdString(in->name);
    c.inputDeviceKey = audioDeviceKey(*in);
  }
  if (const auto* out = radioPageDevice(devices, c.outputDevice, false)) c.outputDeviceKey = audioDeviceKey(*out);
  // The negative case is cut off before the cast, since -1 would become 4294967295 as an unsigned
  // number.
  c.sampleRate = static_cast<std::uint32_t>(std::max(0, radioPageInt(s, "radio/rate", 48000)));
  c.pttMode = radioPageInt(s, "ptt/mode", 0);
  c.pttPort = radioPageText(s, "ptt/port");
  const int line = radioPageInt(s, "ptt/line", 0);
  // The setting picks a keying line: 0 is RTS, 1 is DTR and 2 is both. Another number leaves both
  // flags false.
  c.pttRts = line == 0 || line == 2;
  c.pttDtr = line == 1 || line == 2;
  c.pttInvert = radioPageBool(s, "ptt/invert", false);
  c.pttLeadMs = radioPageInt(s, "ptt/lead_ms", 100);
  c.pttTailMs = radioPageInt(s, "ptt/tail_ms", 100);
  c.rxPreemphasisCornerHz = radioPageInt(s, "rx/preemphasis_corner_hz", 210);
  const int backend = radioPageInt(s, "rig/backend", 0);
  // Numbers other than 1 and 2 mean no rig control.
  c.rigBackend = backend == 1 ? RigBackend::flrig : backend == 2 ? RigBackend::rigctld : RigBackend::none;
  c.rigHost = radioPageText(s, "rig/host", QStringLiteral("127.0.0.1"));
  // Clamped before narrowing to 16 bits; 65536 would otherwise wrap to 0.
  c.rigPort = static_cast<std::uint16_t>(std::clamp(radioPageInt(s, "rig/port", 0), 0, 65535));
  c.rigPollMs = radioPageInt(s, "rig/poll_ms", 1000);
  c.rigPollWhileTx = radioPageBool(s, "rig/poll_while_tx", false);
  c.planMode = radioPageInt(s, "radio/plan_mode", 1);
  c.fsqMode = savedFsqMode(s);
  c.squelch = s.value(QStringLiteral("radio/squelch"), 3.0).toDouble();
  // Uses the mode stored just above, so the two lines must keep their order.
  c.payloadCrc = payloadCrcForMode(c.fsqMode, savedPayloadCrc(s));
  c.qth = radioPageText(s, "station/qth");
  c.qtc = radioPageText(s, "station/qtc");
  c.autoreply = radioPageBool(s, "station/autoreply", true);
  c.answerGroupSignalReports = radioPageBool(s, "station/answer_group_signal_reports", true);
  bool limitOk = false;
  const qlonglong limit = s.value(QStringLiteral("station/group_signal_report_limit_minutes"), 5).toLongLong(&limitOk);
  static constexpr qlonglong kAllowedLimits[] = {0, 1, 2, 5, 10, 15, 30};
  // Only the listed minutes are taken, and other values become 5 instead of the nearest entry: 7
  // gives 5, and so does 60. A stored 0 is in the list and stays 0.
  c.groupSignalReportLimitMinutes =
      limitOk && std::find(std::begin(kAllowedLimits), std::end(kAllowedLimits), limit) != std::end(kAllowedLimits)
          ? limit
          : 5;
  const RelaySettings relay = loadRelaySettings(s);
  c.relayForwardFsq = relay.forwardFsq;
  c.relayForwardHx48 = relay.forwardHx48;
  c.relayForwardAx1200 = relay.forwardAx1200;
  c.relayAnswerRelayed = relay.answerRelayed;
  c.axMaximumRelayHops = relay.maximumRelayHops;
  c.answerHeardList = radioPageBool(s, "station/answer_heard_list", true);
  c.answerSoftwareVersion = radioPageBool(s, "station/answer_software_version", true);
  c.mailbox = radioPageBool(s, "station/mailbox", true);
  c.mailboxReadPublic = radioPageBool(s, "station/mailbox_read_public", false);
  c.soundingMinutes = radioPageInt(s, "station/sounding_min", 0);
  const int profile = radioPageInt(s, "rx/profile", 2);
  // The range is tested before the cast to the enum. Unlike a clamp, a stored 9 returns to the
  // default 2, not to the top value 4.
  c.rxProfile = static_cast<RxProfile>(profile >= 0 && profile <= 4 ? profile : 2);
  c.activeMinutes = radioPageInt(s, "station/active_min", 120);
  c.forgetMinutes = radioPageInt(s, "station/forget_min", 1440);
  c.wholeChannelWaitSeconds = radioPageInt(s, "channel/whole_clear_wait_s", 30);
  c.maxHeads = radioPageInt(s, "channel/max_heads", 0);
  const QString others = radioPageText(s, "multi_receive/other_waveforms", QStringLiteral("answer"));
  // Unknown words count as "answer". waveformStatusText relies on 2 meaning that the other
  // waveforms also answer.
  c.otherWaveforms = others == QLatin1String("off") ? 0 : others == QLatin1String("listen") ? 1 : 2;
  c.fsqListenerFast = radioPageBool(s, "multi_receive/fsq_listener_fast", true);
  c.fsqListenerMode = radioPageText(s, "multi_receive/fsq_listener_mode");
  c.radioOnHf = radioPageBool(s, "multi_receive/radio_on_hf", false);
  c.fsqRadioOnFm = radioPageBool(s, "multi_receive/fsq_radio_on_fm", false);
  c.hfAutomaticNoRestriction =
      radioPageText(s, "relaying/hf_automatic_traffic") == QLatin1String("no_restriction") ? 1 : 0;
  const int attenuation = radioPageInt(s, "radio/tx_atten_db", 10);
  const char* const attenuationKeys[] = {"radio/tx_atten_fsq_db", "radio/tx_atten_ax1200_db", "radio/tx_atten_hx48_db"};
  // The common attenuation is the fallback for each waveform's own key. With a common value of 10
  // and 6 stored for hx48 alone, the array becomes 10, 10, 6.
  for (std::size_t i = 0; i < 3; ++i) c.txAttenuationByWaveformDb[i] = radioPageInt(s, attenuationKeys[i], attenuation);
  // The technology's number is the index, so the order of attenuationKeys must follow that enum.
  // The clamp keeps the index inside the three entries.
  c.txAttenuationDb = c.txAttenuationByWaveformDb[std::clamp<std::size_t>(std::size_t(c.technology), 0, 2)];
  c.knownCallsigns = loadKnownCallsignEntries(s);
  c.maximumLearnedCallsigns = s.value(QStringLiteral("station/maximum_learned_callsigns"), 128).toUInt();
  c.learnedCallsignRetentionDays = radioPageInt(s, "station/learned_callsign_retention_days", 60);
  c.linkKind = ax25_link_kind_from_setting(radioPageInt(s, "ax1200/link_kind", 0));
  c.bleDeviceId = radioPageText(s, "ax1200/ble/device_id");
  c.serialPort = radioPageText(s, "ax1200/serial/port");
  c.serialBaud = radioPageInt(s, "ax1200/serial/baud", 9600);
  c.tcpHost = radioPageText(s, "ax1200/tcp/host", QStringLiteral("127.0.0.1"));
  c.tcpPort = radioPageInt(s, "ax1200/tcp/port", 8001);
  c.tcpAutoReconnect = radioPageBool(s, "ax1200/tcp/auto_reconnect", true);
  c.bleDeviceName = radioPageText(s, "ax1200/ble/device_name");
  c.bleAutoReconnect = radioPageBool(s, "ax1200/ble/auto_reconnect", true);
  c.kissHandoverAllowanceMs = radioPageInt(s, "ax1200/kiss/handover_allowance_ms", 1500);
  c.kissPort = radioPageInt(s, "ax1200/kiss/port", 0);
  c.aprsCoexistence = radioPageBool(s, "ax1200/aprs_coexistence", false);
  c.axDestination = radioPageText(s, "ax1200/application_destination", QStringLiteral("APZTV1")).toUpper();
  c.digipeaterPath = radioPageText(s, "ax1200/digipeater_path").toUpper();
  c.axProtocolPreference = static_cast<std::uint8_t>(radioPageInt(s, "ax1200/protocol_preference", 0));
  // The chat key decides when it exists, even when it says false. Without it the older number is
  // read, where 2 means verified and the default 1 gives live delivery.
  const bool verified = s.contains(QStringLiteral("chat/default_verified"))
                            ? radioPageBool(s, "chat/default_verified", false)
                            : radioPageInt(s, "ax1200/default_delivery", 1) == 2;
  c.axDeliveryMode = verified ? transport::Ax25DeliveryMode::verified : transport::Ax25DeliveryMode::live;
  // Same rule as for the file limits: the files key goes first, the older name serves when it is
  // absent, and true applies when neither exists.
  c.receiveFiles = s.value(s.contains(QStringLiteral("files/receive")) ? QStringLiteral("files/receive")
                                                                       : QStringLiteral("ax1200/receive_files"),
                           true)
                       .toBool();
  c.acceptCustody = radioPageBool(s, "mail/accept_custody", true);
  c.mailRetentionHours = radioPageInt(s, "mail/retention_hours", 168);
  c.mailAnnounceRateSeconds = radioPageInt(s, "mail/announce_rate_s", 120);
  // The three numbers after the name are fallback, lowest and highest. The per-sender limit below,
  // stored as 100, therefore comes out as 32.
  c.incomingQuotaMib = radioPageFilesLimit(s, "incoming_quota_mib", 64, 1, 4096);
  c.outgoingQuotaMib = radioPageFilesLimit(s, "outgoing_quota_mib", 64, 1, 4096);
  c.maxIncomingTransfers = radioPageFilesLimit(s, "max_incoming_transfers", 16, 1, 128);
  c.maxIncomingPerSender = radioPageFilesLimit(s, "max_incoming_per_sender", 4, 1, 32);
  c.maxOutgoingFiles = radioPageFilesLimit(s, "max_outgoing_files", 16, 1, 128);
  c.axFecDataBlocks = radioPageInt(s, "ax1200/fec_data_blocks", 16);
  c.axFecParityBlocks = radioPageInt(s, "ax1200/fec_parity_blocks", 4);
  c.axGroups = radioPageGroups(s);
  // Both waveforms get the same merged list, so a group saved under either key is in force for
  // both.
  c.fsqGroups = c.axGroups;
  // Clamped so that the cast cannot produce a number beyond the accepted range; a stored 9 becomes
  // 6 here, where the receive profile would return to its default.
  c.hx48Profile.mode = static_cast<Hx48Mode>(std::clamp(radioPageInt(s, "hx48/mode", 4), 0, 6));
  c.hx48Profile.fec = static_cast<Hx48Fec>(std::clamp(radioPageInt(s, "hx48/fec", 2), 0, 3));
  c.hx48Acquisition = static_cast<std::uint8_t>(radioPageInt(s, "hx48/acquisition", 0));
  c.hx48AdaptiveRxEqualization = radioPageBool(s, "hx48/adaptive_rx_equalization", true);
  c.hx48DcdOpenMarginDb = s.value(QStringLiteral("hx48/dcd_open_margin_db"), 0.0).toDouble();
  c.hx48TransmitTurnaroundMs = radioPageInt(s, "hx48/transmit_turnaround_ms", 1500);
  c.hx48TransmitAmplitude = s.value(QStringLiteral("hx48/transmit_amplitude"), 0.8).toFloat();
  c.hx48VoxAudioLeadMs = radioPageInt(s, "hx48/vox_audio_lead_ms", 200);
  c.axFileWindow = radioPageInt(s, "ax1200/file_window", 16);
  c.axResponseTimeoutMs = radioPageInt(s, "ax1200/response_timeout_ms", 1500);
  c.axClearGuardMs = radioPageInt(s, "ax1200/clear_guard_ms", 100);
  // Presence has no interval of its own. It takes the sounding minutes, so the default of 0 turns
  // presence off and 10 means on, every 10 minutes.
  c.presenceIntervalMinutes = c.soundingMinutes;
  c.presenceEnabled = c.soundingMinutes > 0;
  c.presenceStatus = radioPageText(s, "station/presence_status", QStringLiteral("available"));
  c.axAutomaticSignalReports = radioPageBool(s, "ax1200/automatic_signal_reports", false);
  // Kept between 5 seconds and one hour: 2 becomes 5 and 9000 becomes 3600.
  c.axSignalReportIntervalSeconds = std::clamp(radioPageInt(s, "ax1200/signal_report_interval_seconds", 30), 5, 3600);
  return c;
}

RadioPage::RadioPage(EngineController* engine, QWidget* parent) : QWidget(parent), engine_(engine) {
  setObjectName(QStringLiteral("radioPage"));
  fillPlaceholderPage(this, tr("Radio"),
                      tr("The radio's setup comes here: waveform, sound card, keying, receive, rig control and "
                         "the live health of the link. Start uses the saved settings."));
}

// Opens the settings anew at each call and matches the saved device numbers against the device
// list of AudioDeviceScanScope, so nothing is cached in the page.
RadioConfig RadioPage::savedConfig() const {
  const AppSettings settings;
  return radioConfigFromSettings(settings, AudioDeviceScanScope::devices());
}

void RadioPage::startStop() {
  if (!engine_) return;
  // The engine's own state decides between stop and start, not a flag kept in the page, so the two
  // cannot drift apart.
  if (engine_->running()) {
    engine_->stop();
    return;
  }
  engine_->start(savedConfig());
}

void RadioPage::restartIfRunning() {
  if (!engine_ || !engine_->running()) return;
  // Read and checked before the stop. With a blank callsign the method returns here and the radio
  // keeps running with its former configuration, where stopping first would leave it off.
  const RadioConfig config = savedConfig();
  if (config.callsign.trimmed().isEmpty()) return;
  engine_->stop();
  engine_->start(config);
}

// A running engine is restarted with the saved settings; a stopped one is started only if a
// restart was pending, and otherwise stays stopped. The returned text is empty on each path.
QString RadioPage::applyPendingRestart() {
  if (!engine_) return {};
  if (engine_->running()) {
    restartIfRunning();
  } else if (restart_pending_) {
    engine_->start(savedConfig());
  }
  return {};
}

QString RadioPage::waveformStatusText(RadioTechnology technology) const {
  if (engine_ && engine_->running()) {
    // Compared with the running configuration, so a waveform newly chosen in the settings is not
    // called selected until the engine has restarted with it.
    if (engine_->runningConfig().technology == technology) return tr("Selected — what you type goes out here.");
    // A waveform that is not selected can still run beside the selected one; each technology is
    // paired with its own companion query. Without a companion the text falls through to "Not
    // running." although the engine itself runs.
    const bool companion = (technology == RadioTechnology::Fsq && engine_->fsqCompanion()) ||
                           (technology == RadioTechnology::Ax1200 && engine_->axCompanion()) ||
                           (technology == RadioTechnology::Hx48 && engine_->hxCompanion());
    if (companion) {
      return engine_->runningConfig().otherWaveforms == 2 ? tr("Listening and answering.") : tr("Listening only.");
    }
  }
  return tr("Not running.");
}

QVariantMap RadioPage::startTimeSettings() const { return {}; }

void RadioPage::reloadStyleRows() {}
void RadioPage::updateRelayStatus() {}
void RadioPage::refreshStationIdentity() {}
void RadioPage::requestTechnologySwitch(RadioTechnology) {}
void RadioPage::showTab(int) {}
void RadioPage::updateForFsqMode() {}
void RadioPage::reloadHx48Selectors() {}
void RadioPage::reloadForProfile() {}

}  // namespace tandrel::desktop
