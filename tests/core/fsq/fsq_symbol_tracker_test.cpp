#include "core/fsq/fsq_symbol_tracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/fsq/fsq_reception_events.h"
#include "core/fsq/fsq_tone_analyzer.h"

namespace {

using tandrel::native::detail::cadence_median;
using tandrel::native::detail::snr_histogram_percentile;

namespace dn = tandrel::native::detail;

// A tracker inside an open reception, fed hop by hop (eight hops a symbol).
struct TrackerRig {
  dn::FsqReceptionEvents events{dn::next_modem_instance_id()};
  dn::FsqToneAnalyzer analyzer{events};
  dn::FsqSymbolTracker tracker{events, analyzer};
  std::uint64_t hop = 0;

  TrackerRig() {
    // A long carrier hold so that only the fade rules end what is tested.
    tracker.set_params({8.0, 64, 1, false});
    analyzer.reception_open = true;
  }
  void tone(double position, int hops) {
    for (int i = 0; i < hops; ++i) {
      tandrel::native::detail::HopMeasurement m;
      m.hop = ++hop;
      m.present = true;
      m.strongest = {position, 1.0, 20.0};
      m.rms = 0.1;
      tracker.on_hop(m);
    }
  }
  void silence(int hops) {
    for (int i = 0; i < hops; ++i) {
      tandrel::native::detail::HopMeasurement m;
      m.hop = ++hop;
      m.strongest = {0.0, 0.0, -10.0};
      tracker.on_hop(m);
    }
  }
  // The tone notes queued so far, with the hop count each carries.
  std::vector<std::pair<std::string, std::uint32_t>> notes() {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    while (auto e = events.poll_event()) {
      if (e->type == tandrel::ModemEventType::tone_note) out.emplace_back(e->text, e->reception.hop_count);
    }
    return out;
  }
};

// A fade that comes back on the main tone within one and a half symbols lost
// nothing; later, or on another tone, the receiver takes a new reference.
TEST(FsqSymbolTrackerFade, SameToneOnlyWithinOneAndAHalfSymbols) {
  struct Case {
    int silent_after_fade;  // weak hops after the one that began the fade
    double back_on;         // tone offset from the main tone on recovery
    const char* outcome;
    std::uint32_t hops;  // since the fade began
  };
  const Case cases[] = {
      {2, 0.0, "same-tone", 4},
      {7, 0.0, "same-tone", 9},
      {10, 0.0, "same-tone", 12},
      {11, 0.0, "re-referenced", 13},
      {2, 3.0, "re-referenced", 5},
  };
  for (const Case& c : cases) {
    TrackerRig rig;
    rig.tone(10.0, 40);
    rig.silence(4 + c.silent_after_fade);
    ASSERT_TRUE(rig.tracker.fading) << c.silent_after_fade;
    rig.tone(10.0 + c.back_on, 3);
    EXPECT_FALSE(rig.tracker.fading);
    const auto notes = rig.notes();
    ASSERT_EQ(notes.size(), 2u) << c.silent_after_fade << " " << c.back_on;
    EXPECT_EQ(notes[0].first, "quality");
    EXPECT_EQ(notes[1].first, c.outcome) << c.silent_after_fade << " " << c.back_on;
    EXPECT_EQ(notes[1].second, c.hops) << c.silent_after_fade << " " << c.back_on;
    EXPECT_EQ(rig.tracker.rereference_count, std::string(c.outcome) == "same-tone" ? 0u : 1u);
  }
}

// A peak half-way between two tones is the window straddling a symbol edge:
// it joins the main plateau instead of replacing it. A whole step does not.
TEST(FsqSymbolTrackerFade, HalfStepPeakJoinsTheMainPlateau) {
  struct Case {
    double step;
    bool replaced;
  };
  for (const Case c : {Case{0.5, false}, Case{-0.5, false}, Case{1.0, true}}) {
    TrackerRig rig;
    rig.tone(10.0, 16);
    rig.tone(10.0 + c.step, 3);
    rig.tone(10.0, 16);
    // Replacing the main plateau hands its tone to the frequency tracking.
    EXPECT_EQ(rig.analyzer.afc_valid, c.replaced) << c.step;
  }
}

TEST(FsqSymbolTracker, SnrPercentilesComeFromTheHistogram) {
  std::array<std::uint32_t, 80> histogram{};
  const double snrs[] = {11.2, 11.9, 14.0, 14.3, 20.6};
  for (double v : snrs) ++histogram[static_cast<std::size_t>(std::floor(v) + 20)];
  EXPECT_DOUBLE_EQ(snr_histogram_percentile(histogram, 5, 11.2, 20.6, 0.1), 11.5);
  EXPECT_DOUBLE_EQ(snr_histogram_percentile(histogram, 5, 11.2, 20.6, 0.5), 14.5);
  // Clamped into the observed range: one value of 12.7 dB sits in bin 32.
  std::array<std::uint32_t, 80> one{};
  ++one[32];
  EXPECT_DOUBLE_EQ(snr_histogram_percentile(one, 1, 12.7, 12.7, 0.5), 12.7);
  EXPECT_DOUBLE_EQ(snr_histogram_percentile(one, 0, 0, 0, 0.5), 0.0);
}

TEST(FsqSymbolTracker, CadenceIsTheUpperMedian) {
  std::array<double, 9> values{7.9, 8.1, 8.0, 12.0};
  EXPECT_DOUBLE_EQ(cadence_median(values, 4, 8.0), 8.1);
  EXPECT_DOUBLE_EQ(cadence_median(values, 3, 8.0), 8.0);
  EXPECT_DOUBLE_EQ(cadence_median(values, 2, 7.996), 7.996);
}

}  // namespace
