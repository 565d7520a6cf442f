// The automatic-traffic policy: net mode, receive-only and the companions'
// band permission hold automatic traffic; every session is charged to one
// shared airtime budget.

#include <algorithm>
#include <mutex>

#include "desktop/app/app_paths.h"
#include "desktop/app/echo_settings.h"
#include "desktop/engine/engine_controller.h"

namespace tandrel::desktop {

namespace {

// Builds the whole action policy from the radio settings for one session. A hold clears only
// enabled; the remaining fields are filled the same way whether held or not, so lifting the hold
// needs nothing more than another call with held false.
StationActionPolicy policyStationActions(const RadioConfig& c, bool held, const EchoOptions& echo) {
  StationActionPolicy p;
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
  // Inverted on purpose: the setting says reading is public, the policy field says it is private.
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
  // The first positive value wins: activeMinutes 0 with forgetMinutes 90 gives 90, and both at 0
  // give 1440, so the window is never zero or negative.
  p.heard_window_min = c.activeMinutes > 0 ? c.activeMinutes : c.forgetMinutes > 0 ? c.forgetMinutes : 1440;
  p.heard_table_capacity = 128;
  p.repeat_memory_min = 30;
  p.echo = echo;
  return p;
}

// Loads the stored settings on each call, so a saved change takes effect the next time a policy is
// applied.
EchoOptions policyEchoOptions() {
  const AppSettings settings;
  return echoOptionsFor(loadEchoSettings(settings));
}

}  // namespace

void EngineController::setNetMode(bool on) {
  // Setting the current value again does nothing, which spares the sessions a second push and
  // listeners a false change signal.
  if (on == netMode) return;
  netMode = on;
  // Runs before the signal, so slots connected directly find the new holds already applied.
  applyAutomaticTrafficHold();
  Q_EMIT netModeChanged(on);
}

// Recomputes every hold from the current flags and pushes it to the sessions that exist. Code that
// changes one of those flags has to call this afterwards.
void EngineController::applyAutomaticTrafficHold() {
  const bool primaryHold = netMode || receiveOnly;
  // Slots are primary, companion FSQ, companion AX.25 1200 and companion HX. With net mode and
  // receive-only off and companionTxAllowed {true, false, true}, the holds are {false, false,
  // true, false}; a primary hold sets all four.
  const std::array<bool, 4> holds{primaryHold, primaryHold || !companionTxAllowed[0],
                                  primaryHold || !companionTxAllowed[1], primaryHold || !companionTxAllowed[2]};
  bool released = false;
  for (std::size_t i = 0; i < holds.size(); ++i) released = released || (automaticHolds[i] && !holds[i]);
  released = released && !netMode;
  automaticHolds = holds;
  // Budget and bounds go out first, so a session whose hold is lifted below already has its
  // limits.
  applyAutomaticTrafficPolicy();

  // The FSQ engines take the combined hold as their net mode, so receive-only switches it on too.
  if (FsqEngine* fsq = primaryKind() == 1 ? engine() : nullptr) fsq->set_net_mode(holds[0]);
  if (companionFsqEngine) companionFsqEngine->set_net_mode(holds[1]);
  const EchoOptions echo = policyEchoOptions();
  const auto axStep = [&](Ax25ApplicationSession* session, bool hold) {
    if (!session) return;
    session->set_automatic_traffic_held(hold);
    // The hold is passed twice, as the session's own flag and as a disabled action policy; both
    // must agree.
    session->set_station_action_policy(policyStationActions(radioConfig, hold, echo));
  };
  axStep(axSession(), holds[0]);
  axStep(companionAx1200Runtime ? &companionAx1200Runtime->session() : nullptr, holds[2]);
  const auto hxStep = [&](hx48::Hx48ServiceSession* session, bool hold) {
    if (!session) return;
    session->set_automatic_traffic_held(hold);
    const StationActionPolicy policy = policyStationActions(radioConfig, hold, echo);
    session->set_station_action_policy(policy);
  };
  hxStep(primaryHxSession, holds[0]);
  hxStep(companionHxSession.get(), holds[3]);
  // Held letters are announced again by the mail topic once it nudges them.
  Q_UNUSED(released);
  publishWaveformStatus();
}

void EngineController::applyAutomaticTrafficPolicy() {
  const AutomaticTrafficLimits limits;
  const EchoOptions echo = policyEchoOptions();
  for (FsqEngine* fsq : {primaryKind() == 1 ? engine() : nullptr, companionFsqEngine.get()}) {
    if (!fsq) continue;
    fsq->session().set_echo_options(echo);
    fsq->session().set_automatic_tx_budget(txBudget);
    fsq->session().set_automatic_traffic_limits(limits);
    fsq->session().set_automatic_traffic_bounds(true);
  }
  // Time charged on top of each frame, in milliseconds. A tail of 100 and a lead of 300 give 550;
  // a lead of 9000 counts as 5000.
  const auto overhead =
      std::chrono::milliseconds(derivedPttTail() + std::clamp(radioConfig.pttLeadMs, 0, 5000) + 150);
  for (Ax25ApplicationSession* ax :
       {axSession(), companionAx1200Runtime ? &companionAx1200Runtime->session() : nullptr}) {
    if (!ax) continue;
    ax->set_automatic_tx_budget(txBudget);
    ax->set_automatic_transmissions_blocked(false);
    ax->set_automatic_traffic_bounds(true);
    ax->set_automatic_frame_overhead(overhead);
  }
  for (hx48::Hx48ServiceSession* hx : {primaryHxSession, companionHxSession.get()}) {
    if (!hx) continue;
    hx->set_automatic_tx_budget(txBudget);
    hx->set_automatic_transmissions_blocked(false);
    hx->set_automatic_traffic_bounds(true);
    hx->set_answers_in_askers_profile(true);
  }
}

void EngineController::applyAirtimePolicy(const AirtimeSettings& settings) {
  airtimeSettings = settings;
  {
    // The sessions hold this same budget object, so its fields change together under its mutex, in
    // place, and no session needs to be handed a new one.
    std::lock_guard lock(txBudget->mutex);
    const int w = std::clamp(settings.automaticWindowMinutes, 1, 60);
    txBudget->window = std::chrono::seconds(60 * w);
    // The allowance is at least one minute and at most the window: 15 minutes in a window of 10
    // becomes 600000 ms, and 0 becomes 60000 ms.
    txBudget->automatic_allowance = std::chrono::milliseconds(std::min(w, std::max(1, settings.automaticMinutes)) * 60000);
    txBudget->announcement_allowance = std::chrono::milliseconds(30000);
    const int f = std::clamp(settings.forwardWindowMinutes, 1, 60);
    txBudget->forwarding_allowance = std::chrono::milliseconds(std::min(f, std::max(1, settings.forwardMinutes)) * 60000);
    txBudget->forwarding_window = std::chrono::seconds(60 * f);
    txBudget->automatic_unlimited = settings.automaticUnlimited;
    txBudget->forwarding_unlimited = settings.forwardUnlimited;
    txBudget->max_entries = 4096;
  }
  // Emitted after the lock's scope ends, so a slot may take the budget mutex without deadlock.
  Q_EMIT relayPolicyChanged();
}

}  // namespace tandrel::desktop
