// The pump turn: the station's main loop. Every runtime acts only on the
// time a turn hands it; companions are served before the primary.

#include <QtGlobal>

#include "desktop/diagnostics/thread_hold.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_controller_impl.h"

namespace tandrel::desktop {

namespace {

constexpr std::int64_t kPumpStallOverMs = 60;  // the timer runs every 20 ms

std::int64_t pumpElapsedNs(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

}  // namespace

void EngineController::pump() {
  if (primaryKind() == 0) return;
  ++pumpGeneration;
  std::optional<EmitBatch> batch;
  batch.emplace(*this);
  struct HeardTurn {
    EngineController& hub;
    explicit HeardTurn(EngineController& h) : hub(h) { hub.beginHeardTurn(); }
    ~HeardTurn() { hub.endHeardTurn(); }
    HeardTurn(const HeardTurn&) = delete;
    HeardTurn& operator=(const HeardTurn&) = delete;
  };
  std::optional<HeardTurn> heardTurn;
  heardTurn.emplace(*this);
  const SteadyTime turnNow = now();

  traceTurn("supervise");
  // Timed by hand: the turn's section record is reset after the stall check.
  const SteadyTime superviseBegan = now();
  superviseTransmitter(turnNow);
  settlePttMarker();
  servicePttRetryBound(turnNow);
  tickTransmitTest(turnNow);
  if (pendingHx48ProfileChange) landPendingHx48Profile();
  expireQuestions(turnNow);
  retryUnsavedHistoryRows();
  retryOwedStoreWrites(turnNow);
  serviceRequestTurns(turnNow);
  refreshLocalCapabilityRecords();
  servicePresenceStart(turnNow);

  // The rig's band evidence, stale after 30 s without a reading.
  serviceRigEvidence(turnNow);
  const std::int64_t superviseUs = pumpElapsedNs(now() - superviseBegan) / 1000;

  traceTurn("recover");
  if (maybeRecoverRxAudio(turnNow)) {
    planPttReleaseAtDrain();
    heardTurn.reset();
    batch.reset();
    ++pumpGeneration;
    runDeferredRadioCalls();
    return;
  }

  // Nothing is received or sent before the rig's PTT has been read at the
  // start; the turns meanwhile measure no gap, so the first real one sees
  // no stall.
  if (awaitingStartPtt(turnNow)) {
    heardTurn.reset();
    batch.reset();
    ++pumpGeneration;
    runDeferredRadioCalls();
    return;
  }

  const std::int64_t gapNs = lastPumpAt == SteadyTime{} ? 0 : pumpElapsedNs(turnNow - lastPumpAt);
  recordPumpStall(gapNs, turnNow);
  lastPumpAt = turnNow;
  currentTurnTiming = PumpTurnTiming{};
  sectionInnerUs = 0;
  noteTurnSection("supervise", superviseUs);
  std::optional<TurnRefresh> refresh;
  refresh.emplace(*this);
  // The turn's history rows go to the store in one transaction, and its
  // channel-log rows in one write, at the end of the turn.
  std::optional<HistoryWriteBatch> historyWrites;
  historyWrites.emplace(*this);
  struct TurnChannelRows {
    EngineController& hub;
    std::vector<ChannelLog::Entry> rows;
    explicit TurnChannelRows(EngineController& h) : hub(h) { hub.turnChannelRows = &rows; }
    ~TurnChannelRows() {
      hub.flushTurnChannelRows();
      hub.turnChannelRows = nullptr;
    }
  };
  std::optional<TurnChannelRows> channelRows;
  channelRows.emplace(*this);

  if (impl_->fanout && transmittersStopped && !runtimeTransmitting() && !(ptt && ptt->keyed()) && impl_->audioStream &&
      impl_->audioStream->unplayed_output_samples() == 0) {
    transmittersStopped = false;
  }
  rearmAutomaticTransmit();

  // Every start is barred until arbitration grants it again.
  if (FsqEngine* fsq = rxFsq()) fsq->session().set_transmit_start_permitted(false);
  if (Ax1200RadioRuntime* ax = rxAx(); ax && !ax->transmitting()) ax->set_transmit_start_permitted(false);
  if (Hx48RadioRuntime* hx = rxHx()) hx->set_transmit_start_permitted(false);

  const std::optional<SteadyTime> drainRelease = catchUpDrainRelease();
  rxBacklogLeft = false;
  if (impl_->fanout && impl_->audioStream) {
    traceTurn("receive");
    SectionTimer section(*this, "receive");
    runReceivePath(gapNs, turnNow, drainRelease);
  }

  // Ticks before arbitration, companions first.
  if (impl_->companionFsqEngine) {
    traceTurn("fsq-companion-tick");
    fsqCompanionBeforeArbitration(turnNow);
  }
  if (impl_->companionAx1200Runtime) {
    traceTurn("ax-companion-tick");
    {
      SectionTimer section(*this, "ax-tick");
      impl_->companionAx1200Runtime->tick(turnNow);
    }
    drainAxSession(*impl_->companionAx1200Runtime, turnNow);
  }
  if (impl_->companionHx48Runtime) {
    traceTurn("hx-companion-tick");
    {
      SectionTimer section(*this, "hx-tick");
      impl_->companionHx48Runtime->tick(turnNow);
      observeRuntimePttFaults(turnNow);
    }
    serviceHxSession(turnNow);
  }
  switch (primaryKind()) {
    case 1: {
      traceTurn("fsq-primary-tick");
      SectionTimer section(*this, "fsq-tick");
      engine()->tick(turnNow);
      break;
    }
    case 2: {
      traceTurn("ax-primary-tick");
      SectionTimer section(*this, "ax-tick");
      axRuntime()->tick(turnNow);
      break;
    }
    case 4:
      traceTurn("hx-primary-tick");
      tickHxRuntimeThenService(turnNow);
      break;
    default: break;  // a KISS primary is served by its own pump
  }

  if (impl_->fanout) {
    traceTurn("arbitrate");
    SectionTimer section(*this, "arbitrate");
    arbitrateTransmitStarts(turnNow, !rxBacklogLeft);
  }

  // Dispatch to the per-waveform pumps.
  if (impl_->companionFsqEngine) {
    traceTurn("fsq-companion-transmit");
    fsqCompanionAfterArbitration(turnNow);
  }
  const auto axPump = [&] {
    traceTurn("pump-ax1200");
    pumpAx1200(turnNow);
  };
  const auto hxPump = [&] {
    traceTurn("pump-hx48");
    pumpHx48(turnNow);
  };
  switch (primaryKind()) {
    case 2:
      if (impl_->companionHx48Runtime) hxPump();
      axPump();
      break;
    case 3:
      traceTurn("pump-kiss");
      pumpAx25Kiss(turnNow);
      break;
    case 4:
      if (impl_->companionAx1200Runtime) axPump();
      hxPump();
      break;
    case 1:
      if (impl_->companionAx1200Runtime) axPump();
      if (impl_->companionHx48Runtime) hxPump();
      traceTurn("fsq-primary-turn");
      fsqPrimaryTurn(turnNow);
      break;
    default: break;
  }

  traceTurn("end");
  planPttReleaseAtDrain();
  {
    traceTurn("history-write");
    SectionTimer section(*this, "history-write");
    historyWrites.reset();
    // A turn's few touched rows now, not a second's thousands in the quiet turn.
    followMirroredLetters();
  }
  {
    traceTurn("channel-log-write");
    SectionTimer section(*this, "channel-log-write");
    channelRows.reset();
  }
  {
    // The batched emission of the turn is its last timed section.
    traceTurn("ui-slots");
    SectionTimer section(*this, "ui-slots");
    heardTurn.reset();
    refresh.reset();
    batch.reset();
  }
  currentTurnTiming.durationUs = pumpElapsedNs(now() - turnNow) / 1000;
  turnHistogram.record(currentTurnTiming.durationUs, currentTurnTiming.slowestSection);
  previousTurnTiming = currentTurnTiming;
  ++pumpGeneration;
  runDeferredRadioCalls();
  // What holds the window's thread from here on is outside the pump.
  watchdog::markTurnEnd();
  Q_EMIT turnEnded();
}

void EngineController::recordPumpStall(std::int64_t gapNs, SteadyTime turnNow) {
  const std::int64_t gapMs = gapNs / 1000000;
  if (lastPumpAt == SteadyTime{} || gapMs <= kPumpStallOverMs) return;
  const std::int64_t intoTx =
      txAudioStartedAt == SteadyTime{} ? -1 : pumpElapsedNs(turnNow - txAudioStartedAt) / 1000000;
  const std::int64_t inside = previousTurnTiming.durationUs / 1000;
  const std::int64_t outside = gapMs - inside > 0 ? gapMs - inside : 0;
  ++stallCount;
  if (gapMs > worstStall.gapMs) {
    worstStall = PumpStall{gapMs, inside, previousTurnTiming.slowestSection, previousTurnTiming.slowestSectionUs / 1000};
  }
  qWarning("pump stalled %lld ms (timer is 20 ms): %lld ms inside the previous turn, %lld ms outside it; slowest "
           "step %s %lld ms%s%lld ms into transmission",
           static_cast<long long>(gapMs), static_cast<long long>(inside), static_cast<long long>(outside),
           previousTurnTiming.slowestSection ? previousTurnTiming.slowestSection : "(none)",
           static_cast<long long>(previousTurnTiming.slowestSectionUs / 1000), intoTx < 0 ? "; idle; " : "; ",
           static_cast<long long>(intoTx));
  // The line above cannot say what held the thread outside the turn.
  const QString held = watchdog::betweenTurns();
  if (!held.isEmpty())
    qWarning("pump stalled %lld ms: %s", static_cast<long long>(gapMs), qUtf8Printable(held));
}

bool EngineController::runtimeTransmitting() const {
  const FsqEngine* fsq =
      primaryKind() == 1 ? std::get<1>(impl_->primaryRuntime).get() : impl_->companionFsqEngine.get();
  const Ax1200RadioRuntime* ax = rxAx();
  const Hx48RadioRuntime* hx = rxHx();
  return (fsq && fsq->transmitting()) || (ax && ax->transmitting()) || (hx && hx->transmitting());
}

bool EngineController::deferUntilTurnEnd(std::function<void()> call) {
  // The restart of the receive-audio recovery is the turn's own last act.
  if (!turnRunning() || restartingOnSameDevices) return false;
  deferredRadioCalls.push_back(std::move(call));
  return true;
}

void EngineController::runDeferredRadioCalls() {
  while (!deferredRadioCalls.empty() && !turnRunning()) {
    std::function<void()> call = std::move(deferredRadioCalls.front());
    deferredRadioCalls.erase(deferredRadioCalls.begin());
    call();
  }
}

}  // namespace tandrel::desktop
