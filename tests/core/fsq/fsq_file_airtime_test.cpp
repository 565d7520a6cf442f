#include "core/fsq/fsq_file_airtime.h"

#include <gtest/gtest.h>

namespace tandrel {
namespace {

std::optional<FsqFileAirtime> airtimeOf(FsqMode mode, std::uint64_t size) {
  return fsq_file_airtime(mode, size, "notes.txt", "text/plain", "ab1cd", "w1aw");
}

// The sizes the engine sends its blocks in, which the figures count.
TEST(FsqFileAirtime, BlocksGrowWithTheSpeedFromThirtyTwoBytes) {
  const std::pair<std::optional<FsqMode>, std::uint16_t> cases[] = {
      {FsqMode::fsq2, 32}, {FsqMode::fsq3, 32}, {FsqMode::fsq4_5, 32},  {FsqMode::fsq6, 60},
      {FsqMode::fsq12, 160}, {FsqMode::fsq42, 512}, {std::nullopt, 64},
  };
  for (const auto& [mode, bytes] : cases) {
    SCOPED_TRACE(mode ? static_cast<int>(*mode) : -1);
    EXPECT_EQ(fsq_file_block_bytes(mode), bytes);
  }
}

TEST(FsqFileAirtime, CountsEveryMessageOfTheTransfer) {
  EXPECT_FALSE(airtimeOf(FsqMode::fsq3, 0).has_value()) << "an empty file is not sent";
  const auto one = airtimeOf(FsqMode::fsq3, 32);
  const auto two = airtimeOf(FsqMode::fsq3, 33);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->blocks, 1U);
  EXPECT_EQ(two->blocks, 2U);
  // The second block holds one byte: its message is short, but it is one.
  EXPECT_GT(two->blocks_seconds - one->blocks_seconds, 5.0);
  EXPECT_LT(two->blocks_seconds - one->blocks_seconds, one->blocks_seconds);
  EXPECT_EQ(one->offer_seconds, two->offer_seconds);
  EXPECT_GT(one->total_seconds(), one->offer_seconds + one->blocks_seconds);
  // After every fourth block the sender asks which arrived, and waits for
  // the answer: the fifth block costs a question and an answer more.
  const auto three = airtimeOf(FsqMode::fsq3, 3 * 32);
  const auto four = airtimeOf(FsqMode::fsq3, 4 * 32);
  const auto five = airtimeOf(FsqMode::fsq3, 5 * 32);
  ASSERT_TRUE(three && four && five);
  const double fourth = four->blocks_seconds - three->blocks_seconds;
  const double fifth = five->blocks_seconds - four->blocks_seconds;
  EXPECT_GT(fifth, fourth + 20.0);
  // A longer name makes a longer offer.
  const auto named = fsq_file_airtime(FsqMode::fsq3, 32, "a-much-longer-name-for-the-notes.txt", "text/plain",
                                      "ab1cd", "w1aw");
  ASSERT_TRUE(named);
  EXPECT_GT(named->offer_seconds, one->offer_seconds);
}

TEST(FsqFileAirtime, AFasterModeSendsTheSameFileSooner) {
  const FsqMode slowestFirst[] = {FsqMode::fsq2, FsqMode::fsq3, FsqMode::fsq4_5, FsqMode::fsq6,
                                  FsqMode::fsq12, FsqMode::fsq42};
  double previous = 0.0;
  for (const FsqMode mode : slowestFirst) {
    SCOPED_TRACE(static_cast<int>(mode));
    const auto air = airtimeOf(mode, 1024);
    ASSERT_TRUE(air);
    if (previous > 0.0) {
      EXPECT_LT(air->total_seconds(), previous);
    }
    previous = air->total_seconds();
  }
}

}  // namespace
}  // namespace tandrel
