// Rig commands from the pages, and the rig's band evidence for the
// companion transmit policy. The rig is never retuned under a keyed
// transmitter: changes are refused while the station transmits, and while
// one queued change is not carried out yet no transmission starts.

#include "desktop/engine/hub/engine_controller.h"

namespace tandrel::desktop {

namespace {

constexpr auto kRigEvidenceStaleAfter = std::chrono::seconds(30);

}  // namespace

RigSnapshot EngineController::rigSnapshot() const { return rigService ? rigService->snapshot() : RigSnapshot{}; }

bool EngineController::rigChangeHolding(SteadyTime now) const {
  return rigService && rigService->pendingChanges() > 0 && now - rigChangeQueuedAt < kRigChangeHold;
}

namespace {

// The refusal rule the three setters share; the snapshot is a copy.
bool rigcmdRefused(const RigService* service, const RigSnapshot& snapshot, bool keyed) {
  if (!service) return true;
  if (snapshot.state.link != RigLinkState::connected) return true;
  return keyed || snapshot.state.ptt.value_or(false);
}

}  // namespace

bool EngineController::setRigFrequency(double hz) {
  const RigSnapshot snapshot = rigSnapshot();
  if (rigcmdRefused(rigService.get(), snapshot, pttKeyed())) return false;
  if (!(hz > 0.0) || !snapshot.capabilities.can_tune) return false;
  rigChangeQueuedAt = now();
  rigService->setFrequency(hz);
  return true;
}

bool EngineController::setRigMode(const QString& mode, int passbandHz) {
  const RigSnapshot snapshot = rigSnapshot();
  if (rigcmdRefused(rigService.get(), snapshot, pttKeyed())) return false;
  const QString trimmed = mode.trimmed();
  if (trimmed.isEmpty()) return false;
  rigChangeQueuedAt = now();
  rigService->setMode(trimmed, passbandHz);
  return true;
}

bool EngineController::setRigPower(double fraction) {
  const RigSnapshot snapshot = rigSnapshot();
  if (rigcmdRefused(rigService.get(), snapshot, pttKeyed())) return false;
  if (!(fraction >= 0.0 && fraction <= 1.0) || !snapshot.capabilities.can_set_power) return false;
  rigChangeQueuedAt = now();
  rigService->setPowerFraction(fraction);
  return true;
}

void EngineController::readCatForBandGate() {
  if (!rigService) {
    catDialHz.reset();
    catMode.reset();
    rigEvidenceCurrent = true;  // the band claim decides
    return;
  }
  const RigSnapshot snapshot = rigService->snapshot();
  if (snapshot.state.link == RigLinkState::connected) {
    rigEvidenceCurrent = true;
    catReadAt = now();
    if (snapshot.state.frequency_hz && *snapshot.state.frequency_hz > 0.0) catDialHz = snapshot.state.frequency_hz;
    if (snapshot.state.mode && !snapshot.state.mode->empty()) catMode = snapshot.state.mode;
  } else {
    rigEvidenceCurrent = false;  // the last readings stay for the policy
  }
  const std::optional<QString> mode =
      catMode ? std::optional<QString>(QString::fromStdString(*catMode)) : std::nullopt;
  if (catDialHz != rigDialFrequency || mode != rigModeName) {
    rigDialFrequency = catDialHz;
    rigModeName = mode;
    companionPolicyRefreshPending = true;
  }
}

void EngineController::serviceRigEvidence(SteadyTime now) {
  if (!rigService) return;
  if (runtimeTransmitting()) {
    // The rig is not polled while transmitting: its reading counts as fresh.
    lastRuntimeTxAt = now;
    catReadAt = now;
    return;
  }
  if (catDialHz && rigEvidenceCurrent && now - catReadAt > kRigEvidenceStaleAfter) {
    rigEvidenceCurrent = false;
    companionPolicyRefreshPending = true;
  }
  // Never recomputed during a transmission or within 30 s of one.
  if (companionPolicyRefreshPending && rigDialFrequency && now - lastRuntimeTxAt > std::chrono::seconds(30)) {
    companionPolicyRefreshPending = false;
    refreshCompanionTxPolicy(rigDialFrequency, rigModeName);
  }
}

}  // namespace tandrel::desktop
