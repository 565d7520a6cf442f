/*
 * Turns one shared xorshift state into percentage and range decisions, so an added or skipped draw
 * shifts later ones.
 */
#include "tests/support/zvk_sim_channel.h"

namespace keldrin::test {

// Zero would stay zero through every shift and xor.
SimChannelPattern::SimChannelPattern(std::uint64_t seed) : state_(seed == 0 ? 0x9E3779B97F4A7C15ULL : seed) {}

std::uint64_t SimChannelPattern::next() {
  state_ ^= state_ << 13;
  state_ ^= state_ >> 7;
  state_ ^= state_ << 17;
  return state_;
}

bool SimChannelPattern::chance(unsigned percent) {
  // Neither fixed answer uses up a draw.
  if (percent == 0) return false;
  if (percent >= 100) return true;
  return next() % 100 < percent;
}

std::uint64_t SimChannelPattern::below(std::uint64_t bound) { return bound == 0 ? 0 : next() % bound; }

}  // namespace keldrin::test
