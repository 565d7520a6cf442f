/*
 * Decides from plain sample counts, keeping no state of its own, when another block may be queued
 * and how much played audio may be shown.
 */
#include "desktop/engine/radio/tx_pacing.h"

#include <algorithm>

namespace tandrel::desktop {

bool tx_may_queue_more(const TxFillState& state) {
  if (state.blockSamples == 0) return false;
  // Written without an addition so that huge backlogs cannot wrap around.
  return state.capacitySamples >= state.blockSamples &&
         state.capacitySamples - state.blockSamples >= state.queuedSamples;
}

double tx_queueable_seconds(unsigned long long samples, unsigned rateHz) {
  if (rateHz == 0) return 0.0;
  return static_cast<double>(samples) / static_cast<double>(rateHz);
}

std::uint64_t tx_revealable_samples(const TxRevealState& state) {
  const std::uint64_t played =
      state.unplayedSamples >= state.queuedTotal ? 0 : state.queuedTotal - state.unplayedSamples;
  // With 1000 queued, 300 unplayed and 500 revealed, 700 are played and 200 due; 150 pending would
  // limit the result to 150.
  if (state.revealedTotal >= played) return 0;
  return std::min(state.pendingSamples, played - state.revealedTotal);
}

}  // namespace tandrel::desktop
