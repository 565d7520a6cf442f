#pragma once

// Small pacing helpers for feeding the sound card and for revealing the part
// of the transmitted audio that has actually been played.

#include <cstddef>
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
// Blocks of FSQ transmit audio one pump turn hands the sound card at most.
// Each block is rendered and resampled on the window's thread, and an empty
// ring takes 64 of them (over 5 s of audio), which held a turn that keyed up
// for 15 ms of work and, on a loaded machine, 30 to 50 ms. Eight blocks are
// well over half a second of audio at any card rate, far more than one turn
// plays, so later turns top the ring up without a gap.
inline constexpr std::size_t kFsqTxBlocksPerTurn = 8;
// Seconds of audio in `samples` at `rateHz`; 0 for a zero rate.
double tx_queueable_seconds(unsigned long long samples, unsigned rateHz);
// How many display samples the sound card has played and not yet revealed.
std::uint64_t tx_revealable_samples(const TxRevealState& state);

}  // namespace tandrel::desktop
