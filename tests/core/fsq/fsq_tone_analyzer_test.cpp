#include "core/fsq/fsq_tone_analyzer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/fsq/fsq_modem.h"

namespace {

using tandrel::ModemEventType;
using namespace tandrel::native;
using tandrel::native::detail::FsqReceptionEvents;
using tandrel::native::detail::FsqToneAnalyzer;
using tandrel::native::detail::HopMeasurement;

// The receiver of a 16000 Hz head at 2.9296875 Bd, standard width.
struct Analyzer {
  FsqReceptionEvents events{tandrel::native::detail::next_modem_instance_id()};
  FsqToneAnalyzer analyzer{events};
  double phase = 0.0;

  explicit Analyzer(double rate = 16000, double symbol_rate = 2.9296875, double centre = 1500) {
    FsqToneAnalyzer::Params p;
    p.sample_rate = rate;
    p.centre_hz = centre;
    p.spacing_hz = 8.7890625;
    p.guard_tones = 8;
    p.bins = 193;
    p.hop_samples = static_cast<std::uint32_t>(std::round(rate / symbol_rate / 8));
    p.busy_hops_needed = std::max(1.0, std::round(0.0625 / (p.hop_samples / rate)));
    p.clear_hops_needed = std::max(2.0, std::round(0.25 / (p.hop_samples / rate)));
    p.valid = true;
    events.clock.sample_rate = static_cast<std::uint32_t>(rate);
    analyzer.set_params(p);
    analyzer.reset_receive_state(false);
  }

  // Feeds a tone (or silence for frequency 0) and returns the hop measurements.
  std::vector<HopMeasurement> feed(double frequency, std::size_t hops, double amplitude = 0.5, double noise = 0.0) {
    std::vector<HopMeasurement> out;
    std::mt19937 rng(1);
    std::normal_distribution<double> gauss(0.0, noise > 0 ? noise : 1.0);
    const double rate = analyzer.params().sample_rate;
    while (out.size() < hops) {
      double x = frequency > 0 ? amplitude * std::sin(phase) : 0.0;
      phase += 2 * std::numbers::pi * frequency / rate;
      if (noise > 0) x += gauss(rng);
      if (analyzer.process_sample(x)) out.push_back(analyzer.measurement());
    }
    return out;
  }
};

double tone_hz(double position) { return 1500 + (position - 16) * 8.7890625; }

TEST(FsqToneAnalyzer, PureToneLandsOnItsGridPosition) {
  struct Case {
    double frequency;
    double position;
  };
  const std::vector<Case> cases = {
      {tone_hz(16), 16.0},
      {tone_hz(5), 5.0},
      {tone_hz(30), 30.0},
      {tone_hz(7) + 2.0, 7 + 2.0 / 8.7890625},
      {tone_hz(20) - 5.9, 20 - 5.9 / 8.7890625},  // a whole-hertz grid two thirds of a tone low
      {tone_hz(0) - 3.0, -3.0 / 8.7890625},
  };
  for (const auto& c : cases) {
    Analyzer a;
    const auto hops = a.feed(c.frequency, 12);
    for (std::size_t h = 0; h < 7; ++h) EXPECT_FALSE(hops[h].present) << c.frequency << " hop " << h;
    const auto& last = hops.back();
    EXPECT_TRUE(last.present) << c.frequency;
    EXPECT_NEAR(last.strongest.position, c.position, 0.03) << c.frequency;
    EXPECT_GT(last.strongest.snr_db, 30.0) << c.frequency;
    EXPECT_NEAR(last.rms, 0.5 / std::sqrt(2.0), 0.01);
    EXPECT_NEAR(last.peak, 0.5, 0.01);
    // The second tone is at least one tone away.
    EXPECT_GE(std::abs(last.position2 - last.strongest.position), 0.75);
  }
}

// On FSQ-2 a bin's window loses up to 5 dB of a tone half way to the next
// bin. A quarter of a bin below, a quarter above or half a bin above a bin,
// the tone shows there the power it would on the bin, and less elsewhere.
TEST(FsqToneAnalyzer, AToneBetweenTheBinsShowsItsPowerAtItsQuarter) {
  constexpr double kRate = 16000;
  constexpr double kBaud = 1.953125;
  constexpr std::size_t kBin = 100;
  Analyzer on(kRate, kBaud);
  on.feed(on.analyzer.bin_frequency(kBin, 0), 16);
  const double full = on.analyzer.bin_powers()[kBin];
  struct Case {
    double quarters;
    std::size_t row;
    double bin_share;  // what the bin itself shows of the tone, at most
  };
  for (const Case c : {Case{-1, 0, 0.8}, Case{1, 1, 0.8}, Case{2, 2, 0.35}}) {
    SCOPED_TRACE(c.quarters);
    Analyzer a(kRate, kBaud);
    a.feed(a.analyzer.bin_frequency(kBin, 0) + c.quarters * 8.7890625 / 16.0, 16);
    std::array<float, 3 * FsqToneAnalyzer::kMaxBins> between{};
    a.analyzer.quarter_bin_powers(between);
    const double at = between[c.row * FsqToneAnalyzer::kMaxBins + kBin];
    EXPECT_NEAR(at / full, 1.0, 0.03);
    EXPECT_LT(a.analyzer.bin_powers()[kBin] / full, c.bin_share);
    for (std::size_t row = 0; row < 3; ++row) {
      if (row != c.row) {
        EXPECT_LT(between[row * FsqToneAnalyzer::kMaxBins + kBin], 0.9 * at) << "row " << row;
      }
    }
  }
}

// A window of silence shows no power at any quarter, and the quarters see a
// tone from its first hop in the window until its last hop has left it.
TEST(FsqToneAnalyzer, TheQuartersFollowSoundInAndOutOfASilentWindow) {
  constexpr std::size_t kBin = 100;
  Analyzer a(16000, 1.953125);
  const auto quarters = [&a] {
    std::array<float, 3 * FsqToneAnalyzer::kMaxBins> between{};
    between.fill(-1.0f);
    a.analyzer.quarter_bin_powers(between);
    return between;
  };
  const auto at_bin = [&](const std::array<float, 3 * FsqToneAnalyzer::kMaxBins>& q) { return q[kBin]; };
  a.feed(0.0, 12);
  auto q = quarters();
  for (std::size_t row = 0; row < 3; ++row) {
    for (std::size_t k = 0; k < a.analyzer.params().bins; ++k) {
      ASSERT_EQ(q[row * FsqToneAnalyzer::kMaxBins + k], 0.0f) << row << " " << k;
    }
  }
  // One hop of a tone a quarter of a bin below bin kBin, then silence.
  a.feed(a.analyzer.bin_frequency(kBin, 0) - 8.7890625 / 16.0, 1);
  const float first = at_bin(quarters());
  EXPECT_GT(first, 0.0f);
  for (std::size_t hop = 1; hop < FsqToneAnalyzer::kRingHops; ++hop) {
    a.feed(0.0, 1);
    EXPECT_NEAR(at_bin(quarters()), first, 1e-5 * first) << "the tone's hop is still in the window, " << hop << " hops on";
  }
  a.feed(0.0, 1);
  EXPECT_EQ(at_bin(quarters()), 0.0f);
}

// A window drains into silence hop by hop: one hop of a tone after silence
// stays in every window until eight silent hops have followed it, and the
// window is then exactly empty again (the hop's sum added and taken away),
// as it stays while the silence lasts.
TEST(FsqToneAnalyzer, AHopOfToneLeavesTheWindowAfterEightSilentOnes) {
  constexpr std::size_t kBin = 100;
  Analyzer a(16000, 1.953125);
  a.feed(0.0, 12);
  ASSERT_EQ(a.analyzer.bin_powers()[kBin], 0.0);
  a.feed(a.analyzer.bin_frequency(kBin, 0), 1);
  const double first = a.analyzer.bin_powers()[kBin];
  ASSERT_GT(first, 0.0);
  for (std::size_t hop = 1; hop < FsqToneAnalyzer::kRingHops; ++hop) {
    a.feed(0.0, 1);
    EXPECT_NEAR(a.analyzer.bin_powers()[kBin], first, 1e-9 * first) << hop << " silent hops on";
  }
  for (std::size_t hop = 0; hop < 20; ++hop) {
    a.feed(0.0, 1);
    for (std::size_t k = 0; k < a.analyzer.params().bins; ++k) {
      ASSERT_EQ(a.analyzer.bin_powers()[k], 0.0) << "bin " << k << ", " << hop + 8 << " silent hops on";
    }
  }
  // Sound again after the long silence is in the window at once.
  a.feed(a.analyzer.bin_frequency(kBin, 0), 1);
  EXPECT_NEAR(a.analyzer.bin_powers()[kBin], first, 1e-3 * first);
}

// The hop's strongest tone is measured at its own frequency, where its phase
// advance puts it, not at the nearest bin: on FSQ-2 a tone a third or half a
// bin off (a sender off the grid, a sound card's clock) shows the power and
// the SNR a tone on a bin does, so its plateaus pass the same strength tests.
TEST(FsqToneAnalyzer, TheStrongestToneIsMeasuredAtItsOwnFrequency) {
  constexpr double kRate = 16000;
  constexpr double kBaud = 1.953125;
  constexpr std::size_t kBin = 100;
  constexpr double kBinHz = 8.7890625 / 4.0;
  Analyzer on(kRate, kBaud);
  const HopMeasurement full = on.feed(on.analyzer.bin_frequency(kBin, 0), 16).back();
  for (const double bins : {1.0 / 3.0, 0.5, -0.4, 0.05}) {
    SCOPED_TRACE(bins);
    Analyzer a(kRate, kBaud);
    const HopMeasurement m = a.feed(a.analyzer.bin_frequency(kBin, 0) + bins * kBinHz, 16).back();
    EXPECT_NEAR(m.strongest.power / full.strongest.power, 1.0, 0.05);
    EXPECT_NEAR(m.strongest.position, full.strongest.position + bins / 4.0, 0.02);
    const std::size_t nearest = kBin + static_cast<std::size_t>(std::lround(bins));
    if (std::abs(bins) > 0.3) {
      // What the nearest bin alone shows of it.
      EXPECT_LT(a.analyzer.bin_powers()[nearest] / full.strongest.power, 0.75);
    }
  }
}

// A tone a fifth of a bin off the grid (a sound card 300 ppm off at 1500 Hz)
// right after another: over the last three hops of its symbol the phase
// advance from the hop before, whose window still held some of the tone
// before, read 0.02 to 0.04 of a tone short of its offset, and the frame's
// tones were placed there; the window powers either side of that reading
// place it within 0.01.
TEST(FsqToneAnalyzer, AToneAfterAnotherIsPlacedAtItsOwnOffset) {
  constexpr double kRate = 16000;
  constexpr double kBaud = 1.953125;
  constexpr std::size_t kBin = 100;
  constexpr double kBinHz = 8.7890625 / 4.0;
  for (const double bins : {0.2, -0.2, 0.45}) {
    SCOPED_TRACE(bins);
    Analyzer a(kRate, kBaud);
    a.feed(a.analyzer.bin_frequency(kBin - 12, 0) + bins * kBinHz, 16);
    const std::vector<HopMeasurement> hops = a.feed(a.analyzer.bin_frequency(kBin, 0) + bins * kBinHz, 8);
    const double want = (static_cast<double>(kBin) - 4.0 * 8) / 4.0 + bins / 4.0;
    for (std::size_t h = 5; h < hops.size(); ++h) {
      EXPECT_NEAR(hops[h].strongest.position, want, 0.012) << "hop " << h + 1 << " of the tone";
    }
  }
}

TEST(FsqToneAnalyzer, SilenceIsAmplitudeLowWithTheFloorSnr) {
  Analyzer a;
  const auto hops = a.feed(0, 10);
  for (const auto& h : hops) {
    EXPECT_TRUE(h.amplitude_low);
    EXPECT_FALSE(h.present);
    EXPECT_EQ(h.strongest.position, -8.0);  // bin 0
    EXPECT_NEAR(h.strongest.snr_db, -240.0, 1e-9);
    EXPECT_FALSE(h.has_second);
  }
  EXPECT_EQ(a.analyzer.hop_counter, 10u);
}

TEST(FsqToneAnalyzer, OccupancyFollowsTheSquelch) {
  Analyzer a;
  a.feed(0, 5, 0, 0.001);  // quiet noise learns the floor
  while (a.events.poll_event()) {
  }
  const auto loud = a.feed(tone_hz(16), 3, 0.5, 0.001);
  auto e = a.events.poll_event();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->type, ModemEventType::channel_busy);
  EXPECT_EQ(e->text, "busy");
  EXPECT_TRUE(a.analyzer.busy);
  const std::uint32_t clear_needed = a.analyzer.params().clear_hops_needed;
  a.feed(0, clear_needed - 1, 0, 0.001);
  EXPECT_TRUE(a.analyzer.busy);
  a.analyzer.reception_open = true;  // never clear during a reception
  a.feed(0, clear_needed + 2, 0, 0.001);
  EXPECT_TRUE(a.analyzer.busy);
  a.analyzer.reception_open = false;
  a.feed(0, 1, 0, 0.001);
  EXPECT_FALSE(a.analyzer.busy);
  e = a.events.poll_event();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->text, "clear");
  EXPECT_FALSE(a.events.poll_event().has_value());
}

TEST(FsqToneAnalyzer, BandFilterNeedsARateAbove6400) {
  EXPECT_TRUE(Analyzer(16000).analyzer.band_filter_enabled());
  EXPECT_FALSE(Analyzer(6400, 2.9296875, 1500).analyzer.band_filter_enabled());
  double snr = 0;
  EXPECT_FALSE(Analyzer(6400, 2.9296875, 1500).analyzer.calibrated_snr(snr));
}

TEST(FsqToneAnalyzer, RecentringKeepsEachToneOnItsDetector) {
  Analyzer a;
  a.feed(tone_hz(20), 10);
  ASSERT_TRUE(a.analyzer.recentre(2, false));
  EXPECT_EQ(a.analyzer.bank_offset, 4);
  EXPECT_EQ(a.analyzer.bank_recentres, 1u);
  EXPECT_DOUBLE_EQ(a.analyzer.max_bank_offset_hz, 2 * 8.7890625);
  // The running window moved with the bank: the very next hop is still present on tone 20.
  const auto next = a.feed(tone_hz(20), 1);
  EXPECT_TRUE(next[0].present);
  EXPECT_NEAR(next[0].strongest.position, 20.0, 0.03);
  // Refusals: beyond 28 tones, or past the usable band.
  EXPECT_FALSE(a.analyzer.recentre(27, false));
  EXPECT_FALSE(a.analyzer.recentre(0, false));
  Analyzer low(16000, 2.9296875, 250);  // bank starts at 39 Hz
  EXPECT_FALSE(low.analyzer.recentre(-5, false));
  EXPECT_TRUE(low.analyzer.recentre(-4, false));
  while (a.events.poll_event()) {
  }
  a.events.diagnostics_enabled = true;
  a.analyzer.return_to_centre(true);
  EXPECT_EQ(a.analyzer.bank_offset, 0);
  auto note = a.events.poll_event();
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(note->text, "FSQ detector bank returned to the configured center");
}

// Each bin's window after the first hop is the plain sum of the samples
// times its oscillator, turned by the same step as each sample passes, in
// sample order, within rounding: the block's recurrence and leap stand for
// the oscillator turning sample by sample.
TEST(FsqToneAnalyzer, FirstHopWindowIsThePlainSumOfEveryBin) {
  for (const std::size_t bins : {std::size_t{193}, std::size_t{37}, std::size_t{2}}) {
    SCOPED_TRACE(bins);
    Analyzer a;
    FsqToneAnalyzer::Params p = a.analyzer.params();
    p.bins = bins;
    a.analyzer.set_params(p);
    a.analyzer.reset_receive_state(false);
    std::mt19937 rng(static_cast<std::uint32_t>(bins));
    std::normal_distribution<double> gauss(0.0, 0.2);
    std::vector<double> samples(p.hop_samples);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      samples[i] = 0.4 * std::sin(0.37 * static_cast<double>(i)) + gauss(rng);
    }
    for (std::size_t i = 0; i + 1 < samples.size(); ++i) ASSERT_FALSE(a.analyzer.process_sample(samples[i]));
    ASSERT_TRUE(a.analyzer.process_sample(samples.back()));
    const double two_pi = 2.0 * std::numbers::pi;
    for (std::size_t k = 0; k < bins; ++k) {
      const double w = two_pi * a.analyzer.bin_frequency(k, 0) / p.sample_rate;
      const double step_re = std::cos(w);
      const double step_im = -std::sin(w);
      double re = 1.0;
      double im = 0.0;
      double acc_re = 0.0;
      double acc_im = 0.0;
      for (const double x : samples) {
        acc_re += x * re;
        acc_im += x * im;
        const double next_re = re * step_re - im * step_im;
        im = re * step_im + im * step_re;
        re = next_re;
      }
      const double want = acc_re * acc_re + acc_im * acc_im;
      EXPECT_NEAR(a.analyzer.bin_powers()[k], want, 1e-10 * std::max(1.0, want)) << "bin " << k;
    }
  }
}

// A gap of exact zeros inside a tone (a sound card that drops a few blocks)
// turns the oscillators by the gap's whole turn at once: every hop across and
// after it measures what the same gap of samples too small to count, each
// turning the oscillators one step, gives, whether the zeros come one at a
// time, in runs or in runs up to the hop's end; the tone is heard through the
// gap where the window holds hops from both sides of it.
TEST(FsqToneAnalyzer, AGapOfZerosTurnsTheOscillatorsAsItsSamplesWould) {
  constexpr double kRate = 8000;
  const double f = tone_hz(12);
  std::vector<double> samples;
  for (std::size_t i = 0; i < 24000; ++i) samples.push_back(0.3 * std::sin(2 * std::numbers::pi * f * i / kRate));
  constexpr std::size_t kGapFrom = 5000;
  constexpr std::size_t kGap = 1234;
  auto faint = samples;
  for (std::size_t i = kGapFrom; i < kGapFrom + kGap; ++i) {
    samples[i] = 0.0;
    faint[i] = 1e-200;
  }
  const auto hear = [&](const std::vector<double>& audio, std::size_t most) {
    Analyzer a(kRate);
    std::vector<HopMeasurement> hops;
    for (std::size_t i = 0; i < audio.size();) {
      const std::size_t count = std::min({most, a.analyzer.samples_to_boundary(), audio.size() - i});
      if (a.analyzer.process_block(audio.data() + i, count)) hops.push_back(a.analyzer.measurement());
      i += count;
    }
    return hops;
  };
  const std::vector<HopMeasurement> want = hear(faint, 97);
  ASSERT_GT(want.size(), 60u);
  for (const std::size_t most : {std::size_t{1}, std::size_t{97}, std::size_t{100000}}) {
    SCOPED_TRACE(most);
    const std::vector<HopMeasurement> got = hear(samples, most);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t h = 0; h < want.size(); ++h) {
      SCOPED_TRACE(h);
      EXPECT_NEAR(got[h].strongest.power, want[h].strongest.power, 1e-9 * want[h].strongest.power);
      EXPECT_NEAR(got[h].strongest.position, want[h].strongest.position, 1e-9);
    }
  }
  std::size_t across = 0;
  // Every hop but the first few, those whose window spans the gap included,
  // hears the tone at its place.
  for (const HopMeasurement& m : want) across += std::abs(m.strongest.position - 12.0) < 0.1 ? 1 : 0;
  EXPECT_GT(across, want.size() - 10);
}

// The bank's block kernels (the plain one, and the one this processor runs)
// against the per-bin arithmetic written out sample by sample: the same sums
// and oscillators within rounding for every bank width (whole groups of
// sixteen, fours and the bins left over) and block length, the two forms the
// same bits, and blocks of zeros (of either sign) leave every window sum as
// it was, to the bit.
TEST(FsqToneAnalyzer, BankBlockFormsMatchThePerSampleArithmetic) {
  using tandrel::native::detail::fsq_tone_bank_block_choice;
  using tandrel::native::detail::fsq_tone_bank_block_plain;
  using tandrel::native::detail::FsqToneBankBlockFn;
  std::mt19937 rng(5);
  std::normal_distribution<double> gauss(0.0, 0.3);
  std::uniform_real_distribution<double> angle(0.0, 2.0 * std::numbers::pi);
  const auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  for (const bool zeros : {false, true}) {
    for (const std::size_t n : {std::size_t{193}, std::size_t{153}, std::size_t{21}, std::size_t{16},
                                std::size_t{9}, std::size_t{7}, std::size_t{1}}) {
      for (const std::size_t count : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{683}}) {
        SCOPED_TRACE(std::string(zeros ? "zeros, " : "") + std::to_string(n) + " bins, " +
                     std::to_string(count) + " samples");
        std::vector<double> xs(count);
        for (std::size_t j = 0; j < count; ++j) xs[j] = zeros ? (j % 2 == 0 ? 0.0 : -0.0) : gauss(rng);
        std::vector<double> osc_re(n), osc_im(n), acc_re(n), acc_im(n), step_re(n), step_im(n);
        for (std::size_t k = 0; k < n; ++k) {
          const double start = angle(rng);
          const double w = angle(rng);
          osc_re[k] = std::cos(start);
          osc_im[k] = std::sin(start);
          acc_re[k] = k % 3 == 0 ? 0.0 : gauss(rng);
          acc_im[k] = k % 4 == 0 ? 0.0 : gauss(rng);
          step_re[k] = std::cos(w);
          step_im[k] = -std::sin(w);
        }
        auto want_re = osc_re, want_im = osc_im, want_acc_re = acc_re, want_acc_im = acc_im;
        std::vector<double> leap_re(n, 1.0), leap_im(n, 0.0);
        for (const double x : xs) {
          for (std::size_t k = 0; k < n; ++k) {
            const double re = want_re[k];
            const double im = want_im[k];
            want_acc_re[k] += x * re;
            want_acc_im[k] += x * im;
            want_re[k] = re * step_re[k] - im * step_im[k];
            want_im[k] = re * step_im[k] + im * step_re[k];
            const double lr = leap_re[k];
            leap_re[k] = lr * step_re[k] - leap_im[k] * step_im[k];
            leap_im[k] = lr * step_im[k] + leap_im[k] * step_re[k];
          }
        }
        std::vector<std::vector<double>> ends;
        for (const FsqToneBankBlockFn form : {&fsq_tone_bank_block_plain, fsq_tone_bank_block_choice()}) {
          auto re = osc_re, im = osc_im, ar = acc_re, ai = acc_im;
          form(xs.data(), count, re.data(), im.data(), ar.data(), ai.data(), step_re.data(), step_im.data(),
               leap_re.data(), leap_im.data(), n);
          for (std::size_t k = 0; k < n; ++k) {
            ASSERT_NEAR(re[k], want_re[k], 1e-12) << "bin " << k;
            ASSERT_NEAR(im[k], want_im[k], 1e-12) << "bin " << k;
            if (zeros) {
              ASSERT_TRUE(same(ar[k], acc_re[k])) << "bin " << k;
              ASSERT_TRUE(same(ai[k], acc_im[k])) << "bin " << k;
            } else {
              ASSERT_NEAR(ar[k], want_acc_re[k], 1e-10) << "bin " << k;
              ASSERT_NEAR(ai[k], want_acc_im[k], 1e-10) << "bin " << k;
            }
          }
          std::vector<double> end = re;
          end.insert(end.end(), im.begin(), im.end());
          end.insert(end.end(), ar.begin(), ar.end());
          end.insert(end.end(), ai.begin(), ai.end());
          ends.push_back(std::move(end));
        }
        ASSERT_EQ(std::memcmp(ends[0].data(), ends[1].data(), ends[0].size() * sizeof(double)), 0);
      }
    }
  }
}

// Blocks of any length up to the next boundary give what the same samples
// give one at a time, within rounding, through hops, the oscillators'
// renormalisation and a recentred bank.
TEST(FsqToneAnalyzer, BlocksUpToTheBoundaryMatchSampleBySample) {
  for (const double symbol_rate : {2.9296875, 41.015625}) {
    SCOPED_TRACE(symbol_rate);
    Analyzer one(16000, symbol_rate);
    Analyzer blocks(16000, symbol_rate);
    std::mt19937 rng(11);
    std::normal_distribution<double> gauss(0.0, 0.05);
    std::uniform_int_distribution<std::size_t> length(1, 700);
    const std::size_t total = FsqToneAnalyzer::kRenormSamples + 40000;
    std::vector<double> samples(total);
    for (std::size_t i = 0; i < total; ++i) {
      const double f = i < total / 2 ? tone_hz(12) : tone_hz(23) + 3.0;
      samples[i] = 0.3 * std::sin(2 * std::numbers::pi * f * static_cast<double>(i) / 16000.0) + gauss(rng);
    }
    std::vector<HopMeasurement> want;
    std::vector<std::array<double, FsqToneAnalyzer::kMaxBins>> want_powers;
    std::vector<HopMeasurement> got;
    std::vector<std::array<double, FsqToneAnalyzer::kMaxBins>> got_powers;
    const std::size_t recentre_at = total / 3;
    bool recentred_one = false;
    for (std::size_t i = 0; i < total; ++i) {
      if (one.analyzer.process_sample(samples[i])) {
        want.push_back(one.analyzer.measurement());
        want_powers.push_back(one.analyzer.bin_powers());
        if (!recentred_one && i >= recentre_at) recentred_one = one.analyzer.recentre(1, false);
      }
    }
    bool recentred_blocks = false;
    std::size_t at_renorm_boundary = 0;
    for (std::size_t i = 0; i < total;) {
      const std::size_t boundary = blocks.analyzer.samples_to_boundary();
      ASSERT_GE(boundary, 1u);
      if (blocks.analyzer.samples_processed + boundary == FsqToneAnalyzer::kRenormSamples) ++at_renorm_boundary;
      const std::size_t count = std::min({boundary, length(rng), total - i});
      if (blocks.analyzer.process_block(samples.data() + i, count)) {
        got.push_back(blocks.analyzer.measurement());
        got_powers.push_back(blocks.analyzer.bin_powers());
        if (!recentred_blocks && i + count - 1 >= recentre_at) recentred_blocks = blocks.analyzer.recentre(1, false);
      }
      i += count;
    }
    EXPECT_TRUE(recentred_one);
    EXPECT_TRUE(recentred_blocks);
    EXPECT_GT(at_renorm_boundary, 0u);  // some block was cut short by the renormalisation
    ASSERT_EQ(got.size(), want.size());
    ASSERT_GT(got.size(), 90u);
    const auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    // The measurements within rounding; what they decide (the strongest bin,
    // presence) the same.
    constexpr double kClose = 1e-6;  // tones and dB
    for (std::size_t h = 0; h < want.size(); ++h) {
      const HopMeasurement& w = want[h];
      const HopMeasurement& g = got[h];
      SCOPED_TRACE(h);
      const double power = 1e-9 * w.strongest.power;
      EXPECT_EQ(g.hop, w.hop);
      EXPECT_NEAR(g.strongest.position, w.strongest.position, kClose);
      EXPECT_NEAR(g.strongest.power, w.strongest.power, power);
      EXPECT_NEAR(g.strongest.snr_db, w.strongest.snr_db, kClose);
      EXPECT_NEAR(g.coarse_offset, w.coarse_offset, kClose);
      EXPECT_EQ(g.has_second, w.has_second);
      EXPECT_NEAR(g.position2, w.position2, kClose);
      EXPECT_NEAR(g.power2, w.power2, power);
      EXPECT_NEAR(g.snr2_db, w.snr2_db, kClose);
      EXPECT_NEAR(g.coarse_offset2, w.coarse_offset2, kClose);
      // The hop's levels come from the samples alone, to the bit.
      EXPECT_TRUE(same(g.rms, w.rms));
      EXPECT_TRUE(same(g.peak, w.peak));
      EXPECT_TRUE(same(g.band_mean_square, w.band_mean_square));
      EXPECT_EQ(g.amplitude_low, w.amplitude_low);
      EXPECT_EQ(g.present, w.present);
      // Each bin within rounding of the window's strongest power.
      const double strongest = *std::max_element(want_powers[h].begin(), want_powers[h].end());
      for (std::size_t k = 0; k < FsqToneAnalyzer::kMaxBins; ++k) {
        ASSERT_NEAR(got_powers[h][k], want_powers[h][k], 1e-9 * strongest) << "bin " << k;
      }
    }
    EXPECT_EQ(blocks.analyzer.samples_processed, one.analyzer.samples_processed);
    EXPECT_NEAR(blocks.analyzer.noise_floor, one.analyzer.noise_floor, 1e-9 * one.analyzer.noise_floor);
    EXPECT_TRUE(same(blocks.analyzer.squelch_floor, one.analyzer.squelch_floor));
  }
}

TEST(FsqToneAnalyzer, ShiftBankArrayMovesEntriesWithFill) {
  Analyzer a;
  std::array<double, FsqToneAnalyzer::kMaxBins> v{};
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i);
  auto up = v;
  a.analyzer.shift_bank_array(up, 4, -1);
  EXPECT_EQ(up[0], 4.0);
  EXPECT_EQ(up[188], 192.0);
  EXPECT_EQ(up[189], -1.0);
  auto down = v;
  a.analyzer.shift_bank_array(down, -8, -1);
  EXPECT_EQ(down[7], -1.0);
  EXPECT_EQ(down[8], 0.0);
  EXPECT_EQ(down[192], 184.0);
}

TEST(FsqModemReceive, StreamBreaksAndRateChangesAreReported) {
  tandrel::ModemConfig c;
  c.internal_sample_rate = 16000;
  FsqModem modem(c);
  std::vector<float> block(1000, 0.0f);
  modem.process_receive_audio({block.data(), block.size(), 16000, 0});
  modem.process_receive_audio({block.data(), block.size(), 16000, 1000});
  EXPECT_FALSE(modem.poll_event().has_value());
  modem.process_receive_audio({block.data(), block.size(), 16000, 2001});  // one sample skipped
  auto e = modem.poll_event();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->type, ModemEventType::receive_discontinuity);
  EXPECT_EQ(e->text, "Receive stream discontinuity reset symbol timing");
  EXPECT_FALSE(modem.poll_event().has_value());
  EXPECT_EQ(modem.physical_runtime_stats().stream_epoch, 2u);
  for (int i = 0; i < 3; ++i) modem.process_receive_audio({block.data(), block.size(), 48000, 0});
  e = modem.poll_event();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->text, "Receive frame sample rate does not match the configured internal rate");
  EXPECT_FALSE(modem.poll_event().has_value());  // once until the right rate returns
  modem.process_receive_audio({block.data(), block.size(), 16000, 0});
  modem.process_receive_audio({block.data(), block.size(), 48000, 0});
  EXPECT_TRUE(modem.poll_event().has_value());
  modem.reset_receive_continuity(true);
  e = modem.poll_event();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->type, ModemEventType::receive_discontinuity);
}

TEST(FsqModemReceive, LoudAudioMakesTheChannelBusy) {
  tandrel::ModemConfig c;
  c.internal_sample_rate = 16000;
  FsqModem tx(c);
  FsqModem rx(c);
  ASSERT_EQ(tx.try_begin_transmit("hello", false), FsqTransmitStatus::started);
  std::vector<float> block(683);
  std::uint64_t index = 0;
  bool busy = false;
  for (int i = 0; i < 20 && !busy; ++i) {
    tx.render_transmit_audio({block.data(), block.size(), 16000, index});
    rx.process_receive_audio({block.data(), block.size(), 16000, index});
    index += block.size();
    while (auto e = rx.poll_event()) busy = busy || (e->type == ModemEventType::channel_busy && e->text == "busy");
  }
  EXPECT_TRUE(busy);
  rx.reset_receive();
  auto e = rx.poll_event();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->text, "clear");
}

// The rank selection the hop evaluation and the receive equalizer's medians
// use (noise floor, tilt, local noise, probe powers) gives nth_element's
// value at every rank: noise of the sizes the bank and the probes have, runs
// of equal values (silence is all zeros), sorted and reversed orders, and
// the smallest counts.
TEST(FsqToneAnalyzer, ValueAtRankIsNthElementsValue) {
  using tandrel::native::detail::fsq_value_at_rank;
  std::mt19937 rng(11);
  std::exponential_distribution<double> power(1.0);
  std::uniform_int_distribution<int> few(0, 3);
  struct Case {
    const char* name;
    std::size_t count;
    // 0 noise, 1 zeros, 2 four values, 3 ascending, 4 descending, 5 noise with a zero run, 6 one value
    // throughout, 7 one value but the last, 8 one value but the first
    int shape;
  };
  const std::vector<Case> cases = {
      {"noise 193", 193, 0}, {"noise 161", 161, 0}, {"noise 96", 96, 0},   {"noise 144", 144, 0},
      {"noise 2", 2, 0},     {"one", 1, 0},         {"zeros", 193, 1},     {"four values", 193, 2},
      {"ascending", 193, 3}, {"descending", 96, 4}, {"zero run", 153, 5},  {"four values 9", 9, 2},
      // The receive equalizer's probes of the narrow, six- and seven-lane banks.
      {"probes 49", 49, 0},  {"probes 41", 41, 0},  {"probes 39", 39, 0},  {"probe ties 49", 49, 2},
      // Ranges short enough to be counted out from the start.
      {"noise 8", 8, 0},     {"noise 5", 5, 0},     {"four values 8", 8, 2}, {"descending 7", 7, 4},
      {"one value", 193, 6}, {"one value 2", 2, 6}, {"all but the last", 193, 7}, {"all but the first", 96, 8},
      {"all but the last 2", 2, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int trial = 0; trial < 4; ++trial) {
      std::vector<double> values(c.count);
      for (std::size_t i = 0; i < c.count; ++i) {
        switch (c.shape) {
          case 0: values[i] = power(rng); break;
          case 1: values[i] = 0.0; break;
          case 2: values[i] = 0.25 * few(rng); break;
          case 3: values[i] = static_cast<double>(i); break;
          case 4: values[i] = static_cast<double>(c.count - i); break;
          case 5: values[i] = i > 40 && i < 100 ? 0.0 : power(rng); break;
          case 6: values[i] = 0.75; break;
          case 7: values[i] = i + 1 == c.count ? 0.5 : 0.75; break;
          default: values[i] = i == 0 ? 1.5 : 0.75; break;
        }
      }
      for (std::size_t rank = 0; rank < c.count; ++rank) {
        auto want = values;
        std::nth_element(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(rank), want.end());
        auto got = values;
        const double value = fsq_value_at_rank(got.data(), got.size(), rank);
        ASSERT_EQ(std::memcmp(&value, &want[rank], sizeof value), 0) << "rank " << rank;
      }
    }
  }
}

// The quarter powers' kernels (the plain one, and the one this processor
// runs) against the turned sums written out slot by slot: the same bits for
// every bank width (whole groups of four and the bins left over).
TEST(FsqToneAnalyzer, QuarterPowerFormsMatchTheWrittenOutArithmetic) {
  using tandrel::native::detail::fsq_quarter_powers_choice;
  using tandrel::native::detail::fsq_quarter_powers_plain;
  using tandrel::native::detail::FsqQuarterPowersFn;
  constexpr std::size_t kBins = FsqToneAnalyzer::kMaxBins;
  constexpr std::size_t kSlots = FsqToneAnalyzer::kRingHops;
  std::mt19937 rng(9);
  std::normal_distribution<double> gauss(0.0, 3.0);
  std::uniform_real_distribution<double> angle(-std::numbers::pi, std::numbers::pi);
  for (const std::size_t n : {std::size_t{193}, std::size_t{161}, std::size_t{153}, std::size_t{9},
                              std::size_t{3}, std::size_t{1}}) {
    SCOPED_TRACE(std::to_string(n) + " bins");
    std::vector<double> ring_re(kSlots * kBins), ring_im(kSlots * kBins);
    for (std::size_t i = 0; i < ring_re.size(); ++i) {
      ring_re[i] = i % 7 == 0 ? 0.0 : gauss(rng);
      ring_im[i] = i % 5 == 0 ? 0.0 : gauss(rng);
    }
    double turn_cos[3 * kSlots];
    double turn_sin[3 * kSlots];
    for (std::size_t i = 0; i < 3 * kSlots; ++i) {
      const double a = angle(rng);
      turn_cos[i] = std::cos(a);
      turn_sin[i] = std::sin(a);
    }
    std::vector<float> want(3 * kBins, -1.0f);
    for (std::size_t row = 0; row < 3; ++row) {
      for (std::size_t k = 0; k < n; ++k) {
        double re = 0.0;
        double im = 0.0;
        for (std::size_t s = 0; s < kSlots; ++s) {
          const double c = turn_cos[row * kSlots + s];
          const double d = turn_sin[row * kSlots + s];
          re += ring_re[s * kBins + k] * c - ring_im[s * kBins + k] * d;
          im += ring_re[s * kBins + k] * d + ring_im[s * kBins + k] * c;
        }
        want[row * kBins + k] = static_cast<float>(re * re + im * im);
      }
    }
    for (const FsqQuarterPowersFn form : {&fsq_quarter_powers_plain, fsq_quarter_powers_choice()}) {
      std::vector<float> got(3 * kBins, -1.0f);
      form(ring_re.data(), ring_im.data(), turn_cos, turn_sin, n, got.data());
      for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(std::memcmp(&got[i], &want[i], sizeof(float)), 0) << "row " << i / kBins << " bin " << i % kBins;
      }
    }
  }
}

// Each hop's RMS, band mean square and peak are the sums over its samples
// written out sample by sample (the band filter's two sections designed and
// run as their formulas say), to the bit, whatever the blocks; without the
// filter (a rate of 6400 Hz) the band sum is the energy sum.
TEST(FsqToneAnalyzer, HopLevelsAreTheWrittenOutSumsOverAnyBlocks) {
  struct Section {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    Section(double fs, double corner, bool high) {
      const double w = 2.0 * std::numbers::pi * corner / fs;
      const double c = std::cos(w);
      const double alpha = std::sin(w) / std::sqrt(2.0);
      const double a0 = 1.0 + alpha;
      b0 = b2 = (high ? 1.0 + c : 1.0 - c) / 2.0 / a0;
      b1 = high ? -(1.0 + c) / a0 : (1.0 - c) / a0;
      a1 = -2.0 * c / a0;
      a2 = (1.0 - alpha) / a0;
    }
    double run(double x) {
      const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
      x2 = x1;
      x1 = x;
      y2 = y1;
      y1 = y;
      return y;
    }
  };
  for (const double rate : {16000.0, 6400.0}) {
    SCOPED_TRACE(rate);
    Analyzer a(rate);
    ASSERT_EQ(a.analyzer.band_filter_enabled(), rate > 6400.0);
    Section high(rate, 200.0, true);
    Section low(rate, 3200.0, false);
    const std::size_t hop = a.analyzer.params().hop_samples;
    std::mt19937 rng(23);
    std::normal_distribution<double> gauss(0.0, 0.05);
    std::uniform_int_distribution<std::size_t> length(1, 500);
    const std::size_t total = 60 * hop + 17;
    std::vector<double> samples(total);
    for (std::size_t i = 0; i < total; ++i) {
      samples[i] = i / hop % 5 == 2 ? 0.0 : 0.4 * std::sin(0.37 * static_cast<double>(i)) + gauss(rng);
    }
    double energy = 0.0, band = 0.0, peak = 0.0;
    std::size_t in_hop = 0;
    std::size_t hops = 0;
    const auto same = [](double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; };
    for (std::size_t i = 0; i < total;) {
      const std::size_t count = std::min({a.analyzer.samples_to_boundary(), length(rng), total - i});
      const bool done = a.analyzer.process_block(samples.data() + i, count);
      for (std::size_t j = i; j < i + count; ++j) {
        const double x = samples[j];
        energy += x * x;
        const double y = rate > 6400.0 ? low.run(high.run(x)) : x;
        band += y * y;
        peak = std::max(peak, std::abs(x));
        ++in_hop;
      }
      i += count;
      ASSERT_EQ(done, in_hop == hop);
      if (!done) continue;
      const HopMeasurement& m = a.analyzer.measurement();
      EXPECT_TRUE(same(m.rms, std::sqrt(energy / static_cast<double>(hop)))) << "hop " << hops;
      EXPECT_TRUE(same(m.band_mean_square, band / static_cast<double>(hop))) << "hop " << hops;
      EXPECT_TRUE(same(m.peak, peak)) << "hop " << hops;
      energy = band = peak = 0.0;
      in_hop = 0;
      ++hops;
    }
    EXPECT_EQ(hops, 60u);
  }
}

// The history's quarter powers of a hop, read when that hop is just stored
// or up to its last kept hop later, are those quarter_bin_powers gave at the
// hop itself, to the bit: through noise, a tone, exact silence, recentred
// banks, a return to the centre, a receiver reset, a hop left unstored and
// blocks of any length.
TEST(FsqQuarterPowerHistory, EveryHopReadsAsItsOwnWindowDid) {
  using tandrel::native::detail::FsqQuarterPowerHistory;
  using Powers = FsqQuarterPowerHistory::Powers;
  for (const double symbol_rate : {2.9296875, 5.859375, 41.015625}) {
    SCOPED_TRACE(symbol_rate);
    Analyzer a(16000, symbol_rate);
    FsqQuarterPowerHistory history(a.analyzer);
    const std::size_t n = a.analyzer.params().bins;
    std::mt19937 rng(17);
    std::normal_distribution<double> gauss(0.0, 0.05);
    std::uniform_int_distribution<std::size_t> length(1, 900);
    std::uniform_int_distribution<std::size_t> back(0, FsqQuarterPowerHistory::kHops - 1);
    // What each stage of the stream does, in hops, and what happens after it.
    enum class After { nothing, recentre_up, recentre_down, centre, reset, skip_store };
    struct Stage {
      std::size_t hops;
      double tone;  // Hz, 0 for none
      bool silent;
      After after;
    };
    const std::vector<Stage> stages = {
        {200, 0.0, false, After::nothing},
        {60, tone_hz(11) + 2.5, false, After::recentre_up},
        {3, tone_hz(11) + 2.5, false, After::recentre_down},
        {150, tone_hz(20), false, After::skip_store},
        {40, 0.0, true, After::nothing},
        {20, 0.0, false, After::centre},
        {140, tone_hz(5), false, After::reset},
        {5, 0.0, false, After::nothing},
        {9, 0.0, true, After::skip_store},
        {180, 0.0, false, After::nothing},
    };
    std::map<std::uint64_t, Powers> want;  // since the last reset
    std::uint64_t last_stored = 0;
    bool stored_any = false;
    std::size_t compared = 0;
    const auto check = [&](std::uint64_t hop) {
      const Powers& got = history.powers(hop);
      const Powers& w = want.at(hop);
      for (std::size_t row = 0; row < 3; ++row) {
        ASSERT_EQ(std::memcmp(got.data() + row * FsqToneAnalyzer::kMaxBins,
                              w.data() + row * FsqToneAnalyzer::kMaxBins, n * sizeof(float)),
                  0)
            << "hop " << hop << " (last stored " << last_stored << ") row " << row;
      }
      ++compared;
    };
    double phase = 0.0;
    bool skip = false;  // the next hop goes unstored
    std::vector<double> block(900);
    for (const Stage& stage : stages) {
      std::size_t hops = 0;
      while (hops < stage.hops) {
        const std::size_t count = std::min(a.analyzer.samples_to_boundary(), length(rng));
        for (std::size_t j = 0; j < count; ++j) {
          block[j] = stage.silent ? 0.0 : gauss(rng) + (stage.tone > 0.0 ? 0.3 * std::sin(phase) : 0.0);
          phase += 2 * std::numbers::pi * stage.tone / 16000.0;
        }
        if (!a.analyzer.process_block(block.data(), count)) continue;
        ++hops;
        const std::uint64_t hop = a.analyzer.measurement().hop;
        if (skip) {
          skip = false;
          want.erase(hop);
          continue;
        }
        Powers eager{};
        a.analyzer.quarter_bin_powers(eager);
        want[hop] = eager;
        history.store(hop);
        last_stored = hop;
        stored_any = true;
        // Reads in no order: some hops just stored, some long after, the
        // oldest kept one among them.
        if (hop % 3 == 0) {
          ASSERT_NO_FATAL_FAILURE(check(hop));
        }
        const std::uint64_t age = hop % 5 == 0 ? FsqQuarterPowerHistory::kHops - 1 : back(rng);
        if (age <= hop && want.count(hop - age) != 0 && (hop - age) % 7 != 0) {
          ASSERT_NO_FATAL_FAILURE(check(hop - age));
        }
      }
      switch (stage.after) {
        case After::recentre_up:
          ASSERT_TRUE(a.analyzer.recentre(2, false));
          break;
        case After::recentre_down:
          ASSERT_TRUE(a.analyzer.recentre(-1, false));
          break;
        case After::centre:
          a.analyzer.return_to_centre(false);
          break;
        case After::reset:
          a.analyzer.reset_receive_state(true);
          want.clear();
          break;
        case After::skip_store:
          skip = true;
          break;
        case After::nothing:
          break;
      }
    }
    ASSERT_TRUE(stored_any);
    // Every hop still kept, read now for the first time or again.
    const std::uint64_t first = last_stored >= FsqQuarterPowerHistory::kHops - 1
                                    ? last_stored - (FsqQuarterPowerHistory::kHops - 1)
                                    : 0;
    for (std::uint64_t hop = first; hop <= last_stored; ++hop) {
      if (want.count(hop) != 0) {
        ASSERT_NO_FATAL_FAILURE(check(hop));
      }
    }
    EXPECT_GT(compared, 500u);
  }
}

}  // namespace

namespace {

// The turns of a tone's offset by hop age as the hop evaluation worked them
// out before they were kept: afresh, for every call.
void fresh_turns(double tones, double spacing, std::uint32_t hop, double rate, std::array<double, 8>& c,
                 std::array<double, 8>& d) {
  const double turn = -2.0 * std::numbers::pi * (tones * spacing) * static_cast<double>(hop) / rate;
  for (std::size_t age = 0; age < 8; ++age) {
    c[age] = std::cos(turn * static_cast<double>(age));
    d[age] = std::sin(turn * static_cast<double>(age));
  }
}

}  // namespace

// The kept turns of an offset are those a fresh set works out, to the bit,
// whatever came before, and the cosines and sines of the turns within
// rounding (zeros of the turn's sign for both zeros): the clamped offsets
// asked for again and again, offsets a hair apart, both zeros, more offsets
// than are kept (the oldest gives way), and the same offsets after the
// spacing, hop or rate changed.
TEST(FsqHopTurns, EveryOffsetTurnsAsWorkedOutAfresh) {
  using tandrel::native::detail::FsqHopTurns;
  constexpr double kFine = FsqToneAnalyzer::kFineOffset;
  struct Setting {
    double spacing;
    std::uint32_t hop;
    double rate;
  };
  const std::vector<Setting> settings = {{8.7890625, 683, 16000.0}, {61.5234375, 42, 16000.0},
                                         {8.7890625, 256, 6400.0},  {17.578125, 256, 6400.0}};
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> fine(-kFine, kFine);
  std::uniform_int_distribution<int> pick(0, 9);
  FsqHopTurns turns;
  for (const Setting& setting : settings) {
    SCOPED_TRACE(std::to_string(setting.spacing) + " Hz, hop " + std::to_string(setting.hop));
    turns.set(setting.spacing, setting.hop, setting.rate);
    const double q = 0.25 * setting.rate / (8.0 * setting.hop * setting.spacing);
    std::vector<double> recent;
    for (int call = 0; call < 3000; ++call) {
      double tones = 0.0;
      switch (pick(rng)) {
        case 0: tones = kFine; break;
        case 1: tones = -kFine; break;
        case 2: tones = kFine - q; break;
        case 3: tones = -kFine + q; break;
        case 4: tones = 0.0; break;
        case 5: tones = -0.0; break;
        case 6: tones = std::nextafter(kFine, 0.0); break;
        case 7: tones = recent.empty() ? fine(rng) : recent[static_cast<std::size_t>(call) % recent.size()]; break;
        default: tones = fine(rng); break;
      }
      recent.push_back(tones);
      if (recent.size() > 12) recent.erase(recent.begin());
      const FsqHopTurns::Turns& got = turns.of(tones);
      FsqHopTurns fresh;
      fresh.set(setting.spacing, setting.hop, setting.rate);
      const FsqHopTurns::Turns& once = fresh.of(tones);
      ASSERT_EQ(std::memcmp(got.cos.data(), once.cos.data(), sizeof got.cos), 0) << "call " << call;
      ASSERT_EQ(std::memcmp(got.sin.data(), once.sin.data(), sizeof got.sin), 0) << "call " << call;
      std::array<double, 8> c{}, d{};
      fresh_turns(tones, setting.spacing, setting.hop, setting.rate, c, d);
      for (std::size_t age = 0; age < 8; ++age) {
        ASSERT_NEAR(got.cos[age], c[age], 1e-14) << "call " << call << " tones " << tones << " age " << age;
        ASSERT_NEAR(got.sin[age], d[age], 1e-14) << "call " << call << " tones " << tones << " age " << age;
        if (tones == 0.0) {
          ASSERT_EQ(std::signbit(got.sin[age]), std::signbit(d[age]));
        }
      }
    }
  }
}

// The bank shared by 2 to 4 heads in step (the plain form and the one this
// processor runs), with every head's own samples and with the same samples
// for all (their recurrence then run once), against each head's own block
// through the single-head form: the same bits for every head's sums and the
// oscillators, for every bank width and block length.
TEST(FsqToneAnalyzer, SharedBankFormsMatchEachHeadsOwnArithmetic) {
  using tandrel::native::detail::fsq_tone_bank_shared_choice;
  using tandrel::native::detail::fsq_tone_bank_shared_plain;
  using tandrel::native::detail::FsqToneBankSharedFn;
  std::mt19937 rng(23);
  std::normal_distribution<double> gauss(0.0, 0.3);
  std::uniform_real_distribution<double> angle(0.0, 2.0 * std::numbers::pi);
  const auto same_bits = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  for (const bool same : {false, true}) {
    for (std::size_t heads = 1; heads <= 4; ++heads) {
      // 13 bins: a group of eight, the leftover four and one alone.
      for (const std::size_t n : {std::size_t{193}, std::size_t{161}, std::size_t{153}, std::size_t{13},
                                  std::size_t{6}, std::size_t{1}}) {
        for (const std::size_t count : {std::size_t{1}, std::size_t{5}, std::size_t{683}}) {
          SCOPED_TRACE(std::string(same ? "same samples, " : "") + std::to_string(heads) + " heads, " +
                       std::to_string(n) + " bins, " + std::to_string(count) + " samples");
          std::vector<std::vector<double>> xs(heads, std::vector<double>(count));
          for (std::size_t h = 0; h < heads; ++h) {
            for (std::size_t j = 0; j < count; ++j) xs[h][j] = same && h > 0 ? xs[0][j] : gauss(rng);
          }
          std::vector<double> osc_re(n), osc_im(n), step_re(n), step_im(n);
          std::vector<std::vector<double>> acc_re(heads, std::vector<double>(n)), acc_im = acc_re;
          for (std::size_t k = 0; k < n; ++k) {
            const double start = angle(rng);
            const double w = angle(rng);
            osc_re[k] = std::cos(start);
            osc_im[k] = std::sin(start);
            step_re[k] = std::cos(w);
            step_im[k] = -std::sin(w);
            for (std::size_t h = 0; h < heads; ++h) {
              acc_re[h][k] = (k + h) % 3 == 0 ? 0.0 : gauss(rng);
              acc_im[h][k] = (k + h) % 4 == 0 ? 0.0 : gauss(rng);
            }
          }
          std::vector<double> leap_re(n), leap_im(n);
          for (std::size_t k = 0; k < n; ++k) {
            const double turn = angle(rng);
            leap_re[k] = std::cos(turn);
            leap_im[k] = std::sin(turn);
          }
          std::vector<double> want_re, want_im;
          auto want_acc_re = acc_re, want_acc_im = acc_im;
          for (std::size_t h = 0; h < heads; ++h) {
            want_re = osc_re;
            want_im = osc_im;
            tandrel::native::detail::fsq_tone_bank_block_plain(xs[h].data(), count, want_re.data(), want_im.data(),
                                                               want_acc_re[h].data(), want_acc_im[h].data(),
                                                               step_re.data(), step_im.data(), leap_re.data(),
                                                               leap_im.data(), n);
          }
          for (const FsqToneBankSharedFn form : {&fsq_tone_bank_shared_plain, fsq_tone_bank_shared_choice()}) {
            auto re = osc_re, im = osc_im;
            auto ar = acc_re, ai = acc_im;
            std::vector<const double*> x_of(heads);
            std::vector<double*> re_of(heads), im_of(heads);
            for (std::size_t h = 0; h < heads; ++h) {
              x_of[h] = xs[h].data();
              re_of[h] = ar[h].data();
              im_of[h] = ai[h].data();
            }
            form(x_of.data(), heads, same, count, re.data(), im.data(), re_of.data(), im_of.data(),
                 step_re.data(), step_im.data(), leap_re.data(), leap_im.data(), n);
            for (std::size_t k = 0; k < n; ++k) {
              ASSERT_TRUE(same_bits(re[k], want_re[k])) << "bin " << k;
              ASSERT_TRUE(same_bits(im[k], want_im[k])) << "bin " << k;
              for (std::size_t h = 0; h < heads; ++h) {
                ASSERT_TRUE(same_bits(ar[h][k], want_acc_re[h][k])) << "head " << h << " bin " << k;
                ASSERT_TRUE(same_bits(ai[h][k], want_acc_im[h][k])) << "head " << h << " bin " << k;
              }
            }
          }
        }
      }
    }
  }
}

// Heads that hear a frame as it is read its band filter's output from the
// frame's one filtering while their filters stand where the first one's did,
// and measure every hop as each head alone does, to the bit: heads of
// several hop lengths and two centres, frames of any length cut in blocks of
// any length (one longer than a frame holds), silence and samples that are
// not numbers, the first head reset
// on its own (the others then run their own filters, until theirs come to
// stand where its does) and all of them reset together (they share again).
TEST(FsqToneAnalyzer, HeadsSharingAFramesBandFilterMeasureAsEachAlone) {
  using tandrel::native::detail::FsqBandFrame;
  using tandrel::native::detail::fsq_receive_sample;
  const std::vector<std::pair<double, double>> heads = {
      {2.9296875, 1500.0}, {1.953125, 1500.0}, {4.39453125, 1500.0}, {2.9296875, 1077.9609375}};
  std::vector<std::unique_ptr<Analyzer>> shared;
  std::vector<std::unique_ptr<Analyzer>> alone;
  for (const auto& [symbol_rate, centre] : heads) {
    shared.push_back(std::make_unique<Analyzer>(16000, symbol_rate, centre));
    alone.push_back(std::make_unique<Analyzer>(16000, symbol_rate, centre));
  }
  std::mt19937 rng(31);
  std::normal_distribution<float> gauss(0.0f, 0.05f);
  std::uniform_int_distribution<std::size_t> frame_length(1, 900);
  std::uniform_int_distribution<std::size_t> block_length(1, 300);
  const auto same = [](double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; };
  FsqBandFrame frame;
  std::vector<float> audio;
  std::vector<double> xs;
  std::size_t at = 0;
  std::size_t hops = 0;
  std::size_t joined = 0;
  for (int f = 0; f < 160; ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    if (f == 50 || f == 110) {
      const std::size_t last = f == 50 ? 1 : shared.size();
      for (std::size_t h = 0; h < last; ++h) {
        shared[h]->analyzer.reset_receive_state(true);
        alone[h]->analyzer.reset_receive_state(true);
      }
    }
    // One frame longer than the frame holds: each head filters it alone.
    const bool too_long = f == 130;
    audio.resize(too_long ? FsqBandFrame::kMostSamples + 1 : frame_length(rng));
    for (float& x : audio) {
      x = at / 3000 % 4 == 1 ? 0.0f : 0.3f * static_cast<float>(std::sin(0.21 * static_cast<double>(at))) + gauss(rng);
      if (at % 4099 == 7) x = std::numeric_limits<float>::quiet_NaN();
      if (at % 5003 == 11) x = std::numeric_limits<float>::infinity();
      ++at;
    }
    xs.resize(audio.size());
    for (std::size_t i = 0; i < audio.size(); ++i) xs[i] = fsq_receive_sample(audio[i]);
    frame.clear();
    for (std::size_t h = 0; h < shared.size(); ++h) {
      shared[h]->analyzer.join_band_frame(frame, audio.data(), audio.size());
      // Right after a reset of the first head alone the others' filters stand
      // elsewhere; later they may come to stand alike again, to the bit, as a
      // filter forgets where it started.
      if (f < 50 || f == 50 || f == 110 || too_long) {
        EXPECT_EQ(shared[h]->analyzer.reads_band_frame(), !too_long && (f != 50 || h == 0)) << "head " << h;
      }
      joined += shared[h]->analyzer.reads_band_frame() ? 1 : 0;
    }
    for (std::size_t h = 0; h < shared.size(); ++h) {
      FsqToneAnalyzer& a = shared[h]->analyzer;
      FsqToneAnalyzer& b = alone[h]->analyzer;
      for (std::size_t i = 0; i < xs.size();) {
        const std::size_t count = std::min({a.samples_to_boundary(), block_length(rng), xs.size() - i});
        const bool done = a.process_block(xs.data() + i, count);
        ASSERT_EQ(done, b.process_block(xs.data() + i, count));
        i += count;
        if (!done) continue;
        ++hops;
        const HopMeasurement& m = a.measurement();
        const HopMeasurement& n = b.measurement();
        ASSERT_TRUE(same(m.band_mean_square, n.band_mean_square)) << "head " << h << " hop " << m.hop;
        ASSERT_TRUE(same(m.rms, n.rms)) << "head " << h << " hop " << m.hop;
        ASSERT_TRUE(same(m.peak, n.peak)) << "head " << h << " hop " << m.hop;
        ASSERT_TRUE(same(m.strongest.power, n.strongest.power)) << "head " << h << " hop " << m.hop;
      }
      a.leave_band_frame();
      EXPECT_FALSE(a.reads_band_frame());
    }
  }
  EXPECT_GT(hops, 400u);
  EXPECT_GT(joined, 400u);
}
