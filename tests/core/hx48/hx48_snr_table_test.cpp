// The SNR estimator on the sensitivity bench's frames: a 64-byte frame
// through the channel simulator with the bench's clock and carrier errors and
// its second of quiet air before the frame. The figure for a frame in white
// noise lies within 2 dB of the SNR the noise was made for (3 kHz bandwidth)
// from -5 to +30 dB, and a frame with no noise at all reads above the
// measurable range. Below -5 dB the rows are printed, not held to 2 dB: the
// noise's own power over a frame of about half a second varies by some 2.5 %
// from frame to frame, as much as the whole signal at -15 dB, and no frame
// decodes there to be shown with a figure.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/hx48/hx48_modem.h"
#include "core/hx48/hx48_snr.h"
#include "tests/support/hx48_channel_sim.h"

namespace tandrel::hx48 {
namespace {

struct Read {
  int frames = 0;
  int unmeasured = 0;
  int above_range = 0;
  double lowest = std::numeric_limits<double>::infinity();
  double highest = -std::numeric_limits<double>::infinity();
};

// `seeds` bench frames of one profile at `snr_db` (infinite: no noise).
Read read_bench_frames(Hx48Mode mode, Hx48Fec fec, double snr_db, int seeds) {
  Read out;
  for (int seed = 0; seed < seeds; ++seed) {
    std::mt19937_64 rng(static_cast<std::uint64_t>(4100 + 97 * seed + 13 * static_cast<int>(mode)));
    std::vector<std::uint8_t> payload(64);
    for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
    keldrin::test::Hx48Channel ch;
    ch.snr_db = std::isfinite(snr_db) ? snr_db : 30.0;
    ch.noise = std::isfinite(snr_db);
    ch.clock_ppm = std::uniform_real_distribution<double>(-100.0, 100.0)(rng);
    ch.carrier_offset_hz = std::uniform_real_distribution<double>(-50.0, 50.0)(rng);
    ch.lead_samples = 48000;
    ch.trail_samples = 24000;
    ch.seed = rng();
    const auto air = keldrin::test::hx48_channel(detail::render_frame(payload, mode, fec, 0, 0.5f), ch);
    const auto r = estimate_hx48_snr(air.samples, static_cast<std::int64_t>(air.frame_start),
                                     static_cast<std::int64_t>(air.frame_end), 48000);
    ++out.frames;
    if (snr_above_range(r.status)) {
      ++out.above_range;
    } else if (!r.valid) {
      ++out.unmeasured;
    } else {
      out.lowest = std::min(out.lowest, r.snr_db);
      out.highest = std::max(out.highest, r.snr_db);
    }
  }
  return out;
}

TEST(Hx48SnrTable, TheFigureIsTheSnrGivenAndACleanFrameIsAboveTheRange) {
  constexpr int kSeeds = 12;
  for (const auto& [mode, fec] : {std::pair{Hx48Mode::b1200, Hx48Fec::F0}, std::pair{Hx48Mode::b2400, Hx48Fec::F3}}) {
    const std::string label = profile_label(mode, fec);
    SCOPED_TRACE(label);
    for (int given = -15; given <= 30; given += 5) {
      SCOPED_TRACE(given);
      const Read r = read_bench_frames(mode, fec, given, kSeeds);
      std::printf("%s given %+3d dB: shown %+.1f .. %+.1f dB, %d unmeasured, %d above range\n", label.c_str(), given,
                  r.lowest, r.highest, r.unmeasured, r.above_range);
      if (given < -5) continue;
      EXPECT_EQ(r.unmeasured + r.above_range, 0);
      EXPECT_GE(r.lowest, given - 2.0);
      EXPECT_LE(r.highest, given + 2.0);
    }
    const Read clean = read_bench_frames(mode, fec, std::numeric_limits<double>::infinity(), 3);
    std::printf("%s clean: %d of %d above range\n", label.c_str(), clean.above_range, clean.frames);
    EXPECT_EQ(clean.above_range, clean.frames);
  }
}

}  // namespace
}  // namespace tandrel::hx48
