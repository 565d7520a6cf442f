// The automatic-traffic policy: net mode, receive-only and the companions'
// band permission hold automatic traffic; every session is charged to one
// shared airtime budget.

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/fsq/fsq_mode.h"
#include "core/fsq/slot_plan.h"
#include "core/rig/rig_controller.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_controller_impl.h"
#include "desktop/links/radio_technology.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/echo_settings.h"

namespace tandrel::desktop {

namespace {

// Works out what the station may send by itself and pushes the result into the running sessions.
// refreshCompanionTxPolicy turns the radio configuration and the rig's reading into a
// CompanionTxPolicy; when that differs from the stored one, applyAutomaticTrafficHold sets the
// hold of each radio and calls applyAutomaticTrafficPolicy for the budget, limits and blocks. Net
// mode enters at the hold step, while changed band claims go back through the refresh. The
// sessions share txBudget, whose numbers applyAirtimePolicy rewrites under its mutex. The text
// methods word the stored policy and the last rig reading for the operator and the log.
StationActionPolicy policyStationActions(const RadioConfig& c, bool held, const EchoOptions& echo) {
  StationActionPolicy p;
  // A hold clears just this switch. The remaining fields are filled in as usual, so lifting the
  // hold needs no other state than a policy built again.
  p.enabled = !held && c.autoreply;
  p.answer_group_signal_reports = c.answerGroupSignalReports;
  p.answer_signal_report = true;
  p.answer_qth = true;
  p.answer_qtc = true;
  p.answer_heard_list = c.answerHeardList;
  p.answer_software = c.answerSoftwareVersion;
  p.answer_repeat = true;
  p.answer_wake = true;
  p.answer_alert = true;
  p.answer_relayed = c.relayAnswerRelayed;
  p.mailbox_write = c.mailbox;
  p.mailbox_read = c.mailbox;
  // The setting speaks of public reading and the policy of private reading, hence the negation.
  p.mailbox_private_read = !c.mailboxReadPublic;
  p.mailbox_owned_names = true;
  p.mailbox_max_text_bytes = 4096;
  p.answer_interval_s = 5;
  p.refusal_interval_s = 60;
  p.refusal_per_action = true;
  p.limiter_capacity = 512;
  p.delayed_repeat_s = 15;
  p.answer_jitter_ms = 1500;
  p.attention_station_interval_s = 60;
  p.attention_interval_s = 10;
  p.attention_queue_limit = 32;
  p.pending_limit = 16;
  p.side_effect_memory_min = 10;
  p.side_effect_limit = 256;
  p.heard_list_max_entries = 16;
  p.heard_list_max_bytes = 256;
  // The first positive setting wins: activeMinutes, then forgetMinutes, then 1440 minutes, which
  // is one day. With activeMinutes 0 and forgetMinutes 90 the window is 90 minutes.
  p.heard_window_min = c.activeMinutes > 0 ? c.activeMinutes : c.forgetMinutes > 0 ? c.forgetMinutes : 1440;
  p.heard_table_capacity = 128;
  p.repeat_memory_min = 30;
  p.echo = echo;
  return p;
}

// Where the FSQ signals of this run can sit in the passband: the slot plan
// of an FSQ primary, the widest FSQ form beside another primary.
std::pair<double, double> policyFsqAudioExtent(const RadioConfig& c) {
  if (c.technology == RadioTechnology::Ax1200 || c.technology == RadioTechnology::Hx48) {
    return fsq_transmit_audio_extent(nullptr, 0, 1);
  }
  const FsqModeInfo& mode = fsq_mode_info(c.fsqMode);
  const SlotPlanOptions options;  // the passband the FSQ engine plans its slots in
  // The stored integer is clamped before the cast so that an out-of-range setting cannot become an
  // undefined plan mode; 7 turns into 2 and -1 into 0.
  const auto planMode = static_cast<SlotPlanMode>(std::clamp(c.planMode, 0, 2));
  std::vector<double> centres;
  for (const Slot& slot : make_slot_plan(planMode, mode.speed, options, mode.lanes)) centres.push_back(slot.center_hz);
  return fsq_transmit_audio_extent(centres.data(), centres.size(), mode.lanes);
}

// The settings are read afresh on each call, so a changed echo setting takes effect the next time
// the policy is applied. Callers load the result once and share it among their sessions.
EchoOptions policyEchoOptions() {
  const AppSettings settings;
  return echoOptionsFor(loadEchoSettings(settings));
}

}  // namespace

void EngineController::setNetMode(bool on) {
  // Setting the same value again has no effect, which spares the sessions a needless update and
  // listeners a signal without a change.
  if (on == netMode) return;
  netMode = on;
  applyAutomaticTrafficHold();
  Q_EMIT netModeChanged(on);
}

void EngineController::applyAutomaticTrafficHold() {
  const bool primaryHold = netMode || receiveOnly;
  const auto& may = companionPolicy.mayTransmit;
  // Slot 0 is the primary; slots 1, 2 and 3 are the FSQ, AX1200 and HX48 companions, so companion
  // n reads mayTransmit at n - 1. With no primary hold and permissions true, false, true the holds
  // are false, false, true, false. A primary hold sets all four.
  const std::array<bool, 4> holds{primaryHold, primaryHold || !may[0], primaryHold || !may[1], primaryHold || !may[2]};
  bool released = false;
  // A release is a slot that was held and no longer is. The comparison needs the old holds, so it
  // must come before they are overwritten below.
  for (std::size_t i = 0; i < holds.size(); ++i) released = released || (automaticHolds[i] && !holds[i]);
  released = released && !netMode;
  automaticHolds = holds;
  // Budget, limits and blocks are handed out first, so a session whose hold is lifted further down
  // already works under the current rules.
  applyAutomaticTrafficPolicy();

  // The FSQ engines take the combined hold through their net mode switch, so receive-only and a
  // missing companion permission act on them the same way as net mode does.
  if (FsqEngine* fsq = primaryKind() == 1 ? engine() : nullptr) fsq->set_net_mode(holds[0]);
  if (impl_->companionFsqEngine) impl_->companionFsqEngine->set_net_mode(holds[1]);
  const EchoOptions echo = policyEchoOptions();
  const auto axStep = [&](Ax25ApplicationSession* session, bool hold) {
    if (!session) return;
    session->set_automatic_traffic_held(hold);
    // The action policy is built per session because its enabled switch depends on that session's
    // own hold.
    session->set_station_action_policy(policyStationActions(radioConfig, hold, echo));
  };
  axStep(axSession(), holds[0]);
  axStep(impl_->companionAx1200Runtime ? &impl_->companionAx1200Runtime->session() : nullptr, holds[2]);
  const auto hxStep = [&](hx48::Hx48ServiceSession* session, bool hold) {
    if (!session) return;
    session->set_automatic_traffic_held(hold);
    const StationActionPolicy policy = policyStationActions(radioConfig, hold, echo);
    session->set_station_action_policy(policy);
  };
  hxStep(impl_->primaryHxSession, holds[0]);
  hxStep(impl_->companionHxSession.get(), holds[3]);
  // Letters held back while automatic traffic was held go out again.
  if (released) nudgeHeldMail();
  publishWaveformStatus();
}

void EngineController::applyAutomaticTrafficPolicy() {
  AutomaticTrafficLimits limits;
  // When no answer limit applies, the bandwidth field keeps the default from
  // AutomaticTrafficLimits instead of a number that has no meaning then.
  if (companionPolicy.answerLimitApplies) limits.max_bandwidth_hz = companionPolicy.answerBandwidthLimitHz;
  limits.relay_for_others = companionPolicy.freeAutomaticAllowed;
  const EchoOptions echo = policyEchoOptions();
  // The list may hold null for an engine that is not running; the loop skips those. The AX1200 and
  // HX48 loops below work the same way.
  for (FsqEngine* fsq : {primaryKind() == 1 ? engine() : nullptr, impl_->companionFsqEngine.get()}) {
    if (!fsq) continue;
    fsq->session().set_echo_options(echo);
    fsq->session().set_automatic_tx_budget(txBudget);
    fsq->session().set_automatic_traffic_limits(limits);
    fsq->session().set_automatic_traffic_bounds(true);
  }
  // The airtime of a frame is more than its signal: PTT lead, PTT tail and a fixed 150 ms are
  // added. A lead of 300 ms and a tail of 50 ms give 500 ms. The lead is clamped, so a setting of
  // 8000 counts as 5000.
  const auto overhead =
      std::chrono::milliseconds(derivedPttTail() + std::clamp(radioConfig.pttLeadMs, 0, 5000) + 150);
  for (Ax25ApplicationSession* ax :
       {axSession(), impl_->companionAx1200Runtime ? &impl_->companionAx1200Runtime->session() : nullptr}) {
    if (!ax) continue;
    ax->set_automatic_tx_budget(txBudget);
    ax->set_automatic_transmissions_blocked(companionPolicy.blocksAx1200Automatic);
    ax->set_automatic_traffic_bounds(true);
    ax->set_automatic_frame_overhead(overhead);
  }
  for (hx48::Hx48ServiceSession* hx : {impl_->primaryHxSession, impl_->companionHxSession.get()}) {
    if (!hx) continue;
    hx->set_automatic_tx_budget(txBudget);
    hx->set_automatic_transmissions_blocked(companionPolicy.blocksHx48Automatic);
    hx->set_automatic_traffic_bounds(true);
    hx->set_answers_in_askers_profile(true);
  }
  logAutomaticRuleChange();
}

void EngineController::logAutomaticRuleChange() {
  // Only a radio that is up and can transmit has a rule to tell of: a start
  // attempt that fails, and a receive-only radio (the listening check), say
  // nothing, and the line waits for the next start that gets through.
  if (!pumpTimer.isActive() || receiveOnly) return;
  const CompanionTxPolicy& p = companionPolicy;
  // The bandwidth is stored as 0 when its limit does not apply, so a change in an unused number
  // cannot make the rule look new.
  const LoggedAutomaticRule rule{p.answerOnly,
                                 p.automaticVerdict,
                                 p.segment,
                                 p.answerLimitApplies ? p.answerBandwidthLimitHz : 0.0,
                                 p.answerLimitApplies,
                                 p.freeAutomaticAllowed,
                                 p.blocksAx1200Automatic,
                                 p.blocksHx48Automatic};
  // The dial frequency is not among the compared fields. Tuning that leaves them equal therefore
  // logs nothing, even though the text would show another frequency.
  if (rule == loggedAutomaticRule) return;
  loggedAutomaticRule = rule;
  // Kept in a local variable because the log calls receive a bare pointer into it, which must stay
  // valid until they return.
  const QByteArray text = automaticRuleText().toUtf8();
  switch (p.automaticVerdict) {
    case 0:
      qInfo("automatic traffic: no evidence the radio is off FM; automatic answers are not restricted by band.");
      break;
    case 1:
      qInfo("automatic traffic: %s; automatic FSQ answers and relaying may use any FSQ speed, and AX1200 and HX48 "
            "send nothing automatically. What you send yourself is not affected.",
            text.constData());
      break;
    case 2:
    case 3:
      qInfo("automatic traffic: the radio is taken to be off FM (%s); automatic answers go only at narrow FSQ speeds, "
            "relaying for others is off, and AX1200 and HX48 send nothing automatically. What you send yourself is "
            "not affected.",
            text.constData());
      break;
    case 4:
      qInfo("automatic traffic: %s; automatic traffic is not restricted by band. You are responsible for your "
            "station's rules.",
            text.constData());
      break;
    default:
      break;
  }
}

namespace {

// The transmit policy's input for a radio configuration and the rig's
// reading (none while the radio is stopped).
CompanionTxPolicyInput companionPolicyInputFor(const RadioConfig& config, std::optional<double> rigFrequencyHz,
                                               const std::optional<QString>& rigMode, bool rigEvidenceCurrent) {
  CompanionTxPolicyInput in;
  const RadioTechnology technology = config.technology;
  // Whatever is neither AX1200 nor HX48 is treated as an FSQ primary.
  in.primary = technology == RadioTechnology::Ax1200 || technology == RadioTechnology::Hx48 ? technology
                                                                                             : RadioTechnology::Fsq;
  in.otherWaveforms = config.otherWaveforms;
  in.claimFsqOnFm = config.fsqRadioOnFm;
  in.claimRadioOnHf = config.radioOnHf;
  // Just the value 1 lifts the restriction; another stored number falls back to following the
  // rule.
  in.hfAutomaticRule =
      config.hfAutomaticNoRestriction == 1 ? HfAutomaticRule::noRestriction : HfAutomaticRule::followUs97221;
  in.dialHz = rigFrequencyHz;
  in.rigEvidenceCurrent = rigEvidenceCurrent;
  if (rigMode) {
    const std::string mode = rigMode->toStdString();
    in.sideband = dial_sideband_for_mode(mode);
    const RigModeFamily family = rig_mode_family(mode);
    // The FM flag has three states. A mode that belongs to neither family leaves it unset, so an
    // unknown mode is not taken as evidence either way.
    if (family == RigModeFamily::fm) in.modeIsFm = true;
    if (family == RigModeFamily::not_fm) in.modeIsFm = false;
  }
  std::tie(in.fsqAudioLowHz, in.fsqAudioHighHz) = policyFsqAudioExtent(config);
  return in;
}

}  // namespace

// While the radio runs, the live status answers and the planned configuration is ignored. When
// stopped, the policy is worked out from the plan with no frequency and no mode, so it rests on
// the operator's claims.
RelayStatusInput EngineController::plannedRelayStatusInput(const RadioConfig& planned) const {
  if (running()) return relayStatusInput();
  return relayStatusInputFor(planned, companion_tx_policy(companionPolicyInputFor(planned, std::nullopt, std::nullopt, true)));
}

void EngineController::refreshCompanionTxPolicy(std::optional<double> rigFrequencyHz, std::optional<QString> rigMode) {
  // An empty mode string counts as no report, which keeps it from being looked up as a mode name.
  if (rigMode && rigMode->isEmpty()) rigMode.reset();
  multiReceiveOn = radioConfig.otherWaveforms != 0;
  const RadioTechnology technology = radioConfig.technology;
  const CompanionTxPolicyInput in = companionPolicyInputFor(radioConfig, rigFrequencyHz, rigMode, rigEvidenceCurrent);

  // The reading is stored before the comparison with the old policy, because the texts quote it:
  // the rig may move to another frequency while the policy itself stays equal.
  policyDial = rigFrequencyHz;
  policyRigMode = rigMode;

  const CompanionTxPolicy result = companion_tx_policy(in);
  // With an equal policy the sessions are left as they are. Callers can therefore pass in repeated
  // rig readings without the holds being applied again.
  if (result == companionPolicy) {
    publishWaveformStatus();
    return;
  }
  // The old flag is saved before the policy is replaced, so the warning appears when the
  // contradiction begins and is not repeated while it lasts.
  const bool contradictedBefore = companionPolicy.rigContradictsWaveform;
  companionPolicy = result;
  // Other topics read the permission through this copy.
  companionTxAllowed = companionPolicy.mayTransmit;
  if (companionPolicy.rigContradictsWaveform && !contradictedBefore) {
    const QByteArray label = radioTechnologyLabel(technology).toUtf8();
    // Band source 2 means the evidence is the reported mode, so the mode is named; otherwise the
    // frequency is quoted in MHz.
    if (companionPolicy.bandSource == 2) {
      const QByteArray mode = policyRigMode.value_or(QString()).toUtf8();
      qWarning("multi-receive: rig control reports mode %s, not an FM mode, while %s is selected; %s will still "
               "transmit when asked",
               mode.constData(), label.constData(), label.constData());
    } else {
      qWarning("multi-receive: rig control reports %.3f MHz, an HF frequency, while %s is selected; %s will still "
               "transmit when asked",
               policyDial.value_or(0.0) / 1e6, label.constData(), label.constData());
    }
  }
  applyAutomaticTrafficHold();
  // The HX48 companion is not switched while it transmits, nor once the transmitters have been
  // stopped, since enabling it then would undo the stop.
  if (impl_->companionHx48Runtime && !impl_->companionHx48Runtime->transmitting() && !transmittersStopped) {
    impl_->companionHx48Runtime->set_transmit_enabled(companionPolicy.mayTransmit[2], now());
  }
  publishWaveformStatus();
}

void EngineController::setHfAutomaticRule(HfAutomaticRule rule) {
  const std::int32_t value = rule == HfAutomaticRule::noRestriction ? 1 : 0;
  // The enum is reduced to the stored 0 or 1 first, so the comparison is made in the form that the
  // configuration keeps.
  if (value == radioConfig.hfAutomaticNoRestriction) return;
  radioConfig.hfAutomaticNoRestriction = value;
  refreshCompanionTxPolicy(policyDial, policyRigMode);
  Q_EMIT relayPolicyChanged();
}

void EngineController::setRadioBandClaim(bool fsqRadioOnFm, bool radioOnHf) {
  // The two claims are compared and stored together, so changing both costs a single refresh and a
  // single signal.
  if (fsqRadioOnFm == radioConfig.fsqRadioOnFm && radioOnHf == radioConfig.radioOnHf) return;
  radioConfig.fsqRadioOnFm = fsqRadioOnFm;
  radioConfig.radioOnHf = radioOnHf;
  refreshCompanionTxPolicy(policyDial, policyRigMode);
  Q_EMIT relayPolicyChanged();
}

// --- What the policy's outcome is said to rest on ---

QString EngineController::bandEvidenceText() const { return bandEvidenceTextFor(companionPolicy, radioConfig); }

QString EngineController::bandEvidenceTextFor(const CompanionTxPolicy& p, const RadioConfig& config) const {
  // The remark about an old reading is added only to the two texts that quote the rig; the
  // claim-based texts do not depend on it.
  const QString stale = p.rigNotReporting ? tr(" (rig control's last reading; it is not answering now)") : QString();
  if (p.bandSource == 1) {
    return tr("the rig is on %1 MHz").arg(policyDial.value_or(0.0) / 1e6, 0, 'f', 3) + stale;
  }
  if (p.bandSource == 2) return tr("the rig reports %1, not FM").arg(policyRigMode.value_or(QString())) + stale;
  // Claims are consulted after the rig evidence, so a reported frequency or mode outranks what the
  // operator stated.
  if (p.hfByClaim) return tr("you said your radio is on an HF band");
  return tr("%1 is selected and you have not said your radio is on an FM channel")
      .arg(radioTechnologyLabel(config.technology));
}

QString EngineController::automaticRuleText() const { return automaticRuleTextFor(companionPolicy, radioConfig); }

QString EngineController::automaticRuleTextFor(const CompanionTxPolicy& p, const RadioConfig& config) const {
  // Four decimals are used here against three in the band evidence text: 14095600 Hz reads 14.0956
  // here and 14.096 there. Without a reading this is 0.0000, and the verdict 3 branch checks for a
  // positive frequency before using it.
  const QString mhz = QString::number(policyDial.value_or(0.0) / 1e6, 'f', 4);
  switch (p.automaticVerdict) {
    case 1:
      return tr("the rig is on %1 MHz, in the %2 sub-band (US \u00a797.221(b))")
          .arg(mhz, p.segment ? QString::fromUtf8(p.segment->label.data(), static_cast<qsizetype>(p.segment->label.size()))
                              : QString());
    case 2:
      return tr("the rig is on %1 MHz, outside the US \u00a797.221(b) automatic-control sub-bands").arg(mhz);
    case 3:
      // Verdict 3 has two wordings. With a current reading the frequency is known and the mode is
      // what leaves the signal's side of the dial open; otherwise the text says that no current
      // frequency is known.
      if (p.bandSource != 0 && !p.rigNotReporting && policyDial.value_or(0.0) > 0.0) {
        return tr("the rig is on %1 MHz in %2, which does not place your signal on one side of the dial, so no "
                  "\u00a797.221(b) sub-band can be confirmed")
            .arg(mhz, policyRigMode ? *policyRigMode : tr("an unreported mode"));
      }
      return tr("%1 and no current frequency is known, so no \u00a797.221(b) sub-band can be confirmed")
          .arg(bandEvidenceTextFor(p, config));
    case 4:
      return tr("Automatic traffic on HF is set to No restriction");
    default:
      return bandEvidenceTextFor(p, config);
  }
}

void EngineController::applyAirtimePolicy(const AirtimeSettings& settings) {
  airtimeSettings = settings;
  {
    // The window and allowances change under one lock, so a session that takes the same mutex
    // cannot see a new window paired with an old allowance.
    std::lock_guard lock(txBudget->mutex);
    const int w = std::clamp(settings.automaticWindowMinutes, 1, 60);
    txBudget->window = std::chrono::seconds(60 * w);
    // The allowance is at least one minute and at most the whole window. With a window of 10, a
    // setting of 25 gives 10 minutes or 600000 ms, and a setting of 0 gives 60000 ms.
    txBudget->automatic_allowance = std::chrono::milliseconds(std::min(w, std::max(1, settings.automaticMinutes)) * 60000);
    txBudget->announcement_allowance = std::chrono::milliseconds(30000);
    const int f = std::clamp(settings.forwardWindowMinutes, 1, 60);
    // The forwarding share follows the same limits against its own window: a window of 90 is cut
    // to 60 minutes, and an allowance of 75 then becomes 60 as well.
    txBudget->forwarding_allowance = std::chrono::milliseconds(std::min(f, std::max(1, settings.forwardMinutes)) * 60000);
    txBudget->forwarding_window = std::chrono::seconds(60 * f);
    txBudget->automatic_unlimited = settings.automaticUnlimited;
    txBudget->forwarding_unlimited = settings.forwardUnlimited;
    txBudget->max_entries = 4096;
  }
  // Emitted after the lock's scope has closed, so a slot that reads the budget can take the mutex
  // without blocking on this thread.
  Q_EMIT relayPolicyChanged();
}

}  // namespace tandrel::desktop
