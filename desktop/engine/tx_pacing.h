#pragma once

// Small pacing helpers for feeding the sound card and for revealing the part
// of the transmitted audio that has actually been played.

#include <cstdint>

namespace tandrel::desktop {

struct TxFillState {
  std::uint64_t queuedSamples = 0;    // the playback ring's backlog
  std::uint64_t blockSamples = 0;     // the pump's transmit scratch block
  std::uint64_t capacitySamples = 0;  // the playback ring's capacity
};

struct TxRevealState {
  std::uint64_t queuedTotal = 0;      // samples queued for display in this transmission
  std::uint64_t unplayedSamples = 0;  // the sound card's unplayed samples
  std::uint64_t revealedTotal = 0;    // samples already revealed
  std::uint64_t pendingSamples = 0;   // samples waiting in the display queue
};

// True when one more block fits in the playback ring.
bool tx_may_queue_more(const TxFillState& state);
// Seconds of audio in `samples` at `rateHz`; 0 for a zero rate.
double tx_queueable_seconds(unsigned long long samples, unsigned rateHz);
// How many display samples the sound card has played and not yet revealed.
std::uint64_t tx_revealable_samples(const TxRevealState& state);

}  // namespace tandrel::desktop
