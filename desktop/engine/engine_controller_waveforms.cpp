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
