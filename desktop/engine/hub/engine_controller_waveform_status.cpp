// What each waveform is doing now, in sentences: the selected one, the
// companions, what holds their automatic answers, and the relay status
// record the settings, radio and map pages word.

#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_controller_impl.h"
#include "desktop/links/bearer_registry.h"
#include "desktop/links/radio_technology.h"

namespace tandrel::desktop {

namespace {

// The numbers 0, 1 and 2 are shared ground: technologyIndex returns the same ones, and they index
// mayTransmit and hfHold, so all of these must change together. The -1 for an unlisted source
// matches no selected waveform and makes exists false in waveformStatusFor, which returns before
// it would index an array with it.
int waveformIndex(ReceiveSource source) {
  switch (source) {
    case ReceiveSource::fsq: return 0;
    case ReceiveSource::ax1200: return 1;
    case ReceiveSource::hx48: return 2;
  }
  return -1;
}

// The configured technology as a waveform index; anything else counts as FSQ.
int technologyIndex(RadioTechnology technology) {
  // The cast relies on the first three enumerators standing in the order of waveformIndex. A
  // technology with value 3, for example, gives 0, so FSQ then counts as the selected waveform.
  const int t = static_cast<int>(technology);
  return t >= 0 && t <= 2 ? t : 0;
}

}  // namespace

// Builds one row in three stages: a hub that is not running, then the selected waveform, then a
// companion. The first condition that matches supplies the sentence, so the order of the tests is
// the order of precedence between reasons.
WaveformStatus EngineController::waveformStatusFor(ReceiveSource source, bool running) const {
  WaveformStatus status;
  const int index = waveformIndex(source);
  const int selected = technologyIndex(radioConfig.technology);
  // Set before the running test, so a stopped hub still shows which waveform is selected.
  status.selected = index == selected;
  if (!running) {
    status.text = tr("Not running");
    return status;
  }
  const CompanionTxPolicy& p = companionPolicy;
  // FSQ is narrow enough everywhere; the two wide waveforms are held off FM
  // once the automatic-control check has run.
  const auto tooWideOffFm = [&](int i) {
    // Index 0 falls through both tests, so FSQ is never reported as too wide.
    return (i == 1 && p.blocksAx1200Automatic) || (i == 2 && p.blocksHx48Automatic);
  };
  if (status.selected) {
    status.running = true;
    // Worked out apart from the sentence below, and from the same three conditions as its first
    // three branches. The later branches change the wording but leave answering true: under
    // answerOnly, for instance, the row still counts as answering.
    status.answering = !netMode && !receiveOnly && !tooWideOffFm(index);
    // Receive-only is tested ahead of net mode because the net mode sentence promises that typed
    // text goes out, which would be untrue without an audio output.
    if (receiveOnly) {
      status.text = tr("Selected — receiving only: no audio output is selected.");
    } else if (netMode) {
      status.text = tr("Selected — what you type goes out here; net mode holds automatic answers.");
    } else if (tooWideOffFm(index)) {
      // Both values go into one arg call, which fills the placeholders in a single pass. Chained
      // calls would treat a percent sign followed by a digit inside the band text as another
      // placeholder.
      status.text = tr("Selected — what you type goes out here; automatic answers are held: %1, and %2 is too wide "
                       "to send unattended off FM.")
                        .arg(bandEvidenceText(), radioTechnologyLabel(radioConfig.technology));
    } else if (p.answerOnly && index == 0) {
      status.text = tr("Selected — what you type goes out here; automatic answers use narrow FSQ speeds only and "
                       "nobody else's traffic is relayed, because %1.")
                        .arg(automaticRuleText());
    } else if (p.answerOnly) {
      // Reached with AX1200 or HX48 selected. The reason given above speaks of FSQ speeds, so a
      // wide waveform gets the plain sentence.
      status.text = tr("Selected — what you type goes out here.");
    } else if (p.automaticVerdict == 1 && index == 0) {
      status.text = tr("Selected — what you type goes out here; automatic answers and relaying may use any FSQ "
                       "speed, because %1. AX1200 and HX48 send nothing automatically.")
                        .arg(automaticRuleText());
    } else if (p.automaticVerdict == 4 && index == 0) {
      status.text = tr("Selected — what you type goes out here; automatic traffic is not restricted by band, "
                       "because %1.")
                        .arg(automaticRuleText());
    } else if (p.fsqAssumedHf && index == 0) {
      status.text = tr("Selected — what you type goes out here. Keldrin cannot tell whether your radio is on FM or "
                       "HF: say which under Radio › Setup › My radio is tuned to, or connect rig control, so "
                       "automatic answers can follow the band.");
    } else {
      status.text = tr("Selected — what you type goes out here.");
    }
    return status;
  }
  // HX48 needs both its runtime and its service session; with one of them missing it counts as not
  // started.
  const bool exists = index == 0   ? impl_->companionFsqEngine != nullptr
                      : index == 1 ? impl_->companionAx1200Runtime != nullptr
                      : index == 2 ? impl_->companionHx48Runtime != nullptr && impl_->companionHxSession != nullptr
                                   : false;
  // The KISS link and the Off setting are tested before exists, so that a companion absent for one
  // of those reasons is not described as having failed to start.
  if (primaryKind() == 3) {
    status.text = tr("Not running: a KISS link has no other receivers.");
    return status;
  }
  if (!p.enabled) {
    status.text = tr("Not running: Other waveforms is Off.");
    return status;
  }
  if (!exists) {
    status.text = tr("Not running: this receiver could not be started.");
    return status;
  }
  // From here on the receiver is listening, so running stays true even when the sentence says its
  // answers are held.
  status.running = true;
  // The index is 0 to 2 here, since -1 has already left through the exists test.
  const bool mayAnswer = p.mayTransmit[static_cast<std::size_t>(index)];
  // With both holds on, receive-only is the one named, as for the selected waveform.
  if (netMode && receiveOnly) {
    status.text = tr("Held: receive only, no audio output is selected.");
  } else if (netMode) {
    status.text = tr("Held: net mode is on.");
  } else if (!receiveOnly && mayAnswer) {
    status.answering = true;
    status.text = tr("Listening and answering.");
  } else if (receiveOnly) {
    status.text = tr("Held: receive only, no audio output is selected.");
  } else if (radioConfig.otherWaveforms == 2 && p.bandSource == 1) {
    // The dial value is divided by a million and shown with three decimals: 14074000 reads as
    // 14.074. Without a dial value the sentence would show 0.000.
    status.text = tr("Listening only: the rig is on %1 MHz (HF).").arg(policyDial.value_or(0.0) / 1e6, 0, 'f', 3);
  } else if (radioConfig.otherWaveforms == 2 && p.bandSource == 2) {
    status.text = tr("Listening only: the rig reports %1.").arg(policyRigMode.value_or(QString()));
  } else if (radioConfig.otherWaveforms == 2) {
    status.text = tr("Listening only: %1 is selected, so the radio is taken to be on HF.")
                      .arg(radioTechnologyLabel(radioConfig.technology));
  } else {
    status.text = tr("Listening only (Radio › Receive › Multi-receive).");
  }
  return status;
}

void EngineController::publishWaveformStatus() {
  // Read once, so the three rows agree on whether the hub runs.
  const bool on = running();
  const std::array<WaveformStatus, 3> rows = {waveformStatusFor(ReceiveSource::fsq, on),
                                              waveformStatusFor(ReceiveSource::ax1200, on),
                                              waveformStatusFor(ReceiveSource::hx48, on)};
  if (rows == publishedWaveformStatus) return;
  // Stored before the signal goes out, so a slot that reads the published rows finds the new ones,
  // and a nested call with equal rows emits nothing.
  publishedWaveformStatus = rows;
  Q_EMIT waveformStatusChanged();
}

RelayStatusInput EngineController::relayStatusInput() const {
  return relayStatusInputFor(radioConfig, companionPolicy);
}

// The configuration and the policy come from the caller, while the running state, receive-only,
// net mode and the airtime budget are the controller's present ones. The result can therefore
// describe settings other than those in force, under current conditions.
RelayStatusInput EngineController::relayStatusInputFor(const RadioConfig& config,
                                                       const CompanionTxPolicy& p) const {
  RelayStatusInput in;
  in.relay.forwardFsq = config.relayForwardFsq;
  in.relay.forwardAx1200 = config.relayForwardAx1200;
  in.relay.forwardHx48 = config.relayForwardHx48;
  in.relay.answerRelayed = config.relayAnswerRelayed;
  in.relay.maximumRelayHops = config.axMaximumRelayHops;
  const int selected = technologyIndex(config.technology);
  in.primary = selected == 1 ? ReceiveSource::ax1200 : selected == 2 ? ReceiveSource::hx48 : ReceiveSource::fsq;
  in.radioRunning = running();
  in.hx48Available = provider_selectable(QStringLiteral("native.hx48"));
  in.otherWaveforms = config.otherWaveforms;
  in.receiveOnly = receiveOnly;
  in.netMode = netMode;
  in.aprsProfile = config.aprsCoexistence;
  // Judged by the parsed path: text that yields no path entries counts as no digipeater path.
  in.digipeaterPath = !parseAx25Path(config.digipeaterPath).isEmpty();
  // Relaying on FSQ is held with the free automatic traffic; the wide
  // waveforms with the automatic-control check.
  in.hfHold = {!p.freeAutomaticAllowed, p.blocksAx1200Automatic, p.blocksHx48Automatic};
  // A companion that would answer but is held to listening (the radio taken
  // to be on HF) relays nothing either: the Radio page says it only listens.
  for (std::size_t i = 0; i < in.hfHold.size(); ++i) {
    // This loop adds holds and clears none. With FSQ selected, otherWaveforms at 2 and
    // mayTransmit[1] false, hfHold[1] becomes true even if blocksAx1200Automatic is false. The
    // selected waveform is skipped because mayTransmit is consulted for companions.
    if (static_cast<int>(i) != selected && config.otherWaveforms == 2 && !p.mayTransmit[i]) in.hfHold[i] = true;
  }
  const bool anyHeld = in.hfHold[0] || in.hfHold[1] || in.hfHold[2];
  if (anyHeld || p.answerOnly) in.hfRuleText = automaticRuleTextFor(p, config);
  in.automaticAnswers = config.autoreply;
  if (txBudget) {
    using Pool = transport::AutomaticTxBudget::Pool;
    bool forwardingUnlimited = false;
    bool automaticUnlimited = false;
    std::chrono::milliseconds forwardingAllowance{0};
    std::chrono::milliseconds automaticAllowance{0};
    {
      // The inner braces release the mutex before the clock is read and before the second guard
      // takes it again.
      std::lock_guard lock(txBudget->mutex);
      forwardingUnlimited = txBudget->forwarding_unlimited;
      automaticUnlimited = txBudget->automatic_unlimited;
      forwardingAllowance = txBudget->forwarding_allowance;
      automaticAllowance = txBudget->automatic_allowance;
    }
    const auto at = now();
    std::lock_guard lock(txBudget->mutex);
    // Reaching the allowance exactly counts as used up: with 60000 ms allowed, a sum of 60000 sets
    // the flag and 59999 does not. An unlimited pool skips the sum and leaves the flag at its
    // default.
    if (!forwardingUnlimited) in.relayAllowanceUsed = forwardingAllowance <= txBudget->sum_since(Pool::forwarding, at);
    if (!automaticUnlimited) in.automaticAirtimeUsed = automaticAllowance <= txBudget->sum_since(Pool::automatic, at);
  }
  return in;
}

}  // namespace tandrel::desktop
