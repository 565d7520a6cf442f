/*
 * Checks the table of FSQ modes and the lookups built on it. Each mode's enum value is its index
 * in the table, and both the derived records and the lookup by mode depend on that order. The
 * tests go from the raw rows to the derived figures, then to the searches by speed and lanes or by
 * label, and last to the payload check rule. Values outside the table are tried along the way,
 * since a mode may come from a plain integer.
 */
#include "core/fsq/fsq_mode.h"

#include <gtest/gtest.h>

#include <string>

namespace tandrel {
namespace {

// A row inserted or moved without the same change to the enum would give a mode another mode's
// figures. The two spot checks catch rows whose contents were swapped while the mode column stayed
// in order.
TEST(FsqMode, TableRowsMatchTheirModes) {
  for (std::size_t i = 0; i < kSpecs.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(kSpecs[i].mode), i);
  }
  EXPECT_EQ(kSpecs[static_cast<std::size_t>(FsqMode::fsq6)].label, "FSQ-6");
  EXPECT_EQ(kSpecs[static_cast<std::size_t>(FsqMode::fsq42)].lanes, 7u);
}

// Figures scale with the lanes from the one-lane mode of the same speed. FSQ-6W is two lanes at
// baud3: 2 * 2.9296875 = 5.859375 baud, 2 * 8.7890625 = 17.578125 Hz spacing and 2 * 302.0390625 =
// 604.078125 Hz occupied, so the ratio of spacing to baud stays 3. The penalty is 10 log10 of the
// lanes, 3.0103 dB for two. From three lanes on a mode takes the whole channel.
TEST(FsqMode, DerivedRecordsHoldTheTableValues) {
  struct Row {
    const char* label;
    Speed speed;
    unsigned lanes;
    double baud, spacing, ratio, occupied, nominal, penalty_db;
    bool single_lane, whole_channel;
    const char* width;
    FsqModeChannel channel;
  };
  const Row rows[] = {
      {"FSQ-2", Speed::baud2, 1, 1.953125, 8.7890625, 4.5, 298.0390625, 430, 0, true, false, "430 Hz", FsqModeChannel::classic},
      {"FSQ-3", Speed::baud3, 1, 2.9296875, 8.7890625, 3.0, 302.0390625, 430, 0, true, false, "430 Hz", FsqModeChannel::classic},
      {"FSQ-4.5", Speed::baud4_5, 1, 3.90625, 8.7890625, 2.25, 308.0390625, 430, 0, true, false, "430 Hz", FsqModeChannel::classic},
      {"FSQ-6", Speed::baud6, 1, 5.859375, 8.7890625, 1.5, 314.0390625, 430, 0, true, false, "430 Hz", FsqModeChannel::classic},
      {"FSQ-6W", Speed::baud3, 2, 5.859375, 17.578125, 3.0, 604.078125, 860, 3.0103, false, false, "860 Hz", FsqModeChannel::any_band},
      {"FSQ-12", Speed::baud4_5, 3, 11.71875, 26.3671875, 2.25, 924.1171875, 1290, 4.7712, false, true, "1.3 kHz", FsqModeChannel::any_band},
      {"FSQ-16", Speed::baud4_5, 4, 15.625, 35.15625, 2.25, 1232.15625, 1720, 6.0206, false, true, "1.7 kHz", FsqModeChannel::quiet_band},
      {"FSQ-20", Speed::baud4_5, 5, 19.53125, 43.9453125, 2.25, 1540.1953125, 2150, 6.9897, false, true, "2.2 kHz", FsqModeChannel::quiet_band},
      {"FSQ-30", Speed::baud6, 5, 29.296875, 43.9453125, 1.5, 1570.1953125, 2150, 6.9897, false, true, "2.2 kHz", FsqModeChannel::strong_signal},
      {"FSQ-36", Speed::baud6, 6, 35.15625, 52.734375, 1.5, 1884.234375, 2580, 7.7815, false, true, "2.6 kHz", FsqModeChannel::strong_signal},
      {"FSQ-42", Speed::baud6, 7, 41.015625, 61.5234375, 1.5, 2198.2734375, 3010, 8.4510, false, true, "3.0 kHz", FsqModeChannel::strong_signal},
  };
  const auto modes = fsq_modes();
  // Stops the test here on a mismatch, since the loop indexes rows by the position in modes.
  ASSERT_EQ(modes.size(), std::size(rows));
  for (std::size_t i = 0; i < modes.size(); ++i) {
    const FsqModeInfo& info = modes[i];
    const Row& row = rows[i];
    SCOPED_TRACE(row.label);
    EXPECT_EQ(static_cast<std::size_t>(info.mode), i);
    // Compares addresses: the lookup must hand out the stored record itself, not a copy.
    EXPECT_EQ(&fsq_mode_info(info.mode), &info);
    EXPECT_EQ(info.label, row.label);
    EXPECT_EQ(info.speed, row.speed);
    EXPECT_EQ(info.lanes, row.lanes);
    // Exact comparison of doubles works because these figures are binary fractions that a double
    // holds without rounding. Only the penalty, a logarithm written to four decimals, needs a
    // tolerance, half a unit of its last place.
    EXPECT_EQ(info.baud, row.baud);
    EXPECT_EQ(info.tone_spacing_hz, row.spacing);
    EXPECT_EQ(info.spacing_per_baud, row.ratio);
    EXPECT_EQ(info.occupied_hz, row.occupied);
    EXPECT_EQ(info.nominal_width_hz, row.nominal);
    EXPECT_NEAR(info.lane_penalty_db, row.penalty_db, 5e-5);
    EXPECT_EQ(info.single_lane, row.single_lane);
    EXPECT_EQ(info.whole_channel, row.whole_channel);
    EXPECT_EQ(fsq_mode_is_whole_channel(info.mode), row.whole_channel);
    EXPECT_EQ(info.width_text, row.width);
    EXPECT_EQ(info.channel, row.channel);
  }
}

// Only the mode, speed and lane count have meaningful defaults. The derived fields stay empty, so
// single_lane is false although lanes is 1, and such a record must not stand in for the real one
// from the table.
TEST(FsqMode, DefaultRecordIsAnEmptyFsq3) {
  const FsqModeInfo info;
  EXPECT_EQ(info.mode, FsqMode::fsq3);
  EXPECT_EQ(info.speed, Speed::baud3);
  EXPECT_EQ(info.lanes, 1u);
  EXPECT_TRUE(info.label.empty());
  EXPECT_EQ(info.baud, 0.0);
  EXPECT_FALSE(info.single_lane);
  EXPECT_FALSE(info.whole_channel);
}

// The table has rows 0 to 10, so 11 is the first value past it. The fallback is the FSQ-3 record
// itself, and the two predicates answer as they do for FSQ-3 instead of reading beyond the end.
TEST(FsqMode, ValuesPastTheTableReadAsFsq3) {
  for (const int raw : {11, 200, 255}) {
    const auto mode = static_cast<FsqMode>(raw);
    EXPECT_EQ(&fsq_mode_info(mode), &fsq_mode_info(FsqMode::fsq3)) << raw;
    EXPECT_FALSE(fsq_mode_is_whole_channel(mode)) << raw;
    EXPECT_FALSE(fsq_mode_sends_payload_crc(mode, false)) << raw;
  }
}

// The pair decides, not the lanes alone: five lanes are FSQ-20 at baud4_5 but FSQ-30 at baud6.
// Zero lanes count as one. A pair without a row gives no mode rather than the nearest one, as with
// two lanes at baud4_5.
TEST(FsqMode, ForSpeedAndLanes) {
  struct Case {
    Speed speed;
    unsigned lanes;
    std::optional<FsqMode> mode;
  };
  const Case cases[] = {
      {Speed::baud3, 0, FsqMode::fsq3},   {Speed::baud3, 1, FsqMode::fsq3},  {Speed::baud3, 2, FsqMode::fsq6w},
      {Speed::baud4_5, 2, std::nullopt},  {Speed::baud2, 3, std::nullopt},   {Speed::baud4_5, 5, FsqMode::fsq20},
      {Speed::baud6, 5, FsqMode::fsq30},  {Speed::baud6, 7, FsqMode::fsq42}, {Speed::baud6, 8, std::nullopt},
      {static_cast<Speed>(9), 1, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fsq_mode_for(c.speed, c.lanes), c.mode) << static_cast<int>(c.speed) << "/" << c.lanes;
  }
}

// Case is ignored but nothing else is: spaces are not trimmed and the hyphen is required. The
// match is on the whole label, or "FSQ-6" and "FSQ-6W" could be confused.
TEST(FsqMode, FromLabel) {
  struct Case {
    const char* label;
    std::optional<FsqMode> mode;
  };
  const Case cases[] = {
      {"FSQ-4.5", FsqMode::fsq4_5}, {"fsq-6w", FsqMode::fsq6w}, {"FSQ-42", FsqMode::fsq42},
      {"FSQ-6", FsqMode::fsq6},     {" FSQ-6", std::nullopt},   {"FSQ-6 ", std::nullopt},
      {"FSQ6", std::nullopt},       {"FSQ-7", std::nullopt},    {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fsq_mode_from_label(c.label), c.mode) << c.label;
  // Every label reads back to its own row.
  for (const auto& info : fsq_modes()) EXPECT_EQ(fsq_mode_from_label(info.label), info.mode) << info.label;
}

TEST(FsqMode, ChannelNotes) {
  EXPECT_EQ(fsq_mode_channel_note(FsqModeChannel::classic), "FSQCall");
  EXPECT_EQ(fsq_mode_channel_note(FsqModeChannel::any_band), "any band");
  EXPECT_EQ(fsq_mode_channel_note(FsqModeChannel::quiet_band), "quiet band");
  EXPECT_EQ(fsq_mode_channel_note(FsqModeChannel::strong_signal), "strong clean signal");
  // Four is one past the last channel kind and gives an empty note.
  EXPECT_TRUE(fsq_mode_channel_note(static_cast<FsqModeChannel>(4)).empty());
}

// The caller's choice counts only for single-lane modes. With two or more lanes the check is sent
// even when the choice is false.
TEST(FsqMode, PayloadCheckIsForcedOnForMultiLaneModes) {
  struct Case {
    FsqMode mode;
    bool choice;
    bool sends;
  };
  const Case cases[] = {
      {FsqMode::fsq3, false, false}, {FsqMode::fsq3, true, true},   {FsqMode::fsq2, false, false},
      {FsqMode::fsq6w, false, true}, {FsqMode::fsq12, false, true}, {FsqMode::fsq42, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fsq_mode_sends_payload_crc(c.mode, c.choice), c.sends) << static_cast<int>(c.mode) << c.choice;
  }
}

}  // namespace
}  // namespace tandrel
