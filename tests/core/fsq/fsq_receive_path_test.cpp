#include <gtest/gtest.h>

#include <string>

#include "tests/support/fsq_receive_path.h"
#include "tests/support/temp_dir.h"

namespace {

using tandrel::FsqMode;

// A recording of the receive sensitivity benchmark's ladder (FSQ-3 on the
// station's own tones, -17 dB, trial 8 of 32). In a fade, a noise peak stands
// 2.6 dB above every other tone where one tone of the destination belongs,
// and the tone after it is read from that wrong one with full confidence, so
// the own-speed head reads "n0call" as "n0Cql", sender check valid, body
// exact. Nothing checks a destination, and the frame's weakest decision
// (1.5 dB) cleared the review floor; the operator must not be shown it.
TEST(FsqReceivePath, AFrameReadWithAWrongDestinationIsNotShown) {
  const keldrin::test::FsqPathTrial trial = keldrin::test::fsq_path_ladder_trial(FsqMode::fsq3, 0, -19, 32, -17, 8);
  ASSERT_EQ(trial.text, "1l0ulip3xlhreagu511h");
  keldrin::test::TempDir dir("keldrin-fsq-path");
  bool misread = false;
  for (const keldrin::test::FsqPathFrame& f : keldrin::test::fsq_path_receive(FsqMode::fsq3, trial.recording, dir / "store")) {
    if (f.is(trial.text)) continue;
    SCOPED_TRACE(f.sender + ">" + f.destination + ":" + f.body);
    misread |= f.own_head && f.body == trial.text && f.destination != "n0call";
    EXPECT_FALSE(f.shown()) << "verdict " << f.disposition << " reasons 0x" << std::hex << f.reasons << std::dec
                            << " minimum " << f.minimum_confidence << " mean " << f.mean_confidence;
  }
  // The recording still holds the misread frame, so the test judges it.
  EXPECT_TRUE(misread);
}

// A recording of the same benchmark off the receiver's grid (FSQ-6, a third
// of a tone below it, -14 dB, trial 8 of 32 from -16 dB). The noise moved the
// confirming tone's peak and the one before it off one symbol apart, so the
// clock neither started on the acquisition nor looked back for the frame's
// first tones, and the frame was lost. All the acquisition's tones peaked at
// one place in the symbol; the clock starts there and the frame is read
// whole and admitted.
TEST(FsqReceivePath, AFrameWhoseConfirmingTonesPeakedApartIsReadOnTheClock) {
  const keldrin::test::FsqPathTrial t = keldrin::test::fsq_path_ladder_trial(FsqMode::fsq6, 1, -16, 32, -14, 8);
  ASSERT_EQ(t.text, "t5oc1v814r33k4sv70q3");
  keldrin::test::TempDir dir("keldrin-fsq-path");
  bool admitted = false;
  for (const keldrin::test::FsqPathFrame& f : keldrin::test::fsq_path_receive(FsqMode::fsq6, t.recording, dir / "store")) {
    SCOPED_TRACE(f.sender + ">" + f.destination + ":" + f.body + " verdict " + std::to_string(f.disposition));
    admitted |= f.own_head && f.is(t.text) && f.disposition == 3;
  }
  EXPECT_TRUE(admitted);
}

// The same benchmark off the grid (FSQ-3, -16 dB, trial 12 of 32 from -19
// dB). At the clocked hop of one symbol the noise cancelled most of the sent
// tone while a noise peak 1.7 dB above it stood elsewhere; the clock read the
// peak, and the next symbol from it, with full confidence, so "2r" came out
// as "b.u", sender check valid, weakest decision over the review floor. The
// hops either side of the clocked one still held the sent tone.
TEST(FsqReceivePath, AToneCancelledAtTheClockedHopIsNotReadFromANoisePeak) {
  const keldrin::test::FsqPathTrial t = keldrin::test::fsq_path_ladder_trial(FsqMode::fsq3, 1, -19, 32, -16, 12);
  ASSERT_EQ(t.text, "qelf2rzdo6r8kdc1rsvu");
  keldrin::test::TempDir dir("keldrin-fsq-path");
  bool read = false;
  for (const keldrin::test::FsqPathFrame& f : keldrin::test::fsq_path_receive(FsqMode::fsq3, t.recording, dir / "store")) {
    SCOPED_TRACE(f.sender + ">" + f.destination + ":" + f.body + " verdict " + std::to_string(f.disposition));
    read |= f.own_head && f.is(t.text);
    if (!f.is(t.text)) {
      EXPECT_FALSE(f.shown()) << "minimum " << f.minimum_confidence;
    }
  }
  EXPECT_TRUE(read);
}

}  // namespace

