#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/fsq_receive_path.h"
#include "tests/support/temp_dir.h"

namespace {

using tandrel::FsqMode;
using keldrin::test::FsqPathFrame;

// The frames with a valid sender check that the receive path logs from one
// recording of the benchmark's ladder (32 trials a step), other than the exact
// one; the message it regenerates must be the one the test describes.
std::vector<FsqPathFrame> misread_frames(FsqMode mode, int shift_thirds, int low_db, int snr_db, int trial,
                                         const std::string& text) {
  const keldrin::test::FsqPathTrial t = keldrin::test::fsq_path_ladder_trial(mode, shift_thirds, low_db, 32, snr_db, trial);
  EXPECT_EQ(t.text, text);
  if (t.text != text) return {};
  keldrin::test::TempDir dir("keldrin-fsq-path");
  std::vector<FsqPathFrame> out;
  for (FsqPathFrame& f : keldrin::test::fsq_path_receive(mode, t.recording, dir / "store")) {
    if (!f.is(text)) out.push_back(std::move(f));
  }
  return out;
}

// A recording of the receive sensitivity benchmark's ladder (FSQ-3 on the
// station's own tones, -17 dB, trial 8 of 32). In a fade, a noise peak stands
// 2.6 dB above every other tone where one tone of the destination belongs,
// and the tone after it is read from that wrong one with full confidence, so
// the own-speed head reads "n0call" as "n0Cql", sender check valid, body
// exact. Nothing checks a destination, and the frame's weakest decision
// (1.5 dB) cleared the review floor; the operator must not be shown it.
TEST(FsqReceivePath, AFrameReadWithAWrongDestinationIsNotShown) {
  const std::string text = "1l0ulip3xlhreagu511h";
  bool misread = false;
  for (const FsqPathFrame& f : misread_frames(FsqMode::fsq3, 0, -19, -17, 8, text)) {
    SCOPED_TRACE(f.sender + ">" + f.destination + ":" + f.body);
    misread |= f.own_head && f.body == text && f.destination != "n0call";
    EXPECT_FALSE(f.shown()) << "verdict " << f.disposition << " reasons 0x" << std::hex << f.reasons << std::dec
                            << " minimum " << f.minimum_confidence << " mean " << f.mean_confidence;
  }
  // The recording still holds the misread frame, so the test judges it.
  EXPECT_TRUE(misread);
}

// A recording of the same benchmark off the receiver's grid (FSQ-4.5, a third
// of a tone below it, -15 dB, trial 3 of 32 from -17 dB). The noise fades one
// tone of the body to a fifth of its power and a noise peak stands 2.5 dB
// above it, so "08z" reads "0hub", sender check valid; the frame's other
// decisions are all sure. The ratio alone (2.5 dB) admitted it, and held to
// the peak's excess over the faded tone it still went to review; judged
// against the window power the reception's tone has shown, that decision is
// wrong about once in 600, and the frame is only monitored.
TEST(FsqReceivePath, AFrameMisreadOnAFadedToneIsNotShown) {
  bool misread = false;
  for (const FsqPathFrame& f : misread_frames(FsqMode::fsq4_5, 1, -17, -15, 3, "r2 0o3gaqswn2y08z61c")) {
    SCOPED_TRACE(f.sender + ">" + f.destination + ":" + f.body);
    misread |= f.own_head && f.body == "r2 0o3gaqswn2y0hub61c";
    EXPECT_FALSE(f.shown()) << "verdict " << f.disposition << " reasons 0x" << std::hex << f.reasons << std::dec
                            << " minimum " << f.minimum_confidence << " mean " << f.mean_confidence;
  }
  EXPECT_TRUE(misread);
}

// A recording of the same benchmark off the receiver's grid (FSQ-6, a third
// of a tone below it, -14 dB, trial 4 of 32 from -14 dB). The noise kept the
// acquisition from the frame's first three tones, so it looked back for them
// from the clock of one tone's peak, which the noise had put a hop late: the
// window there held only part of the tone before, too weak to count, and the
// frame lost its first character. The clock of all the acquisition's tones
// together finds the tones before, and the own-speed head reads the frame
// whole.
TEST(FsqReceivePath, AFrameWhoseFirstTonesTheAcquisitionMissedIsReadWhole) {
  const keldrin::test::FsqPathTrial t = keldrin::test::fsq_path_ladder_trial(FsqMode::fsq6, 1, -14, 32, -14, 4);
  keldrin::test::TempDir dir("keldrin-fsq-path");
  bool exact = false;
  for (const FsqPathFrame& f : keldrin::test::fsq_path_receive(FsqMode::fsq6, t.recording, dir / "store")) {
    SCOPED_TRACE(f.sender + ">" + f.destination + ":" + f.body + " raw '" + f.raw_frame + "'");
    exact |= f.own_head && f.is(t.text);
  }
  EXPECT_TRUE(exact) << "sent '" << t.text << "'";
}

}  // namespace
