/*
 * Feeds one SilenceRest a fixed sequence of blocks, whose order matters because the silence heard
 * carries over from step to step. A block passes when it is all zeros, a full second of silence
 * came before it and the callback reports rest; the callback is asked last.
 */
#include "core/audio/silence_rest.h"

#include <gtest/gtest.h>

#include <vector>

namespace tandrel::platform {
namespace {

// 1 s before rest at 100 Hz: a block of 50 samples is half a second.
TEST(SilenceRest, PassesOnlySilenceAfterEnoughOfItWithTheReceiverAtRest) {
  const std::vector<float> zeros(50, 0.0f);
  // -0.0f compares equal to 0.0f, so it counts as silence.
  std::vector<float> signed_zeros(50, -0.0f);
  std::vector<float> faint(50, 0.0f);
  // Placed last, so a scan that stops early would miss it.
  faint[49] = 1e-9f;
  struct Step {
    const char* what;
    const std::vector<float>* block;
    bool at_rest;
    bool passes;
    bool asks;  // whether the receiver is asked
  };
  SilenceRest rest(1);
  int asked = 0;
  // Silence before the first three blocks is 0, 50 and 100 samples, so the third passes. A busy
  // receiver does not reset that count; a faint sample does.
  const Step steps[] = {
      {"first half second of silence", &zeros, true, false, false},
      {"a second not yet heard", &signed_zeros, true, false, false},
      {"a whole second heard before it", &zeros, true, true, true},
      {"still resting", &signed_zeros, true, true, true},
      {"the receiver holds something", &zeros, false, false, true},
      {"and again at rest", &zeros, true, true, true},
      {"one faint sample is not silence", &faint, true, false, false},
      {"what came before no longer counts", &zeros, true, false, false},
      {"nor a second block", &zeros, true, false, false},
      {"a second heard again", &zeros, true, true, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const int before = asked;
    EXPECT_EQ(rest.passes(s.block->data(), s.block->size(), 100,
                          [&] {
                            ++asked;
                            return s.at_rest;
                          }),
              s.passes);
    EXPECT_EQ(asked - before, s.asks ? 1 : 0);
  }
  EXPECT_EQ(rest.passed(), 4u * 50u);
  // Clears the silence heard but keeps the total passed.
  rest.restart();
  EXPECT_FALSE(rest.passes(zeros.data(), zeros.size(), 100, [] { return true; })) << "a restart forgets the silence";
  EXPECT_EQ(rest.passed(), 4u * 50u);
}

}  // namespace
}  // namespace tandrel::platform
