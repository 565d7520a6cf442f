// Keying and releasing the transmitter for every waveform, and keeping it
// from staying keyed: the two-minute ceiling, the expected-airtime and
// idle-key watchdogs, the PTT safety timer's trips, the latched PTT fault
// with its recovery attempts, the output stall detector and the bounded
// retries after PTT faults. Also the owed release across radio runs and the
// release at the end of the audio drain.

#include <QDateTime>
#include <QtGlobal>

#include <algorithm>
#include <cmath>

#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_controller_impl.h"
#include "desktop/profile/app_paths.h"
#include "desktop/rig/ptt_left_keyed.h"

namespace tandrel::desktop {

namespace {

// Drives the PTT line from opening to confirmed release. openPtt wraps the controller in a safety
// timer; keyPtt and unkeyPtt move the line; superviseTransmitter feeds the timer's heartbeat and
// turns trips, faults, stalls and overruns into stopTransmitters, which drops audio, releases the
// line and stops the runtimes. A release still unconfirmed from an earlier run is held in
// owedReleaseKind (1 serial, 2 CAT) and blocks keying until it is confirmed, given up or cleared
// by the operator. Work kept through faults is retried within a bound, and the last part plans the
// release for the moment the audio has played out.
constexpr auto kPttCeiling = std::chrono::seconds(120);
// Added to the PTT lead before an unused key is released: a lead of 300 ms lets the line idle for
// 1050 ms.
constexpr std::int64_t kIdleKeyGraceMs = 750;

std::chrono::milliseconds pttLeadOf(const RadioConfig& config) {
  return std::chrono::milliseconds(std::clamp(config.pttLeadMs, 0, 5000));
}

QString pttErrorTextOf(const PttController* controller) {
  return controller ? QString::fromStdString(controller->last_error()) : QString();
}

}  // namespace

// --- Opening ---

void EngineController::openPtt(const RadioConfig& config) {
  std::unique_ptr<PttController> inner;
  // A missing rig channel does not end the opening: the flag is set, the user is told, and the
  // factory is still tried. This function sets pttUnavailable but does not clear it.
  if (config.pttMode == 2 && !rigPttChannel) {
    pttUnavailable = true;
    Q_EMIT errorOccurred(tr("PTT is set to key through rig control, but no rig control backend is selected. "
                            "Receiving only — choose flrig or rigctld on the Radio page."));
    Q_EMIT transmitDisabled(tr("PTT is set to key through rig control, but no rig control backend is selected."),
                            tr("The radio is receiving, but every transmission will be refused. Choose flrig or "
                               "rigctld on the Radio page, or switch PTT to a serial port or VOX."));
  }
  try {
    inner = seams_.ptt(config, rigPttChannel);
  } catch (const std::exception& error) {
    // A factory that cannot build anything: keep receiving, refuse keying.
    pttUnavailable = true;
    const QString text = QString::fromUtf8(error.what());
    Q_EMIT errorOccurred(tr("PTT unavailable: %1. Receiving only — transmissions will be refused until this is "
                            "fixed.")
                             .arg(text));
    Q_EMIT transmitDisabled(text, tr("The radio is receiving, but every transmission will be refused until the "
                                     "port opens."));
    // `inner` is null after a throw, so the serial block below is skipped and an owed release has
    // to be settled here, as for a port that did not open.
    if (config.pttMode == 1) settleOwedSerialRelease(config, false);
  }
  if (inner && config.pttMode == 1) {
    bool opened = true;
    // Only a SerialPttController can report that its port failed to open; another controller type
    // from the factory counts as opened.
    if (const auto* serial = dynamic_cast<const SerialPttController*>(inner.get())) opened = serial->available();
    if (!opened) {
      pttUnavailable = true;
      const QString text = QString::fromStdString(inner->last_error());
      Q_EMIT errorOccurred(tr("PTT unavailable: %1. Receiving only — transmissions will be refused until this is "
                              "fixed.")
                               .arg(text));
      Q_EMIT transmitDisabled(
          text, tr("The radio is receiving, but every transmission will be refused until the port opens.\n\nIf it "
                   "says the port is already open, the most likely cause is a previous run of Keldrin still shutting "
                   "down: wait a few seconds and start the radio again from the Radio page. Otherwise check that the "
                   "adapter is plugged in and that the port number on the Radio page still matches it."));
    }
    settleOwedSerialRelease(config, opened);
  }
  // pttSafety points into the object `ptt` owns, so it is cleared before that object is destroyed.
  pttSafety = nullptr;
  ptt.reset();
  if (inner) {
    // The limit is worked out from how much audio the stream can hold and how late it plays;
    // without a stream the fixed default applies.
    const auto limit = impl_->audioStream ? ptt_safety_limit(impl_->audioStream->tx_capacity(),
                                                             impl_->audioStream->sample_rate_hz(),
                                                             impl_->audioStream->output_latency_seconds())
                                          : kPttSafetyTimeout;
    // Every later call reaches the line through the timer, which serialises
    // them with its own watchdog thread. The timer keeps time on the hub's
    // clock, the one its heartbeats and release plans are stamped with.
    auto safety = std::make_unique<PttSafetyTimer>(std::move(inner), limit, nullptr, nullptr, seams_.clock);
    pttSafety = safety.get();
    ptt = std::move(safety);
  }
  // A release planned for the earlier controller means nothing to the new timer.
  plannedPttRelease.reset();
  plannedReleaseSettled = false;
}

// --- Keying and releasing ---

bool EngineController::keyPtt(SteadyTime now) {
  // True means only that a safety trip was taken and everything was stopped. Success and every
  // other refusal return false, so the caller has to look at ptt->keyed() to learn whether the
  // line is up.
  if (!ptt || ptt->keyed()) return false;
  // A trip still waiting from the last keying is taken before the line goes up; left in place, it
  // would stop the new transmission instead.
  if (takePttSafetyTrip(now)) return true;
  if (receiveOnly) {
    // The refusal is announced once, not at each attempt; the flag is rearmed when a keying gets
    // past the receive-only check.
    if (!receiveOnlyRefusalShown) {
      receiveOnlyRefusalShown = true;
      Q_EMIT transmitAborted(tr("This radio is set to receive only (Audio output: No output), so nothing is "
                                "transmitted. Choose an output device on the Radio page to transmit."));
    }
    return false;
  }
  receiveOnlyRefusalShown = false;
  if (pttAlarmActive()) {
    Q_EMIT transmitAborted(
        tr("Cannot transmit: the PTT line's state is unknown (%1). Transmitting resumes once the radio confirms the "
           "release - or, if you have checked that the radio is receiving, once you press \"The radio is receiving - "
           "clear the PTT alarm\" on the Radio page.")
            .arg(pttErrorTextOf(ptt.get())));
    stopTransmitters(StopCause::fault, now);
    return false;
  }
  // The marker is written before the line goes up: written after key(), it would be absent if the
  // run were killed between the two, and the rig would be left keyed without a trace.
  writePttMarkerBeforeKeying();
  if (!ptt->key()) {
    Q_EMIT transmitAborted(tr("Could not key the radio: %1").arg(pttErrorTextOf(ptt.get())));
    stopTransmitters(StopCause::fault, now);
    return false;
  }
  // Besides starting the watchdog's clock, this time identifies the keying: notePttDrain compares
  // it to tell whether a planned release belongs to the present one.
  pttKeyedAt = now;
  pttReleasedAt.reset();
  pttFaultThisKeying = false;
  // The stall and airtime watches start afresh, or the last transmission's figures would be held
  // against this one.
  outputStallDetector.reset();
  watchedFsqAirtime.reset();
  if (rigService) rigService->setTransmitting(true);
  publishPttState();
  return false;
}

bool EngineController::keyRuntimePtt(SteadyTime now, const std::function<void()>& onKeyed,
                                     const std::function<void()>& onFailed) {
  // After a safety trip neither callback runs, because stopTransmitters has already ended the
  // work. False tells the caller just that.
  if (keyPtt(now)) return false;
  // An already keyed line also lands here, since keyPtt refuses it with false, and it counts as
  // keyed.
  if (ptt && ptt->keyed()) {
    if (onKeyed) onKeyed();
  } else if (onFailed) {
    onFailed();
  }
  return true;
}

void EngineController::unkeyPtt(UnkeyReason reason) {
  if (!ptt) return;
  // A line in the alarm state is driven only by stops, faults and recovery.
  if (pttFaultLatch.latched() && reason == UnkeyReason::normal_end) return;
  // Judged before the unkey below changes the line. Only a normal end of a keying without a fault
  // counts as aired for the retry bound.
  if (reason == UnkeyReason::normal_end && ptt->keyed() && !ptt->key_failed() && !pttFaultThisKeying) {
    pttRetryBound.note_aired();
  }
  // Read before the release, so that a second unkey of a line already down does not move
  // pttReleasedAt.
  const bool wasKeyed = ptt->keyed();
  ptt->unkey(reason);
  if (wasKeyed) pttReleasedAt = now();
  if (rigService) rigService->setTransmitting(false);
  publishPttState();
}

void EngineController::writePttMarkerBeforeKeying() {
  if (!pttMarkerFile.isEmpty()) return;
  const QString file = pttKeyedMarkerPath(paths::profileDir());
  // Keying goes ahead without it: the crash handlers and the radio start
  // still release, only a kill -9 while keyed would leave the rig keyed.
  if (!writePttKeyedMarker(file)) {
    qWarning("Could not write %s: a run killed while transmitting would leave the transmitter keyed until the "
             "next radio start.",
             qPrintable(file));
  }
  pttMarkerFile = file;
}

bool EngineController::awaitingStartPtt(SteadyTime now) {
  // The wait ends when rig control has settled its first PTT reading or when kStartPttWait has
  // passed. Either way the start time is cleared, so later calls return at once.
  if (!startPttWaitBegan) return false;
  if (rigService && !rigService->startPttSettled()) {
    if (now - *startPttWaitBegan < kStartPttWait) return true;
    qWarning("Rig control did not read PTT within %lld ms of the radio start; receiving without that reading.",
             static_cast<long long>(kStartPttWait.count()));
  }
  startPttWaitBegan.reset();
  return false;
}

void EngineController::settlePttMarker() {
  // pttKeyed also covers an unknown line and an owed release, so the marker outlasts a release
  // that nobody has confirmed.
  if (pttMarkerFile.isEmpty() || pttKeyed()) return;
  // A CAT release is sent by the rig worker; the marker stands until the rig
  // took it.
  if (rigPttChannel && rigPttChannel->release_pending()) return;
  removePttKeyedMarker(pttMarkerFile);
  pttMarkerFile.clear();
}

void EngineController::publishPttState() {
  // Runs even when the published state is unchanged: a CAT release may still have been pending
  // when the state last changed, and this later call is what removes the marker.
  settlePttMarker();
  const bool keyed = pttKeyed();
  if (keyed == lastPublishedPtt) return;
  lastPublishedPtt = keyed;
  Q_EMIT pttStateChanged(keyed);
}

bool EngineController::pttKeyed() const {
  // An unknown line is reported as keyed, the cautious reading: the radio may still be
  // transmitting.
  if (ptt && (ptt->keyed() || ptt->line_state_unknown())) return true;
  return owedReleaseKind != 0;
}

bool EngineController::pttAlarmActive() const {
  return pttFaultLatch.latched() || owedReleaseKind != 0 || (ptt && ptt->line_state_unknown());
}

bool EngineController::pttReady() const {
  if (!ptt || pttUnavailable) return false;
  // With rig control the controller may exist while its channel cannot be used, so the channel is
  // asked as well.
  if (radioConfig.pttMode == 2) return rigPttChannel && rigPttChannel->usable();
  return true;
}

QString EngineController::pttDescription() const {
  return ptt ? QString::fromStdString(ptt->describe()) : tr("Not running");
}

QString EngineController::pttError() const { return pttErrorTextOf(ptt.get()); }

bool EngineController::takePttSafetyTrip(SteadyTime now) {
  if (!pttSafety) return false;
  const std::optional<PttSafetyTimer::Trip> trip = pttSafety->take_trip();
  if (!trip) return false;
  // The age is shown in seconds with one decimal: 2340 ms reads as 2.3 s.
  Q_EMIT transmitAborted(tr("PTT safety timer: Keldrin could not run the radio for more than %1 s while "
                            "transmitting, so the transmitter was released and this transmission was stopped.")
                             .arg(QString::number(static_cast<double>(trip->heartbeat_age_ms) / 1000.0, 'f', 1)));
  stopTransmitters(StopCause::fault, now);
  return true;
}

// --- Supervision ---

bool EngineController::owedReleaseFault() {
  switch (owedReleaseKind) {
    case 0: return false;
    case 2:
      // A CAT debt is paid once nothing is pending, the channel has no fault and its observed
      // state is 1. The check clears the debt itself, so it changes state as well as reporting it.
      // A serial debt has no such reading and stays until recovery or a port opening settles it.
      if (rigPttChannel && !rigPttChannel->release_pending() && !rigPttChannel->fault() &&
          rigPttChannel->observed() == 1) {
        owedReleaseKind = 0;
        return false;
      }
      return true;
    default: return true;
  }
}

void EngineController::actOnPttLatch(PttFaultLatch::Event event, SteadyTime now) {
  // The latch reports changes, not states, so the long alarm text and the stop come once per alarm
  // and not on each pass.
  if (event == PttFaultLatch::Event::latched) {
    QString why = pttErrorTextOf(ptt.get());
    if (why.isEmpty()) why = tr("the release was not confirmed");
    Q_EMIT transmitAborted(
        tr("PTT state unknown: %1. Transmitting has been stopped and is blocked until the line is confirmed "
           "released; Keldrin keeps trying to release it. Check the radio: if it is still transmitting, switch it to "
           "receive by hand. If it is receiving and this does not clear by itself - some radios cannot report their "
           "transmit state over CAT - press \"The radio is receiving - clear the PTT alarm\" on the Radio page. The "
           "radio's own transmit time-out timer (TOT), if it has one, is the protection that still works when this "
           "program cannot reach it.")
            .arg(why));
    stopTransmitters(StopCause::fault, now);
  } else if (event == PttFaultLatch::Event::cleared) {
    Q_EMIT noticeOccurred(tr("PTT released: the line is confirmed down again, and transmitting is allowed."));
  }
}

void EngineController::superviseTransmitter(SteadyTime now) {
  if (!ptt) {
    pttFaultLatch.reset();
    outputStallDetector.reset();
    return;
  }
  // The heartbeat first: the safety thread judges the pump by it.
  if (pttSafety) pttSafety->heartbeat(now);
  takePttSafetyTrip(now);
  // The trip handling emits signals, and directly connected slots run at once, so `ptt` is checked
  // again before it is used.
  if (!ptt) return;

  const bool fault = ptt->line_state_unknown() || owedReleaseFault();
  actOnPttLatch(pttFaultLatch.observe(fault, now), now);
  if (pttFaultLatch.recovery_due(now)) {
    pttFaultLatch.note_recovery_attempt(now);
    // A successful recovery settles an owed serial release only; a CAT release still has to be
    // confirmed by the rig, which the next line asks about.
    if (ptt->recover() && owedReleaseKind == 1) owedReleaseKind = 0;
    const bool still = ptt->line_state_unknown() || !owedReleaseConfirmed();
    // Observed a second time in the same pass, so a recovery that worked can clear the alarm
    // without waiting for the next one.
    actOnPttLatch(pttFaultLatch.observe(still, now), now);
  }

  // Catches a keying that failed after key() had accepted it; keyPtt sees only a refusal at the
  // call itself.
  if (ptt->keyed() && ptt->key_failed()) {
    Q_EMIT transmitAborted(
        tr("The radio did not key: %1. This transmission has been stopped.").arg(pttErrorTextOf(ptt.get())));
    stopTransmitters(StopCause::fault, now);
  }

  // The stall watch needs an output device and a keyed line. Progress is the count of output
  // callbacks, which has to keep rising while audio is taken.
  const bool active = impl_->audioStream && ptt->keyed() && impl_->audioStream->health().has_output;
  const std::uint64_t progress = impl_->audioStream ? impl_->audioStream->output_callback_count() : 0;
  if (outputStallDetector.update(active, progress, now)) {
    Q_EMIT transmitAborted(tr("The sound card stopped taking transmit audio while the radio was keyed. The "
                              "transmission has been stopped and the line released; check the audio device."));
    // Released first, under the watchdog's reason and before the slower stopping work. If the line
    // is then down, the unkey inside stopTransmitters leaves the release time alone.
    unkeyPtt(UnkeyReason::watchdog_or_fault);
    stopTransmitters(StopCause::fault, now);
  }

  checkPttWatchdog(now);
  publishPttState();
}

std::optional<ReceiveSource> EngineController::transmittingWaveform() const {
  // The arbiter's holder goes first because a companion may be the one on the air. A KISS primary
  // (3) yields no waveform here.
  if (const auto holder = txArbiter.holder()) return holder;
  switch (primaryKind()) {
    case 1: return ReceiveSource::fsq;
    case 2: return ReceiveSource::ax1200;
    case 4: return ReceiveSource::hx48;
    default: return std::nullopt;
  }
}

void EngineController::checkPttWatchdog(SteadyTime now) {
  // A latched line is left to the recovery in superviseTransmitter.
  if (!ptt || !ptt->keyed() || pttFaultLatch.latched()) return;
  const auto elapsed = now - pttKeyedAt;
  if (elapsed > kPttCeiling) {
    unkeyPtt(UnkeyReason::watchdog_or_fault);
    Q_EMIT transmitAborted(tr("PTT watchdog: the radio was keyed for over two minutes, the transmit ceiling. The "
                              "line has been released."));
    stopTransmitters(StopCause::fault, now);
    return;
  }

  const std::optional<ReceiveSource> waveform = transmittingWaveform();
  const FsqEngine* fsq = nullptr;
  if (waveform == ReceiveSource::fsq) fsq = primaryKind() == 1 ? engine() : impl_->companionFsqEngine.get();
  if (fsq) {
    const std::optional<std::chrono::milliseconds> rendered = fsq->tx_rendered_duration();
    // The airtime clock restarts when the rendered length appears, vanishes or changes. If an 8 s
    // message is followed by one of 12 s under the same key, the second gets its full allowance
    // from its own start.
    if (rendered.has_value() != watchedFsqAirtime.has_value() || (rendered && *rendered != *watchedFsqAirtime)) {
      watchedFsqAirtime = rendered;
      watchedFsqAirtimeSince = now;
    }
    if (rendered) {
      const auto tail = std::chrono::milliseconds(derivedPttTail());
      const auto seconds = static_cast<long long>(rendered->count() / 1000);
      // Checked with lead and tail as soon as the length is known, so an overlong message ends at
      // its beginning and not after two minutes on the air.
      if (!fits_ptt_ceiling(pttLeadOf(radioConfig), *rendered, tail)) {
        unkeyPtt(UnkeyReason::watchdog_or_fault);
        Q_EMIT transmitAborted(tr("A transmission of %1 s was stopped as it began: it is longer than the %2 s "
                                  "transmit ceiling. Send it in shorter parts or at a faster speed.")
                                   .arg(seconds)
                                   .arg(120));
        stopTransmitters(StopCause::fault, now);
        return;
      }
      if (now - watchedFsqAirtimeSince > expected_airtime_limit(*rendered, tail)) {
        unkeyPtt(UnkeyReason::watchdog_or_fault);
        Q_EMIT transmitAborted(
            tr("PTT watchdog: the transmission ran well past its expected %1 s. The line has been released.")
                .arg(seconds));
        stopTransmitters(StopCause::fault, now);
        return;
      }
    }
  } else if (watchedFsqAirtime) {
    watchedFsqAirtime.reset();
    watchedFsqAirtimeSince = now;
  }

  // A key nothing uses: released quietly once the lead and a grace have passed.
  std::int64_t allowanceMs = pttLeadOf(radioConfig).count() + kIdleKeyGraceMs;
  const bool hxWaveform = waveform == ReceiveSource::hx48;
  // With VOX the audio lead comes on top of the PTT lead: 300 ms lead, 500 ms VOX lead and 750 ms
  // grace allow 1550 ms.
  if (hxWaveform && radioConfig.pttMode == 0) allowanceMs += std::clamp(radioConfig.hx48VoxAudioLeadMs, 0, 2000);
  // A Tune waiting for its lead or playing its carrier is no idle key.
  bool busy = tuneRequested || tuneCarrierOn;
  if (!busy && fsq) {
    // For FSQ, session phases 2 to 4 count as using the key; the other waveforms are asked through
    // runtimeTransmitting.
    const int phase = fsq->session().tx_phase();
    busy = phase >= 2 && phase <= 4;
  } else if (!busy) {
    busy = runtimeTransmitting();
  }
  if (busy || transmitTestRunning || elapsed <= std::chrono::milliseconds(allowanceMs)) return;
  unkeyPtt(UnkeyReason::watchdog_or_fault);
  // The runtime is told that its key is gone, or it would go on believing the line is up. While
  // the arbiter has a holder, that is the runtime given by rxAx or rxHx, otherwise the primary.
  if (waveform == ReceiveSource::ax1200) {
    if (Ax1200RadioRuntime* ax = txArbiter.holder() ? rxAx() : axRuntime()) ax->set_ptt_asserted(false, now);
  } else if (waveform == ReceiveSource::hx48) {
    if (Hx48RadioRuntime* hx = txArbiter.holder() ? rxHx() : hxRuntime()) hx->set_ptt_asserted(false, now);
  }
}

// --- Stopping every transmitter ---

void EngineController::emergencyStop() { stopTransmitters(StopCause::operatorStop, now()); }

void EngineController::noteHxTransmitterFault() {
  if (impl_->primaryHxSession) impl_->primaryHxSession->note_transmitter_fault();
  if (impl_->companionHxSession) impl_->companionHxSession->note_transmitter_fault();
}

void EngineController::stopTransmitters(StopCause cause, SteadyTime now) {
  const bool fault = cause == StopCause::fault;
  // The HX48 sessions hear of the fault before their runtimes are stopped further down.
  if (fault) noteHxTransmitterFault();
  // The test is finished before the unkey below, while the line still shows why it ended: 6 for a
  // failed key, 8 for an unknown or owed line, 9 for any other stop. A test that is just keying is
  // left alone here.
  if (transmitTestRunning && !transmitTestKeyingNow) {
    if (ptt && ptt->key_failed()) {
      finishTransmitTest(6, pttErrorTextOf(ptt.get()));
    } else if (pttFaultLatch.latched() || owedReleaseKind != 0 || (ptt && ptt->line_state_unknown())) {
      finishTransmitTest(8, QString());
    } else {
      finishTransmitTest(9, QString());
    }
  }
  // Queued audio goes before the line drops, so none of it plays unkeyed.
  std::uint64_t dropped = 0;
  if (impl_->audioStream) {
    dropped = impl_->audioStream->discard_tx();
    impl_->audioStream->set_transmitting(false);
  }
  // While this is set, rearmAutomaticTransmit does nothing, so a stop is not undone by the
  // automatic rearming.
  transmittersStopped = true;
  unkeyPtt(UnkeyReason::transmitters_stopped);
  // Audio may have been queued between the first discard and the release, so the queue is emptied
  // again and both amounts are reported together.
  if (impl_->audioStream) dropped += impl_->audioStream->discard_tx();

  if (FsqEngine* fsq = engine()) fsq->end_tune();
  if (tuneRequested || tuneCarrierOn) {
    tuneRequested = false;
    tuneCarrierOn = false;
    Q_EMIT tuningChanged(false);
  }
  cancelHeldTurnRequests(tr("Not sent: Stop TX."));

  const std::string beforeAir = "transmitter stopped before air.";
  switch (primaryKind()) {
    case 1:
      engine()->emergency_stop(now);
      // The stopped messages are filed as the engine now has them.
      adoptFsqSnapshot(*engine());
      absorbSnapshotIntoHistory(nullptr);
      break;
    case 2:
      // Outgoing files are ended only when the operator stops. After a fault they are kept for a
      // retry, and notePttFault bounds how long that goes on. The HX48 and companion branches
      // follow the same rule.
      if (!fault) axRuntime()->stop_outgoing_files(now, transport::ZvkFileSenderFailureReason::none);
      axRuntime()->emergency_stop(now);
      break;
    case 3:
      kissRuntime()->emergency_stop(now);
      Q_EMIT transmitAborted(tr("Queued traffic withheld from the TNC. A frame the TNC already accepted may still "
                                "transmit; only the radio can stop that."));
      notifySnapshot();
      // A KISS primary ends here with its own message; the companion, arbitration and fault-count
      // steps below do not run for it.
      return;
    case 4:
      hxRuntime()->emergency_stop(now);
      cancelHxDeferredTransmissions();
      if (!fault && impl_->primaryHxSession) {
        impl_->primaryHxSession->stop_outgoing_work(beforeAir, transport::ZvkFileSenderFailureReason::none);
      }
      break;
    default: break;
  }
  if (impl_->companionFsqEngine) impl_->companionFsqEngine->emergency_stop(now);
  if (impl_->companionAx1200Runtime) {
    if (!fault) impl_->companionAx1200Runtime->stop_outgoing_files(now, transport::ZvkFileSenderFailureReason::none);
    impl_->companionAx1200Runtime->emergency_stop(now);
  }
  if (impl_->companionHx48Runtime) impl_->companionHx48Runtime->emergency_stop(now);
  cancelCompanionHxDeferredTransmissions();
  if (!fault && impl_->companionHxSession) {
    impl_->companionHxSession->stop_outgoing_work(beforeAir, transport::ZvkFileSenderFailureReason::none);
  }
  resetTransmitArbitration();

  const std::uint32_t rate = impl_->audioStream ? impl_->audioStream->sample_rate_hz() : 0;
  if (dropped > 0) {
    // 24,000 samples at 48,000 Hz give 500 ms. A rate of 0 gives 0 ms and avoids the division.
    const auto ms = rate == 0 ? 0ULL : static_cast<unsigned long long>(dropped * 1000 / rate);
    Q_EMIT transmitAborted(tr("Transmission stopped. %1 ms of queued audio discarded.").arg(ms));
  } else {
    Q_EMIT transmitAborted(tr("Transmission stopped."));
  }
  // Counted after the runtimes are stopped, because reaching the bound ends the kept work and
  // sends a message of its own.
  if (fault) notePttFault(now);
  notifySnapshot();
}

// --- Retries after PTT faults ---

bool EngineController::keptTransmitWork() const {
  const auto retrying = [](const Ax1200RadioRuntime* ax) {
    if (!ax) return false;
    for (const auto& op : ax->active_operations()) {
      // An attempt above 1 is a repeat, so an operation on its first attempt does not count as
      // kept work.
      if (op.attempt > 1) return true;
    }
    return false;
  };
  if (retrying(axRuntime()) || retrying(impl_->companionAx1200Runtime.get())) return true;
  for (const hx48::Hx48ServiceSession* s :
       {static_cast<const hx48::Hx48ServiceSession*>(impl_->primaryHxSession),
        static_cast<const hx48::Hx48ServiceSession*>(impl_->companionHxSession.get())}) {
    if (!s) continue;
    if (s->verified_chat_count() > 0) return true;
    for (const auto& transfer : s->file_transfers()) {
      if (transfer.outgoing && transfer.active) return true;
    }
  }
  return false;
}

void EngineController::notePttFault(SteadyTime now) {
  // Keeps a later normal end of this same keying from being counted as aired in unkeyPtt.
  pttFaultThisKeying = true;
  if (pttRetryBound.note_fault(now, keptTransmitWork())) endKeptTransmitWork(now);
}

void EngineController::observeRuntimePttFaults(SteadyTime now) {
  // Each slot pairs a runtime's address with its failure count. The order matters: 0 and 1 are
  // AX1200, 2 and 3 are HX48, primary before companion, and the tests below use these indexes.
  const std::array<std::pair<const void*, std::uint64_t>, 4> current{{
      {axRuntime(), axRuntime() ? axRuntime()->ptt_failure_count() : 0},
      {impl_->companionAx1200Runtime.get(),
       impl_->companionAx1200Runtime ? impl_->companionAx1200Runtime->ptt_failure_count() : 0},
      {hxRuntime(), hxRuntime() ? hxRuntime()->ptt_failure_count() : 0},
      {impl_->companionHx48Runtime.get(),
       impl_->companionHx48Runtime ? impl_->companionHx48Runtime->ptt_failure_count() : 0},
  }};
  std::array<bool, 4> rose{};
  for (std::size_t i = 0; i < current.size(); ++i) {
    // A replaced runtime starts a new base, never a fault.
    rose[i] = current[i].first != nullptr && current[i].first == runtimePttFaultCounts[i].first &&
              current[i].second > runtimePttFaultCounts[i].second;
    runtimePttFaultCounts[i] = current[i];
  }
  // Comes after the counts are stored, so failures seen while receive-only are not counted as new
  // ones later.
  if (receiveOnly) return;
  if (rose[2] || rose[3]) noteHxTransmitterFault();
  // Several runtimes failing in the same pass count as one fault.
  if (rose[0] || rose[1] || rose[2] || rose[3]) notePttFault(now);
}

void EngineController::servicePttRetryBound(SteadyTime now) {
  observeRuntimePttFaults(now);
  // Retry time is charged only while the line is unusable, a fault has been counted and work is
  // really waiting; idle time under an alarm does not use up the window.
  const bool retrying =
      (pttAlarmActive() || pttUnavailable) && pttRetryBound.kept_faults() != 0 && keptTransmitWork();
  pttRetryBound.accrue(now, retrying);
  if (pttRetryBound.window_spent()) endKeptTransmitWork(now);
}

void EngineController::endKeptTransmitWork(SteadyTime now) {
  // Read before restart() begins a new count, because the message needs the number.
  const std::uint32_t counted = pttRetryBound.kept_faults();
  pttRetryBound.restart();
  bool ended = false;
  const auto failed = transport::ZvkFileSenderFailureReason::transmitter_failed;
  for (Ax1200RadioRuntime* ax : {axRuntime(), impl_->companionAx1200Runtime.get()}) {
    if (!ax) continue;
    // The attempts are looked at before the files are stopped, since stopping may remove the
    // operations being counted.
    for (const auto& op : ax->active_operations()) ended = ended || op.attempt > 1;
    ax->stop_outgoing_files(now, failed);
  }
  for (hx48::Hx48ServiceSession* s : {impl_->primaryHxSession, impl_->companionHxSession.get()}) {
    if (s && s->stop_outgoing_work("this station's transmitter kept failing (PTT or sound card).", failed) > 0) {
      ended = true;
    }
  }
  // With nothing ended there is nothing to send again, so the bound restarts silently.
  if (!ended) return;
  const int n = counted == 0 ? 1 : static_cast<int>(counted);
  Q_EMIT transmitAborted(tr("The transmitter failed %n time(s) without getting a transmission out. Outgoing files "
                            "and checked chats waiting for it have been ended; check the radio's PTT and the sound "
                            "card, then send them again.",
                            nullptr, n));
}

// --- Re-arming ---

void EngineController::rearmAutomaticTransmit() {
  if (transmittersStopped || receiveOnly || pttFaultLatch.latched()) return;
  const SteadyTime at = now();
  if (impl_->companionHx48Runtime && companionTxAllowed[2]) impl_->companionHx48Runtime->set_transmit_enabled(true, at);
  if (owedReleaseKind != 0 || pttUnavailable) return;
  if (Hx48RadioRuntime* hx = hxRuntime()) hx->set_transmit_enabled(true, at);
}

void EngineController::rearmRuntimeTransmit() {
  // Checks none of the stop, fault or receive-only flags that rearmAutomaticTransmit looks at;
  // that is left to the caller. The KISS switch has the opposite sense, so false is what allows
  // transmitting.
  switch (primaryKind()) {
    case 2: axRuntime()->set_transmit_enabled(true, now()); break;
    case 3: kissRuntime()->set_transmit_inhibited(false); break;
    case 4: hxRuntime()->set_transmit_enabled(true, now()); break;
    default: break;
  }
}

// --- Owed release ---

QString EngineController::pttLineIdentity(const RadioConfig& config) {
  // Normalised so that a change of case or blanks does not pass for another radio: " com3 "
  // becomes "serial:COM3", and a rig host is trimmed and lower-cased. Modes without such a line
  // give an empty string.
  if (config.pttMode == 1) return QStringLiteral("serial:") + config.pttPort.trimmed().toUpper();
  if (config.pttMode == 2) {
    return QStringLiteral("cat:%1:%2:%3")
        .arg(static_cast<int>(config.rigBackend))
        .arg(config.rigHost.trimmed().toLower())
        .arg(config.rigPort);
  }
  return {};
}

void EngineController::abandonOwedRelease(const QString& reason) {
  if (owedReleaseKind == 0) return;
  // The old line can no longer be reached, so the debt and the latch are dropped, or transmitting
  // would stay blocked for good. The operator is asked to check the radio instead.
  owedReleaseKind = 0;
  pttFaultLatch.reset();
  Q_EMIT errorOccurred(tr("The previous radio session ended without confirming that the transmitter was released, "
                          "and %1, so Keldrin cannot confirm it now. Check that the radio is receiving.")
                           .arg(reason));
}

void EngineController::seedOwedCatRelease(const RadioConfig& config) {
  if (owedReleaseKind != 2 || config.pttMode != 2 || !rigPttChannel) return;
  if (pttLineIdentity(config) == owedReleaseLine) {
    // The channel takes over the release, but the debt stays at 2 until the rig is seen to be
    // released.
    rigPttChannel->seed_owed_release(now());
  } else {
    abandonOwedRelease(tr("rig control now points at a different radio"));
  }
}

void EngineController::settleOwedSerialRelease(const RadioConfig& config, bool portOpened) {
  if (owedReleaseKind != 1 || config.pttMode != 1) return;
  // If the port is the same but did not open, the debt stands and keying stays blocked.
  if (pttLineIdentity(config) == owedReleaseLine) {
    // Opening the port drives the line to its unkeyed level.
    if (portOpened) owedReleaseKind = 0;
  } else {
    abandonOwedRelease(tr("the PTT port has changed since"));
  }
}

bool EngineController::owedReleaseConfirmed() {
  // The counterpart of owedReleaseFault, asked after a recovery attempt. Kind 1 is never confirmed
  // here, as superviseTransmitter clears it when recover() succeeds.
  switch (owedReleaseKind) {
    case 0: return true;
    case 2:
      if (!rigPttChannel || rigPttChannel->release_pending() || rigPttChannel->fault() ||
          rigPttChannel->observed() != 1) {
        return false;
      }
      owedReleaseKind = 0;
      return true;
    default: return false;
  }
}

void EngineController::confirmPttReleasedByOperator() {
  if (!pttAlarmActive()) return;
  // pttAlarmActive reads the controller, the debt and the latch, so all three are cleared
  // together; one left standing would keep the alarm up.
  if (ptt) ptt->operator_confirm_released();
  owedReleaseKind = 0;
  owedReleaseLine.clear();
  pttFaultLatch.reset();
  qWarning("PTT alarm cleared by the operator, who confirmed the radio is receiving; the release was NOT confirmed "
           "by the radio");
  Q_EMIT noticeOccurred(tr("PTT alarm cleared: you confirmed the radio is receiving. Keldrin did not confirm this "
                           "itself, and transmitting is allowed again."));
  publishPttState();
}

// --- Release at drain ---

std::int32_t EngineController::derivedPttTail() const {
  std::int32_t tail = std::clamp(radioConfig.pttTailMs, 0, 5000);
  if (impl_->audioStream) {
    const double latency = impl_->audioStream->output_latency_seconds();
    // The tail is at least 1.25 times the output latency, in milliseconds: 0.25 s gives 312.5,
    // rounded up to 313, which replaces a configured 100. The 5000 ms cap applies to the
    // configured value only.
    if (latency > 0.0) tail = std::max(tail, static_cast<std::int32_t>(std::ceil(latency * 1250.0)));
  }
  return tail;
}

bool EngineController::transmitAudioHandedOver() const {
  // A tune carrier or a test has no audio end to plan a release from.
  if (tuneCarrierOn || transmitTestRunning) return false;
  const auto runtimeDone = [](const auto* runtime) {
    if (!runtime) return false;
    const RadioTransmitPhase phase = runtime->transmit_phase();
    // Handed over means the runtime has no more to render; samples may still be waiting in the
    // sound output, and notePttDrain adds the time they take.
    return phase == RadioTransmitPhase::PttTail ||
           (phase == RadioTransmitPhase::Transmitting && !runtime->tx_audio_pending());
  };
  switch (transmittingWaveform().value_or(ReceiveSource::fsq)) {
    case ReceiveSource::ax1200: return runtimeDone(rxAx());
    case ReceiveSource::hx48: return runtimeDone(rxHx());
    case ReceiveSource::fsq: {
      if (!transmittingWaveform()) return false;
      const FsqEngine* fsq = primaryKind() == 1 ? engine() : impl_->companionFsqEngine.get();
      if (!fsq || fsq->tuning()) return false;
      return fsq->tx_audio_handed_over() || fsq->session().tx_phase() == 4;
    }
  }
  return false;
}

void EngineController::notePttDrain(SteadyTime now, bool handedOver, unsigned long long unplayedSamples,
                                    unsigned sampleRateHz) {
  if (!pttSafety) return;
  if (handedOver && sampleRateHz > 0 && ptt && ptt->keyed()) {
    // Once the output has run empty the plan is frozen for this keying. Otherwise each pass would
    // compute now plus the tail afresh, and the release would keep moving ahead of the clock.
    const bool frozen = plannedReleaseKeyedAt == pttKeyedAt && plannedPttRelease && plannedReleaseSettled &&
                        unplayedSamples == 0;
    if (!frozen) {
      // 4,800 unplayed samples at 48,000 Hz are 100 ms; with a tail of 313 ms the release is
      // planned 413 ms from now.
      const auto audio = std::chrono::nanoseconds(
          static_cast<std::int64_t>(static_cast<double>(unplayedSamples) * 1e9 / static_cast<double>(sampleRateHz)));
      plannedPttRelease =
          now + std::chrono::duration_cast<SteadyTime::duration>(audio) + std::chrono::milliseconds(derivedPttTail());
      plannedReleaseSettled = unplayedSamples == 0;
      plannedReleaseKeyedAt = pttKeyedAt;
    }
    pttSafety->plan_release(plannedPttRelease);
  } else if (plannedPttRelease) {
    // More audio has come or the line is down, so the plan is withdrawn from the timer too, or it
    // would release in the middle of a transmission.
    plannedPttRelease.reset();
    plannedReleaseSettled = false;
    pttSafety->plan_release(std::nullopt);
  }
}

void EngineController::planPttReleaseAtDrain() {
  if (!impl_->audioStream || !ptt) {
    if (plannedPttRelease) {
      plannedPttRelease.reset();
      plannedReleaseSettled = false;
      if (pttSafety) pttSafety->plan_release(std::nullopt);
    }
    return;
  }
  const bool handedOver = ptt->keyed() && !tuneCarrierOn && !transmitTestRunning && transmitAudioHandedOver();
  notePttDrain(now(), handedOver, impl_->audioStream->unplayed_output_samples(), impl_->audioStream->sample_rate_hz());
}

std::optional<EngineController::SteadyTime> EngineController::pttDrainReleasedAt() const {
  if (!pttSafety) return std::nullopt;
  return pttSafety->last_drain_release_at();
}

std::optional<EngineController::SteadyTime> EngineController::catchUpDrainRelease() {
  if (!pttSafety || !plannedPttRelease) return std::nullopt;
  const std::optional<SteadyTime> pending = pttSafety->pending_drain_release();
  // Each drain release is caught up once, recognised by its time; later calls only report it.
  if (!pending || *pending == caughtUpDrainRelease) return pending;
  caughtUpDrainRelease = *pending;
  // Taking the tail off the plan gives the moment the audio ended: a plan at 1000 ms with a 313 ms
  // tail means 687 ms. The release time is used instead if it came earlier.
  const SteadyTime audioEnd = *plannedPttRelease - std::chrono::milliseconds(derivedPttTail());
  const SteadyTime at = std::min(*pending, audioEnd);
  const std::optional<ReceiveSource> waveform = transmittingWaveform();
  if (waveform == ReceiveSource::fsq) {
    FsqEngine* fsq = primaryKind() == 1 ? engine() : impl_->companionFsqEngine.get();
    if (fsq && fsq->tx_audio_handed_over() && !txBuffer.empty()) {
      // With the backlog at zero, one more pull at the time the audio ended lets the engine move
      // past its finished transmission.
      fsq->set_tx_output_backlog(0, at);
      fsq->pull_tx_audio(txBuffer.data(), txBuffer.size(), at);
    }
  } else if (waveform == ReceiveSource::ax1200) {
    if (Ax1200RadioRuntime* ax = rxAx()) {
      ax->set_tx_output_backlog(0, at);
      // Two ticks, at the end of the audio and at the release, so that the runtime can enter its
      // tail and then finish it, though the pump was late for both. HX48 gets the same below.
      ax->tick(at);
      ax->tick(*pending);
    }
  } else if (waveform == ReceiveSource::hx48) {
    if (Hx48RadioRuntime* hx = rxHx()) {
      hx->set_tx_output_backlog(0, at);
      hx->tick(at);
      hx->tick(*pending);
    }
  }
  return pending;
}

}  // namespace tandrel::desktop
