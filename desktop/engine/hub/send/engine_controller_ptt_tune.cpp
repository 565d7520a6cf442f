// The Radio page's transmit test (PTT test and deviation test) and Tune, a
// steady FSQ carrier for setting the transmitter.

#include <algorithm>
#include <cmath>

#include "core/station/callsign.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_controller_impl.h"
#include "desktop/engine/radio/tx_pacing.h"

namespace tandrel::desktop {

namespace {

// Puts two operator-started signals on the air, the transmit test and the tune carrier, which
// share the PTT line, the audio stream and the level reading, so each checks for the other before
// it starts. A test is begun once and then advanced by repeated ticks that queue tone, release the
// line and settle the outcome. A tune is only requested at first; serviceTune waits out the PTT
// lead, starts the carrier and later notices that it has ended. Stopping either one discards
// queued audio around the release of the line and then clears the running state.
constexpr std::int64_t kTuneCarrierMs = 60000;

}  // namespace

// --- Transmit test ---

TransmitTestKeying EngineController::transmitTestKeying() const {
  if (primaryKind() == 3 || !ax25_link_requirements(radioConfig.technology, radioConfig.linkKind).ptt_keying) {
    return TransmitTestKeying::none;
  }
  switch (radioConfig.pttMode) {
    case 1: return TransmitTestKeying::serial;
    case 2: return TransmitTestKeying::cat;
    default: return TransmitTestKeying::vox;
  }
}

TransmitTestGates EngineController::transmitTestGates() const {
  TransmitTestGates g;
  g.radio_running = primaryKind() != 0;
  g.ptt_in_use = primaryKind() != 3 &&
                 ax25_link_requirements(radioConfig.technology, radioConfig.linkKind).ptt_keying && ptt != nullptr;
  g.transmit_allowed = transmitAllowed();
  g.transmit_refusal = tr("This radio is set to receive only (Audio output: No output), so nothing is transmitted. "
                          "Choose an output device on the Radio page to transmit.");
  QString identity = radioConfig.fsqIdentity;
  // Only the part before the first slash is checked, so Q9ABC/P is judged as q9abc.
  identity = identity.left(identity.indexOf(QLatin1Char('/')) < 0 ? identity.size() : identity.indexOf(QLatin1Char('/')));
  g.callsign_valid = is_valid_callsign(identity.trimmed().toLower().toStdString());
  g.callsign_problem = tr("Set a valid callsign in Settings first.");
  g.ptt_state_unknown = pttAlarmActive();
  // In mode 2 a PTT object alone is not enough: the rig channel must exist and be usable too.
  g.ptt_unavailable =
      pttUnavailable || !ptt || (radioConfig.pttMode == 2 && !(rigPttChannel && rigPttChannel->usable()));
  g.ptt_problem = pttError();
  // Supplies a reason when rig control is the obstacle but the PTT layer has reported no text of
  // its own.
  if (g.ptt_problem.isEmpty() && radioConfig.pttMode == 2 && !pttUnavailable) {
    g.ptt_problem = tr("rig control is not connected");
  }
  g.deviation_possible = primaryKind() == 2 || primaryKind() == 4;
  // Samples the card has not played yet count as busy, because they would still come out under the
  // new test. A rig change still being held counts as well, so the rig is not keyed while it is
  // retuning.
  g.busy = runtimeTransmitting() || txArbiter.holder().has_value() || (ptt && ptt->keyed()) ||
           tuneRequested || tuneCarrierOn || transmitTestRunning ||
           (impl_->audioStream && impl_->audioStream->unplayed_output_samples() > 0) ||
           rigChangeHolding(now());
  return g;
}

float EngineController::transmitTestAmplitude() const {
  switch (primaryKind()) {
    // The test uses the waveform's own output level times its drive: an HX48 amplitude of 0.5 with
    // 6 dB of attenuation gives about 0.25. The AX1200 base level is 0.8, so 20 dB there gives
    // 0.08.
    case 4: return std::clamp(radioConfig.hx48TransmitAmplitude, 0.05f, 0.95f) * txGainFor(ReceiveSource::hx48);
    case 2: return 0.8f * txGainFor(ReceiveSource::ax1200);
    default: return txGainFor(ReceiveSource::fsq);
  }
}

TransmitTestPttReading EngineController::transmitTestReading() const {
  TransmitTestPttReading r;
  r.keyed = ptt && ptt->keyed();
  r.key_failed = ptt && ptt->key_failed();
  r.line_state_unknown = pttAlarmActive();
  if (radioConfig.pttMode == 2 && rigPttChannel) {
    r.release_pending = rigPttChannel->release_pending();
    // Transmitting and released are separate flags, so an observed value other than 2 or 1 sets
    // neither and an unknown state is not mistaken for a release.
    r.rig_transmitting = rigPttChannel->observed() == 2;
    r.rig_released = rigPttChannel->observed() == 1;
    r.readback_seen = rigPttChannel->readback_seen();
  }
  return r;
}

void EngineController::startTransmitTest(TransmitTestKind kind) {
  if (transmitTestRunning) return;
  const TransmitTestKeying keying = transmitTestKeying();
  // A refused test is still recorded and announced so the page can show why, but the running flag
  // stays down and the line is not keyed.
  if (const auto refusal = transmit_test_refusal(kind, transmitTestGates())) {
    transmitTest.record(kind, keying, refusal->first);
    transmitTestResultText = refusal->second;
    Q_EMIT transmitTestChanged();
    return;
  }
  const SteadyTime t = now();
  transmittersStopped = false;
  txClipping = false;
  transmitTest.begin(kind, keying, t, std::chrono::milliseconds(std::clamp(radioConfig.pttLeadMs, 0, 5000)));
  // The tone is tied to the stream generation seen at the start; once the stream moves to another
  // generation, the ticks queue no more of it.
  transmitTestToneGeneration = impl_->audioStream ? impl_->audioStream->tx_generation() : 0;
  transmitTestRunning = true;
  if (transmitTest.sends_tone()) {
    const RadioTechnology technology = primaryKind() == 4   ? RadioTechnology::Hx48
                                       : primaryKind() == 2 ? RadioTechnology::Ax1200
                                                            : RadioTechnology::Fsq;
    // The tone must be rendered at the rate the stream really runs at; the configured rate only
    // stands in when there is no stream.
    const unsigned rate = impl_->audioStream ? impl_->audioStream->sample_rate_hz()
                                             : static_cast<unsigned>(radioConfig.sampleRate);
    transmitTestTone.start(transmit_test_tones(technology, radioConfig.hx48Profile.mode), std::chrono::milliseconds(1000),
                           transmitTest.hold(), rate);
  }
  transmitTestResultText = transmit_test_result_text(kind, keying, TransmitTestOutcome::running, QString());
  Q_EMIT transmitTestChanged();
  transmitTestKeyingNow = true;
  const bool tripped = keyPtt(t);
  transmitTestKeyingNow = false;
  // Success is judged by the line itself, not by what keyPtt returned. The return value only
  // separates a test that was stopped from a key that was refused.
  if (!(ptt && ptt->keyed())) {
    if (tripped || !ptt) {
      finishTransmitTest(static_cast<int>(TransmitTestOutcome::stopped), QString());
    } else {
      finishTransmitTest(static_cast<int>(TransmitTestOutcome::key_refused), pttError());
    }
  }
}

void EngineController::tickTransmitTest(SteadyTime now) {
  if (!transmitTestRunning) return;
  // A test without a tone counts its tone as finished from the outset, so only the keying steps
  // decide how long it runs.
  bool toneFinished = true;
  if (transmitTest.sends_tone()) {
    toneFinished = false;
    if (impl_->audioStream && impl_->audioStream->has_output()) {
      if (transmitTest.tone_due(now) && !txBuffer.empty()) {
        const float level = transmitTestAmplitude();
        // Each tick tops up the stream only as far as its backlog allows, and the tone keeps its
        // position between ticks. The stop conditions are tested again before each block, so a
        // stop or a generation change ends the queueing part way.
        while (transmitTestTone.position() < transmitTestTone.total_samples() && !transmittersStopped &&
               !receiveOnly && impl_->audioStream->tx_generation() == transmitTestToneGeneration &&
               tx_may_queue_more(
                   {impl_->audioStream->tx_backlog(), txBuffer.size(), impl_->audioStream->tx_capacity()})) {
          const std::size_t n = transmitTestTone.render(txBuffer.data(), txBuffer.size(), level);
          // A render that yields nothing would leave the position unchanged and the loop spinning.
          if (n == 0) break;
          impl_->audioStream->write_tx(txBuffer.data(), n, transmitTestToneGeneration);
        }
        // The floor of 0.000001 corresponds to -120 dB and keeps a zero level away from the
        // logarithm.
        transmitLevelDbfs = 20.0 * std::log10(std::max(static_cast<double>(level), 0.000001));
      }
      // Rendering the last sample is not enough: the card must have played it too, or the line
      // would drop on the end of the tone.
      toneFinished = transmitTestTone.position() >= transmitTestTone.total_samples() &&
                     impl_->audioStream->unplayed_output_samples() == 0;
    }
  }
  TransmitTestSequence::Step step = transmitTest.tick(now, transmitTestReading(), toneFinished);
  if (step == TransmitTestSequence::Step::release_now) {
    transmitLevelDbfs = -120.0;
    unkeyPtt(UnkeyReason::normal_end);
    // The second tick takes a fresh reading after the release, so a line that drops at once can
    // finish the test in this same call.
    step = transmitTest.tick(now, transmitTestReading(), true);
  }
  if (step == TransmitTestSequence::Step::finished) {
    // The sequence can end with the line still keyed, so it is released here before the result is
    // published.
    if (ptt && ptt->keyed()) unkeyPtt(UnkeyReason::watchdog_or_fault);
    const TransmitTestOutcome outcome = transmitTest.outcome();
    finishTransmitTest(static_cast<int>(outcome),
                       outcome == TransmitTestOutcome::key_refused ? pttError() : QString());
  }
}

void EngineController::stopTransmitTest() {
  if (!transmitTestRunning) return;
  // Read before the release below, because the result depends on whether the test was already
  // letting go of the line when it was stopped.
  const bool releasing = transmitTest.phase() == 2;
  if (impl_->audioStream) impl_->audioStream->discard_tx();
  unkeyPtt(UnkeyReason::normal_end);
  // The first discard silences what was waiting; this one clears anything that reached the stream
  // while the line was being released.
  if (impl_->audioStream) impl_->audioStream->discard_tx();
  const bool unconfirmed = (rigPttChannel && rigPttChannel->release_pending()) || pttFaultLatch.latched() ||
                           owedReleaseKind != 0 || (ptt && ptt->line_state_unknown());
  finishTransmitTest(static_cast<int>(releasing && unconfirmed ? TransmitTestOutcome::release_unconfirmed
                                                               : TransmitTestOutcome::stopped),
                     QString());
}

void EngineController::finishTransmitTest(int outcome, const QString& detail) {
  // The first result wins: the flag drops before the result is published, so a later call changes
  // nothing.
  if (!transmitTestRunning) return;
  transmitTestRunning = false;
  const auto result = static_cast<TransmitTestOutcome>(outcome);
  transmitTest.finish(result);
  transmitLevelDbfs = -120.0;
  transmitTestResultText = transmit_test_result_text(transmitTest.kind(), transmitTest.keying(), result, detail);
  Q_EMIT transmitTestChanged();
}

// --- Tune ---

bool EngineController::tuning() const { return engine() && engine()->tuning(); }

bool EngineController::startTune() {
  if (!transmitAllowed()) {
    Q_EMIT transmitAborted(tr("This radio is set to receive only (Audio output: No output), so nothing is "
                              "transmitted. Choose an output device on the Radio page to transmit."));
    return false;
  }
  if (primaryKind() != 1 || tuneRequested || tuneCarrierOn) return false;
  if (pttUnavailable) {
    Q_EMIT transmitAborted(tr("Cannot tune: no working PTT."));
    return false;
  }
  if (engine()->transmitting()) {
    Q_EMIT transmitAborted(tr("Cannot tune while a message is going out."));
    return false;
  }
  if (runtimeTransmitting() || txArbiter.holder() || (ptt && ptt->keyed()) || transmitTestRunning) {
    Q_EMIT transmitAborted(tr("Cannot tune while another transmission is on the air."));
    return false;
  }
  transmittersStopped = false;
  txClipping = false;
  const SteadyTime t = now();
  keyPtt(t);
  // A line that did not key ends the attempt here, before tuneRequested is set, so serviceTune has
  // nothing to carry on with.
  if (!(ptt && ptt->keyed())) return false;
  tuneRequested = true;
  tuneRequestedAt = t;
  return true;
}

void EngineController::serviceTune(SteadyTime now) {
  FsqEngine* fsq = engine();
  if (!fsq) return;
  if (tuneRequested) {
    // With a lead of 300 ms, calls up to 299 ms after the request return here and the one at 300
    // ms goes on. The clamp bounds the wait to five seconds.
    if (now - tuneRequestedAt < std::chrono::milliseconds(std::clamp(radioConfig.pttLeadMs, 0, 5000))) return;
    if (!(ptt && ptt->keyed())) {
      // The line dropped while the lead ran: key again, and wait the lead again.
      keyPtt(now);
      if (ptt && ptt->keyed()) {
        tuneRequestedAt = now;
      } else {
        tuneRequested = false;
        Q_EMIT tuningChanged(false);
      }
      return;
    }
    tuneRequested = false;
    // The carrier goes on the first anchor slot of the plan, or on slot 0 when none is marked.
    std::size_t slot = 0;
    const std::vector<Slot>& plan = fsq->plan();
    for (std::size_t i = 0; i < plan.size(); ++i) {
      if (plan[i].anchor) {
        slot = i;
        break;
      }
    }
    if (fsq->begin_tune(slot, kTuneCarrierMs)) {
      tuneCarrierOn = true;
      Q_EMIT tuningChanged(true);
    } else {
      // The line was keyed for the lead, so a carrier that fails to start must release it again.
      unkeyPtt(UnkeyReason::watchdog_or_fault);
      Q_EMIT tuningChanged(false);
    }
    return;
  }
  if (tuneCarrierOn && !fsq->tuning()) {
    // The carrier ended by itself after its minute.
    tuneCarrierOn = false;
    unkeyPtt(UnkeyReason::normal_end);
    transmitLevelDbfs = -120.0;
    Q_EMIT tuningChanged(false);
  }
}

void EngineController::stopTune() {
  if (!tuneRequested && !tuneCarrierOn) return;
  // Stopping works during the lead as well as on the carrier, so both flags are cleared below
  // whichever one was set.
  if (FsqEngine* fsq = engine()) fsq->end_tune();
  if (impl_->audioStream) impl_->audioStream->discard_tx();
  unkeyPtt(UnkeyReason::normal_end);
  if (impl_->audioStream) impl_->audioStream->discard_tx();
  tuneRequested = false;
  tuneCarrierOn = false;
  transmitLevelDbfs = -120.0;
  Q_EMIT tuningChanged(false);
}

}  // namespace tandrel::desktop
