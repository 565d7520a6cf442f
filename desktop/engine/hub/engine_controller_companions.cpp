// The multi-receive companions: the two waveforms the station is not
// sending on listen on the same input, and answer where the operator's
// multi-receive choice allows it.

#include <cmath>
#include <stdexcept>

#include "core/ax25/ax25_frame.h"
#include "core/fsq/fsq_mode.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_controller_impl.h"
#include "desktop/links/bearer_registry.h"
#include "desktop/links/radio_technology.h"

namespace tandrel::desktop {

namespace {

// Builds and starts the receivers for the two waveforms the station is not sending on. The option
// builders take the primary's options, adjust them for listening, and switch off automatic answers
// unless otherWaveforms is 2. startAudioCompanions then creates each runtime, restores shared
// state, and puts a service session on top where a bearer is registered. Bad addresses are thrown
// as exceptions, which the start steps catch, so one waveform can fail with a notice while the
// other still starts.
float engineCompanionGain(const RadioConfig& config, ReceiveSource source) {
  // Attenuation is held to 0 through 45 dB, then turned into an amplitude factor: 20 dB gives 0.1,
  // and a negative setting counts as 0 dB, a gain of 1.
  const int db = std::clamp(config.txAttenuationByWaveformDb[static_cast<std::size_t>(source)], 0, 45);
  return std::pow(10.0f, -static_cast<float>(db) / 20.0f);
}

// Only the verdict matters; the parsed address is thrown away.
bool engineValidAx(const QString& text) {
  link::ax25::Ax25Address address;
  return link::ax25::Ax25Address::parse(text.toStdString(), address);
}

}  // namespace

// Returns the upper-case AX.25 source or throws std::invalid_argument. The base call comes from
// the FSQ identity, or the callsign if that is blank, cut at the first slash and then the first
// hyphen: "n0call/p" gives N0CALL. A blank source becomes the base.
QString companionAxSource(const RadioConfig& config) {
  QString base = config.fsqIdentity.trimmed();
  if (base.isEmpty()) base = config.callsign.trimmed();
  base = base.toUpper().section(QLatin1Char('/'), 0, 0).section(QLatin1Char('-'), 0, 0);
  QString source = config.axSource.trimmed().toUpper();
  if (source.isEmpty()) source = base;
  if (!engineValidAx(source)) {
    std::string text = "The AX.25 source ";
    text += source.toStdString();
    text += " is not an address AX.25 can carry.";
    throw std::invalid_argument(text);
  }
  // The source may differ from the base only in its suffix: with base N0CALL, N0CALL-7 passes and
  // N1CALL-7 throws. An empty base skips this check.
  if (!base.isEmpty() && source.section(QLatin1Char('-'), 0, 0) != base) {
    throw std::invalid_argument(axSourceNotCallsignText(base, source));
  }
  return source;
}

FsqEngineOptions EngineController::companionFsqOptions(const RadioConfig& config) const {
  FsqEngineOptions o = primaryFsqOptions(config);
  QString name = config.fsqIdentity.trimmed();
  if (name.isEmpty()) name = config.callsign.trimmed();
  o.callsign = name.toLower().toStdString();
  const auto listener = fsq_mode_from_label(config.fsqListenerMode.toStdString());
  // A listener label that names no known mode falls back to the primary's FSQ mode. The speed and
  // slot settings follow this call, so they hold whatever the mode sets.
  apply_fsq_mode(o, listener.value_or(config.fsqMode));
  o.head_plan.other_speeds = config.fsqListenerFast;
  o.slot_plan_mode = SlotPlanMode::single_slot;
  // Only the value 2 lets a companion answer by itself; with any other value it still listens but
  // does not auto-reply, relay or advertise receipts.
  if (config.otherWaveforms != 2) {
    o.auto_reply.enabled = false;
    o.auto_reply.relay_enabled = false;
    o.advertise_receipts = false;
  }
  return o;
}

Ax1200RadioRuntimeOptions EngineController::companionAxOptions(const RadioConfig& config) const {
  // The primary's builder checks the source against the station callsign;
  // a companion takes its own source and checks it the same way.
  RadioConfig forAx = config;
  forAx.axSource = companionAxSource(config);
  // The callsign is replaced by the source without its suffix, so the primary builder's check
  // compares the source with its own base.
  forAx.callsign = forAx.axSource.section(QLatin1Char('-'), 0, 0);
  const QString destination = config.axDestination.trimmed().toUpper();
  if (!engineValidAx(destination)) throw std::invalid_argument("invalid AX.25 destination address");
  for (const QByteArray& hop : parseAx25Path(config.digipeaterPath)) {
    if (!engineValidAx(QString::fromUtf8(hop))) throw std::invalid_argument("invalid AX.25 digipeater path");
  }
  Ax1200RadioRuntimeOptions o = ax1200Options(forAx);
  o.endpoint.automatic_signal_reports = config.axAutomaticSignalReports && !config.aprsCoexistence;
  // An interval of 2 becomes 5 seconds and one of 7200 becomes 3600.
  o.endpoint.signal_report_interval_s = std::clamp(config.axSignalReportIntervalSeconds, 5, 3600);
  // This must stay after the report setting above, because it overrides a configured true.
  if (config.otherWaveforms != 2) {
    o.station_actions.enabled = false;
    o.endpoint.application_relay = false;
    o.endpoint.automatic_signal_reports = false;
  }
  return o;
}

hx48::Hx48ServiceSessionOptions EngineController::companionHxServiceOptions(const RadioConfig& config) const {
  hx48::Hx48ServiceSessionOptions o = hxServiceOptions(config);
  if (config.otherWaveforms != 2) {
    o.station_action_policy.enabled = false;
    o.application_relay_enabled = false;
    // The flag words are rebuilt along with the switches; otherwise they would keep the values
    // hxServiceOptions gave them.
    o.capability_flags = RadioStartValues::hx48CapabilityWord(config, false);
    o.presence_flags = RadioStartValues::hx48OfferFlags(config, sharedFolderOffered(), false);
  }
  return o;
}

// Does nothing on a KISS runtime or with multi-receive off. The two start steps that run are
// independent, each with its own try block.
void EngineController::startAudioCompanions(const RadioConfig& config) {
  if (kissRuntime() || !multiReceiveOn) return;
  const SteadyTime at = now();

  const auto startFsq = [&] {
    try {
      auto fsq = std::make_unique<FsqEngine>(companionFsqOptions(config));
      impl_->companionFsqEngine = std::move(fsq);
      // This takes no argument, so the new engine must already be in its member to be included.
      shareRepeatMemory();
      impl_->companionFsqEngine->set_tx_gain(engineCompanionGain(config, ReceiveSource::fsq));
      knownCallsignRevision = 0;
      if (linkQualityKept.station_count() > 0) impl_->companionFsqEngine->restore_link_quality(linkQualityKept);
      impl_->companionFsqEngine->session().set_transmit_start_permitted(false);
      // Any one of net mode, receive-only or a denied transmit permission is enough to turn this
      // on. In companionTxAllowed, index 0 is FSQ, 1 is AX1200 and 2 is HX48.
      impl_->companionFsqEngine->set_net_mode(netMode || receiveOnly || !companionTxAllowed[0]);
      // Without a registered bearer there is no session adapter, but the engine stays up and goes
      // on listening.
      if (const BearerDescriptor* bearer = find_bearer(QString::fromLatin1(kProviderNativeFsq))) {
        impl_->companionFsqSession =
            std::make_unique<FsqServiceSessionAdapter>(*impl_->companionFsqEngine, bearer->capabilities);
      }
      loadFsqMailboxEntries(*impl_->companionFsqEngine);
    } catch (const std::exception& error) {
      // The adapter was built over the engine, so it goes first; a start that fails halfway leaves
      // neither behind.
      impl_->companionFsqSession.reset();
      impl_->companionFsqEngine.reset();
      Q_EMIT noticeOccurred(tr("Multi-receive is not listening on FSQ: %1").arg(QString::fromUtf8(error.what())));
    }
  };
  const auto startAx = [&] {
    try {
      impl_->companionAx1200Runtime = std::make_unique<Ax1200RadioRuntime>(companionAxOptions(config));
      impl_->companionAx1200Runtime->set_tx_gain(engineCompanionGain(config, ReceiveSource::ax1200));
      impl_->companionAx1200Runtime->set_transmit_enabled(false, at);
      shareRepeatMemory();
      Ax25ApplicationSession& session = impl_->companionAx1200Runtime->session();
      if (linkQualityKept.station_count() > 0) session.restore_link_quality(linkQualityKept);
      session.set_automatic_traffic_held(netMode || receiveOnly || !companionTxAllowed[1]);
      // The mailbox is opened once and reused on later starts. The session gets a plain pointer,
      // so the store must outlive it.
      if (!axMailboxStore) axMailboxStore = openActionMailbox("ax1200");
      session.set_mailbox_store(axMailboxStore.get());
      if (const BearerDescriptor* bearer = find_bearer(QString::fromLatin1(kProviderNativeAx1200))) {
        impl_->companionAxSession = std::make_unique<AxServiceSessionAdapter>(
            session, bearer->capabilities, config.axDeliveryMode, [this] { return nextClientRequestId++; });
      }
    } catch (const std::exception& error) {
      impl_->companionAxSession.reset();
      impl_->companionAx1200Runtime.reset();
      Q_EMIT noticeOccurred(tr("Multi-receive is not listening on AX1200: %1").arg(QString::fromUtf8(error.what())));
    }
  };
  const auto startHx = [&] {
    try {
      Hx48RadioRuntimeOptions runtimeOptions = hxRuntimeOptions(config);
      // The gain goes in through the options here, so it must be set before the runtime is built.
      runtimeOptions.tx_gain = engineCompanionGain(config, ReceiveSource::hx48);
      impl_->companionHx48Runtime = std::make_unique<Hx48RadioRuntime>(runtimeOptions);
      // Enabling follows the operator's permission, yet starting a transmission is still barred on
      // the next line.
      impl_->companionHx48Runtime->set_transmit_enabled(companionTxAllowed[2], at);
      impl_->companionHx48Runtime->set_transmit_start_permitted(false);
      // Built before the bearer lookup, so an exception here drops the HX48 runtime even when no
      // bearer is registered.
      hx48::Hx48ServiceSessionOptions options = companionHxServiceOptions(config);
      if (const BearerDescriptor* bearer = find_bearer(QString::fromLatin1(kProviderNativeHx48))) {
        impl_->companionHxSession = std::make_unique<hx48::Hx48ServiceSession>(
            *impl_->companionHx48Runtime, std::move(options), bearer->capabilities);
        shareRepeatMemory();
        if (linkQualityKept.station_count() > 0) impl_->companionHxSession->restore_link_quality(linkQualityKept);
        impl_->companionHxSession->set_automatic_traffic_held(netMode || receiveOnly || !companionTxAllowed[2]);
        if (!hxMailboxStore) hxMailboxStore = openActionMailbox("hx48");
        impl_->companionHxSession->set_station_action_mailbox(hxMailboxStore.get());
      }
    } catch (const std::exception& error) {
      impl_->companionHxSession.reset();
      impl_->companionHx48Runtime.reset();
      Q_EMIT noticeOccurred(tr("Multi-receive is not listening on HX48: %1").arg(QString::fromUtf8(error.what())));
    }
  };

  switch (config.technology) {
    case RadioTechnology::Ax1200:
      startFsq();
      startHx();
      break;
    case RadioTechnology::Hx48:
      startFsq();
      startAx();
      break;
    // Covers every technology other than AX1200 and HX48, so the FSQ companion is not started for
    // those.
    default:
      startAx();
      startHx();
      break;
  }
  // Both calls come after the switch, so they run once the companions have either started or been
  // dropped.
  installCompanionLibraryHosts();
  applyAutomaticTrafficPolicy();
}

}  // namespace tandrel::desktop
