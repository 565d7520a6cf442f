#include "core/fsq/rx_equalizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "core/fsq/rx_equalizer_probes.h"

namespace {

using tandrel::native::AdaptiveRxEqualizer;
using tandrel::native::ax1200_rx_equalizer_config;
using tandrel::native::RxEmphasisEvent;

AdaptiveRxEqualizer::Config small_config(std::vector<double> slopes) {
  AdaptiveRxEqualizer::Config c;
  c.sample_rate_hz = 8000;
  c.band_low_hz = 300;
  c.band_high_hz = 3000;
  c.probe_frequencies_hz = {400, 700, 1000, 1400, 1800, 2200, 2600};
  c.window_samples = 32;
  c.slopes_db_per_octave = std::move(slopes);
  c.quiet_rms = 0.001;
  c.guard_seconds = 0.012;  // three windows of 4 ms
  c.lock_seconds = 15;
  return c;
}

// Noise whose spectrum falls above 212 Hz, at 48000 Hz: what makes the
// AX1200 equalizer switch to a rising branch.
std::vector<double> falling_noise(std::mt19937& rng, std::size_t count) {
  const double a = std::exp(-2 * std::numbers::pi * 212.0 / 48000.0);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<double> out(count);
  double y = 0.0;
  for (auto& x : out) {
    y = a * y + (1 - a) * noise(rng);
    x = y;
  }
  return out;
}

TEST(RxEqualizer, NeutralBranchPassesAndOthersDelayByHalfTheFilter) {
  AdaptiveRxEqualizer neutral(small_config({0.0, 6.0}));
  EXPECT_EQ(neutral.latency_samples(), 0);
  for (double x : {0.25, -1.0, 0.5, 0.0, 0.75}) EXPECT_EQ(neutral.process(x), x);

  auto c = small_config({0.0, 6.0});
  c.initial_slope_db_per_octave = 6.0;
  AdaptiveRxEqualizer tilted(c);
  EXPECT_TRUE(tilted.initial_slope_matched());
  EXPECT_EQ(tilted.selected_slope_db_per_octave(), 6.0);
  EXPECT_TRUE(tilted.learning_stats().locked);
  EXPECT_EQ(tilted.latency_samples(), 48);
  std::vector<double> response;
  for (int n = 0; n < 97; ++n) response.push_back(tilted.process(n == 0 ? 1.0 : 0.0));
  std::size_t peak = 0;
  for (std::size_t n = 0; n < response.size(); ++n) {
    if (std::abs(response[n]) > std::abs(response[peak])) peak = n;
  }
  EXPECT_EQ(peak, 48u);
  for (std::size_t n = 0; n < 48; ++n) EXPECT_NEAR(response[n], response[96 - n], 1e-12) << n;
}

// Equalizers built with the same parameters share their filter designs;
// every parameter of a design picks it, whichever was built first.
TEST(RxEqualizer, EveryDesignParameterPicksItsOwnFilter) {
  struct Case {
    const char* name;
    double rate;
    double low;
    double high;
    double probe;
  };
  const std::vector<Case> cases = {
      {"base", 8000, 300, 3000, 1000},
      {"rate", 16000, 300, 3000, 1000},
      {"low", 8000, 400, 3000, 1000},
      {"high", 8000, 300, 2800, 1000},
  };
  const auto built = [](const Case& c) {
    auto config = small_config({0.0, 6.0});
    config.sample_rate_hz = c.rate;
    config.band_low_hz = c.low;
    config.band_high_hz = c.high;
    config.probe_frequencies_hz = {c.probe};
    config.initial_slope_db_per_octave = 6.0;
    AdaptiveRxEqualizer eq(config);
    std::vector<double> out;
    for (int n = 0; n < 97; ++n) out.push_back(eq.process(n == 0 ? 1.0 : 0.0));
    out.push_back(eq.branch_gain_db(1, c.probe));
    return out;
  };
  std::vector<std::vector<double>> first;
  for (const Case& c : cases) first.push_back(built(c));
  for (std::size_t i = cases.size(); i-- > 0;) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(built(cases[i]), first[i]);  // the same filter, to the bit
    if (i > 0) {
      EXPECT_NE(first[i], first[0]);
    }
  }
  // The same slope on another bank is the same filter too.
  auto wider = small_config({0.0, 3.0, 6.0});
  wider.initial_slope_db_per_octave = 6.0;
  wider.probe_frequencies_hz = {1000};
  AdaptiveRxEqualizer eq(wider);
  std::vector<double> out;
  for (int n = 0; n < 97; ++n) out.push_back(eq.process(n == 0 ? 1.0 : 0.0));
  out.push_back(eq.branch_gain_db(2, 1000));
  EXPECT_EQ(out, first[0]);
}

TEST(RxEqualizer, BranchGainFollowsTheSlope) {
  auto c = ax1200_rx_equalizer_config(48000, 0.0);
  c.slopes_db_per_octave = {0.0, 3.0, 6.0};
  AdaptiveRxEqualizer eq(c);
  const double centre = std::sqrt(300.0 * 3000.0);
  for (std::size_t b = 0; b < eq.branch_count(); ++b) {
    const double slope = eq.branch_slope_db_per_octave(b);
    EXPECT_NEAR(eq.branch_gain_db(b, centre), 0.0, 0.3) << slope;
    EXPECT_NEAR(eq.branch_gain_db(b, 2 * centre), slope, 0.3) << slope;
  }
}

TEST(RxEqualizer, SilenceIsNeverScoredAndStartsAGuard) {
  AdaptiveRxEqualizer eq(small_config({0.0, 6.0}));
  for (int i = 0; i < 32 * 5; ++i) eq.process(0.0);
  auto stats = eq.learning_stats();
  EXPECT_EQ(stats.quiet_windows, 5u);
  EXPECT_EQ(stats.windows, 0u);
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 0.1);
  for (int i = 0; i < 32 * 5; ++i) eq.process(noise(rng));
  stats = eq.learning_stats();
  EXPECT_EQ(stats.guarded_windows, 3u);
  EXPECT_EQ(stats.windows, 2u);
  EXPECT_GT(stats.mean_window_rms, 0.05);
}

TEST(RxEqualizer, SteadyCarrierIsTonalAndChangesNothing) {
  auto c = small_config({0.0, 6.0});
  c.window_samples = 800;  // long enough that the carrier does not leak into the other probes
  AdaptiveRxEqualizer eq(c);
  for (int i = 0; i < 800 * 40; ++i) eq.process(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * i / 8000.0));
  const auto stats = eq.learning_stats();
  EXPECT_EQ(stats.tonal_windows, 40u);
  EXPECT_EQ(stats.windows, 0u);
  EXPECT_EQ(eq.selected_slope_db_per_octave(), 0.0);
  EXPECT_FALSE(eq.branch_q90_db(0).has_value());
}

TEST(RxEqualizer, FallingNoiseSwitchesToARisingBranchAtTheEighthWindow) {
  const std::uint64_t window = static_cast<std::uint64_t>(std::trunc(48000 * 0.0213));
  EXPECT_EQ(window, 1022u);
  const double a = std::exp(-2 * std::numbers::pi * 212.0 / 48000.0);
  for (unsigned seed = 1; seed <= 6; ++seed) {
    AdaptiveRxEqualizer eq(ax1200_rx_equalizer_config(48000, 0.0));
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    double y = 0.0;
    std::uint64_t switched_at = 0;
    for (std::uint64_t i = 0; i < window * 12; ++i) {
      y = a * y + (1 - a) * noise(rng);
      eq.process(y);
      if (switched_at == 0 && eq.learning_stats().switches == 1) switched_at = eq.learning_stats().windows;
    }
    std::vector<RxEmphasisEvent> events;
    eq.take_events(events);
    EXPECT_EQ(switched_at, 8u) << seed;
    ASSERT_EQ(events.size(), 1u) << seed;
    EXPECT_EQ(events[0].kind, RxEmphasisEvent::Kind::selected);
    EXPECT_EQ(events[0].previous_slope_db_per_octave, 0.0);
    EXPECT_GT(events[0].slope_db_per_octave, 0.0);
    EXPECT_TRUE(events[0].locked);
    EXPECT_TRUE(events[0].raw_q90_db.has_value());
    EXPECT_EQ(eq.latency_samples(), 48);
    // Locked now: no second switch within the lock time.
    EXPECT_EQ(eq.learning_stats().switches, 1u);
  }
}

// Runs of any length give what the same samples give one at a time, to the
// bit: the outputs before and after a branch switch, every learning figure,
// and the events, with adaptation paused and resumed between runs.
TEST(RxEqualizer, BlocksMatchSampleBySample) {
  std::mt19937 rng(2);
  const std::vector<double> input = falling_noise(rng, 1022 * 20);
  const std::size_t paused_from = 1022 * 14 + 17;
  const std::size_t paused_to = 1022 * 15 + 400;
  AdaptiveRxEqualizer one(ax1200_rx_equalizer_config(48000, 0.0));
  AdaptiveRxEqualizer blocks(ax1200_rx_equalizer_config(48000, 0.0));
  std::vector<double> want(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    one.set_adaptation_allowed(i < paused_from || i >= paused_to);
    want[i] = one.process(input[i]);
  }
  std::vector<double> got = input;
  std::uniform_int_distribution<std::size_t> length(1, 3000);
  for (std::size_t i = 0; i < got.size();) {
    std::size_t count = std::min(length(rng), got.size() - i);
    if (i < paused_from) count = std::min(count, paused_from - i);
    if (i >= paused_from && i < paused_to) count = std::min(count, paused_to - i);
    blocks.set_adaptation_allowed(i < paused_from || i >= paused_to);
    blocks.process_block(got.data() + i, count);
    i += count;
  }
  ASSERT_EQ(one.learning_stats().switches, 1u);  // the filtered stretch is covered too
  EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0);
  const auto s1 = one.learning_stats();
  const auto s2 = blocks.learning_stats();
  EXPECT_EQ(s2.windows, s1.windows);
  EXPECT_EQ(s2.guarded_windows, s1.guarded_windows);
  EXPECT_EQ(s2.quiet_windows, s1.quiet_windows);
  EXPECT_EQ(s2.tonal_windows, s1.tonal_windows);
  EXPECT_EQ(s2.switches, s1.switches);
  EXPECT_EQ(s2.mean_window_rms, s1.mean_window_rms);
  EXPECT_EQ(blocks.selected_slope_db_per_octave(), one.selected_slope_db_per_octave());
  for (std::size_t b = 0; b < one.branch_count(); ++b) EXPECT_EQ(blocks.branch_q90_db(b), one.branch_q90_db(b)) << b;
  std::vector<RxEmphasisEvent> e1;
  std::vector<RxEmphasisEvent> e2;
  one.take_events(e1);
  blocks.take_events(e2);
  ASSERT_EQ(e2.size(), e1.size());
  for (std::size_t i = 0; i < e1.size(); ++i) {
    EXPECT_EQ(e2[i].kind, e1[i].kind);
    EXPECT_EQ(e2[i].windows, e1[i].windows);
    EXPECT_EQ(e2[i].selected_q90_db, e1[i].selected_q90_db);
    EXPECT_EQ(e2[i].slope_db_per_octave, e1[i].slope_db_per_octave);
  }
}

// The filter's output over runs of any length is the sum, tap by tap from
// the newest sample back, of the branch's taps times the input's history,
// the history running on through the neutral branch (which writes it without
// filtering) into a switch, and through runs longer than the filter.
TEST(RxEqualizer, FilteredOutputIsTheTapsOverTheInputsHistory) {
  struct Case {
    const char* name;
    AdaptiveRxEqualizer::Config config;
    std::size_t samples;
  };
  auto locked = small_config({0.0, 6.0});
  locked.initial_slope_db_per_octave = 6.0;
  const std::vector<Case> cases = {
      {"locked on a tilted branch", locked, 9000},
      {"neutral, then switching", ax1200_rx_equalizer_config(48000, 0.0), 1022 * 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double a = std::exp(-2 * std::numbers::pi * 212.0 / 48000.0);
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<double> input(c.samples);
    double y = 0.0;
    for (auto& x : input) {
      y = a * y + (1 - a) * noise(rng);
      x = y;
    }
    AdaptiveRxEqualizer eq(c.config);
    std::vector<double> got = input;
    std::uniform_int_distribution<std::size_t> length(1, 700);
    std::bernoulli_distribution long_run(0.1);
    for (std::size_t i = 0; i < got.size();) {
      const std::size_t count = std::min(long_run(rng) ? 2500 : length(rng), got.size() - i);
      eq.process_block(got.data() + i, count);
      i += count;
    }
    const double slope = eq.selected_slope_db_per_octave();
    ASSERT_NE(slope, 0.0);
    // The branch's taps, from an impulse through an equalizer locked on it.
    auto on_branch = c.config;
    on_branch.initial_slope_db_per_octave = slope;
    AdaptiveRxEqualizer impulse(on_branch);
    std::vector<double> taps;
    for (std::size_t n = 0; n < AdaptiveRxEqualizer::kTaps; ++n)
      taps.push_back(impulse.process(n == 0 ? 1.0 : 0.0));
    std::size_t first_filtered = got.size();
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (std::memcmp(&got[i], &input[i], sizeof(double)) != 0) {
        first_filtered = i;
        break;
      }
    }
    ASSERT_LT(first_filtered, got.size());
    if (c.config.initial_slope_db_per_octave == 0.0) {
      EXPECT_GT(first_filtered, 0u);
      EXPECT_EQ(first_filtered % 1022, 0u);  // the switch comes at a window's end
    }
    for (std::size_t i = first_filtered; i < got.size(); ++i) {
      double want = 0.0;
      for (std::size_t m = 0; m < taps.size(); ++m) want += taps[m] * (m <= i ? input[i - m] : 0.0);
      ASSERT_EQ(std::memcmp(&got[i], &want, sizeof(double)), 0) << "sample " << i;
    }
  }
}

// Both forms of the idle-statistics probes against the recurrence written out
// probe by probe, for probe counts around the groups the forms work in,
// starting from states carried over from an earlier run.
TEST(RxEqualizer, ProbeFormsMatchTheWrittenOutRecurrence) {
  using tandrel::native::detail::rx_eq_probe_block_choice;
  using tandrel::native::detail::rx_eq_probe_block_plain;
  using tandrel::native::detail::RxEqProbeBlockFn;
  std::mt19937 rng(4);
  std::normal_distribution<double> noise(0.0, 0.3);
  std::uniform_real_distribution<double> coefficient(-2.0, 2.0);
  std::vector<double> x(333);
  for (double& v : x) v = noise(rng);
  for (const std::size_t probes : {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{9},
                                   std::size_t{15}, std::size_t{16}, std::size_t{17}, std::size_t{20},
                                   std::size_t{21}, std::size_t{33}, std::size_t{36}, std::size_t{37},
                                   std::size_t{39}, std::size_t{41}, std::size_t{49}}) {
    SCOPED_TRACE(std::to_string(probes) + " probes");
    std::vector<double> c(probes), start1(probes), start2(probes);
    for (std::size_t i = 0; i < probes; ++i) {
      c[i] = coefficient(rng);
      start1[i] = noise(rng);
      start2[i] = noise(rng);
    }
    std::vector<double> want1 = start1, want2 = start2;
    for (std::size_t i = 0; i < probes; ++i) {
      for (const double v : x) {
        const double s0 = c[i] * want1[i] - want2[i] + v;
        want2[i] = want1[i];
        want1[i] = s0;
      }
    }
    for (const RxEqProbeBlockFn form : {RxEqProbeBlockFn{&rx_eq_probe_block_plain}, rx_eq_probe_block_choice()}) {
      // One guard value past the end: a form must not write beyond its probes.
      std::vector<double> s1 = start1, s2 = start2;
      s1.push_back(-7.0);
      s2.push_back(-7.0);
      form(x.data(), x.size(), c.data(), s1.data(), s2.data(), probes);
      EXPECT_EQ(std::memcmp(s1.data(), want1.data(), probes * sizeof(double)), 0);
      EXPECT_EQ(std::memcmp(s2.data(), want2.data(), probes * sizeof(double)), 0);
      EXPECT_EQ(s1.back(), -7.0);
      EXPECT_EQ(s2.back(), -7.0);
    }
  }
}

TEST(RxEqualizer, EventQueueKeepsTheNewestAndResetKeepsTheLastQ90) {
  AdaptiveRxEqualizer eq(small_config({0.0}));
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0.0, 0.2);
  for (int i = 0; i < 32 * 64 * 33; ++i) eq.process(noise(rng));
  std::vector<RxEmphasisEvent> events;
  eq.take_events(events);
  ASSERT_EQ(events.size(), 32u);
  EXPECT_EQ(events.front().windows, 64u * 2);  // the first status event was pushed out
  EXPECT_EQ(events.back().windows, 64u * 33);
  for (const auto& e : events) EXPECT_EQ(e.kind, RxEmphasisEvent::Kind::status);
  events.clear();
  eq.take_events(events);
  EXPECT_TRUE(events.empty());

  const auto before = eq.branch_q90_db(0);
  ASSERT_TRUE(before.has_value());
  eq.reset();
  EXPECT_EQ(eq.branch_q90_db(0), before);
  EXPECT_FALSE(eq.selected_q90_db().has_value());
}

TEST(RxEqualizer, FrozenAdaptationLearnsNothing) {
  AdaptiveRxEqualizer eq(small_config({0.0, 6.0}));
  eq.set_adaptation_allowed(false);
  std::mt19937 rng(5);
  std::normal_distribution<double> noise(0.0, 0.2);
  for (int i = 0; i < 32 * 20; ++i) eq.process(noise(rng));
  EXPECT_EQ(eq.learning_stats().windows, 0u);
  eq.set_adaptation_allowed(true);
  for (int i = 0; i < 32 * 2; ++i) eq.process(noise(rng));
  EXPECT_EQ(eq.learning_stats().windows, 2u);
}

}  // namespace

// A branch's 90th percentile is the score sorting puts second from the top,
// to the bit: every history length from two to twelve, scores in dB either
// side of zero, ties at the top, at the second place and everywhere, sorted
// and reversed orders.
TEST(RxEqualizer, Q90IsTheSortedSecondFromTheTop) {
  using tandrel::native::detail::rx_eq_q90;
  std::mt19937 rng(17);
  std::normal_distribution<double> score(3.0, 4.0);
  std::uniform_int_distribution<int> few(-2, 2);
  for (std::size_t size = 2; size <= 12; ++size) {
    for (int shape = 0; shape < 5; ++shape) {
      for (int trial = 0; trial < 40; ++trial) {
        std::vector<double> scores(size);
        for (std::size_t i = 0; i < size; ++i) {
          switch (shape) {
            case 0: scores[i] = score(rng); break;
            case 1: scores[i] = 1.5 * few(rng); break;  // ties
            case 2: scores[i] = static_cast<double>(i) - 4.0; break;
            case 3: scores[i] = 4.0 - static_cast<double>(i); break;
            default: scores[i] = i % 3 == 0 ? 7.25 : score(rng); break;  // the top repeated
          }
        }
        auto sorted = scores;
        std::sort(sorted.begin(), sorted.end());
        const double want = sorted[size - 2];
        const double got = rx_eq_q90(scores);
        ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << "size " << size << " shape " << shape;
      }
    }
  }
}

// Equalizers passing one share filter every chunk as each alone does, to the
// bit, whether the chunk is copied from the one before or worked out afresh:
// the same samples and design with windows of another length (so the two
// switch branches at other times), a branch locked from the start, another
// band's taps on the same slope, and other samples through the same design,
// in runs of any length.
TEST(RxEqualizer, EqualizersSharingTheirChunksFilterAsEachAlone) {
  std::mt19937 rng(4);
  const std::vector<double> input = falling_noise(rng, 1022 * 20);
  std::vector<AdaptiveRxEqualizer::Config> configs(5, ax1200_rx_equalizer_config(48000, 0.0));
  configs[1].window_samples = 700;
  configs[2].initial_slope_db_per_octave = 6.0;
  configs[3].initial_slope_db_per_octave = 6.0;
  configs[3].band_high_hz = 2800.0;
  const std::size_t other_samples = 4;  // configs[4] hears the input halved
  std::vector<std::unique_ptr<AdaptiveRxEqualizer>> shared;
  std::vector<std::unique_ptr<AdaptiveRxEqualizer>> alone;
  for (const auto& c : configs) {
    shared.push_back(std::make_unique<AdaptiveRxEqualizer>(c));
    alone.push_back(std::make_unique<AdaptiveRxEqualizer>(c));
  }
  tandrel::native::RxEqFirShare share;
  std::vector<std::vector<double>> got(configs.size(), input);
  std::vector<std::vector<double>> want(configs.size(), input);
  for (auto* outputs : {&got, &want}) {
    for (double& x : (*outputs)[other_samples]) x *= 0.5;
  }
  std::uniform_int_distribution<std::size_t> length(1, 600);
  for (std::size_t i = 0; i < input.size();) {
    const std::size_t count = std::min(length(rng), input.size() - i);
    for (std::size_t e = 0; e < configs.size(); ++e) {
      shared[e]->process_block(got[e].data() + i, count, &share);
      alone[e]->process_block(want[e].data() + i, count);
    }
    i += count;
  }
  for (std::size_t e = 0; e < configs.size(); ++e) {
    EXPECT_EQ(std::memcmp(got[e].data(), want[e].data(), input.size() * sizeof(double)), 0) << "equalizer " << e;
    EXPECT_EQ(shared[e]->selected_slope_db_per_octave(), alone[e]->selected_slope_db_per_octave()) << e;
  }
  // The first two switched (at their own windows), so both filtered on a
  // sloped branch for a stretch.
  EXPECT_EQ(alone[0]->learning_stats().switches, 1u);
  EXPECT_EQ(alone[1]->learning_stats().switches, 1u);
}
