#include "core/fsq/slot_occupancy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/fsq/slot_plan.h"

namespace tandrel {
namespace {

constexpr std::uint32_t kRate = 16000;
constexpr std::size_t kBlock = 1360;
constexpr std::size_t kHop = 680;

std::vector<double> five_centres() {
  std::vector<double> out;
  for (const auto& s : make_slot_plan(SlotPlanMode::compatible, Speed::baud3, {}, 1)) out.push_back(s.center_hz);
  return out;
}

const double kWidth = fsq_occupied_bandwidth_hz(Speed::baud3, 1);

// Noise plus optional tones, generated hop by hop so a test can look after each block.
class Signal {
 public:
  explicit Signal(double noise_rms, std::uint32_t rate = kRate) : noise_(0.0, noise_rms), rate_(rate) {}
  void set_tone(double hz, double amplitude) {
    tone_hz_ = hz;
    amplitude_ = amplitude;
  }
  void set_noise(double rms) { noise_ = std::normal_distribution<double>(0.0, rms); }
  std::vector<float> next(std::size_t count) {
    std::vector<float> out(count);
    for (auto& s : out) {
      double v = noise_(rng_);
      if (amplitude_ > 0.0) v += amplitude_ * std::sin(6.283185307179586 * tone_hz_ * static_cast<double>(n_) / rate_);
      s = static_cast<float>(v);
      ++n_;
    }
    return out;
  }

 private:
  std::mt19937 rng_{12345};
  std::normal_distribution<double> noise_;
  double rate_;
  double tone_hz_ = 0.0;
  double amplitude_ = 0.0;
  std::uint64_t n_ = 0;
};

void feed(SlotOccupancyDetector& d, Signal& sig, std::size_t count) {
  const auto samples = sig.next(count);
  d.process(samples.data(), samples.size());
}

TEST(SlotOccupancy, ConstructionChecksInOrder) {
  struct Case {
    std::uint64_t block, hop;
    std::uint32_t rate;
    double width;
    std::uint64_t entries, entry_blocks;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {63, 10, kRate, 300, 4, 30, "SlotOccupancyDetector: block_size too small"},
      {63, 0, 0, -1, 0, 0, "SlotOccupancyDetector: block_size too small"},
      {64, 0, kRate, 300, 4, 30, "SlotOccupancyDetector: hop_size out of range"},
      {64, 65, kRate, 300, 4, 30, "SlotOccupancyDetector: hop_size out of range"},
      {64, 64, kRate, 300, 4, 30, nullptr},
      {64, 64, 0, 300, 4, 30, "SlotOccupancyDetector: sample rate is zero"},
      {64, 64, kRate, 0, 4, 30, "SlotOccupancyDetector: bandwidth must be positive"},
      {64, 64, kRate, std::nan(""), 4, 30, "SlotOccupancyDetector: bandwidth must be positive"},
      {64, 64, kRate, 300, 0, 30, "SlotOccupancyDetector: empty noise-floor window"},
      {64, 64, kRate, 300, 4, 0, "SlotOccupancyDetector: empty noise-floor window"},
  };
  for (const auto& c : cases) {
    SlotOccupancyOptions o;
    o.block_size = c.block;
    o.hop_size = c.hop;
    o.floor_window_entries = c.entries;
    o.floor_entry_blocks = c.entry_blocks;
    if (c.error == nullptr) {
      EXPECT_NO_THROW(SlotOccupancyDetector({1500}, c.width, c.rate, o));
      continue;
    }
    try {
      SlotOccupancyDetector d({1500}, c.width, c.rate, o);
      ADD_FAILURE() << "accepted, expected " << c.error;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(SlotOccupancy, ProbesCoverOnlyBinsInsideEachSlot) {
  // 1500 Hz +- 151 Hz holds bins 115 to 140 of 11.76 Hz.
  SlotOccupancyDetector d({1500, 3.0, 7990.0, 655.921875}, kWidth, kRate);
  EXPECT_EQ(d.probe_count(0), 26u);
  EXPECT_EQ(d.probe_count(3), 26u);
  SlotOccupancyDetector edges({3.0, 7995.0}, 4.0, kRate);
  EXPECT_EQ(edges.probe_count(0), 0u);
  EXPECT_EQ(edges.probe_count(1), 0u);
  Signal loud(0.0);
  loud.set_tone(5.0, 0.9);
  feed(edges, loud, 4 * kBlock);
  for (std::size_t s = 0; s < 2; ++s) {
    EXPECT_FALSE(edges.busy(s));
    EXPECT_EQ(edges.band_power(s), 0.0);
    EXPECT_EQ(edges.tonality_db(s), 0.0);
    EXPECT_EQ(edges.snr_db(s), 0.0);
  }
}

TEST(SlotOccupancy, BlocksAreAnalysedOnlyWhenFull) {
  Signal loud(0.0);
  loud.set_tone(1500, 0.5);  // loud on its own: every analysed block is busy evidence
  SlotOccupancyDetector one({1500}, kWidth, kRate);
  feed(one, loud, kBlock - 1);
  EXPECT_EQ(one.band_power(0), 0.0);
  feed(one, loud, 1);
  EXPECT_GT(one.band_power(0), 0.0);
  EXPECT_FALSE(one.busy(0));  // one block of evidence

  SlotOccupancyDetector two({1500}, kWidth, kRate);
  feed(two, loud, kBlock + kHop);  // two blocks in one call
  EXPECT_TRUE(two.busy(0));

  two.reset();
  EXPECT_FALSE(two.busy(0));
  EXPECT_EQ(two.band_power(0), 0.0);
  EXPECT_EQ(two.floor_power(0), 0.0);
  feed(two, loud, kBlock - 1);  // the buffer was emptied too
  EXPECT_EQ(two.band_power(0), 0.0);
  EXPECT_EQ(two.probe_count(0), 26u);

  SlotOccupancyDetector none({}, kWidth, kRate);
  feed(none, loud, 3 * kBlock);
  EXPECT_EQ(none.slot_count(), 0u);
  one.process(nullptr, 100);
  EXPECT_FALSE(one.busy(0));
}

constexpr double kTwoPi = 6.283185307179586;
const double kBinHz = static_cast<double>(kRate) / static_cast<double>(kBlock);

// The mean, in rising bin order, of each bin's own Goertzel recurrence over
// the Hann-windowed block, written out one bin at a time.
double plain_goertzel_mean(const std::vector<float>& block, double lowest_bin, std::size_t probes) {
  std::vector<double> windowed(kBlock);
  for (std::size_t i = 0; i < kBlock; ++i) {
    const double hann = 0.5 - 0.5 * std::cos(kTwoPi * static_cast<double>(i) / static_cast<double>(kBlock));
    windowed[i] = static_cast<double>(block[i]) * hann;
  }
  const double norm = 0.25 * static_cast<double>(kBlock) * static_cast<double>(kBlock);
  double sum = 0.0;
  for (std::size_t j = 0; j < probes; ++j) {
    const double a = 2.0 * std::cos(kTwoPi * (lowest_bin + static_cast<double>(j)) / static_cast<double>(kBlock));
    double s1 = 0.0;
    double s2 = 0.0;
    for (const double x : windowed) {
      const double s = x + a * s1 - s2;
      s2 = s1;
      s1 = s;
    }
    sum += (s1 * s1 + s2 * s2 - a * s1 * s2) / norm;
  }
  return sum / static_cast<double>(probes);
}

// A slot's band power is exactly the plain Goertzel mean over its bins, for
// any number of probes: probes worked side by side keep their own arithmetic.
TEST(SlotOccupancy, BandPowerIsThePlainGoertzelMeanForAnyProbeCount) {
  Signal sig(0.05);
  sig.set_tone(1503.0, 0.2);
  const std::vector<float> block = sig.next(kBlock);
  for (const std::size_t probes : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 15u, 16u, 17u, 26u}) {
    SCOPED_TRACE(probes);
    // Bins 100 .. 100 + probes - 1 lie inside a slot this wide around this centre.
    const double centre = (100.0 + (static_cast<double>(probes) - 1.0) / 2.0) * kBinHz;
    const double width = (static_cast<double>(probes) - 0.5) * kBinHz;
    SlotOccupancyDetector d({centre}, width, kRate);
    ASSERT_EQ(d.probe_count(0), probes);
    d.process(block.data(), block.size());
    EXPECT_EQ(d.band_power(0), plain_goertzel_mean(block, 100.0, probes));
  }
}

// Silent blocks and blocks silent but for one sample: the band power is the
// plain Goertzel mean to the bit (+0 for silence of either sign), and a
// block whose only sound is its last or a middle sample is measured, not
// taken for silence.
TEST(SlotOccupancy, SilentBlocksMeasureAsThePlainGoertzelDoes) {
  constexpr std::size_t kProbes = 9;
  const double centre = (100.0 + (static_cast<double>(kProbes) - 1.0) / 2.0) * kBinHz;
  const double width = (static_cast<double>(kProbes) - 0.5) * kBinHz;
  struct Case {
    const char* name;
    float fill;
    std::size_t loud_at;  // kBlock: none
  };
  const std::vector<Case> cases = {
      {"zeros", 0.0f, kBlock},
      {"negative zeros", -0.0f, kBlock},
      {"last sample", 0.0f, kBlock - 1},
      {"a middle sample", -0.0f, kBlock / 2 + 3},
      {"after the last whole sixteen", 0.0f, kBlock - 9},
  };
  const auto bits = [](double x) {
    std::uint64_t b = 0;
    std::memcpy(&b, &x, sizeof x);
    return b;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> block(kBlock, c.fill);
    if (c.loud_at < kBlock) block[c.loud_at] = 0.25f;
    SlotOccupancyDetector d({centre}, width, kRate);
    ASSERT_EQ(d.probe_count(0), kProbes);
    d.process(block.data(), block.size());
    const double want = plain_goertzel_mean(block, 100.0, kProbes);
    EXPECT_EQ(bits(d.band_power(0)), bits(want));
    EXPECT_EQ(d.band_power(0) > 0.0, c.loud_at < kBlock);
  }
}

// Slots whose probes share the passes over a block: each slot's band power is
// still the plain Goertzel mean of its own bins and its tonality that of the
// slot measured alone, wherever in a pass its bins fall.
TEST(SlotOccupancy, SlotsSharingPassesEachMeasureTheirOwnBins) {
  Signal sig(0.05);
  sig.set_tone(1203.0, 0.2);
  const std::vector<float> block = sig.next(kBlock);
  // Bins a slot, for seven slots: passes that start inside a slot and a last
  // pass left part empty; the fourth slot lies above every bin and has none.
  for (const std::size_t bins : {1u, 3u, 9u, 17u, 26u}) {
    SCOPED_TRACE(bins);
    const double width = (static_cast<double>(bins) - 0.5) * kBinHz;
    std::vector<double> centres;
    std::vector<double> lowest;
    for (std::size_t s = 0; s < 7; ++s) {
      const double low = 40.0 + static_cast<double>(s) * (static_cast<double>(bins) + 3.0);
      lowest.push_back(low);
      centres.push_back(s == 3 ? 9000.0 : (low + (static_cast<double>(bins) - 1.0) / 2.0) * kBinHz);
    }
    SlotOccupancyDetector shared(centres, width, kRate);
    shared.process(block.data(), block.size());
    for (std::size_t s = 0; s < centres.size(); ++s) {
      SCOPED_TRACE(s);
      if (s == 3) {
        EXPECT_EQ(shared.probe_count(s), 0u);
        EXPECT_EQ(shared.band_power(s), 0.0);
        continue;
      }
      ASSERT_EQ(shared.probe_count(s), bins);
      EXPECT_EQ(shared.band_power(s), plain_goertzel_mean(block, lowest[s], bins));
      SlotOccupancyDetector alone({centres[s]}, width, kRate);
      alone.process(block.data(), block.size());
      EXPECT_EQ(shared.tonality_db(s), alone.tonality_db(0));
    }
  }
}

TEST(SlotOccupancy, OutOfRangeSlotsGiveNothing) {
  SlotOccupancyDetector d(five_centres(), kWidth, kRate);
  Signal loud(0.01);
  loud.set_tone(1500, 0.5);
  feed(d, loud, 6 * kBlock);
  ASSERT_TRUE(d.busy(2));
  for (const std::size_t slot : {std::size_t{5}, std::size_t{99}, SIZE_MAX}) {
    EXPECT_FALSE(d.busy(slot));
    EXPECT_EQ(d.snr_db(slot), 0.0);
    EXPECT_EQ(d.floor_power(slot), 0.0);
    EXPECT_EQ(d.band_power(slot), 0.0);
    EXPECT_EQ(d.tonality_db(slot), 0.0);
    EXPECT_EQ(d.probe_count(slot), 0u);
  }
}

// Runs noise long enough to settle the floor, then aligned so each hop gives one block.
void settle(SlotOccupancyDetector& d, Signal& sig) { feed(d, sig, kBlock + 60 * kHop); }

TEST(SlotOccupancy, ToneSetsBusyAfterTwoBlocksAndClearsAfterEight) {
  SlotOccupancyDetector d(five_centres(), kWidth, kRate);
  Signal sig(0.01);
  settle(d, sig);
  for (std::size_t s = 0; s < 5; ++s) EXPECT_FALSE(d.busy(s)) << s;

  sig.set_tone(1500, 0.03);  // well above the floor, not loud
  feed(d, sig, kHop);
  EXPECT_FALSE(d.busy(2));
  feed(d, sig, kHop);
  EXPECT_TRUE(d.busy(2));
  EXPECT_GT(d.tonality_db(2), 15.0);
  EXPECT_LT(d.band_power(2), SlotOccupancyOptions{}.loud_power);
  for (const std::size_t s : {0u, 1u, 3u, 4u}) EXPECT_FALSE(d.busy(s)) << s;
  feed(d, sig, 10 * kHop);
  ASSERT_TRUE(d.busy(2));

  sig.set_tone(1500, 0.0);
  // The first block after the tone still holds half of it; eight clean blocks follow.
  for (int hop = 1; hop <= 8; ++hop) {
    feed(d, sig, kHop);
    EXPECT_TRUE(d.busy(2)) << hop;
  }
  feed(d, sig, kHop);
  EXPECT_FALSE(d.busy(2));
}

// At another rate the options that keep the defaults' times: the same
// probes, busy after two hops and clear after eight more, as at 16000 Hz.
TEST(SlotOccupancy, OptionsAtARateKeepTheDefaultsBinsAndTimes) {
  struct Case {
    std::uint32_t rate;
    std::uint64_t block;
    std::uint64_t hop;
  };
  const SlotOccupancyDetector reference(five_centres(), kWidth, kRate);
  for (const Case& c : {Case{8000, 680, 340}, Case{16000, kBlock, kHop}, Case{48000, 4080, 2040}}) {
    SCOPED_TRACE(c.rate);
    const SlotOccupancyOptions o = occupancy_options_at(c.rate);
    EXPECT_EQ(o.block_size, c.block);
    EXPECT_EQ(o.hop_size, c.hop);
    EXPECT_EQ(o.busy_blocks, SlotOccupancyOptions{}.busy_blocks);
    SlotOccupancyDetector d(five_centres(), kWidth, c.rate, o);
    for (std::size_t s = 0; s < 5; ++s) EXPECT_EQ(d.probe_count(s), reference.probe_count(s)) << s;
    Signal sig(0.01, c.rate);
    for (int i = 0; i < 62; ++i) feed(d, sig, c.hop);
    EXPECT_FALSE(d.busy(2));
    sig.set_tone(1500, 0.03);
    feed(d, sig, c.hop);
    EXPECT_FALSE(d.busy(2));
    feed(d, sig, c.hop);
    EXPECT_TRUE(d.busy(2));
    feed(d, sig, 10 * c.hop);
    sig.set_tone(1500, 0.0);
    for (int hop = 1; hop <= 8; ++hop) {
      feed(d, sig, c.hop);
      EXPECT_TRUE(d.busy(2)) << hop;
    }
    feed(d, sig, c.hop);
    EXPECT_FALSE(d.busy(2));
  }
}

TEST(SlotOccupancy, RaisedNoiseIsNotBusy) {
  SlotOccupancyDetector d(five_centres(), kWidth, kRate);
  Signal sig(0.01);
  settle(d, sig);
  const double quiet = d.band_power(2);
  sig.set_noise(0.01 * std::sqrt(10.0));  // 10 dB on every bin, far below the loud level
  for (int hop = 0; hop < 40; ++hop) {
    feed(d, sig, kHop);
    for (std::size_t s = 0; s < 5; ++s) ASSERT_FALSE(d.busy(s)) << "slot " << s << " hop " << hop;
  }
  EXPECT_GT(d.band_power(2), 5.0 * quiet);
  EXPECT_GT(d.snr_db(2), 3.0);  // the band did rise; it just is not a signal
}

TEST(SlotOccupancy, CrossSlotCapNeedsThreeSlots) {
  // A tone present from the first block primes its slot's floor at the tone's level.
  // With three slots the cap pulls that floor down to near its neighbours'; with two
  // there is no cap and the tone reads as the floor.
  struct Case {
    std::vector<double> centres;
    bool busy;
  };
  const Case cases[] = {{{1077.9609375, 1500}, false}, {{1077.9609375, 1500, 1922.0390625}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.centres.size());
    SlotOccupancyDetector d(c.centres, kWidth, kRate);
    Signal sig(0.01);
    sig.set_tone(1500, 0.05);
    feed(d, sig, kBlock + 20 * kHop);
    EXPECT_EQ(d.busy(1), c.busy);
    const double ratio = d.floor_power(1) / d.floor_power(0);
    if (c.busy) {
      EXPECT_LT(ratio, 25.0);  // 12 dB over the median floor, which may be either neighbour's
    } else {
      EXPECT_GT(ratio, 100.0);
    }
  }
}

// What the session sees for a steady carrier on one slot for 30 s: the floor follows
// the minimum of the last 4 x 30 blocks, so a weak signal folds into it after about
// 5.1 s and the slot reads clear while the signal is still there. A strong one stays
// busy, because the slot's floor is capped 12 dB above the median floor of all slots.
TEST(SlotOccupancy, SteadySignalForThirtySeconds) {
  struct Case {
    const char* name;
    double amplitude;
    double seconds;
    bool busy_throughout;
  };
  // The strong case has settled long before 12 s; running it shorter keeps the test fast.
  const Case cases[] = {{"weak, about 10 dB over the band noise", 0.01, 30.0, false},
                        {"strong, about 30 dB over the band noise", 0.1, 12.0, true}};
  constexpr double kHopSeconds = static_cast<double>(kHop) / kRate;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SlotOccupancyDetector d(five_centres(), kWidth, kRate);
    Signal sig(0.01);
    settle(d, sig);
    sig.set_tone(1500, c.amplitude);
    const int hops = static_cast<int>(c.seconds / kHopSeconds);
    double first_busy = -1.0;
    double last_clear_edge = -1.0;  // when busy last turned into clear
    bool was_busy = false;
    int busy_hops_after_10s = 0;
    for (int hop = 1; hop <= hops; ++hop) {
      feed(d, sig, kHop);
      const double t = hop * kHopSeconds;
      const bool busy = d.busy(2);
      if (busy && first_busy < 0) first_busy = t;
      if (was_busy && !busy) last_clear_edge = t;
      if (busy && t > 10.0) ++busy_hops_after_10s;
      was_busy = busy;
      for (const std::size_t s : {0u, 1u, 3u, 4u}) ASSERT_FALSE(d.busy(s)) << s << " at " << t;
    }
    EXPECT_GT(first_busy, 0.0);
    EXPECT_LT(first_busy, 0.1);
    if (c.busy_throughout) {
      EXPECT_LT(last_clear_edge, 0.0);
      EXPECT_TRUE(d.busy(2));
      EXPECT_GT(d.snr_db(2), 10.0);
    } else {
      // Folded in after the floor history turned over (5.1 s plus up to one period
      // and the eight clearing blocks), and clear for the rest of the signal.
      EXPECT_GT(last_clear_edge, 5.1);
      EXPECT_LT(last_clear_edge, 7.0);
      EXPECT_EQ(busy_hops_after_10s, 0);
      EXPECT_FALSE(d.busy(2));
      EXPECT_LT(d.snr_db(2), 3.0);
      // Once it stops, the floor drops back at once and a new call is heard again
      // (the block that straddles its start may count as neither busy nor clear).
      sig.set_tone(1500, 0.0);
      feed(d, sig, 4 * kHop);
      sig.set_tone(1500, c.amplitude);
      feed(d, sig, 3 * kHop);
      EXPECT_TRUE(d.busy(2));
    }
  }
}

}  // namespace
}  // namespace tandrel
