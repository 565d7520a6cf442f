// The FSQ engine's transmit share of a pump turn: the primary's last phase
// (tune carrier, transmit audio, keying, transmitting state, the periodic
// refresh of history and stores) and the companion's step after the
// arbitration. The companion's step before arbitration and the action
// handling shared by both are with the FSQ filing.

#include <QtGlobal>

#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_controller_impl.h"
#include "desktop/engine/radio/tx_pacing.h"

namespace tandrel::desktop {

bool EngineController::fillFsqTransmit(FsqEngine& fsq, SteadyTime now, std::uint64_t gen, bool primary) {
  SectionTimer section(*this, "fsq-fill");
  bool shortWrite = false;
  for (std::size_t blocks = 0; fsq.transmitting() && blocks < kFsqTxBlocksPerTurn; ++blocks) {
    // A tune carrier counts as transmitting.
    const TxFillState fill{impl_->audioStream->tx_backlog(), txBuffer.size(), impl_->audioStream->tx_capacity()};
    if (!tx_may_queue_more(fill)) break;
    const std::size_t got = fsq.pull_tx_audio(txBuffer.data(), txBuffer.size(), now);
    if (got == 0) {
      fsqTxAudioHandedOver = false;
      break;
    }
    // A stop hold, a receive-only radio or output discarded by someone else:
    // the engine's audio is consumed and nothing reaches the card.
    if (!transmittersStopped && transmitAllowed() && impl_->audioStream->tx_generation() == gen) {
      const std::uint64_t took = impl_->audioStream->write_tx(txBuffer.data(), got, gen);
      shortWrite = shortWrite || took < got;
      queueTransmitDisplay(txBuffer.data(), got);
      if (primary && !fsqTxAudioHandedOver) txAudioStartedAt = now;
      fsqTxAudioHandedOver = true;
    }
    fsq.set_tx_output_backlog(impl_->audioStream->unplayed_output_samples(), this->now());
  }
  return shortWrite;
}

void EngineController::fsqCompanionAfterArbitration(SteadyTime now) {
  FsqEngine* fsq = impl_->companionFsqEngine.get();
  if (!fsq) return;
  const bool owner = ownsOutput(ReceiveSource::fsq);
  fsq->set_tx_output_backlog(owner && impl_->audioStream ? impl_->audioStream->unplayed_output_samples() : 0,
                             this->now());
  {
    SectionTimer section(*this, "fsq-tick");
    fsq->tick(now);
  }
  while (std::optional<SlotAction> action = fsq->poll_action()) handleCompanionFsqAction(*fsq, *action, now);
  if (channelLog) drainFsqChannelLog(*fsq, fsqMonitorCursors, fsqHeadSpeedLabels);
  if (!owner || !impl_->audioStream) return;
  const std::uint64_t gen = impl_->audioStream->tx_generation();
  if (fillFsqTransmit(*fsq, now, gen, false)) {
    Q_EMIT errorOccurred(tr("Transmit audio was truncated; the frame may be corrupt."));
  }
  fsq->set_tx_output_backlog(impl_->audioStream->unplayed_output_samples(), this->now());
  impl_->audioStream->set_transmitting(fsqTxAudioHandedOver && fsq->transmitting());
  revealPlayedTransmitAudio();
  if (!fsq->transmitting()) fsqTxAudioHandedOver = false;
  noteTransmitState(fsq->transmitting(), fsq->transmitting() ? 0 : -1);
}

void EngineController::fsqPrimaryTurn(SteadyTime now) {
  FsqEngine* fsq = engine();
  if (!fsq) return;
  // The Tune keys the line as it is asked for, and while the line is keyed
  // the arbiter grants the output to nobody: a tune is served unless another
  // waveform holds the output (the arbiter takes FSQ as the holder once the
  // carrier is on).
  const bool tune = tuneRequested || tuneCarrierOn;
  const bool owner = ownsOutput(ReceiveSource::fsq) || (tune && !txArbiter.holder());
  {
    SectionTimer section(*this, "fsq-tick");
    fsq->tick(now);
  }

  if (owner && tuneRequested) serviceTune(now);
  if (owner && tuneCarrierOn && !pttKeyed()) {
    // The line dropped under the carrier: none of its queued tone plays unkeyed.
    fsq->end_tune();
    if (impl_->audioStream) impl_->audioStream->discard_tx();
    tuneCarrierOn = false;
    transmitLevelDbfs = -120.0;
    Q_EMIT tuningChanged(false);
  }

  const bool transmitStep = owner && !tuneRequested && impl_->audioStream;
  if (transmitStep) {
    const std::uint64_t gen = impl_->audioStream->tx_generation();
    if (fillFsqTransmit(*fsq, now, gen, true)) {
      qWarning("fsq: sound card took fewer samples than offered \u2014 transmission may have a gap in it");
    }
    if (fsq->transmitting()) fsq->set_tx_output_backlog(impl_->audioStream->unplayed_output_samples(), this->now());
    revealPlayedTransmitAudio();
    if (!fsq->transmitting() && txDisplayQueue.empty()) resetTransmitDisplay();
    if (transmittersStopped && !runtimeTransmitting()) transmittersStopped = false;
    if (!fsq->transmitting()) {
      fsqTxAudioHandedOver = false;
      txAudioStartedAt = SteadyTime{};
    }
    impl_->audioStream->set_transmitting(fsqTxAudioHandedOver);
    // The carrier that ran out by itself releases the line.
    if (tuneCarrierOn) serviceTune(now);
  }

  bool acted = false;
  while (std::optional<SlotAction> action = fsq->poll_action()) {
    const ProtocolActionType type = action->action.type;
    const bool keying = type == ProtocolActionType::Prepare || type == ProtocolActionType::Finished ||
                        type == ProtocolActionType::Postponed;
    if (!keying) {
      acted = handleFsqActionCommon(*fsq, *action, true) || acted;
      continue;
    }
    // Only the owner of the output keys or releases the line.
    if (!transmitStep) continue;
    acted = true;
    if (type != ProtocolActionType::Prepare) {
      unkeyPtt(UnkeyReason::normal_end);
    } else if (pttUnavailable) {
      Q_EMIT transmitAborted(tr("Cannot transmit: no working PTT."));
      stopTransmitters(StopCause::fault, now);
    } else {
      keyPtt(now);
    }
  }

  bool txChanged = false;
  if (owner) {
    const std::optional<std::uint64_t> slot = fsq->session().transmitting_slot();
    txChanged = noteTransmitState(fsq->transmitting(), slot ? static_cast<int>(*slot) : -1);
  }
  checkPttWatchdog(now);
  bool filed = false;
  {
    SectionTimer section(*this, "fsq-events");
    filed = drainFsqServiceEvents(*fsq);
    fsqCarriesAndReceipts(*fsq);
    takeFsqEmphasisRecords(*fsq);
  }

  if (quietTurnDue(acted || txChanged || filed)) {
    {
      SectionTimer section(*this, "snapshot");
      adoptFsqSnapshot(*fsq);
    }
    {
      SectionTimer section(*this, "history");
      absorbSnapshotIntoHistory(nullptr);
    }
    {
      SectionTimer section(*this, "stores");
      syncServiceStores();
    }
    {
      SectionTimer section(*this, "channel-log");
      drainChannelLog();
    }
    notifySnapshot();
  }
  {
    SectionTimer section(*this, "callsigns");
    persistKnownCallsigns(now);
  }
  // Last: landing a mode change may put a new engine in place.
  if (pendingFsqModeChange) landPendingFsqMode(now);
}

}  // namespace tandrel::desktop
