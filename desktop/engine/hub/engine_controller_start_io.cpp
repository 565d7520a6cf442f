// Radio start, second half: companions, the sound card and the fan-out,
// transmitter supervision, rig control, the PTT line, the run identity and
// the pump; and how a start that throws is torn down and reported.

#include <QDateTime>

#include <stdexcept>

#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_controller_impl.h"
#include "desktop/links/ble_kiss_client.h"
#include "desktop/links/radio_technology.h"
#include "desktop/links/serial_kiss_client.h"
#include "desktop/links/tcp_kiss_client.h"

namespace tandrel::desktop {

// Opens the link to an external TNC. Each kind checks its own address first and throws if it is
// missing, even when a page already supplies the client; after that, a page's client is left to
// make the connection itself and no second one is created. An exception here travels through
// buildAxPrimary to startRadio, which undoes the start.
void EngineController::startKissLink(Ax25KissRuntime& runtime) {
  const auto reportLinkError = [this](const QString& detail) {
    Q_EMIT errorOccurred(tr("KISS TNC: %1").arg(detail));
  };
  switch (radioConfig.linkKind) {
    case Ax25LinkKind::NetworkKiss: {
      // A port no socket can reach refuses the start with its own cause,
      // whichever client would carry the link.
      if (radioConfig.tcpPort < 1 || radioConfig.tcpPort > 65535)
        throw std::runtime_error(TcpKissClient::invalidPortText(QString::number(radioConfig.tcpPort)).toStdString());
      // As for a serial port: the page's client is told its address only
      // after the start, so an empty one is refused here.
      if (radioConfig.tcpHost.trimmed().isEmpty())
        throw std::runtime_error(TcpKissClient::noAddressText().toStdString());
      if (pageTcpKissClient) return;
      impl_->tcpKissClient = std::make_unique<TcpKissClient>();
      // The runtime is attached before connecting, so the first bytes already have somewhere to
      // go. The client keeps a plain pointer to it, which is why tearDownFailedStart destroys the
      // clients before the runtime.
      impl_->tcpKissClient->setRuntime(&runtime);
      impl_->tcpKissClient->setAutoReconnect(radioConfig.tcpAutoReconnect);
      connect(impl_->tcpKissClient.get(), &TcpKissClient::linkError, this, reportLinkError);
      // The range check above makes this cast exact. Without it, 65536 would become port 0.
      impl_->tcpKissClient->connectToHost(radioConfig.tcpHost.trimmed(),
                                   static_cast<quint16>(radioConfig.tcpPort));
      return;
    }
    case Ax25LinkKind::SerialKiss:
      // Checked here, not by the client: the page's client is handed its
      // port only once the start has succeeded, too late to refuse it.
      if (radioConfig.serialPort.isEmpty())
        throw std::runtime_error(SerialKissClient::noPortChosenText().toStdString());
      if (pageSerialKissClient) return;
      impl_->serialKissClient = std::make_unique<SerialKissClient>();
      impl_->serialKissClient->setRuntime(&runtime);
      impl_->serialKissClient->connectToPort(radioConfig.serialPort, radioConfig.serialBaud);
      // A link that cannot even be tried refuses the start; later failures
      // (the port opens on the link's own thread) reach the operator as errors.
      if (impl_->serialKissClient->phase() == KissLinkPhase::Failed)
        throw std::runtime_error(impl_->serialKissClient->lastError().toStdString());
      // The error signal is connected after the phase check, so a link that fails at once is
      // reported by the exception alone and not a second time through the signal. Bluetooth
      // follows the same order.
      connect(impl_->serialKissClient.get(), &SerialKissClient::linkError, this, reportLinkError);
      return;
    case Ax25LinkKind::BluetoothKiss:
      if (radioConfig.bleDeviceId.isEmpty())
        throw std::runtime_error(BleKissClient::noDeviceChosenText().toStdString());
      if (pageBleKissClient) return;
      impl_->bleKissClient = std::make_unique<BleKissClient>();
      impl_->bleKissClient->setRuntime(&runtime);
      impl_->bleKissClient->setAutoReconnect(radioConfig.bleAutoReconnect);
      impl_->bleKissClient->connectToDevice(radioConfig.bleDeviceId);
      if (impl_->bleKissClient->phase() == KissLinkPhase::Failed)
        throw std::runtime_error(impl_->bleKissClient->lastError().toStdString());
      connect(impl_->bleKissClient.get(), &BleKissClient::linkError, this, reportLinkError);
      return;
    case Ax25LinkKind::SoundCardModem:
      return;
  }
}

// An empty string means that there is nothing to report, either because the link is not down or
// because the question does not apply to this session. Otherwise the text gives the cause, ready
// to be shown.
QString EngineController::kissTncUnreachable() const {
  if (!running() || primaryKind() != 3) return {};
  // The starting value covers the case of no client at all: it counts as still connecting, so
  // nothing is reported.
  KissLinkPhase phase = KissLinkPhase::Connecting;
  QString error;
  // The lambda is generic because the three clients are of different classes. In each case the
  // page's client takes precedence over the controller's own, matching the choice in
  // startKissLink.
  const auto read = [&](const auto* client) {
    if (!client) return;
    phase = client->phase();
    error = client->lastError();
  };
  switch (radioConfig.linkKind) {
    case Ax25LinkKind::NetworkKiss: read(pageTcpKissClient ? pageTcpKissClient : impl_->tcpKissClient.get()); break;
    case Ax25LinkKind::SerialKiss:
      read(pageSerialKissClient ? pageSerialKissClient : impl_->serialKissClient.get());
      break;
    case Ax25LinkKind::BluetoothKiss: read(pageBleKissClient ? pageBleKissClient : impl_->bleKissClient.get()); break;
    case Ax25LinkKind::SoundCardModem: return {};
  }
  // A first attempt in progress is not a failure. Reconnecting counts as one, because the link is
  // down while the client tries again.
  if (phase != KissLinkPhase::Failed && phase != KissLinkPhase::Reconnecting) return {};
  return error.isEmpty() ? tr("the link to it is down.") : error;
}

// Runs after the primary runtime and session exist, and may throw, in which case startRadio undoes
// everything. Companions come first because the fan-out needs them; the pump timer starts near the
// end, when the state it works on has been reset.
void EngineController::startRadioIo() {
  startAudioCompanions(radioConfig);
  // The local records are copied before the new sessions are given theirs, and armPresenceStart
  // receives these earlier copies. The slots are in the order FSQ, HX48, AX1200 and stay empty
  // when there is no capability memory.
  std::array<std::optional<CapabilityRecord>, 3> armedRecords;
  if (capabilityMemory) {
    armedRecords[0] = capabilityMemory->localRecord(CapabilityWaveform::fsq);
    armedRecords[1] = capabilityMemory->localRecord(CapabilityWaveform::hx48);
    armedRecords[2] = capabilityMemory->localRecord(CapabilityWaveform::ax1200);
  }
  applyLocalOnlyByPeer();
  capabilityRefreshStarted = false;
  giveNewSessionsTheirCapabilityRecords();
  beginHxReceiveEpoch();
  armPresenceStart(armedRecords);

  const Ax25LinkRequirements needs = ax25_link_requirements(radioConfig.technology, radioConfig.linkKind);
  if (needs.audio_devices) {
    platform::PortAudioDuplexStream::Options options;
    options.input_device = radioConfig.inputDevice;
    options.output_device = radioConfig.outputDevice;
    options.sample_rate_hz = radioConfig.sampleRate;
    options.frames_per_buffer = platform::PortAudioDuplexStream::radio_playback_frames(radioConfig.sampleRate);
    options.capture_frames_per_buffer = platform::PortAudioDuplexStream::radio_capture_frames(radioConfig.sampleRate);
    impl_->audioStream = seams_.stream(options);
    impl_->audioStream->start();
    // An output was selected but did not open. The run continues as receive-only and says so,
    // whereas a start with no output selected has set receiveOnly already and gives no message.
    if (!impl_->audioStream->has_output() && !receiveOnly) {
      receiveOnly = true;
      Q_EMIT transmitDisabled(tr("No audio output device could be opened."),
                              tr("The radio is receiving, but nothing will be transmitted: there is no output to "
                                 "send the modem's audio to. Choose an output device on the Radio page and start "
                                 "the radio again."));
    }
    MultiReceiveFanoutOptions fan;
    fan.device_sample_rate_hz = radioConfig.sampleRate;
    fan.maximum_block = 4096;
    fan.guard_ms = 250;
    // A lane takes the primary if it is of that waveform, otherwise the companion, and is null if
    // neither exists. The fan-out is given plain pointers, so it must be destroyed before the
    // runtimes, as tearDownFailedStart does.
    FsqEngine* fsqLane = engine() ? engine() : impl_->companionFsqEngine.get();
    Ax1200RadioRuntime* axLane = axRuntime() ? axRuntime() : impl_->companionAx1200Runtime.get();
    Hx48RadioRuntime* hxLane = hxRuntime() ? hxRuntime() : impl_->companionHx48Runtime.get();
    impl_->fanout = std::make_unique<MultiReceiveFanout>(fan, fsqLane, axLane, hxLane);
    outputStallDetector.reset();
    // The options were given a tail before the audio stream was open. It is derived again now and
    // set on every runtime, companions included, so they all release the transmitter after the
    // same delay.
    const auto tail = std::chrono::milliseconds(derivedPttTail());
    if (FsqEngine* e = engine()) e->set_ptt_tail(tail);
    if (Ax1200RadioRuntime* a = axRuntime()) a->set_ptt_tail(tail);
    if (Hx48RadioRuntime* h = hxRuntime()) h->set_ptt_tail(tail);
    if (impl_->companionFsqEngine) impl_->companionFsqEngine->set_ptt_tail(tail);
    if (impl_->companionAx1200Runtime) impl_->companionAx1200Runtime->set_ptt_tail(tail);
    if (impl_->companionHx48Runtime) impl_->companionHx48Runtime->set_ptt_tail(tail);
  }

  pttUnavailable = false;
  pttFaultNoted = false;
  pttRetryBound.reset();
  pttFaultThisKeying = false;
  // The latch stays set while a release is still owed from earlier keying, so a new start does not
  // wipe out that state.
  if (owedReleaseKind == 0) pttFaultLatch.reset();
  outputStallDetector.reset();

  if (radioConfig.rigBackend != RigBackend::none) {
    RigLinkConfig link;
    link.backend = radioConfig.rigBackend;
    link.host = radioConfig.rigHost;
    link.port = radioConfig.rigPort;
    link.poll_ms = radioConfig.rigPollMs;
    link.poll_while_tx = radioConfig.rigPollWhileTx;
    rigService = seams_.rig();
    rigPttChannel = rigService->pttChannel();
    seedOwedCatRelease(radioConfig);
    // The handlers are connected before start(), so the first result or failure of the rig link is
    // not missed.
    connect(rigService.get(), &RigService::failed, this,
            [this](const QString& text) { Q_EMIT errorOccurred(tr("Rig control: %1").arg(text)); });
    connect(rigService.get(), &RigService::updated, this, [this] {
      readCatForBandGate();
      refreshCompanionTxPolicy(catDialHz, catMode ? std::optional<QString>(QString::fromStdString(*catMode))
                                                  : std::nullopt);
    });
    // Qt calls slots in the order they were connected, so with a direct connection the band gate
    // and companion policy are up to date before listeners receive rigUpdated.
    connect(rigService.get(), &RigService::updated, this, &EngineController::rigUpdated);
    // The wait for the rig is timed from here only if the service accepted the start; otherwise
    // there is nothing to wait for.
    startPttWaitBegan = rigService->start(link) ? std::optional<SteadyTime>(now()) : std::nullopt;
  } else {
    startPttWaitBegan.reset();
  }

  // The prefix joins the wall clock in milliseconds and a run counter: at clock 5000, with the
  // counter going from 2 to 3, it is "5000-3/". The counter keeps two runs apart even if the clock
  // gives the same value twice.
  const auto setRunIdentity = [this] {
    ++runCounter;
    runIdPrefix = std::to_string(seams_.wallClockMs());
    runIdPrefix += '-';
    runIdPrefix += std::to_string(runCounter);
    runIdPrefix += '/';
  };
  if (needs.ptt_keying) {
    openPtt(radioConfig);
    // An owed release can be finished only through the keying method that owes it. If kind 2 is
    // owed and the PTT mode is still 2, it is kept; if the mode is now 1, it is given up with a
    // reason.
    if ((owedReleaseKind == 1 && radioConfig.pttMode != 1) || (owedReleaseKind == 2 && radioConfig.pttMode != 2)) {
      abandonOwedRelease(tr("the PTT setting has changed since"));
    }
    reportedTransmitting = false;
    transmittersStopped = false;
    quietTurnCount = 0;
    setRunIdentity();
    // There is one cursor for each channel in the FSQ plan, all starting at 0. The primary has at
    // least one, even for HX48 or AX1200, whereas the monitor list is empty without an FSQ
    // companion.
    fsqChannelCursors.assign(engine() ? std::max<std::size_t>(1, engine()->plan().size()) : 1, 0);
    fsqMonitorCursors.assign(impl_->companionFsqEngine ? impl_->companionFsqEngine->plan().size() : 0, 0);
    if (FsqEngine* e = engine()) {
      fsqChannelLabels = selectedFsqSpeedLabels(*e);
    } else {
      fsqChannelLabels = {hxRuntime() ? QStringLiteral("HX48") : QStringLiteral("AX1200")};
    }
    // Cleared first, because a run without an FSQ companion would otherwise keep the labels of the
    // run before.
    fsqHeadSpeedLabels.clear();
    if (impl_->companionFsqEngine) fsqHeadSpeedLabels = selectedFsqSpeedLabels(*impl_->companionFsqEngine);
    if (channelLog) channelLog->purgeExpired(channelRetentionHours());
    writeSessionDivider();
    seedMailBearer();
    capabilityRefreshStarted = false;
  } else {
    // This session has no PTT line of its own, so no owed release can be completed here, whatever
    // its kind.
    abandonOwedRelease(tr("this radio session keys through an external TNC"));
    reportedTransmitting = false;
    transmittersStopped = false;
    quietTurnCount = 0;
    capabilityRefreshStarted = false;
    setRunIdentity();
    seedMailBearer();
  }

  // A new run's first turn measures no gap: the pause between runs is no stall.
  lastPumpAt = SteadyTime{};
  rxBacklogLeft = false;
  resetReceiveIntake();
  resetTransmitArbitration();
  pumpTimer.start();
  routeStoreWrites();
  applyAutomaticTrafficHold();
  primeLibraryIndex();
  // Sent after the pump is running and store writes are routed, so a slot that reacts to it finds
  // a complete session.
  Q_EMIT started();
  notifySnapshot();
  noteLegacyReceiveFolders();
}

// Takes down whatever a failed start has built, from users to the things they use: the fan-out,
// then the sessions, then the KISS clients, and then the runtimes these hold pointers or
// references to. Each step accepts a member that was never created, so it does not matter how far
// the start got.
void EngineController::tearDownFailedStart() {
  impl_->fanout.reset();
  impl_->companionHxSession.reset();
  impl_->companionAxSession.reset();
  impl_->companionFsqSession.reset();
  // The borrowed HX48 pointer is cleared before its owner is destroyed, so it does not dangle.
  impl_->primaryHxSession = nullptr;
  impl_->primarySession.reset();
  impl_->tcpKissClient.reset();
  impl_->serialKissClient.reset();
  impl_->bleKissClient.reset();
  impl_->companionHx48Runtime.reset();
  impl_->companionAx1200Runtime.reset();
  impl_->companionFsqEngine.reset();
  // The slot is a variant, and the empty alternative both destroys the runtime and marks that
  // there is no primary.
  impl_->primaryRuntime = std::monostate{};
  reportedTransmitting = false;
  transmittersStopped = false;
  if (impl_->audioStream) impl_->audioStream->abort();
  impl_->audioStream.reset();
  // The plain pointer is cleared before the PTT object goes, so nothing can reach through it
  // during or after the release.
  pttSafety = nullptr;
  ptt.reset();
}

// The exception arrives by reference, so its real type can still be tested. A mismatch of audio
// systems gets its own advice with both names; anything else is shown with its own text, read as
// UTF-8, which is what toStdString() produced where the messages were thrown.
void EngineController::reportStartException(const std::exception& error) {
  if (const auto* mismatch = dynamic_cast<const platform::AudioHostApiMismatch*>(&error)) {
    // Both names are passed in a single arg() call, so a percent sign and digit inside the first
    // cannot be taken for the second placeholder.
    Q_EMIT errorOccurred(tr("The input (%1) and output (%2) must use the same audio system (on Windows, both WASAPI "
                            "or both DirectSound). Pick matching devices on the Radio page.")
                             .arg(QString::fromStdString(mismatch->input_host_api()),
                                  QString::fromStdString(mismatch->output_host_api())));
    return;
  }
  Q_EMIT errorOccurred(QString::fromUtf8(error.what()));
}

}  // namespace tandrel::desktop
