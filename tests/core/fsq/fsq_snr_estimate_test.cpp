// The SNR the FSQ receiver reports for the sensitivity bench's frames: the
// figure shown for a frame heard in white noise lies within 2 dB of the SNR
// the noise was made for (3 kHz bandwidth), and a frame with no noise at all
// reads above the measurable range ("40+"), as AX1200 and HX48 read a
// clean loop.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "core/fsq/signal_metrics.h"
#include "tests/support/fsq_receive_path.h"
#include "tests/support/temp_dir.h"

namespace {

using tandrel::FsqMode;

struct Shown {
  int frames = 0;  // own-speed frames read whole
  double lowest = std::numeric_limits<double>::infinity();
  double highest = -std::numeric_limits<double>::infinity();
  int unmeasured = 0;
};

Shown shown_for(FsqMode mode, double snr_db, int trials) {
  Shown out;
  for (int trial = 0; trial < trials; ++trial) {
    keldrin::test::TempDir dir("keldrin-fsq-snr");
    std::mt19937 rng(static_cast<std::uint32_t>(7919 * trial + 17));
    const std::string text = keldrin::test::fsq_path_message(rng);
    const std::vector<float> frame = keldrin::test::fsq_path_frame(mode, 0.0, text);
    const std::vector<float> recording = keldrin::test::fsq_path_recording(frame, snr_db, rng);
    for (const keldrin::test::FsqPathFrame& f : keldrin::test::fsq_path_receive(mode, recording, dir / "store", true)) {
      if (!f.own_head || !f.is(text)) continue;
      ++out.frames;
      if (!std::isfinite(f.measured_snr_db)) {
        ++out.unmeasured;
      } else {
        out.lowest = std::min(out.lowest, f.measured_snr_db);
        out.highest = std::max(out.highest, f.measured_snr_db);
      }
    }
  }
  return out;
}

TEST(FsqSnrEstimate, TheFigureShownIsTheSnrGivenAndACleanFrameIsAboveTheRange) {
  constexpr int kTrials = 3;
  for (const FsqMode mode : {FsqMode::fsq6, FsqMode::fsq3}) {
    const std::string label(tandrel::fsq_mode_info(mode).label);
    SCOPED_TRACE(label);
    for (int given = -15; given <= 30; given += 5) {
      SCOPED_TRACE(given);
      const Shown s = shown_for(mode, given, kTrials);
      std::printf("%s given %+3d dB: %d frames, shown %+.1f .. %+.1f dB, %d unmeasured\n", label.c_str(), given,
                  s.frames, s.lowest, s.highest, s.unmeasured);
      // Below the mode's decode threshold not every frame is read; each one
      // read carries a figure near the SNR given.
      if (given > -12) {
        EXPECT_GT(s.frames, 0);
      }
      EXPECT_EQ(s.unmeasured, 0);
      if (s.frames > 0) {
        EXPECT_GE(s.lowest, given - 2.0);
        EXPECT_LE(s.highest, given + 2.0);
      }
    }
    // No noise at all: the figure is above the measurable range, shown as
    // its bound.
    const Shown clean = shown_for(mode, std::numeric_limits<double>::infinity(), kTrials);
    std::printf("%s clean: %d frames, shown %+.1f .. %+.1f dB, %d unmeasured\n", label.c_str(), clean.frames,
                clean.lowest, clean.highest, clean.unmeasured);
    EXPECT_EQ(clean.frames, kTrials);
    EXPECT_GT(clean.lowest, tandrel::kSnrRangeTopDb);
  }
}

}  // namespace
