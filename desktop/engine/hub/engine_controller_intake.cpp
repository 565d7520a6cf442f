// Receive audio intake: moving captured audio into the receivers each turn
// within a reading budget, catching up after a hiccup, and restarting the
// radio when the capture stops delivering.

#include <QCoreApplication>
#include <QtGlobal>

#include <algorithm>

#include "core/audio/duplex_audio_stream.h"
#include "desktop/diagnostics/diagnostic_recorder.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_controller_impl.h"

namespace tandrel::desktop {

namespace {

constexpr std::int64_t kIntakeSecondNs = 1000000000;

std::int64_t intakeNs(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

std::uint64_t intakeLossSum(const platform::AudioStreamHealth& h) {
  return h.rx_dropped_samples + h.rx_overruns + h.input_overflows;
}

}  // namespace

void EngineController::resetReceiveIntake() {
  rxCatchUp = RxCatchUp{};
  rxWatch = RxWatch{};
  rxWatchArmed = false;
  rxRunStartedAt = now();
  rxSampleIndex = impl_->fanout ? impl_->fanout->sample_index() : 0;
  rxHealthMark = impl_->audioStream ? intakeLossSum(impl_->audioStream->health()) : 0;
  rxLevelWindow.clear();
  rxWorkerDropMark = receiverWorkerDrops();
  armRxArrival();
}

std::uint64_t EngineController::receiverWorkerDrops() const {
  std::uint64_t samples = 0;
  if (const FsqEngine* fsq = engine()) samples += fsq->rx_samples_dropped();
  if (const FsqEngine* fsq = impl_->companionFsqEngine.get()) samples += fsq->rx_samples_dropped();
  if (const Ax1200RadioRuntime* ax = rxAx()) samples += ax->receive_worker_dropped_samples();
  return samples;
}

void EngineController::runReceivePath(std::int64_t gapNs, SteadyTime turnNow,
                                      std::optional<SteadyTime> drainRelease) {
  platform::IDuplexAudioStream& stream = *impl_->audioStream;
  const std::uint64_t rate = stream.sample_rate_hz();

  // At most 6 s of captured audio stays queued.
  std::uint64_t dropped = stream.drain_rx_backlog(rate * 6);

  if (rxCatchUp.start != SteadyTime{}) {
    // A suspension or a blocked GUI thread does not count against a catch-up.
    if (gapNs > kIntakeSecondNs) {
      const std::int64_t paused = gapNs - kIntakeSecondNs;
      rxCatchUp.pausedNs += paused;
      rxCatchUp.baseline += static_cast<std::uint64_t>(static_cast<double>(paused) * static_cast<double>(rate) / 1e9);
    }
    const std::int64_t elapsed = intakeNs(turnNow - rxCatchUp.start) - rxCatchUp.pausedNs;
    if (elapsed - rxCatchUp.progressNs > 3 * kIntakeSecondNs - 1 || elapsed > 10 * kIntakeSecondNs - 1) {
      const std::uint64_t discarded = stream.discard_rx();
      dropped += discarded;
      ++rxCatchUpGiveUps;
      rxCatchUp.start = SteadyTime{};
      qWarning("receive catch-up given up after %lld ms: %.2f s of queued audio discarded",
               static_cast<long long>(elapsed / 1000000),
               rate ? static_cast<double>(discarded) / static_cast<double>(rate) : 0.0);
    }
  }
  rxDrainedTotal += dropped;

  // A new capture loss: decoders restart cleanly on what comes next.
  const std::uint64_t lossSum = intakeLossSum(stream.health());
  if (lossSum != rxHealthMark) {
    rxHealthMark = lossSum;
    const std::uint64_t lost = stream.discard_rx();
    rxDiscardedTotal += lost;
    if (dropped + lost != 0) {
      impl_->fanout->skip_rx_samples(dropped + lost);
    } else {
      impl_->fanout->reset_rx_continuity();
    }
  } else if (dropped != 0) {
    impl_->fanout->skip_rx_samples(dropped);
  }

  // The station's own transmission is marked, not fed to the display.
  SelfTransmitInput self;
  self.pttIsKeyed = ptt && ptt->keyed();
  self.holder = txArbiter.holder();
  const FsqEngine* fsqLane = primaryKind() == 1 ? engine() : impl_->companionFsqEngine.get();
  self.bearerTransmitting = {fsqLane && fsqLane->transmitting(), rxAx() && rxAx()->transmitting(),
                             rxHx() && rxHx()->transmitting()};
  bool erasing = self_transmit_erases_receivers(self);
  // The guard after a transmission counts from the moment it ended, placed
  // in the capture stream: a turn that comes late to see the release does
  // not lengthen it. The audio the card holds besides the ring (up to a
  // capture buffer, more on a busy machine) counts, or it would come off
  // the guard.
  const std::optional<SteadyTime> ended = drainRelease ? drainRelease : erasing ? std::nullopt : pttReleasedAt;
  if (ended) {
    const std::int64_t sinceNs = std::max<std::int64_t>(0, intakeNs(now() - *ended));
    impl_->fanout->end_local_transmission_at(
        platform::capture_index_before(stream, impl_->fanout->sample_index(), sinceNs));
    erasing = false;
  } else {
    impl_->fanout->set_local_transmitting(erasing, turnNow);
  }

  // The audio owed since the previous turn is read in full; beyond it a turn
  // reads for at most 40 ms while more than 100 ms stays queued.
  const std::uint64_t backlog0 = stream.rx_backlog();
  const SteadyTime readAt = now();
  const SteadyTime base =
      readAt - std::chrono::nanoseconds(rate ? static_cast<std::int64_t>(backlog0 * 1000000000ULL / rate) : 0);
  const std::uint64_t owed =
      gapNs <= kIntakeSecondNs - 1 ? static_cast<std::uint64_t>(static_cast<double>(gapNs) * static_cast<double>(rate) / 1e9)
                                   : 0;
  const std::uint64_t limit = rate / 10;
  std::uint64_t total = 0;
  std::optional<SteadyTime> clockStart;
  for (;;) {
    if (!clockStart && total >= owed) clockStart = now();
    if (total != 0 && clockStart && now() - *clockStart > std::chrono::nanoseconds(39999999) &&
        stream.rx_backlog() > limit) {
      rxBacklogLeft = true;
      break;
    }
    const std::uint64_t n = stream.read_rx(rxBuffer.data(), std::min<std::uint64_t>(rxBuffer.size(), 4096));
    if (n == 0) {
      rxCatchUp.start = SteadyTime{};  // the capture ring is empty: any catch-up is over
      break;
    }
    total += n;
    const SteadyTime capturedAt =
        base + std::chrono::nanoseconds(rate ? static_cast<std::int64_t>(total * 1000000000ULL / rate) : 0);
    const SteadyTime t = std::min(now(), capturedAt);
    applyRxPreemphasis(rxBuffer.data(), n);
    if (diagnosticRecorder)
      diagnosticRecorder->pushAudio(rxBuffer.data(), n, radioConfig.sampleRate,
                                    impl_->fanout->sample_index());
    impl_->fanout->push_rx_audio(rxBuffer.data(), n, t);
    rxSampleIndex = impl_->fanout->sample_index();
    if (!erasing) {
      feedDisplayAudio(rxBuffer.data(), n);
      // The meter reads the last block heard, never the station's own signal.
      rxLevelWindow.assign(rxBuffer.data(), rxBuffer.data() + n);
    }
  }

  // A receiver's worker that fell behind turned audio away: its decoder
  // restarts as after a capture loss, and the log says how much was lost.
  const std::uint64_t workerDrops = receiverWorkerDrops();
  if (workerDrops > rxWorkerDropMark) {
    qWarning("a receiver fell behind real time: %.2f s of received audio not decoded (%.2f s since the radio started)",
             rate ? static_cast<double>(workerDrops - rxWorkerDropMark) / static_cast<double>(rate) : 0.0,
             rate ? static_cast<double>(workerDrops) / static_cast<double>(rate) : 0.0);
  }
  rxWorkerDropMark = workerDrops;

  if (rxBacklogLeft) {
    ++rxCatchUpTurns;
    const std::uint64_t b = stream.rx_backlog();
    if (rxCatchUp.start == SteadyTime{}) {
      rxCatchUp = RxCatchUp{turnNow, 0, b, 0};
    } else if (rxCatchUp.baseline >= b + limit) {
      rxCatchUp.baseline = b;
      rxCatchUp.progressNs = intakeNs(turnNow - rxCatchUp.start) - rxCatchUp.pausedNs;
    }
  }
}

bool EngineController::maybeRecoverRxAudio(SteadyTime turnNow) {
  if (!impl_->audioStream || primaryKind() == 0) return false;
  const platform::AudioStreamHealth health = impl_->audioStream->health();
  // The captured-sample count stands for the callbacks: it moves exactly when
  // the card delivers input.
  const std::uint64_t counter = health.captured_samples;
  bool stale = false;
  if (!rxWatch.started) {
    rxWatch = RxWatch{true, turnNow, turnNow, counter, 0};
  } else {
    if (counter > rxWatch.lastCount) {
      rxWatch.counted += counter - rxWatch.lastCount;
      rxWatch.lastAdvanceAt = turnNow;
    }
    rxWatch.lastCount = counter;
    stale = intakeNs(turnNow - rxWatch.startedAt) > 4 * kIntakeSecondNs - 1 &&
            intakeNs(turnNow - rxWatch.lastAdvanceAt) > 3 * kIntakeSecondNs - 1;
  }
  if (rxWatch.counted != 0) rxWatchArmed = true;

  // A stream that never delivered is as dead as one that stopped: a capture
  // that fails right after the start (ALSA through the pulse plugin on a
  // loaded machine) would otherwise stay silent for good.
  QString reason;
  // The health record's own look at the stream: asking the stream again
  // would cost a second pair of queries to the sound library every turn.
  if (health.running) {
    if (!stale || runtimeTransmitting()) return false;
    reason = rxWatch.counted == 0 && !rxWatchArmed ? tr("Receive audio delivered no samples since the radio started.")
                                                   : tr("Receive audio stopped delivering samples.");
  } else {
    // Given the same grace as a silent one, so a stream that never starts is
    // not restarted at every turn.
    if (rxWatch.counted == 0 && !rxWatchArmed && !stale) return false;
    reason = tr("Receive audio stream stopped.");
  }

  rxWatchArmed = false;
  ++rxRecoveries;
  // A card that delivers briefly and stalls again is not restarted forever.
  if (turnNow - rxRunStartedAt < std::chrono::minutes(1)) {
    ++rxRecoveryRestarts;
  } else {
    rxRecoveryRestarts = 1;
  }
  if (rxRecoveryRestarts > kMaxQuickRxRestarts) {
    qWarning("%s Automatic restarts given up.", qPrintable(reason));
    Q_EMIT errorOccurred(tr("%1 The radio was restarted automatically %2 times in a row and stopped again each "
                            "time within a minute; it has been stopped. Check the sound card and start the radio "
                            "again.")
                             .arg(reason)
                             .arg(kMaxQuickRxRestarts));
    stop();  // waits for the turn's end
    return true;
  }
  restartingOnSameDevices = true;
  qWarning("%s Restarting the radio automatically.", qPrintable(reason));
  restartOnSameAudioDevices(reason);
  return true;
}

}  // namespace tandrel::desktop
