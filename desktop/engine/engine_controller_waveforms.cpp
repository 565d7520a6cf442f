// The per-waveform pumps of a turn and the arbitration before them: which
// waveform may start a transmission, and, for the one that owns the
// output, its transmit audio and the PTT around it.

#include <QCoreApplication>

#include <algorithm>

#include "desktop/engine/engine_controller.h"
#include "desktop/engine/tx_pacing.h"

namespace tandrel::desktop {

EngineController::SectionTimer::SectionTimer(EngineController& controller, const char* name)
    : controller_(controller), name_(name), began_(controller.now()) {}

EngineController::SectionTimer::~SectionTimer() {
  const std::int64_t us =
      std::chrono::duration_cast<std::chrono::microseconds>(controller_.now() - began_).count();
  PumpTurnTiming& turn = controller_.currentTurnTiming;
  if (!turn.slowestSection || us > turn.slowestSectionUs) {
    turn.slowestSection = name_;
    turn.slowestSectionUs = us;
  }
}

void EngineController::arbitrateTransmitStarts(SteadyTime now) {
  MultiBearerTxInput in;
  for (std::size_t i = 0; i < in.bearers.size(); ++i) in.bearers[i].companionMayTransmit = companionTxAllowed[i];
  in.primary = primaryKind() == 1 ? ReceiveSource::fsq : primaryKind() == 2 ? ReceiveSource::ax1200 : ReceiveSource::hx48;
  in.unplayedSamples = audioStream ? audioStream->unplayed_output_samples() : 0;
  in.pttIsKeyed = pttKeyed();
  in.now = now;

  FsqEngine* fsq = rxFsq();
  const bool fsqPrimary = fsq && primaryKind() == 1;
  if (fsq) {
    BearerTxState& lane = in.bearers[0];
    MultiChannelSession& session = fsq->session();
    const MultiChannelSnapshot snap = session.snapshot();
    const bool tune = fsqPrimary && tuneRequested;
    lane.wantsToTransmit = snap.queued != 0 || tune;
    lane.operatorWork = fsqPrimary && (tune || fsq->operator_work_queued());
    lane.turnWork = fsqPrimary && session.turn_work_queued();
    if (tune) {
      const bool slotFree = std::find(snap.slot_busy.begin(), snap.slot_busy.end(), false) != snap.slot_busy.end();
      lane.startable = slotFree && (!fsq->whole_channel_gate_active() || fsq->whole_channel_clear());
    } else {
      lane.startable = session.queued_transmit_startable(now);
    }
    const bool tuning = fsqPrimary && tuneCarrierOn;
    lane.transmitting = fsq->transmitting() || session.transmitting_slot().has_value() || tuning;
    lane.renderingAudio = fsq->transmitting() || tuning;
    bool busy = false;
    for (std::uint64_t slot = 0; slot < fsq->plan().size() && !busy; ++slot) busy = session.slot_busy(slot, now);
    lane.channelBusy = busy || (fsq->whole_channel_gate_active() && !fsq->whole_channel_clear());
  }
  Ax1200RadioRuntime* ax = rxAx();
  if (ax) {
    BearerTxState& lane = in.bearers[1];
    const bool primary = primaryKind() == 2;
    lane.wantsToTransmit = ax->queued_transmit_frames() != 0;
    lane.operatorWork = primary && ax->operator_work_queued();
    lane.turnWork = primary && ax->turn_work_queued();
    lane.startable = !ax->channel_busy();
    lane.channelBusy = ax->channel_busy();
    lane.heedsOtherReceivers = true;
    lane.transmitting = ax->transmitting();
    lane.renderingAudio = ax->transmitting();
  }
  Hx48RadioRuntime* hx = rxHx();
  if (hx) {
    BearerTxState& lane = in.bearers[2];
    const bool primary = primaryKind() == 4;
    lane.wantsToTransmit = hx->transmit_work_pending();
    if (primary && lane.wantsToTransmit) {
      if (primaryHxSession) {
        const std::vector<std::uint64_t> service = primaryHxSession->service_tickets();
        const std::vector<std::uint64_t> turns = primaryHxSession->turn_tickets();
        lane.operatorWork = hx->transmit_work_pending_besides(service);
        lane.turnWork = hx->transmit_work_pending_among(turns);
      } else {
        lane.operatorWork = true;
      }
    }
    lane.startable = !hx->channel_busy();
    lane.gatesOpen = hx->start_gates_open(now);
    lane.turnHoldMs = (hx->receive_turnaround() + hx->transmit_turnaround() + std::chrono::milliseconds(6000)).count();
    lane.channelBusy = hx->channel_busy();
    lane.transmitting = hx->transmitting();
    lane.renderingAudio = hx->transmitting();
  }

  const MultiBearerTxDecision decision = txArbiter.update(in);
  if (decision.conflict) Q_EMIT errorOccurred(tr("More than one waveform requested transmit at once."));
  const bool permitted = !transmittersStopped && transmitAllowed() && !pttFaultLatch.latched() &&
                         !transmitTestRunning && !pttRetryBound.holding(now);
  // A turn that left receive audio queued lets nothing start: reading it comes first.
  const bool drained = !rxBacklogLeft;
  if (fsq) fsq->session().set_transmit_start_permitted(permitted && drained && decision.mayStart[0]);
  if (ax) {
    const bool heard = decision.receiverBusy[0] || decision.receiverBusy[2];
    const bool medium = heard || in.bearers[0].transmitting || in.bearers[0].renderingAudio ||
                        in.bearers[2].transmitting || in.bearers[2].renderingAudio;
    ax->set_shared_heard_busy(heard);
    ax->set_shared_medium_busy(medium);
    if (!ax->transmitting()) {
      ax->set_transmit_enabled(permitted, now);
      ax->set_transmit_start_permitted(drained && decision.mayStart[1]);
    }
  }
  if (hx) hx->set_transmit_start_permitted(permitted && drained && decision.mayStart[2]);
}

bool EngineController::quietTurnDue(bool changed) {
  if (changed) return true;
  // With nothing changing the stores are still synchronised about once a second.
  return ++quietTurnCount % 50 == 0;
}

void EngineController::pumpAx25Kiss(SteadyTime now) {
  Ax25KissRuntime* kiss = primaryKind() == 3 ? kissRuntime() : nullptr;
  if (!kiss) return;
  kiss->tick(now);
  // A TNC owns its own channel access.
  const bool changed = pumpAxSession(kiss->session(), now, false);
  lastFsqSnapshot.slot_busy.assign(1, false);
  lastFsqSnapshot.transmitting_slot.reset();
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
