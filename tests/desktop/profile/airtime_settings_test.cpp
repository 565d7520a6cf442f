/*
 * Checks that stored relay airtime limits load into a usable settings value, whatever the file
 * holds. Each case fills an ini file of its own and compares the whole loaded struct, so a key
 * that disturbs a neighbouring field shows up too.
 */
#include "desktop/profile/airtime_settings.h"

#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>

namespace {

using tandrel::desktop::AirtimeSettings;
using tandrel::desktop::loadAirtimeSettings;

// The expected value lists minutes, window and unlimited flag for automatic traffic, then the same
// three for forwarding.
struct AirtimeCase {
  const char* name;
  std::map<QString, QVariant> stored;
  AirtimeSettings expected;
};

// The window is held to 1..60 and the minutes to 1..window, so the window has to be settled first:
// 90 in 120 becomes 60 in 60, and 25 with the default window of 10 becomes 10.
TEST(AirtimeSettings, LoadsWithDefaultsAndClamps) {
  const AirtimeSettings defaults;
  const std::vector<AirtimeCase> cases = {
      {"empty file: the defaults", {}, {2, 10, false, 3, 10, false}},
      {"stored values as they are",
       {{"relay/automatic_airtime_min", 5},
        {"relay/automatic_airtime_window_min", 30},
        {"relay/automatic_airtime_unlimited", true},
        {"relay/forward_airtime_min", 1},
        {"relay/forward_airtime_window_min", 1},
        {"relay/forward_airtime_unlimited", true}},
       {5, 30, true, 1, 1, true}},
      {"window above 60 and minutes above the window",
       {{"relay/automatic_airtime_min", 90}, {"relay/automatic_airtime_window_min", 120}},
       {60, 60, false, 3, 10, false}},
      {"minutes above a default window", {{"relay/forward_airtime_min", 25}}, {2, 10, false, 10, 10, false}},
      {"zero and negative values lifted to 1",
       {{"relay/automatic_airtime_min", 0}, {"relay/forward_airtime_window_min", -4}},
       {1, 10, false, 1, 1, false}},
      {"text that is not a number reads as 0, then 1",
       {{"relay/automatic_airtime_min", "lots"}, {"relay/automatic_airtime_window_min", "x"}},
       {1, 1, false, 3, 10, false}},
  };
  for (const AirtimeCase& c : cases) {
    QTemporaryDir dir;
    QSettings settings(dir.filePath("t.ini"), QSettings::IniFormat);
    for (const auto& [key, value] : c.stored) settings.setValue(key, value);
    EXPECT_EQ(loadAirtimeSettings(settings), c.expected) << c.name;
  }
  EXPECT_EQ(defaults, (AirtimeSettings{2, 10, false, 3, 10, false}));
}

TEST(AirtimeSettings, TravelsAsAMetaTypeWithEquality) {
  const AirtimeSettings a{4, 10, false, 6, 10, true};
  const QVariant v = QVariant::fromValue(a);
  EXPECT_EQ(v.value<AirtimeSettings>(), a);
  // A variant that cannot convert yields a default value, so the sample must differ from the
  // defaults.
  EXPECT_NE(v.value<AirtimeSettings>(), AirtimeSettings{});
}

}  // namespace
