// FSQ mode and HX48 transmit profile changes: never forced, they wait for
// the first quiet moment, say why meanwhile, and note their landing in the
// channel log.

#include <algorithm>

#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_controller_impl.h"

namespace tandrel::desktop {

namespace {

// Holds back requested FSQ mode and HX48 transmit profile changes until the radio can take them,
// with one waiting slot for each kind. A request stores its target and tries to land it at once;
// if that fails the target stays stored and a further call to the landing method tries again.
// Requests return 0 for landed, 1 for waiting and 2 when no matching radio is there. Landing
// copies the new value into radioConfig and emits the change signal with true, while false reports
// a change in the waiting state. The wait code left by an FSQ landing attempt selects the wording
// of the wait reason.
constexpr auto kModeBusyOverMinute = std::chrono::seconds(60);

QString modeLabel(std::optional<FsqMode> mode) {
  if (!mode) return QStringLiteral("FSQ");
  const std::string_view label = fsq_mode_info(*mode).label;
  return QString::fromUtf8(label.data(), static_cast<qsizetype>(label.size()));
}

}  // namespace

void EngineController::clearFsqModeWait() {
  fsqModeWaitCode = 0;
  fsqModeBusySince.reset();
  fsqModeBusyOverMinute = false;
}

void EngineController::dropWaitingModeChanges() {
  pendingFsqModeChange.reset();
  pendingHx48ProfileChange.reset();
  clearFsqModeWait();
}

std::optional<FsqMode> EngineController::pendingFsqMode() const {
  if (primaryKind() != 1) return std::nullopt;
  return pendingFsqModeChange;
}

int EngineController::requestFsqMode(FsqMode mode) {
  // Without a running FSQ primary a waiting change has nothing to land on, so it is dropped along
  // with its timer. The signal goes out just when something was dropped, so repeated calls on a
  // stopped radio stay silent.
  if (primaryKind() != 1 || !engine()) {
    const bool dropped = pendingFsqModeChange.has_value();
    pendingFsqModeChange.reset();
    clearFsqModeWait();
    if (dropped) Q_EMIT fsqModeChanged(false);
    return 2;
  }
  // Asking again for the mode that waits keeps its busy timer.
  if (pendingFsqModeChange != mode) clearFsqModeWait();
  pendingFsqModeChange = mode;
  if (landPendingFsqMode(now())) return 0;
  Q_EMIT fsqModeChanged(false);
  return 1;
}

// Returns true once the wanted mode is in force, including when the engine already runs it. A
// false return means nothing waits, the engine is gone, or the change stays stored for the next
// try.
bool EngineController::landPendingFsqMode(SteadyTime at) {
  if (!pendingFsqModeChange) return false;
  FsqEngine* fsq = primaryKind() == 1 ? engine() : nullptr;
  if (!fsq) {
    pendingFsqModeChange.reset();
    clearFsqModeWait();
    Q_EMIT fsqModeChanged(false);
    return false;
  }
  const FsqMode wanted = *pendingFsqModeChange;
  const std::optional<FsqMode> previous = fsq->mode();
  // The engine already has the mode, so nothing is switched and no channel note is written, but
  // the wait ends and radioConfig is brought into line.
  if (previous == wanted) {
    pendingFsqModeChange.reset();
    clearFsqModeWait();
    radioConfig.fsqMode = wanted;
    Q_EMIT fsqModeChanged(true);
    return true;
  }
  // The station's own keying, tuning and test transmissions are checked before the engine is
  // asked. They also restart the busy timer, because that timer measures a channel kept busy by
  // someone else.
  if ((ptt && ptt->keyed()) || tuneRequested || tuneCarrierOn || transmitTestRunning) {
    fsqModeWaitCode = 2;
    fsqModeBusySince.reset();
    return false;
  }
  fsqModeWaitCode = fsq->mode_change_blocker(at);
  // Code 4 is the one that runs the timer. If it first appears at 100 s, a try at 159 s just
  // returns false, while one at 160 s sets the flag and emits the signal. The flag then keeps
  // later tries from emitting it again.
  if (fsqModeWaitCode == 4) {
    if (!fsqModeBusySince) fsqModeBusySince = at;
    if (at - *fsqModeBusySince >= kModeBusyOverMinute && !fsqModeBusyOverMinute) {
      fsqModeBusyOverMinute = true;
      Q_EMIT fsqModeChanged(false);
    }
    return false;
  }
  fsqModeBusySince.reset();
  if (fsqModeWaitCode != 0) return false;
  // The log is drained while the channel cursors and speed labels still belong to the old slot
  // plan; both are replaced after the switch.
  drainChannelLog();
  // The engine can still refuse here, so its blocker is read again to give the wait reason a
  // current code.
  if (!fsq->change_mode(wanted, static_cast<SlotPlanMode>(std::clamp(radioConfig.planMode, 0, 2)), at)) {
    fsqModeWaitCode = fsq->mode_change_blocker(at);
    return false;
  }
  pendingFsqModeChange.reset();
  clearFsqModeWait();
  radioConfig.fsqMode = wanted;
  // The cursors are sized from the new plan, which exists only after change_mode has succeeded. An
  // empty plan still gets one cursor.
  fsqChannelCursors.assign(std::max<std::size_t>(1, fsq->plan().size()), 0);
  fsqChannelLabels = selectedFsqSpeedLabels(*fsq);
  writeChannelNote(QStringLiteral("---------- mode %1 → %2 ----------\n").arg(modeLabel(previous), modeLabel(wanted)));
  // Merged into the heard list: the stations heard on the other waveforms stay.
  adoptFsqSnapshot(*fsq);
  Q_EMIT fsqModeChanged(true);
  notifySnapshot();
  return true;
}

QString EngineController::fsqModeWaitReason() const {
  if (primaryKind() != 1 || !pendingFsqModeChange) return {};
  // Codes without a case of their own, among them 0 and 2, fall to the default wording about the
  // current transmission.
  switch (fsqModeWaitCode) {
    case 1: return tr("the file transfer finishes");
    case 3: return tr("the messages waiting to go out have gone");
    case 4:
      return fsqModeBusyOverMinute ? tr("the channel goes quiet; a signal has kept it busy for over a minute, and "
                                        "Stop then Start applies it now")
                                   : tr("the station being heard finishes");
    default: return tr("this transmission finishes");
  }
}

std::optional<std::pair<Hx48Mode, Hx48Fec>> EngineController::pendingHx48TransmitProfile() const {
  // A companion HX48 runtime counts as well as an HX48 primary, since either can take the profile.
  if (!pendingHx48ProfileChange || (primaryKind() != 4 && !impl_->companionHx48Runtime)) return std::nullopt;
  return std::make_pair(pendingHx48ProfileChange->mode, pendingHx48ProfileChange->fec);
}

bool EngineController::hx48FileTransferRunning() const {
  const hx48::Hx48ServiceSession* session =
      impl_->primaryHxSession ? impl_->primaryHxSession : impl_->companionHxSession.get();
  if (!session) return false;
  for (const auto& transfer : session->file_transfers()) {
    // A paused transfer does not hold a profile change back; an active one that is moving does.
    if (transfer.active && !transfer.paused) return true;
  }
  return false;
}

QString EngineController::hx48ProfileWaitReason() const {
  if (!pendingHx48TransmitProfile()) return {};
  return hx48FileTransferRunning() ? tr("the file transfer finishes") : tr("this transmission finishes");
}

int EngineController::requestHx48TransmitProfile(Hx48Mode mode, Hx48Fec fec) {
  const bool hxRunning = running() && (primaryKind() == 4 || impl_->companionHx48Runtime);
  if (!hxRunning) {
    const bool dropped = pendingHx48ProfileChange.has_value();
    pendingHx48ProfileChange.reset();
    if (dropped) Q_EMIT hx48TransmitProfileChanged(false);
    return 2;
  }
  // A newer request replaces the one that waits, so just the latest profile can land.
  pendingHx48ProfileChange = Hx48ChannelProfile{mode, fec};
  if (landPendingHx48Profile()) return 0;
  Q_EMIT hx48TransmitProfileChanged(false);
  return 1;
}

bool EngineController::landPendingHx48Profile() {
  if (!pendingHx48ProfileChange) return false;
  Hx48RadioRuntime* runtime = primaryKind() == 4 ? hxRuntime() : impl_->companionHx48Runtime.get();
  if (!runtime) {
    pendingHx48ProfileChange.reset();
    Q_EMIT hx48TransmitProfileChanged(false);
    return false;
  }
  const Hx48ChannelProfile wanted = *pendingHx48ProfileChange;
  if (runtime->channel_profile() == wanted) {
    pendingHx48ProfileChange.reset();
    radioConfig.hx48Profile = wanted;
    Q_EMIT hx48TransmitProfileChanged(true);
    return true;
  }
  const hx48::Hx48ServiceSession* session =
      impl_->primaryHxSession ? impl_->primaryHxSession : impl_->companionHxSession.get();
  // The profile may change only with no transfer moving, no chat pending, nothing on the air and
  // no transmit work queued. The session may be null, in which case there is no chat to wait for.
  if (hx48FileTransferRunning() || (session && session->pending_chat_count() > 0) || runtime->transmitting() ||
      runtime->transmit_work_pending()) {
    return false;
  }
  // A refusal by the runtime leaves the request stored, so a later call can try again.
  if (!runtime->set_transmit_profile(wanted.mode, wanted.fec)) return false;
  // The old profile is read from radioConfig for the channel note, so this has to happen before
  // the assignment below overwrites it.
  const Hx48ChannelProfile old = radioConfig.hx48Profile;
  pendingHx48ProfileChange.reset();
  radioConfig.hx48Profile = wanted;
  writeChannelNote(channelHxProfileChangeText(static_cast<int>(old.mode), static_cast<int>(old.fec),
                                              static_cast<int>(wanted.mode), static_cast<int>(wanted.fec)));
  Q_EMIT hx48TransmitProfileChanged(true);
  return true;
}

}  // namespace tandrel::desktop
