#include "core/fsq/fsq_symbol_tracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/fsq/fsq_modem.h"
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

// The analyzer and tracker of a 16000 Hz head at 3 baud, set up as the modem
// sets them up, heard through the analyzer's own entry: the samples reach it
// as they are, without the modem's clipping of what is far beyond full scale.
struct HeadRig {
  static constexpr double kRate = 16000.0;
  static constexpr double kSymbolRate = 2.9296875;
  dn::FsqReceptionEvents events{dn::next_modem_instance_id()};
  dn::FsqToneAnalyzer analyzer{events};
  dn::FsqSymbolTracker tracker{events, analyzer};

  HeadRig() {
    dn::FsqToneAnalyzer::Params p;
    p.sample_rate = kRate;
    p.spacing_hz = 8.7890625;
    p.guard_tones = 8;
    p.bins = 193;
    p.hop_samples = static_cast<std::uint32_t>(std::round(kRate / kSymbolRate / 8));
    const double hop_seconds = p.hop_samples / kRate;
    p.busy_hops_needed = static_cast<std::uint32_t>(std::max(1.0, std::round(0.0625 / hop_seconds)));
    p.clear_hops_needed = static_cast<std::uint32_t>(std::max(2.0, std::round(0.25 / hop_seconds)));
    p.valid = true;
    events.clock.sample_rate = static_cast<std::uint32_t>(kRate);
    analyzer.set_params(p);
    analyzer.reset_receive_state(false);
    const double hops_per_symbol = kRate / kSymbolRate / p.hop_samples;
    const auto hold = std::clamp(static_cast<std::int32_t>(std::round(0.45 / hop_seconds)), 8, 24);
    const auto symbol_hops = static_cast<std::int32_t>(std::lround(hops_per_symbol));
    tracker.set_params({hops_per_symbol, hold, (hold + symbol_hops - 1) / symbol_hops, p.hop_samples, true});
  }
  void feed(const std::vector<double>& samples) {
    for (std::size_t at = 0; at < samples.size();) {
      const std::size_t n = std::min(samples.size() - at, analyzer.samples_to_boundary());
      if (analyzer.process_block(samples.data() + at, n)) tracker.on_hop(analyzer.measurement());
      at += n;
    }
  }
};

// A frame so loud that its window powers lie past a float's range: the ring
// the symbol clock reads keeps floats, and a power kept there as an infinity
// made the clock's phase NaN, which was cast to a hop. The tracker reads the
// frame without fault, ends the reception when the signal goes, and keeps
// its figures finite.
TEST(FsqSymbolTracker, PowersPastAFloatsRangeLeaveTheTrackerSound) {
  tandrel::ModemConfig config;
  config.internal_sample_rate = 16000;
  config.fsq_speed = tandrel::Speed::baud3;
  tandrel::native::FsqModem tx(config);
  ASSERT_EQ(tx.try_begin_transmit("cq de ab1cd", false), tandrel::native::FsqTransmitStatus::started);
  std::vector<double> audio(8000, 0.0);
  std::vector<float> block(256);
  for (std::uint64_t index = 0; !tx.transmit_complete(); index += block.size()) {
    tx.render_transmit_audio({block.data(), block.size(), 16000, index});
    for (float x : block) audio.push_back(1e18 * x);
  }
  audio.resize(audio.size() + 3 * 16000, 0.0);
  HeadRig rig;
  rig.feed(audio);
  bool ended = false;
  while (auto e = rig.events.poll_physical_event()) {
    ended = ended || e->kind == tandrel::native::FsqPhysicalEventKind::terminal_summary;
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(rig.tracker.acquisition_state, dn::FsqSymbolTracker::idle);
  EXPECT_FALSE(rig.analyzer.reception_open);
  EXPECT_TRUE(std::isfinite(rig.tracker.drift_rate));
  EXPECT_TRUE(std::isfinite(rig.tracker.drift_accumulated));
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
