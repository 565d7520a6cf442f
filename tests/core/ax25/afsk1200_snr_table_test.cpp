// The SNR the AFSK1200 receiver reports with a frame heard in white noise
// over the whole band, as the AFSK1200 bench makes its noisy frames: every
// figure shown lies within 2 dB of the SNR in 3 kHz the noise was made for,
// from the lowest SNR that decodes to +30 dB, for a receiver started half a
// second before the frame and for one that has listened for five seconds.
// Below 10 dB the paths behind the main demodulator recover frames it did
// not hold: such a frame shows the main demodulator's reading only where
// that was made over it, and is otherwise unmeasured (counted apart); from
// 10 dB, where the main demodulator decodes, every frame is measured. A
// frame with no noise at all reads above the measurable range.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "core/ax25/ax25_afsk1200_modem.h"
#include "tests/core/ax25/afsk_test_audio.h"
#include "tests/core/ax25/ax25_test_frames.h"
#include "tests/support/wideband_noise.h"

namespace tandrel::ax1200 {
namespace {

struct Shown {
  int frames = 0;
  int unmeasured = 0;
  double lowest = std::numeric_limits<double>::infinity();
  double highest = -std::numeric_limits<double>::infinity();
};

// `seeds` frames at `snr_db` in 3 kHz (infinite: no noise) after `lead`
// samples of the same noise, each into a receiver of its own.
Shown shown_for(double snr_db, std::size_t lead, int seeds) {
  Shown out;
  for (int seed = 0; seed < seeds; ++seed) {
    Ax25Afsk1200Modem sender(test::afsk_config(48000, true));
    const auto frame = link::ax25::test::ui_frame("signal report frame " + std::to_string(seed));
    const auto rendered = test::render_frame(sender, frame);
    keldrin::test::WavAudio audio{48000, std::vector<float>(lead, 0.0f)};
    audio.samples.insert(audio.samples.end(), rendered.begin(), rendered.end());
    audio.samples.insert(audio.samples.end(), 24000, 0.0f);
    // Eb/N0 of 1200 b/s at that SNR in 3 kHz.
    if (std::isfinite(snr_db))
      audio = keldrin::test::with_wideband_noise(audio, snr_db + 10.0 * std::log10(3000.0 / 1200.0),
                                                 6100 + static_cast<unsigned>(seed));
    Ax25Afsk1200Modem receiver(test::afsk_config(48000, true));
    test::Feeder rx(receiver);
    rx.feed(audio.samples);
    for (const FrameEvent& f : rx.frames) {
      if (f.kind != FrameEvent::kFrame) continue;
      ++out.frames;
      if (!f.metrics.snr_valid) {
        ++out.unmeasured;
        continue;
      }
      out.lowest = std::min(out.lowest, f.metrics.snr_db);
      out.highest = std::max(out.highest, f.metrics.snr_db);
    }
  }
  return out;
}

TEST(Afsk1200SnrTable, TheFigureShownIsTheSnrGiven) {
  constexpr int kSeeds = 6;
  for (const std::size_t lead : {std::size_t{24000}, std::size_t{240000}}) {
    SCOPED_TRACE(lead);
    int decodedAt = 0;
    for (const int given : {-15, -10, -5, 0, 5, 7, 8, 10, 15, 20, 25, 30}) {
      SCOPED_TRACE(given);
      const Shown s = shown_for(given, lead, kSeeds);
      const int measured = s.frames - s.unmeasured;
      if (measured > 0) {
        std::printf("AX1200 after %zu ms, given %+3d dB: %d of %d frames, %d measured, shown %+.1f .. %+.1f dB\n",
                    lead / 48, given, s.frames, kSeeds, measured, s.lowest, s.highest);
      } else {
        std::printf("AX1200 after %zu ms, given %+3d dB: %d of %d frames, %d measured\n", lead / 48, given, s.frames,
                    kSeeds, measured);
      }
      if (given >= 10) {
        EXPECT_EQ(s.frames, kSeeds);
        EXPECT_EQ(s.unmeasured, 0);
      }
      if (s.frames == 0) continue;
      ++decodedAt;
      if (measured == 0) continue;
      EXPECT_GE(s.lowest, given - 2.0);
      EXPECT_LE(s.highest, given + 2.0);
    }
    EXPECT_GE(decodedAt, 6) << "frames decode from 7 or 8 dB up";
    const Shown clean = shown_for(std::numeric_limits<double>::infinity(), lead, 2);
    std::printf("AX1200 after %zu ms, clean: %d frames, shown %+.1f .. %+.1f dB\n", lead / 48, clean.frames,
                clean.lowest, clean.highest);
    EXPECT_EQ(clean.frames, 2);
    EXPECT_GE(clean.lowest, 40.0) << "shown as \"40+\"";
  }
}

}  // namespace
}  // namespace tandrel::ax1200
