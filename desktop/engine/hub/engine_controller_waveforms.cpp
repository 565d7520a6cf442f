// The per-waveform pumps of a turn and the arbitration before them: which
// waveform may start a transmission, and, for the one that owns the
// output, its transmit audio and the PTT around it.

#include <QCoreApplication>

#include <algorithm>

#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_controller_impl.h"
#include "desktop/engine/radio/tx_pacing.h"

namespace tandrel::desktop {

// Timers nest through the shared sectionInnerUs. The enclosing section's sum is saved in the
// initialiser list before the body clears it, so this section collects just the time of the timers
// opened inside it. Timers must end in reverse order of their start, which block scope ensures.
EngineController::SectionTimer::SectionTimer(EngineController& controller, const char* name)
    : controller_(controller), name_(name), began_(controller.now()), enclosingInnerUs_(controller.sectionInnerUs) {
  controller_.sectionInnerUs = 0;
}

EngineController::SectionTimer::~SectionTimer() {
  const std::int64_t us =
      std::chrono::duration_cast<std::chrono::microseconds>(controller_.now() - began_).count();
  // A section is charged its own time without that of nested ones. If an outer section lasts 10000
  // us and an inner one 4000, the inner leaves 4000 in the sum and the outer is noted with 6000.
  const std::int64_t own = std::max<std::int64_t>(0, us - controller_.sectionInnerUs);
  // The enclosing section is handed the full duration, nested time included; passing on the own
  // time would charge the nested part twice.
  controller_.sectionInnerUs = enclosingInnerUs_ + us;
  controller_.noteTurnSection(name_, own);
}

// Keeps the pointer and not a copy of the text, so a name must outlive the timing record; the
// callers in these pumps pass string literals. On a tie the earlier section stays, and the null
// test lets a first section of 0 us be recorded.
void EngineController::noteTurnSection(const char* name, std::int64_t us) {
  if (!currentTurnTiming.slowestSection || us > currentTurnTiming.slowestSectionUs) {
    currentTurnTiming.slowestSection = name;
    currentTurnTiming.slowestSectionUs = us;
  }
}

bool EngineController::quietTurnDue(bool changed) {
  // A changed turn neither advances nor resets the quiet count. Since a quiet call does advance
  // it, asking twice in one turn would bring the periodic synchronisation forward.
  if (changed) return true;
  // With nothing changing the stores are still synchronised about once a second.
  return ++quietTurnCount % 50 == 0;
}

// Presents a single-channel runtime in the FSQ snapshot's form: one busy entry, and slot 0 as the
// transmitting slot or no slot at all.
void EngineController::publishRuntimeChannel(bool busy, bool transmitting) {
  lastFsqSnapshot.slot_busy.assign(1, busy);
  if (transmitting) {
    lastFsqSnapshot.transmitting_slot = 0;
  } else {
    lastFsqSnapshot.transmitting_slot.reset();
  }
}

bool EngineController::noteTransmitState(bool tx, int slot) {
  // Reacts to changes alone, so it may be called each turn without repeating the signal or the
  // call to the rig service.
  if (tx == reportedTransmitting) return false;
  reportedTransmitting = tx;
  if (rigService) rigService->setTransmitting(tx);
  Q_EMIT transmitStateChanged(tx, slot);
  return true;
}

bool EngineController::publishTransmitting(bool tx, SteadyTime now) {
  const bool changed = noteTransmitState(tx, tx ? 0 : -1);
  // Checked on unchanged turns too, since a transmission that lasts too long produces no change to
  // react to.
  checkPttWatchdog(now);
  return changed;
}

void EngineController::refreshStoresAfterPump(bool changed) {
  if (!quietTurnDue(changed)) return;
  {
    SectionTimer section(*this, "stores");
    syncServiceStores();
  }
  notifySnapshot();
}

// Moves audio from the runtime to the card until the runtime stops transmitting, the pacing rule
// says enough is queued, or a pull yields nothing. The caller passes the output generation it read
// just before; if the stream's generation differs later, the rest is pulled but not written.
template <typename Runtime>
void EngineController::fillRuntimeTransmit(Runtime& runtime, SteadyTime now, std::uint64_t gen) {
  while (runtime.transmitting()) {
    const TxFillState fill{impl_->audioStream->tx_backlog(), txBuffer.size(), impl_->audioStream->tx_capacity()};
    if (!tx_may_queue_more(fill)) break;
    // Pulled even when the block will be discarded, so the runtime can get to the end of its
    // transmission. Discarded blocks add nothing to the backlog.
    const std::size_t got = runtime.pull_tx_audio(txBuffer.data(), txBuffer.size(), now);
    if (got == 0) break;
    // Output discarded by someone else, a stop hold or a receive-only
    // radio: the runtime's audio is consumed and nothing reaches the card.
    if (transmittersStopped || receiveOnly || impl_->audioStream->tx_generation() != gen) continue;
    // The part of a block that the card does not take is not offered again, hence the error on a
    // short write.
    const std::uint64_t took = impl_->audioStream->write_tx(txBuffer.data(), got, gen);
    if (took < got) Q_EMIT errorOccurred(tr("Transmit audio was truncated; the packet may be corrupt."));
    // Stamped when read, not with the turn's time: the runtime dates the
    // end of its audio from these readings.
    runtime.set_tx_output_backlog(impl_->audioStream->unplayed_output_samples(), this->now());
    queueTransmitDisplay(txBuffer.data(), got);
  }
}

template <typename Runtime>
void EngineController::releaseRuntimePtt(Runtime& runtime, SteadyTime now) {
  // Waits for the runtime to finish transmitting before unkeying, so the end of a packet is not
  // cut off. The runtime is told after the PTT has been released.
  if (!runtime.transmitting() && pttKeyed()) {
    unkeyPtt(UnkeyReason::normal_end);
    runtime.set_ptt_asserted(false, now);
  }
  // The stop hold lasts until no runtime is transmitting. Lifting it sooner would let the
  // remaining audio of a stopped transmission reach the card.
  if (transmittersStopped && !runtimeTransmitting()) transmittersStopped = false;
}

bool EngineController::drainAxSession(Ax1200RadioRuntime& ax, SteadyTime now) {
  SectionTimer section(*this, "ax-drain");
  return pumpAxSession(ax.session(), now, ax.channel_busy());
}

void EngineController::tickHxTimed(Hx48RadioRuntime& hx, SteadyTime now) {
  SectionTimer section(*this, "hx-tick");
  hx.tick(now);
}

bool EngineController::serviceHxSession(SteadyTime now) {
  // The primary session takes precedence over the companion's. With neither present there is
  // nothing to file, and the caller sees no change.
  hx48::Hx48ServiceSession* service =
      impl_->primaryHxSession ? impl_->primaryHxSession : impl_->companionHxSession.get();
  if (!service) return false;
  SectionTimer section(*this, "service");
  // Ticked before the events are polled, so those raised by this tick are filed in the same turn.
  service->tick(now);
  const bool changed =
      fileHxServiceEvents([service](ZvkServiceEvent& event) { return service->poll_event(event); }, service);
  recordDeliveringMail(service->mail_holdings(), "hx48");
  return changed;
}

// Unlike serviceHxSession, this files no events and leaves a companion session alone. Without a
// primary runtime the session is not ticked either.
void EngineController::tickHxRuntimeThenService(SteadyTime now) {
  Hx48RadioRuntime* hx = hxRuntime();
  if (!hx) return;
  {
    SectionTimer section(*this, "hx-tick");
    hx->tick(now);
    observeRuntimePttFaults(now);
  }
  if (impl_->primaryHxSession) {
    SectionTimer section(*this, "service");
    impl_->primaryHxSession->tick(now);
  }
}

void EngineController::pumpAx1200(SteadyTime now) {
  Ax1200RadioRuntime* ax = rxAx();
  if (!ax || !impl_->audioStream) return;
  // The receiving runtime may belong to a companion. The snapshot and the stores' refresh are left
  // to the primary, so a companion does not overwrite the primary's channel state.
  const bool primary = primaryKind() == 2 && axRuntime() == ax;
  if (!ownsOutput(ReceiveSource::ax1200)) {
    {
      SectionTimer section(*this, "ax-tick");
      // Two ticks, as many as the owning path makes in a full turn. The backlog is given as 0
      // because what the card still has to play is not this waveform's audio.
      for (int i = 0; i < 2; ++i) {
        ax->set_tx_output_backlog(0, now);
        ax->tick(now);
      }
      observeRuntimePttFaults(now);
    }
    const bool changed = drainAxSession(*ax, now);
    if (!primary) return;
    publishRuntimeChannel(ax->channel_busy(), ax->transmitting());
    refreshStoresAfterPump(changed);
    return;
  }

  // Through this-> because the parameter now hides the clock method of that name; the backlog
  // needs the time of its own reading.
  ax->set_tx_output_backlog(impl_->audioStream->unplayed_output_samples(), this->now());
  {
    SectionTimer section(*this, "ax-tick");
    ax->tick(now);
  }
  // The tick above may have started a transmission, so the PTT is keyed here, ahead of the first
  // audio written to the card.
  if (ax->transmitting() && !pttKeyed()) {
    if (pttUnavailable) {
      ax->report_ptt_failure(now);
      cancelHeldTurnRequests(tr("Not sent: the PTT failed."));
      Q_EMIT transmitAborted(tr("Cannot transmit: no working PTT."));
      notePttFault(now);
    } else if (!keyRuntimePtt(
                   now, [ax, now] { ax->set_ptt_asserted(true, now); },
                   [this, ax, now] {
                     ax->report_ptt_failure(now);
                     cancelHeldTurnRequests(tr("Not sent: the PTT failed."));
                   })) {
      // Ends this waveform's turn before audio is pulled, the session drained or a state
      // published.
      return;
    }
  }
  // Read after keying and right before the fill, so output discarded from this point on is noticed
  // there.
  const std::uint64_t gen = impl_->audioStream->tx_generation();
  fillRuntimeTransmit(*ax, now, gen);
  revealPlayedTransmitAudio();
  ax->set_tx_output_backlog(impl_->audioStream->unplayed_output_samples(), this->now());

  // One transmission reports at most one underrun.
  const std::uint64_t underruns = impl_->audioStream->health().tx_underruns;
  if (ax->transmitting()) {
    // With the mark at 3 and the counter at 5, one error is raised and the mark becomes 5; a rise
    // to 6 in the same transmission moves the mark silently. While idle the mark follows the
    // counter, so gaps between transmissions are not blamed on the next packet.
    if (underruns > txUnderrunMark && !txUnderrunReported) {
      txUnderrunReported = true;
      Q_EMIT errorOccurred(
          tr("Transmit audio ran dry mid-packet; this frame went out with a gap in it and will not decode."));
    }
    txUnderrunMark = std::max(txUnderrunMark, underruns);
  } else {
    txUnderrunReported = false;
    txUnderrunMark = underruns;
  }

  {
    SectionTimer section(*this, "ax-tick");
    // Acts on the backlog as it stands after the fill. If this tick ends the transmission,
    // releaseRuntimePtt unkeys in the same turn.
    ax->tick(now);
    observeRuntimePttFaults(now);
  }
  releaseRuntimePtt(*ax, now);
  const bool changed = drainAxSession(*ax, now);
  const bool tx = ax->transmitting();
  impl_->audioStream->set_transmitting(ax->tx_audio_pending());
  if (primary) publishRuntimeChannel(ax->channel_busy(), tx);
  // Called on its own line because a companion that owns the output must announce its state too;
  // inside the condition below it would run for the primary alone.
  const bool txChanged = publishTransmitting(tx, now);
  if (primary) refreshStoresAfterPump(txChanged || changed);
}

void EngineController::pumpHx48(SteadyTime now) {
  Hx48RadioRuntime* hx = rxHx();
  if (!hx || !impl_->audioStream) return;
  const bool primary = primaryKind() == 4 && hxRuntime() == hx;
  const bool owner = ownsOutput(ReceiveSource::hx48);
  {
    SectionTimer section(*this, "attempts");
    drainHxReceiveAttempts();
  }
  if (owner) {
    hx->set_tx_output_backlog(impl_->audioStream->unplayed_output_samples(), this->now());
    tickHxTimed(*hx, now);
    if (hx->transmitting() && !pttKeyed()) {
      // Primary and companion have separate deferred transmissions, so a failed PTT cancels those
      // of the role this runtime has.
      const auto cancelDeferred = [this, primary] {
        if (primary) {
          cancelHxDeferredTransmissions();
        } else {
          cancelCompanionHxDeferredTransmissions();
        }
      };
      if (pttUnavailable) {
        noteHxTransmitterFault();
        hx->report_ptt_failure(now);
        cancelHeldTurnRequests(tr("Not sent: the PTT failed."));
        cancelDeferred();
        Q_EMIT transmitAborted(tr("Cannot transmit: no working PTT."));
        notePttFault(now);
      } else if (!keyRuntimePtt(
                     now, [hx, now] { hx->set_ptt_asserted(true, now); },
                     [this, hx, now, cancelDeferred] {
                       hx->report_ptt_failure(now);
                       cancelHeldTurnRequests(tr("Not sent: the PTT failed."));
                       cancelDeferred();
                     })) {
        // Leaves before the service session is serviced, so its tick and its events wait for a
        // later turn.
        return;
      }
    }
  } else {
    hx->set_tx_output_backlog(0, now);
    tickHxTimed(*hx, now);
  }
  const std::uint64_t gen = impl_->audioStream->tx_generation();
  if (owner) {
    {
      SectionTimer section(*this, "tx-queue");
      fillRuntimeTransmit(*hx, now, gen);
    }
    revealPlayedTransmitAudio();
    hx->set_tx_output_backlog(impl_->audioStream->unplayed_output_samples(), this->now());
    tickHxTimed(*hx, now);
    observeRuntimePttFaults(now);
    releaseRuntimePtt(*hx, now);
  } else {
    hx->set_tx_output_backlog(0, now);
    tickHxTimed(*hx, now);
    observeRuntimePttFaults(now);
  }
  // Runs with or without the output, because the session has events to file from reception as
  // well.
  const bool changed = serviceHxSession(now);
  const bool tx = hx->transmitting();
  if (owner) impl_->audioStream->set_transmitting(hx->tx_audio_pending());
  if (primary) publishRuntimeChannel(hx->channel_busy(), tx);
  // Transmit state is announced by the owner alone; a waveform without the output would otherwise
  // report false over the owner's true.
  if (owner) {
    const bool txChanged = publishTransmitting(tx, now);
    if (primary) refreshStoresAfterPump(txChanged || changed);
  } else if (primary) {
    refreshStoresAfterPump(changed);
  }
}

void EngineController::pumpAx25Kiss(SteadyTime now) {
  Ax25KissRuntime* kiss = primaryKind() == 3 ? kissRuntime() : nullptr;
  if (!kiss) return;
  kiss->tick(now);
  // A TNC owns its own channel access.
  const bool changed = pumpAxSession(kiss->session(), now, false);
  lastFsqSnapshot.slot_busy.assign(1, false);
  lastFsqSnapshot.transmitting_slot.reset();
  // A dropped transmit state forces the refresh below and leaves the quiet count untouched,
  // because quietTurnDue is then not called.
  if (reportedTransmitting) {
    // A companion's state announced earlier in this turn does not outlive it.
    reportedTransmitting = false;
    Q_EMIT transmitStateChanged(false, -1);
  } else if (!quietTurnDue(changed)) {
    return;
  }
  syncServiceStores();
  notifySnapshot();
}

}  // namespace tandrel::desktop
