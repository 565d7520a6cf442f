// The pump turn's arbitration: what each waveform wants of the transmitter,
// the arbiter's choice, the starts it grants, and the channel-log note that
// explains a companion reply kept waiting.

#include <QDateTime>

#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_controller_impl.h"

namespace tandrel::desktop {

namespace {

// One arbitration turn takes a snapshot of the waveforms, passes it to txArbiter, and turns the
// decision into start permissions for the engines that exist. The decision alone does not open a
// start: the controller's own transmit conditions and the drained state of the audio are combined
// with it. The same snapshot and decision then drive the companion wait notes, whose timers live
// in the controller and carry over from turn to turn. The per-bearer arrays share one index order,
// FSQ 0, AX1200 1, HX48 2, which has to stay the same throughout.
constexpr auto kCompanionWaitNoteAfter = std::chrono::seconds(30);
constexpr auto kCompanionWaitNoteSpacing = std::chrono::minutes(10);

QString arbiterWaveformLabel(ReceiveSource s) {
  switch (s) {
    case ReceiveSource::fsq: return QStringLiteral("FSQ");
    case ReceiveSource::ax1200: return QStringLiteral("AX1200");
    case ReceiveSource::hx48: return QStringLiteral("HX48");
  }
  return QStringLiteral("FSQ");
}

}  // namespace

// Clears the running waits but leaves companionWaitNoteAt alone, so the ten-minute spacing between
// notes still holds after a reset.
void EngineController::forgetCompanionWaits() {
  companionWaitSince = {};
  companionWaitNoted = {};
}

void EngineController::resetTransmitArbitration() {
  txArbiter.reset();
  forgetCompanionWaits();
}

MultiBearerTxInput EngineController::transmitArbiterInput(SteadyTime now) {
  MultiBearerTxInput in;
  for (std::size_t i = 0; i < 3; ++i) in.bearers[i].companionMayTransmit = companionTxAllowed[i];
  in.primary = primaryKind() == 1 ? ReceiveSource::fsq : primaryKind() == 2 ? ReceiveSource::ax1200 : ReceiveSource::hx48;
  // With no audio stream nothing can be left unplayed, so the count is zero; likewise a missing
  // PTT object reads as not keyed.
  in.unplayedSamples = impl_->audioStream ? impl_->audioStream->unplayed_output_samples() : 0;
  in.pttIsKeyed = ptt && ptt->keyed();
  in.now = now;

  if (const Ax1200RadioRuntime* ax = rxAx()) {
    BearerTxState& b = in.bearers[1];
    const bool isPrimary = primaryKind() == 2;
    b.wantsToTransmit = ax->queued_transmit_frames() != 0;
    // Operator and turn work count for the primary alone. A companion with frames queued still
    // sets wantsToTransmit, but both of these stay false for it.
    b.operatorWork = isPrimary && ax->operator_work_queued();
    b.turnWork = isPrimary && ax->turn_work_queued();
    b.channelBusy = ax->channel_busy();
    b.startable = !b.channelBusy;
    b.heedsOtherReceivers = true;
    b.transmitting = b.renderingAudio = ax->transmitting();
  }
  if (const Hx48RadioRuntime* hx = rxHx()) {
    BearerTxState& b = in.bearers[2];
    b.wantsToTransmit = hx->transmit_work_pending();
    if (primaryKind() == 4 && b.wantsToTransmit) {
      if (impl_->primaryHxSession) {
        const std::vector<std::uint64_t> service = impl_->primaryHxSession->service_tickets();
        const std::vector<std::uint64_t> turn = impl_->primaryHxSession->turn_tickets();
        // Tickets belonging to the session's service traffic are subtracted, so pending work that
        // consists of nothing else is not operator work.
        b.operatorWork = hx->transmit_work_pending_besides(service);
        b.turnWork = hx->transmit_work_pending_among(turn);
      } else {
        // Without a session there are no tickets to sort by, so everything pending is treated as
        // the operator's.
        b.operatorWork = true;
      }
    }
    b.channelBusy = hx->channel_busy();
    b.startable = !b.channelBusy;
    b.gatesOpen = hx->start_gates_open(now);
    b.turnHoldMs = (hx->receive_turnaround() + hx->transmit_turnaround()).count() + 6000;
    b.transmitting = b.renderingAudio = hx->transmitting();
  }
  if (FsqEngine* fsq = rxFsq()) {
    // AX1200 heeds FSQ's carrier, and so does a companion: while either
    // may key, FSQ's receiver hears every block before it is read. Their
    // bearers are filled first for this.
    fsq->set_receive_prompt(in.bearers[1].wantsToTransmit || in.bearers[2].wantsToTransmit);
    BearerTxState& b = in.bearers[0];
    const bool isPrimary = primaryKind() == 1;
    const MultiChannelSession& session = fsq->session();
    // A tune request is ignored unless FSQ is primary. It counts as wanting to transmit even with
    // an empty queue.
    const bool tune = isPrimary && tuneRequested;
    b.wantsToTransmit = session.queued_count() != 0 || tune;
    b.operatorWork = isPrimary && (tune || fsq->operator_work_queued());
    b.turnWork = isPrimary && session.turn_work_queued();
    if (tune) {
      // A tune has no queued frame to ask about, so it is startable when at least one slot was
      // seen free and the whole-channel gate, if active, is clear. Slots seen as busy, free, busy
      // pass the first test; an empty list fails it.
      const std::vector<bool> busy = session.slots_seen_busy();
      const bool freeSlot = std::find(busy.begin(), busy.end(), false) != busy.end();
      b.startable = freeSlot && (!fsq->whole_channel_gate_active() || fsq->whole_channel_clear());
    } else {
      b.startable = session.queued_transmit_startable(now);
    }
    const bool tuning = isPrimary && fsq->tuning();
    // An occupied transmitting slot counts as transmitting even when the engine is not producing
    // sound, which is why renderingAudio below leaves the slot out.
    b.transmitting = fsq->transmitting() || session.transmitting_slot().has_value() || tuning;
    b.renderingAudio = fsq->transmitting() || tuning;
    // The loop ends at the first busy slot, and the whole-channel gate is consulted afterwards
    // only if no slot was busy.
    for (std::uint64_t slot = 0; slot < session.slot_count() && !b.channelBusy; ++slot) {
      b.channelBusy = session.slot_busy(slot, now);
    }
    if (!b.channelBusy) b.channelBusy = fsq->whole_channel_gate_active() && !fsq->whole_channel_clear();
  }
  return in;
}

// Every condition must hold at once; a single latched fault, running test or hold closes starts
// for all three waveforms.
bool EngineController::transmitStartsPermitted(SteadyTime now) const {
  return !transmittersStopped && transmitAllowed() && !pttFaultLatch.latched() && !transmitTestRunning &&
         !pttRetryBound.holding(now) && !rigChangeHolding(now);
}

void EngineController::arbitrateTransmitStarts(SteadyTime now, bool drained) {
  const MultiBearerTxInput in = transmitArbiterInput(now);
  const MultiBearerTxDecision decision = txArbiter.update(in);
  if (decision.conflict) Q_EMIT errorOccurred(tr("More than one waveform requested transmit at once."));
  const bool permitted = transmitStartsPermitted(now);
  noteCompanionTxWaits(in, decision, permitted, now);
  // Playback rests while there is nothing to send and nothing is heard. It
  // wakes for a keyed line, a transmit test, and a waveform with something
  // to send (a tune among them), on the air or hearing its channel busy, so
  // that it runs by the time a reply is due; a start waits until it flows,
  // so that the keying leads the audio by no more than on a stream that
  // never rested.
  if (impl_->audioStream) {
    bool needed = in.pttIsKeyed || transmitTestRunning;
    for (const BearerTxState& b : in.bearers) needed = needed || b.wantsToTransmit || b.transmitting || b.channelBusy;
    // Service the output before asking whether it is ready, since needed is what wakes a resting
    // stream. Without a stream, the caller's drained value stands unchanged.
    impl_->audioStream->service_output(needed, now);
    drained = drained && impl_->audioStream->output_ready(now);
  }
  // Written on every turn, true or false, so a grant from an earlier turn does not linger once the
  // decision changes.
  if (FsqEngine* fsq = rxFsq()) fsq->session().set_transmit_start_permitted(permitted && drained && decision.mayStart[0]);
  if (Ax1200RadioRuntime* ax = rxAx()) {
    const bool heard = decision.receiverBusy[0] || decision.receiverBusy[2];
    const BearerTxState& f = in.bearers[0];
    const BearerTxState& h = in.bearers[2];
    ax->set_shared_heard_busy(heard);
    // Wider than the heard flag: if FSQ is transmitting while the FSQ and HX48 receivers report
    // nothing, heard is false but the medium is still busy.
    ax->set_shared_medium_busy(heard || f.transmitting || f.renderingAudio || h.transmitting || h.renderingAudio);
    // Both permissions are left untouched during an AX1200 transmission, so a change in them takes
    // effect once it has ended.
    if (!ax->transmitting()) {
      ax->set_transmit_enabled(permitted, now);
      ax->set_transmit_start_permitted(drained && decision.mayStart[1]);
    }
  }
  if (Hx48RadioRuntime* hx = rxHx()) hx->set_transmit_start_permitted(permitted && drained && decision.mayStart[2]);
}

std::optional<ChannelLog::Entry> EngineController::companionTxWaitNote(ReceiveSource source,
                                                                       const MultiBearerTxInput& in,
                                                                       const MultiBearerTxDecision& decision,
                                                                       bool transmitOpen, SteadyTime now) {
  // The enum value doubles as the array index, so ReceiveSource must keep the bearer order.
  const auto i = static_cast<std::size_t>(source);
  const BearerTxState& b = in.bearers[i];
  // While transmitting is open, a bearer granted a start this turn is not waiting. While it is
  // closed a grant leads nowhere, so wanting to transmit is enough.
  const bool wants = transmitOpen ? b.wantsToTransmit && !decision.mayStart[i] : b.wantsToTransmit;
  if (!wants || b.transmitting || b.renderingAudio) {
    companionWaitSince[i].reset();
    companionWaitNoted[i] = false;
    return std::nullopt;
  }
  // The first waiting turn only starts the clock. If that is at 0 s, a turn at 29 s returns
  // nothing and one at 31 s goes on to find a reason.
  if (!companionWaitSince[i]) {
    companionWaitSince[i] = now;
    return std::nullopt;
  }
  const auto waited = now - *companionWaitSince[i];
  if (waited < kCompanionWaitNoteAfter || companionWaitNoted[i]) return std::nullopt;

  QString reason;
  if (transmitOpen) {
    const TxWaitReason why = tx_wait_for(in, decision, source);
    switch (why.code) {
      case 1: reason = tr("%1 has the transmitter").arg(arbiterWaveformLabel(*why.bearer)); break;
      case 2: reason = tr("the radio is still sending"); break;
      case 4: reason = tr("the %1 receiver hears the channel busy").arg(arbiterWaveformLabel(*why.bearer)); break;
      case 5:
        reason = b.channelBusy || !netMode ? tr("the %1 receiver hears the channel busy").arg(arbiterWaveformLabel(source))
                                           : tr("Net mode is holding it");
        break;
      // Returns before the wait is marked as noted, so a later turn can still report it if the
      // reason becomes one of those above.
      default: return std::nullopt;
    }
  } else if (pttFaultLatch.latched()) {
    reason = tr("the PTT line reported a fault");
  } else if (transmitTestRunning) {
    reason = tr("a transmit test is running");
  } else if (transmitAllowed()) {
    reason = tr("transmitting is stopped (Stop TX)");
  } else {
    reason = tr("This radio is set to receive only (Audio output: No output), so nothing is transmitted. Choose an "
                "output device on the Radio page to transmit.");
  }
  // Marked before the two checks below, so a wait they suppress is not tried again. If the last
  // note was five minutes ago, this wait stays unlogged however long it lasts; a new wait is
  // judged afresh.
  companionWaitNoted[i] = true;

  // At most one such note per waveform in ten minutes, and only while the
  // channel log keeps history.
  if (channelRetentionHours() <= 0) return std::nullopt;
  if (companionWaitNoteAt[i] && now - *companionWaitNoteAt[i] < kCompanionWaitNoteSpacing) return std::nullopt;
  // Stamped only when a note is really returned, so suppressed ones do not extend the spacing.
  companionWaitNoteAt[i] = now;

  const QString label = arbiterWaveformLabel(source);
  // The cast drops the fraction: a wait of 30.9 s is shown as 30.
  const auto seconds = static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(waited).count());
  ChannelLog::Entry entry;
  entry.kind = ChannelLog::kKindOther;
  // The entry needs wall-clock time, whereas the waits are measured on the steady clock and do not
  // shift when the system time is changed.
  entry.atMs = QDateTime::currentMSecsSinceEpoch();
  entry.text = tr("Not sent yet on %1: a reply has waited %2 s — %3.").arg(label).arg(seconds).arg(reason);
  ChannelLocalNote note;
  note.station = endpointFor(source).toUpper();
  note.request = tr("%1 reply").arg(label);
  note.outcome = tr("waiting: %1").arg(reason);
  note.held = true;
  entry.localNote = note;
  return entry;
}

void EngineController::noteCompanionTxWaits(const MultiBearerTxInput& in, const MultiBearerTxDecision& decision,
                                             bool transmitOpen, SteadyTime now) {
  // Without a channel log the wait timers are not advanced or cleared either.
  if (!channelLog) return;
  for (const ReceiveSource s : {ReceiveSource::fsq, ReceiveSource::ax1200, ReceiveSource::hx48}) {
    if (s == in.primary) continue;
    if (auto note = companionTxWaitNote(s, in, decision, transmitOpen, now)) appendChannelRows({std::move(*note)});
  }
}

}  // namespace tandrel::desktop
