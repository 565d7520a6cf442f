// Radio start, first half: the checks, the running copy of the
// configuration, the primary runtime and its service session.

#include <QDir>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/ax25/ax25_frame.h"
#include "core/ax25/ax25_rx_profile.h"
#include "core/runtimes/bearer_ids.h"
#include "core/station/group_name.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_controller_impl.h"
#include "desktop/links/bearer_registry.h"
#include "desktop/links/bearer_selection.h"
#include "desktop/links/radio_technology.h"
#include "desktop/profile/app_paths.h"
#include "desktop/stores/mail/mailbox_folder.h"

namespace tandrel::desktop {

// Group lists are free text: commas, semicolons and whitespace in runs of any length separate the
// names, so "a, b;;c" gives three candidates. Each one is lowered before the canonical test and
// the duplicate search, so "Net net" yields a single "net" if that name is canonical. Names that
// fail the test are dropped without an error, and the rest keep the order of their first
// appearance. An empty text gives an empty list. The FSQ, AX1200 and HX48 options all take their
// groups through here.
std::vector<std::string> parseAxGroups(const QString& text) {
  std::vector<std::string> groups;
  static const QRegularExpression separators(QStringLiteral("[,;\\s]+"));
  for (const QString& part : text.split(separators, Qt::SkipEmptyParts)) {
    const std::string name = lowered(part.toStdString());
    if (!is_canonical_group_name(name)) continue;
    if (std::find(groups.begin(), groups.end(), name) == groups.end()) groups.push_back(name);
  }
  return groups;
}

std::string axSourceNotCallsignText(const QString& base, const QString& source) {
  std::string text = "The AX.25 source must be your station callsign, optionally with an SSID (for example ";
  text += base.toStdString();
  text += "-7). It is currently ";
  text += source.toStdString();
  text += ".";
  return text;
}

namespace {

// The clamp comes before the cast, so a negative setting becomes 1 MiB instead of wrapping to a
// huge unsigned value. The product is formed in 64 bits because the top of the range, 4096 MiB, is
// 4294967296 bytes, one more than 32 bits can hold.
std::uint64_t engineMib(std::int32_t mib) { return static_cast<std::uint64_t>(std::clamp(mib, 1, 4096)) * 1048576u; }

// The parser decides what is a valid address; the parsed result is thrown away and just its
// verdict is used. Callers trim and upper-case the source and destination before asking.
bool engineAxAddressValid(const QString& text) {
  link::ax25::Ax25Address address;
  return link::ax25::Ax25Address::parse(text.toStdString(), address);
}

// The first setting of at least one minute wins: the active window, then the forget window, then
// 1440 minutes, which is a day. With activeMinutes 0 and forgetMinutes 120 the answer is 120. The
// result is never below 1, so callers need no check for zero.
std::int64_t engineHeardWindowMinutes(const RadioConfig& c) {
  if (c.activeMinutes >= 1) return c.activeMinutes;
  if (c.forgetMinutes >= 1) return c.forgetMinutes;
  return 1440;
}

// AX1200, KISS and HX48 sessions share this mapping, while FSQ fills its own auto_reply fields in
// primaryFsqOptions, so a new automatic answer has to be added in both places. One mailbox switch
// opens both writing and reading; private reading is the inverse of the public-read setting.
void engineFillActionPolicy(const RadioConfig& c, StationActionPolicy& policy) {
  policy.enabled = c.autoreply;
  policy.answer_group_signal_reports = c.answerGroupSignalReports;
  policy.mailbox_write = c.mailbox;
  policy.mailbox_read = c.mailbox;
  policy.mailbox_private_read = !c.mailboxReadPublic;
  policy.answer_relayed = c.relayAnswerRelayed;
  policy.heard_window_min = engineHeardWindowMinutes(c);
  policy.answer_heard_list = c.answerHeardList;
  policy.answer_software = c.answerSoftwareVersion;
}


}  // namespace

// The options are built afresh from the configuration passed in, with range limits applied here so
// that out-of-range settings are pulled in instead of refusing the start. startRadio passes its
// running copy, in which a receive-only start has already switched off automatic replies and
// sounding.
FsqEngineOptions EngineController::primaryFsqOptions(const RadioConfig& c) const {
  FsqEngineOptions o;
  o.callsign = c.callsign.trimmed().toLower().toStdString();
  o.subscribed_groups = parseAxGroups(c.fsqGroups);
  apply_fsq_mode(o, c.fsqMode);
  // The clamp keeps the cast inside 0 to 2 whatever number the settings hold.
  o.slot_plan_mode = static_cast<SlotPlanMode>(std::clamp(c.planMode, 0, 2));
  o.rx_emphasis_adaptive = c.adaptiveRxEmphasis;
  configureFsqRxEmphasis(o, c);
  o.payload_crc = c.payloadCrc;
  AppSettings settings;
  // The relay permission is read from the stored settings, not from the configuration. Forwarding
  // needs both this permission and the waveform's own relay switch; the AX1200 and HX48 options
  // follow the same rule.
  const bool relayRefused = !loadAllowRelay(settings);
  o.device_sample_rate = c.sampleRate;
  o.auto_reply.enabled = c.autoreply;
  o.auto_reply.answer_group_signal_reports = c.answerGroupSignalReports;
  o.auto_reply.qth = c.qth.trimmed().toStdString();
  o.auto_reply.qtc = c.qtc.trimmed().toStdString();
  o.auto_reply.relay_enabled = c.relayForwardFsq && !relayRefused;
  o.auto_reply.answer_relayed = c.relayAnswerRelayed;
  o.auto_reply.answer_heard_list = c.answerHeardList;
  o.auto_reply.answer_software = c.answerSoftwareVersion;
  o.auto_reply.mailbox = c.mailbox;
  o.advertise_receipts = c.chatReceipts;
  o.shared_files_advertised = sharedFolderOffered();
  // The heard window is counted in minutes by the helper and in seconds here, so the one-day
  // fallback of 1440 becomes 86400.
  o.auto_reply.heard_window_s = engineHeardWindowMinutes(c) * 60;
  // A negative interval becomes 0 before the cast, which would otherwise turn it into an enormous
  // unsigned number. Ten minutes gives 600 seconds, and a receive-only start gives 0 because
  // startRadio has zeroed soundingMinutes.
  o.presence_interval_s = static_cast<std::uint64_t>(std::max(0, c.soundingMinutes)) * 60u;
  o.presence_status = c.presenceStatus.trimmed().toStdString();
  // A negative setting stands for a wait with no practical end. It is written as the largest
  // signed 64-bit value, not the unsigned maximum, so it still fits if it is held in a signed
  // 64-bit number.
  if (c.wholeChannelWaitSeconds < 0) {
    o.whole_clear_wait_s = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  } else {
    o.whole_clear_wait_s = static_cast<std::uint64_t>(c.wholeChannelWaitSeconds);
  }
  o.head_plan.max_heads = static_cast<std::uint32_t>(std::max(0, c.maxHeads));
  // This window and the forget window pass 0 through when they are unset, unlike heard_window_s
  // above, which falls back to another setting or to a day.
  o.recent_window_s = static_cast<std::uint64_t>(std::max(0, c.activeMinutes)) * 60u;
  o.forget_after_s = static_cast<std::uint64_t>(std::max(0, c.forgetMinutes)) * 60u;
  o.known_callsigns = c.knownCallsigns;
  o.max_learned_callsigns = c.maximumLearnedCallsigns;
  // Retention is at least one day, so a zero or negative setting cannot ask for learned callsigns
  // to be kept for no time at all.
  o.learned_retention_days = static_cast<std::uint64_t>(std::max(1, c.learnedCallsignRetentionDays));
  o.receive_effort = static_cast<std::uint8_t>(c.rxProfile);
  o.ptt_lead_ms = static_cast<std::uint64_t>(std::clamp(c.pttLeadMs, 0, 5000));
  o.ptt_tail_ms = static_cast<std::uint64_t>(derivedPttTail());
  o.store_root = receiveStoreRoot().toStdString();
  o.store_layout = receiveStoreLayout(QStringLiteral("fsq"));
  o.receive_files = c.receiveFiles;
  // The limits for the whole station and for one sender are clamped separately, to 128 and 32, and
  // are not compared with each other. A per-sender value above the total is therefore passed on as
  // it is.
  o.max_incoming_transfers = static_cast<std::uint64_t>(std::clamp(c.maxIncomingTransfers, 1, 128));
  o.max_incoming_per_sender = static_cast<std::uint64_t>(std::clamp(c.maxIncomingPerSender, 1, 32));
  o.incoming_quota_bytes = engineMib(c.incomingQuotaMib);
  o.accept_custody = c.acceptCustody;
  // Seconds become milliseconds after the clamp, so the spacing lies between 30000 and 3600000.
  // The LL suffix makes the product 64-bit.
  o.custody.announce_spacing_ms = std::clamp(c.mailAnnounceRateSeconds, 30, 3600) * 1000LL;
  o.custody.retention_hours = std::clamp(c.mailRetentionHours, 1, 8760);
  // The quiet delay depends on the FSQ mode, whereas AX1200 and HX48 each use one fixed value. A
  // change of mode therefore needs these options built again.
  o.custody.quiet_delay_ms = RadioStartValues::fsqCustodyRecordMs(c.fsqMode);
  // The receivers' signal work runs off the window's thread.
  o.receive_worker = true;
  // As HX48's: an arriving file's writes and flushes never hold the window.
  o.file_store_writer = true;
  return o;
}

// Both AX runtimes, sound card and KISS, come through here, so a rule added here holds for both.
// The address checks come first and throw std::invalid_argument before anything is written to the
// endpoint, policy or profile. During a start, startRadio catches the exception, tears down and
// shows its text to the operator.
void EngineController::fillAxSessionOptions(const RadioConfig& c, transport::ax25::Ax25EndpointConfig& e,
                                            StationActionPolicy& policy, StationActionProfile& profile) const {
  const QString source = c.axSource.trimmed().toUpper();
  if (!engineAxAddressValid(source)) throw std::invalid_argument("AX1200 requires a valid AX.25 source address");
  const QString callsign = c.callsign.trimmed().toUpper();
  if (!callsign.isEmpty()) {
    const QString base = callsign.section(QLatin1Char('-'), 0, 0);
    if (source.section(QLatin1Char('-'), 0, 0) != callsign) {
      throw std::invalid_argument(axSourceNotCallsignText(base, source));
    }
  }
  const QString destination = c.axDestination.trimmed().toUpper();
  if (!engineAxAddressValid(destination)) throw std::invalid_argument("AX1200 requires a valid application identifier");
  std::vector<std::string> path;
  // One bad hop refuses the whole path. Skipping it would send frames along a route the operator
  // did not enter.
  for (const QByteArray& hop : parseAx25Path(c.digipeaterPath)) {
    if (!engineAxAddressValid(QString::fromUtf8(hop))) {
      throw std::invalid_argument("AX1200 digipeater path contains an invalid address");
    }
    path.push_back(hop.toStdString());
  }
  AppSettings settings;
  const bool relayRefused = !loadAllowRelay(settings);
  // The same source goes in twice: in lower case as the station's callsign and in upper case as
  // the frame address. An SSID, if present, stays in both.
  e.local_callsign = source.toLower().toStdString();
  e.source_address = source.toStdString();
  e.destination_address = destination.toStdString();
  e.digipeater_path = std::move(path);
  e.aprs_mode = c.aprsCoexistence;
  e.chat_format = c.axProtocolPreference;
  // APRS coexistence overrides the operator's own switches: file reception, application relay and
  // automatic signal reports all stay off while it is on, even if each is enabled by itself.
  e.accept_files = c.receiveFiles && !c.aprsCoexistence;
  e.store_root = receiveStoreRoot().toStdString();
  e.store_layout = receiveStoreLayout(QStringLiteral("ax1200"));
  // As HX48's and FSQ's: an arriving file's writes and flushes never hold the window.
  e.file_store_writer = true;
  e.max_incoming_files = static_cast<std::uint64_t>(std::clamp(c.maxIncomingTransfers, 1, 128));
  e.max_incoming_per_sender = static_cast<std::uint64_t>(std::clamp(c.maxIncomingPerSender, 1, 32));
  e.max_incoming_file_bytes = engineMib(c.incomingQuotaMib);
  e.max_outgoing_files = static_cast<std::uint64_t>(std::clamp(c.maxOutgoingFiles, 1, 128));
  e.max_outgoing_file_bytes = engineMib(c.outgoingQuotaMib);
  // Each of these three values is clamped to a range that fits in eight bits before it is
  // narrowed, so a setting of 300 for the window becomes 255 and not 44. Zero parity blocks is
  // allowed, but a group has at least one data block.
  e.parity_group = static_cast<std::uint8_t>(std::clamp(c.axFecDataBlocks, 1, 32));
  e.parity_blocks = static_cast<std::uint8_t>(std::clamp(c.axFecParityBlocks, 0, 16));
  e.fragment_window = static_cast<std::uint8_t>(std::clamp(c.axFileWindow, 1, 255));
  e.ack_timeout_direct_ms = static_cast<std::uint64_t>(std::clamp(c.axResponseTimeoutMs, 200, 30000));
  e.subscribed_groups = parseAxGroups(c.axGroups);
  e.custody_mail_flag = c.acceptCustody;
  e.custody_mail.announce_spacing_ms = static_cast<std::uint64_t>(std::clamp(c.mailAnnounceRateSeconds, 30, 3600)) * 1000u;
  e.custody_mail.retention_hours = static_cast<std::uint64_t>(std::clamp(c.mailRetentionHours, 1, 8760));
  e.custody_mail.quiet_delay_ms = static_cast<std::uint64_t>(RadioStartValues::kAxCustodyRecordMs);
  // The operator's listen-before-transmit time holds for every frame, with or
  // without digipeaters.
  const std::chrono::milliseconds clearGuard(std::clamp(c.axClearGuardMs, 0, 5000));
  e.scheduler.direct.clear_wait = clearGuard;
  e.scheduler.via_digipeaters.clear_wait = clearGuard;
  // Three conditions must agree before frames are relayed: the AX1200 relay switch, no APRS
  // coexistence, and the stored relay permission.
  e.application_relay = c.relayForwardAx1200 && !c.aprsCoexistence && !relayRefused;
  e.maximum_relay_hops = static_cast<std::uint8_t>(std::clamp(c.axMaximumRelayHops, 1, 8));
  // The link has a say as well: if its requirements do not list signal reports, the operator's
  // switch has no effect.
  e.automatic_signal_reports = c.axAutomaticSignalReports && !c.aprsCoexistence &&
                               ax25_link_requirements(c.technology, c.linkKind).signal_reports;
  e.signal_report_interval_s = std::clamp(c.axSignalReportIntervalSeconds, 5, 3600);
  profile.qth = c.qth.trimmed().toStdString();
  profile.qtc = c.qtc.trimmed().toStdString();
  engineFillActionPolicy(c, policy);
}

// The missing-callsign check throws before any option is filled, and startRadio turns that into an
// error message. These options cover the modem and keying; groups, files, mail and relaying go to
// the service session through hxServiceOptions.
Hx48RadioRuntimeOptions EngineController::hxRuntimeOptions(const RadioConfig& c) const {
  if (c.callsign.trimmed().isEmpty()) throw std::invalid_argument("HX48 requires a station callsign");
  Hx48RadioRuntimeOptions o;
  o.device_sample_rate_hz = c.sampleRate;
  applyHx48TransmitOptions(c, o);
  o.ptt_tail = std::chrono::milliseconds(derivedPttTail());
  o.transmit_turnaround = std::chrono::milliseconds(std::clamp(c.hx48TransmitTurnaroundMs, 0, 30000));
  o.modem.kind = ModemKind::hx48;
  o.modem.hx48_mode = c.hx48Profile.mode;
  o.modem.hx48_fec = c.hx48Profile.fec;
  o.modem.hx48_acquisition = c.hx48Acquisition;
  o.modem.hx48_adaptive_rx_equalization = c.hx48AdaptiveRxEqualization;
  o.modem.hx48_dcd_open_margin_db = c.hx48DcdOpenMarginDb;
  return o;
}

// HX48 has no group list or hop limit of its own: both are read from the AX settings, so a change
// to axGroups or axMaximumRelayHops affects both waveforms.
hx48::Hx48ServiceSessionOptions EngineController::hxServiceOptions(const RadioConfig& c) const {
  hx48::Hx48ServiceSessionOptions o;
  AppSettings settings;
  const bool relayRefused = !loadAllowRelay(settings);
  o.callsign = c.callsign.trimmed().toLower().toStdString();
  o.subscribed_groups = parseAxGroups(c.axGroups);
  applyHxPresenceOptions(o, c);
  o.receive_store_root = receiveStoreRoot().toStdString();
  o.receive_store_layout = receiveStoreLayout(QStringLiteral("hx48"));
  o.receive_files = c.receiveFiles;
  // The receive store's disk work runs on its own thread, so an arriving file
  // never holds the window's thread.
  o.file_store_writer = true;
  o.max_incoming_transfers = static_cast<std::uint64_t>(std::clamp(c.maxIncomingTransfers, 1, 128));
  o.max_incoming_per_sender = static_cast<std::uint64_t>(std::clamp(c.maxIncomingPerSender, 1, 32));
  o.incoming_quota_bytes = engineMib(c.incomingQuotaMib);
  o.mail.accept_custody = c.acceptCustody;
  o.mail.announce_spacing_ms = std::clamp(c.mailAnnounceRateSeconds, 30, 3600) * 1000LL;
  o.mail.retention_hours = std::clamp(c.mailRetentionHours, 1, 8760);
  o.mail.quiet_delay_ms = RadioStartValues::kHxCustodyRecordMs;
  o.application_relay_enabled = c.relayForwardHx48 && !relayRefused;
  o.maximum_relay_hops = static_cast<std::uint8_t>(std::clamp(c.axMaximumRelayHops, 1, 8));
  o.station_action_profile.qth = c.qth.trimmed().toStdString();
  o.station_action_profile.qtc = c.qtc.trimmed().toStdString();
  StationActionPolicy& policy = o.station_action_policy;
  engineFillActionPolicy(c, policy);
  // The offer flags and the capability word are worked out once, when the options are built, from
  // the configuration and the state of the shared folder at that moment.
  o.presence_flags = RadioStartValues::hx48OfferFlags(c, sharedFolderOffered(), true);
  o.capability_flags = RadioStartValues::hx48CapabilityWord(c, true);
  return o;
}

// The folder is created first, so a station's first start has a directory for the store to use.
// The caller owns the result and must keep it alive for as long as a session uses it, since
// sessions are handed a plain pointer.
std::unique_ptr<transport::ax25::FileSystemAx25MailboxStore> EngineController::openActionMailbox(
    const char* folder) const {
  const QString dir = QDir(paths::mailboxDir()).filePath(QString::fromLatin1(folder));
  QDir().mkpath(dir);
  auto store = std::make_unique<transport::ax25::FileSystemAx25MailboxStore>(dir.toStdString(),
                                                                            RadioStartValues::mailboxLimits());
  return store;
}

// FSQ takes its mailbox as single entries copied from disk into the engine's session, while AX1200
// and HX48 are given a store object. It therefore has to run after the engine has been built.
void EngineController::loadFsqMailboxEntries(FsqEngine& fsq) const {
  for (const auto& [name, text] : mailbox::loadEntries(paths::mailboxDir())) fsq.session().set_mailbox_entry(name, text);
}

// A start either completes or reports its reason through errorOccurred; a std::exception raised
// while building does not reach the caller. The order is: refuse what can be refused early, stop
// the old run, take the configuration, build the runtime and then its session, and finally open
// the input and output.
void EngineController::startRadio(const RadioConfig& config) {
  const std::string memoryKey = config.callsign.trimmed().toLower().toStdString();
  // The repeat memory belongs to one callsign and outlives restarts. Trimming and lowering mean
  // that " N0CALL" and "n0call" keep the same memory. A different callsign gets a new object
  // instead of a cleared one, so a holder of the old pointer does not see it change.
  if (memoryKey != repeatMemoryCallsign) {
    repeatMemory = std::make_shared<SharedRepeatMemory>();
    repeatMemoryCallsign = memoryKey;
  }
  // This check stands before stop(), so a refusal here leaves a session in progress alone. The two
  // refusals further down come after it.
  if (const QString damaged = damagedStoreKeepingNothing(); !damaged.isEmpty()) {
    Q_EMIT errorOccurred(tr("%1 is damaged, so nothing heard would be kept. Set it aside and start a new one first "
                            "\u2014 the radio has not been started.")
                             .arg(damaged));
    return;
  }
  if (running()) stop();
  // Mode changes that are still waiting survive when this start is part of a rebuild or a restart
  // on the same devices. A start for any other reason drops them.
  if (!rebuilding && !restartingOnSameDevices) dropWaitingModeChanges();
  if (config.pttMode == 2 && config.rigBackend == RigBackend::none) {
    Q_EMIT errorOccurred(tr("Keying is set to CAT, but rig control has no backend. Choose flrig or rigctld under Rig "
                            "control, or pick another keying mode \u2014 the radio has not been started."));
    return;
  }
  const QString providerId = QString::fromUtf8(provider_id_for(config.technology, config.linkKind).data(),
                                               static_cast<qsizetype>(provider_id_for(config.technology, config.linkKind).size()));
  // The provider id, made from the technology and link kind, selects the runtime to build. A kind
  // of None brings its own error text, which is shown as it is.
  const RuntimeProduct product = runtime_product_for(providerId);
  if (product.kind == RuntimeProductKind::None) {
    Q_EMIT errorOccurred(product.error);
    return;
  }
  // The running copy is taken only once the start succeeds: a start that
  // throws below must leave the own addresses on the configuration that ran.
  const RadioConfig previousConfig = radioConfig;
  const bool previousLoaded = radioConfigLoaded;
  const std::optional<bool> previousAutoreply = autoreplySwitch;
  try {
    // The builders below and startRadioIo read radioConfig, not the parameter, so the copy must be
    // in place before any of them runs. Later adjustments touch this copy alone and leave the
    // caller's configuration as it was.
    radioConfig = config;
    radioConfigLoaded = true;
    autoreplySwitch = config.autoreply;
    // A restart on the same devices keeps the recovery count, so repeated restarts add up. Any
    // other start begins again from zero.
    if (!restartingOnSameDevices) {
      rxRecoveryCheckPending = true;
      rxRecoveryRestarts = 0;
    }
    groupSignalReports.set_request_interval(std::chrono::minutes(radioConfig.groupSignalReportLimitMinutes));
    const Ax25LinkRequirements needs = ax25_link_requirements(radioConfig.technology, radioConfig.linkKind);
    // Choosing no output device makes the run receive-only, which matters just for links that use
    // the sound card. The switches must be cleared before buildPrimaryRuntime reads them: with
    // soundingMinutes still at 10, FSQ would be built with a presence interval of 600 seconds.
    if (needs.audio_devices && config.outputDevice == platform::PortAudioDuplexStream::kNoOutput) {
      radioConfig.autoreply = false;
      radioConfig.presenceEnabled = false;
      radioConfig.soundingMinutes = 0;
      receiveOnly = true;
    } else {
      receiveOnly = false;
    }
    // Neither the dial frequency nor the mode is known yet, so both are passed as empty. The rig's
    // update handler in startRadioIo calls this again with real values.
    refreshCompanionTxPolicy(std::nullopt, std::nullopt);
    // The runtime comes before the session because the service session is constructed around a
    // reference to it.
    buildPrimaryRuntime(product.kind);
    buildPrimarySession(providerId);
    const auto source = receiveSourceOf(radioConfig.technology);
    const int attenuation = std::clamp(radioConfig.txAttenuationDb, 0, 45);
    // The clamped value is written back to both the general field and the slot of this waveform,
    // so the two agree before the gain is applied. A setting of 60 dB becomes 45 in both.
    radioConfig.txAttenuationDb = attenuation;
    radioConfig.txAttenuationByWaveformDb[static_cast<std::size_t>(source)] = attenuation;
    applyTxGain(source);
    if (FsqEngine* fsq = engine()) loadFsqMailboxEntries(*fsq);
    startRadioIo();
  } catch (const std::exception& error) {
    // Whatever was partly built goes first, then the earlier configuration comes back, and the
    // message is sent last, so a slot that reacts to the error finds the old values in place.
    tearDownFailedStart();
    radioConfig = previousConfig;
    radioConfigLoaded = previousLoaded;
    autoreplySwitch = previousAutoreply;
    reportStartException(error);
  }
}

// Fills the primaryRuntime slot, which the rest of the controller reads through engine(),
// hxRuntime(), axRuntime() and kissRuntime(). The option builders run before the slot is assigned,
// so a setting that makes them throw leaves the slot untouched.
void EngineController::buildPrimaryRuntime(RuntimeProductKind kind) {
  switch (kind) {
    case RuntimeProductKind::FsqEngine: {
      auto fsq = std::make_unique<FsqEngine>(primaryFsqOptions(radioConfig));
      fsq->set_monitor_squelch_db(radioConfig.squelch);
      impl_->primaryRuntime = std::move(fsq);
      shareRepeatMemory();
      knownCallsignRevision = 0;
      // The local pointer is empty after the move above, so the engine is reached through its
      // accessor. Link quality measured earlier is handed over if there is any, so a restart does
      // not begin without it.
      if (linkQualityKept.station_count() > 0) engine()->restore_link_quality(linkQualityKept);
      return;
    }
    case RuntimeProductKind::Hx48RadioRuntime:
      // HX48 gets its link quality and repeat memory later, in buildPrimarySession, because its
      // service session does not exist yet.
      impl_->primaryRuntime = std::make_unique<Hx48RadioRuntime>(hxRuntimeOptions(radioConfig));
      return;
    case RuntimeProductKind::Ax1200RadioRuntime:
    case RuntimeProductKind::Ax25KissRuntime: buildAxPrimary(kind); return;
    case RuntimeProductKind::None: return;
  }
}

// The shared AX options are filled first, so a bad address throws before the sound-card settings
// are touched. The lead is limited to 0 to 5000 ms, as for FSQ.
Ax1200RadioRuntimeOptions EngineController::ax1200Options(const RadioConfig& config) const {
  Ax1200RadioRuntimeOptions o;
  fillAxSessionOptions(config, o.endpoint, o.station_actions, o.station_action_profile);
  o.device_sample_rate_hz = config.sampleRate;
  o.ptt_lead = std::chrono::milliseconds(std::clamp(config.pttLeadMs, 0, 5000));
  o.ptt_tail = std::chrono::milliseconds(derivedPttTail());
  apply_rx_profile(config.rxProfile, o.modem);
  // The receiver's signal processing stays off the window's thread.
  o.receive_worker = true;
  return o;
}

void EngineController::buildAxPrimary(RuntimeProductKind kind) {
  if (kind == RuntimeProductKind::Ax1200RadioRuntime) {
    impl_->primaryRuntime = std::make_unique<Ax1200RadioRuntime>(ax1200Options(radioConfig));
  } else {
    Ax25KissRuntimeOptions o;
    // No sample rate, lead or tail is set for this runtime: the external TNC does the keying and
    // has the modem.
    fillAxSessionOptions(radioConfig, o.endpoint, o.station_actions, o.station_action_profile);
    // KISS carries the port in four bits of its command byte, hence the range of 0 to 15.
    o.kiss_port = static_cast<std::uint8_t>(std::clamp(radioConfig.kissPort, 0, 15));
    o.transmit_handover_allowance = std::chrono::milliseconds(std::clamp(radioConfig.kissHandoverAllowanceMs, 0, 30000));
    impl_->primaryRuntime = std::make_unique<Ax25KissRuntime>(std::move(o));
  }
  shareRepeatMemory();
  Ax25ApplicationSession& session = *axSession();
  applyAutomaticTrafficHold();
  // The store is opened once and kept by the controller across later starts. The session borrows
  // the plain pointer, so the store has to outlive it.
  if (!axMailboxStore) axMailboxStore = openActionMailbox("ax1200");
  session.set_mailbox_store(axMailboxStore.get());
  if (linkQualityKept.station_count() > 0) session.restore_link_quality(linkQualityKept);
  installLibraryHost();
  if (Ax1200RadioRuntime* ax = axRuntime()) ax->set_transmit_enabled(true, now());
  // The link is opened after the mailbox, link quality and library host are in place, so the
  // session is ready when frames begin to arrive. It can throw, which refuses the whole start.
  if (Ax25KissRuntime* kiss = kissRuntime()) startKissLink(*kiss);
  lastPresenceAt = now();
}

// Wraps the runtime built just before in the common session interface, with the capabilities of
// the bearer that matches the provider id. The first accessor to return a runtime decides which
// wrapper is made.
void EngineController::buildPrimarySession(const QString& providerId) {
  const BearerDescriptor* bearer = find_bearer(providerId);
  if (!bearer) return;
  std::unique_ptr<IZvkServiceSession> session;
  // The common interface hides the calls that are particular to HX48, so a second, non-owning
  // pointer of the concrete type is kept. It must be changed together with primarySession, which
  // owns the object.
  hx48::Hx48ServiceSession* hxView = nullptr;
  if (Hx48RadioRuntime* hx = hxRuntime()) {
    auto hxSession = std::make_unique<hx48::Hx48ServiceSession>(*hx, hxServiceOptions(radioConfig), bearer->capabilities);
    hxView = hxSession.get();
    hxSession->set_automatic_tx_budget(txBudget);
    if (linkQualityKept.station_count() > 0) hxSession->restore_link_quality(linkQualityKept);
    if (!hxMailboxStore) hxMailboxStore = openActionMailbox("hx48");
    hxSession->set_station_action_mailbox(hxMailboxStore.get());
    session = std::move(hxSession);
  } else if (FsqEngine* fsq = engine()) {
    session = std::make_unique<FsqServiceSessionAdapter>(*fsq, bearer->capabilities);
  } else if (Ax25ApplicationSession* ax = axSession()) {
    // Request ids come from a counter in the controller, so a replaced session continues the
    // numbering instead of starting again.
    session = std::make_unique<AxServiceSessionAdapter>(*ax, bearer->capabilities, radioConfig.axDeliveryMode,
                                                        [this] { return nextClientRequestId++; });
  }
  // The old session is held until both pointers refer to the new one, and then destroyed. Code
  // that runs during its destruction therefore does not find the controller pointing at a dying
  // object.
  std::unique_ptr<IZvkServiceSession> previous = std::move(impl_->primarySession);
  impl_->primarySession = std::move(session);
  impl_->primaryHxSession = hxView;
  previous.reset();
  if (hxView) shareRepeatMemory();
  // Every primary gets the library's host, FSQ's too: the host holds the
  // sharing choices the companions' sessions ask about.
  installLibraryHost();
  if (hxView) {
    // HX48 may transmit only outside net mode, and the permission is given once its session is
    // installed. The AX1200 runtime is enabled without that condition in buildAxPrimary.
    if (Hx48RadioRuntime* hx = hxRuntime()) hx->set_transmit_enabled(!netMode, now());
  }
}

}  // namespace tandrel::desktop
