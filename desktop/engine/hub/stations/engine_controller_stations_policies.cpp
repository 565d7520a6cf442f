// Relay, echo, local-only and group choices, handed to every running session
// at once and kept in the running configuration for sessions started later.

#include <algorithm>

#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_controller_impl.h"
#include "desktop/engine/services/station_service.h"
#include "desktop/profile/echo_settings.h"
#include "desktop/profile/relay_settings.h"

namespace tandrel::desktop {

// Takes the operator's choices, stores them in radioConfig or the station service, and pushes them
// into whichever sessions exist at that moment. The primary session is found through primaryKind,
// engine and axSession, or impl_ for HX, and the companions hang off impl_. Every push is guarded
// by a null check, so a subset of sessions, or none, may be running. Relay and echo changes call
// applyAutomaticTrafficHold only after radioConfig holds the new values.
void EngineController::applyRelayPolicy(const RelaySettings& relay, bool allowRelay) {
  // Companions forward only when otherWaveforms is 2. With another value their relay flag goes off
  // even if the matching forward choice is on, while the local-only default still reaches them.
  const bool companionsAnswer = radioConfig.otherWaveforms == 2;
  radioConfig.relayForwardFsq = relay.forwardFsq;
  radioConfig.relayForwardAx1200 = relay.forwardAx1200;
  radioConfig.relayForwardHx48 = relay.forwardHx48;
  radioConfig.relayAnswerRelayed = relay.answerRelayed;
  radioConfig.axMaximumRelayHops = relay.maximumRelayHops;
  const bool localOnly = !allowRelay;
  if (FsqEngine* fsq = primaryKind() == 1 ? engine() : nullptr) {
    fsq->session().set_relay_enabled(relay.forwardFsq);
    fsq->session().set_answer_relayed(relay.answerRelayed);
    fsq->set_local_only_by_default(localOnly);
  }
  if (impl_->companionFsqEngine) {
    impl_->companionFsqEngine->session().set_relay_enabled(relay.forwardFsq && companionsAnswer);
    impl_->companionFsqEngine->session().set_answer_relayed(relay.answerRelayed);
    impl_->companionFsqEngine->set_local_only_by_default(localOnly);
  }
  // APRS coexistence keeps AX relaying off in the sessions, but radioConfig above still holds the
  // operator's own choice.
  const bool axRelay = relay.forwardAx1200 && !radioConfig.aprsCoexistence;
  // The sessions get a limit from 1 to 8, while radioConfig keeps the number as given. Clamping
  // comes before the narrowing cast: 0 becomes 1 and 300 becomes 8, where a bare cast would turn
  // 300 into 44.
  const auto hops = static_cast<std::uint8_t>(std::clamp(relay.maximumRelayHops, 1, 8));
  const auto axStep = [&](Ax25ApplicationSession* session, bool on) {
    if (!session) return;
    session->set_application_relay_enabled(on);
    session->set_maximum_relay_hops(hops);
    session->set_local_only_by_default(localOnly);
  };
  axStep(axSession(), axRelay);
  axStep(impl_->companionAx1200Runtime ? &impl_->companionAx1200Runtime->session() : nullptr,
         axRelay && companionsAnswer);
  const auto hxStep = [&](hx48::Hx48ServiceSession* session, bool on) {
    if (!session) return;
    session->set_application_relay_enabled(on);
    session->set_maximum_relay_hops(hops);
    session->set_local_only_by_default(localOnly);
  };
  hxStep(impl_->primaryHxSession, relay.forwardHx48);
  hxStep(impl_->companionHxSession.get(), relay.forwardHx48 && companionsAnswer);
  applyAutomaticTrafficHold();
  Q_EMIT relayPolicyChanged();
}

void EngineController::applyEchoPolicy(const EchoSettings& echo) {
  stations_->echoSettings = echo;
  // A list with no stations in it repeats for nobody, so Listed with an empty list gives false,
  // the same as having echo off.
  radioConfig.repeatsForOthers =
      echo.echoFor == EchoFor::Everyone || (echo.echoFor == EchoFor::Listed && !echo.stations.isEmpty());
  applyAutomaticTrafficHold();
  // The records announce the new echo policy at once; without a radio the
  // next start composes them.
  if (running()) giveNewSessionsTheirCapabilityRecords();
}

void EngineController::setLocalOnlyByPeer(std::map<std::string, bool> choices) {
  stations_->localOnlyByPeer = std::move(choices);
  applyLocalOnlyByPeer();
}

// Reads the stored map instead of taking an argument, so the same choices can be handed out again
// to sessions that were created after the operator made them.
void EngineController::applyLocalOnlyByPeer() {
  const std::map<std::string, bool>& choices = stations_->localOnlyByPeer;
  if (FsqEngine* fsq = primaryKind() == 1 ? engine() : nullptr) fsq->set_local_only_by_peer(choices);
  if (impl_->companionFsqEngine) impl_->companionFsqEngine->set_local_only_by_peer(choices);
  if (Ax25ApplicationSession* a = axSession()) a->set_local_only_by_peer(choices);
  if (impl_->companionAx1200Runtime) impl_->companionAx1200Runtime->session().set_local_only_by_peer(choices);
  if (impl_->primaryHxSession) impl_->primaryHxSession->set_local_only_by_peer(choices);
  if (impl_->companionHxSession) impl_->companionHxSession->set_local_only_by_peer(choices);
}

// One group text serves all the waveforms: it is stored for both AX and FSQ, parsed once, and the
// same list goes to the HX sessions as well.
void EngineController::applyLiveAxGroups(const QString& text) {
  radioConfig.axGroups = text;
  radioConfig.fsqGroups = text;
  const std::vector<std::string> groups = parseAxGroups(text);
  if (Ax25ApplicationSession* a = axSession()) a->set_subscribed_groups(groups);
  if (FsqEngine* fsq = primaryKind() == 1 ? engine() : nullptr) fsq->set_subscribed_groups(groups);
  if (impl_->primaryHxSession) impl_->primaryHxSession->set_subscribed_groups(groups);
  if (impl_->companionFsqEngine) impl_->companionFsqEngine->set_subscribed_groups(groups);
  if (impl_->companionAx1200Runtime) impl_->companionAx1200Runtime->session().set_subscribed_groups(groups);
  if (impl_->companionHxSession) impl_->companionHxSession->set_subscribed_groups(groups);
}

}  // namespace tandrel::desktop
