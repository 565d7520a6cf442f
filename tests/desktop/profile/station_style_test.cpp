/*
 * Tests that settings stored in an INI file are recognised as one of the presets Community,
 * Careful or Performance, and that writing a preset touches the right keys. Where a file is
 * involved, a test sets raw keys and loads them into a StationStyleKeys for matching, or writes a
 * preset and reads the raw text back. StationStyleKeys serves both as a full picture and as a
 * partial change set, because its rows may be left unset. The bool passed to the load and write
 * calls tells whether HX48 belongs to the installation.
 */
#include "desktop/profile/station_style.h"

#include <QSettings>

#include <gtest/gtest.h>

#include <map>

#include "tests/desktop/profile/profile_test_support.h"

namespace {

using keldrin::test::readText;
using keldrin::test::ScratchRoot;
using namespace tandrel::desktop;

// Keeps the order of the rows, so comparing the result with a literal list checks the order of the
// differences as well as their ids.
std::vector<std::string> rowIds(const std::vector<StationStyleRow>& rows) {
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.emplace_back(r.id);
  return ids;
}

// The member order matters: `path` is built from `s`, and `settings` from `path`. Destruction runs
// the other way, so QSettings flushes its pending writes while `s` still exists.
struct StyleFile {
  ScratchRoot s;
  QString path = s.base() + "/style.ini";
  QSettings settings{path, QSettings::IniFormat};
  // The sync comes first so that pending writes reach the file and changes on disk are picked up.
  // Values are compared as text, so a bool reads "true" or "false" and a missing key is simply
  // absent from the map.
  std::map<QString, QString> keys() {
    settings.sync();
    std::map<QString, QString> out;
    for (const QString& k : settings.allKeys()) out[k] = settings.value(k).toString();
    return out;
  }
};

// Carry is a three-way summary of the forward flags: 0 when none is on, 1 when all are, 2 for a
// mixture. `counts` decides whether HX48 takes part.
TEST(StationStyles, CarryOfRelaySettings) {
  struct Case {
    bool fsq, ax, hx, counts;
    int carry;
  };
  // With FSQ and AX1200 on and HX48 off, the result is 2 if HX48 counts and 1 if it does not. HX48
  // alone gives 2 or 0 in the same way.
  const Case cases[] = {
      {false, false, false, true, 0}, {false, false, false, false, 0}, {false, false, true, true, 2},
      {false, false, true, false, 0}, {true, false, false, true, 2},   {true, false, true, false, 2},
      {false, true, false, true, 2},  {false, true, true, false, 2},   {true, true, true, true, 1},
      {true, true, true, false, 1},   {true, true, false, true, 2},    {true, true, false, false, 1},
  };
  for (const Case& c : cases) {
    RelaySettings r;
    r.forwardFsq = c.fsq;
    r.forwardAx1200 = c.ax;
    r.forwardHx48 = c.hx;
    EXPECT_EQ(relayCarryOf(r, c.counts), c.carry) << c.fsq << c.ax << c.hx << c.counts;
  }
}

TEST(StationStyles, AnEmptyFileIsCommunityExactly) {
  StyleFile f;
  const StationStyleKeys present = loadStationStyleKeys(f.settings, true);
  EXPECT_TRUE(stationStyleDifferences(stationStyleKeys(StationStyle::Community), present).empty());
  const StationStyleMatch m = matchStationStyle(present);
  EXPECT_EQ(m.style, StationStyle::Community);
  EXPECT_TRUE(m.exact);
  EXPECT_EQ(stationStyleSelectorText(m), "Community");
  // Loading reads every row.
  StationStyleKeys all = present;
  // These operands test whether a row holds a value, not what the value is, so a stored false or 0
  // would pass too.
  EXPECT_TRUE(all.autoreply && all.carry && all.forwardingAirtime && all.otherWaveforms && all.mailRetention);
}

TEST(StationStyles, OneChangedRowIsCustom) {
  StyleFile f;
  // One edited key is enough to lose the exact match, yet the nearest preset is still reported so
  // that the selector can name what the settings are based on.
  f.settings.setValue("station/sounding_min", 30);
  const StationStyleMatch m = matchStationStyle(loadStationStyleKeys(f.settings, true));
  EXPECT_EQ(m.style, StationStyle::Community);
  EXPECT_FALSE(m.exact);
  EXPECT_EQ(rowIds(m.differences), std::vector<std::string>{"sounding"});
  EXPECT_EQ(stationStyleSelectorText(m), "Custom (based on Community)");
  EXPECT_EQ(stationStyleRowLabel(m.differences.front().label), "Announce my presence");
}

TEST(StationStyles, CarefulIgnoresTheRowsItLeavesUnset) {
  StyleFile f;
  // Starting from an exact Careful file means that any difference found below must come from the
  // keys set afterwards.
  writeStationStyle(f.settings, StationStyle::Careful, true);
  // Rows Careful leaves alone, set to anything.
  f.settings.setValue("ax1200/maximum_relay_hops", 7);
  f.settings.setValue("relay/echo_station_interval_s", 999);
  f.settings.setValue("relay/echo_duplicate_min", 77);
  f.settings.setValue("relay/echo_one_transmission", false);
  f.settings.setValue("relay/echo_count_budget", false);
  f.settings.setValue("relay/forward_airtime_min", 9);
  f.settings.setValue("relay/forward_airtime_window_min", 40);
  f.settings.setValue("mail/retention_hours", 12);
  const StationStyleMatch m = matchStationStyle(loadStationStyleKeys(f.settings, true));
  EXPECT_EQ(m.style, StationStyle::Careful);
  EXPECT_TRUE(m.exact) << rowIds(m.differences).size();
}

// The match goes to the preset with the fewest differing rows. On equal counts the order is
// Community, Careful, Performance.
TEST(StationStyles, TiesGoToTheEarlierStyle) {
  const StationStyleKeys community = stationStyleKeys(StationStyle::Community);
  const StationStyleKeys careful = stationStyleKeys(StationStyle::Careful);
  const StationStyleKeys performance = stationStyleKeys(StationStyle::Performance);
  // Community with six of the twelve rows it differs from Careful in taken
  // from Careful: six rows from each.
  StationStyleKeys halfway = community;
  halfway.answerGroupReports = false;
  halfway.groupReportLimit = 15;
  halfway.carry = 0;
  halfway.answerRelayed = false;
  halfway.echoFor = EchoFor::Nobody;
  halfway.automaticAirtime = StationStyleAllowance{1, 10, false};
  // These two counts establish the tie. If a preset gains or loses a row they stop the test here,
  // before the match could pass or fail for another reason.
  ASSERT_EQ(stationStyleDifferences(community, halfway).size(), 6u);
  ASSERT_EQ(stationStyleDifferences(careful, halfway).size(), 6u);
  EXPECT_EQ(matchStationStyle(halfway).style, StationStyle::Community);
  EXPECT_FALSE(matchStationStyle(halfway).exact);

  // Performance with seven of its fourteen Careful differences undone.
  StationStyleKeys between = performance;
  between.answerGroupReports = false;
  between.groupReportLimit = 15;
  between.carry = 0;
  between.answerRelayed = false;
  between.echoFor = EchoFor::Nobody;
  between.automaticAirtime = StationStyleAllowance{1, 10, false};
  between.acceptCustody = false;
  ASSERT_EQ(stationStyleDifferences(careful, between).size(), 7u);
  ASSERT_EQ(stationStyleDifferences(performance, between).size(), 7u);
  // Community has to be further away than 7, otherwise it would win or share the tie and the
  // choice between Careful and Performance would go untested.
  ASSERT_GT(stationStyleDifferences(community, between).size(), 7u);
  EXPECT_EQ(matchStationStyle(between).style, StationStyle::Careful);
}

TEST(StationStyles, WritingCarefulOverCommunity) {
  StyleFile f;
  writeStationStyle(f.settings, StationStyle::Community, true);
  // This row is one Careful sets, so the 0 must be replaced by 20. The interval of 45 on the next
  // line belongs to a row Careful leaves unset and must survive.
  f.settings.setValue("library/files_per_day", 0);
  f.settings.setValue("relay/echo_station_interval_s", 45);
  writeStationStyle(f.settings, StationStyle::Careful, true);
  const auto k = f.keys();
  EXPECT_EQ(k.at("relay/forward_fsq"), "false");
  EXPECT_EQ(k.at("relay/forward_ax1200"), "false");
  EXPECT_EQ(k.at("relay/forward_hx48"), "false");
  // Careful has no value for the hops, so this 2 is what the Community write left behind.
  EXPECT_EQ(k.at("ax1200/maximum_relay_hops"), "2");
  EXPECT_EQ(k.at("relay/echo_station_interval_s"), "45");
  EXPECT_EQ(k.at("relay/echo_for"), "none");
  EXPECT_EQ(k.at("multi_receive/other_waveforms"), "listen");
  EXPECT_EQ(k.at("library/files_per_day"), "20");
  EXPECT_EQ(k.at("relay/automatic_airtime_min"), "1");
  EXPECT_EQ(k.at("channel/whole_clear_wait_s"), "120");
  // Writing it again changes nothing, and its change set is empty.
  const auto before = readText(f.path);
  // A change set holds just the rows that need writing, so it equals a default-constructed
  // StationStyleKeys when the file already agrees with the preset.
  EXPECT_EQ(stationStyleChanges(stationStyleKeys(StationStyle::Careful), loadStationStyleKeys(f.settings, true)),
            StationStyleKeys{});
  writeStationStyle(f.settings, StationStyle::Careful, true);
  // QSettings delays its writes, so without this sync the file could look unchanged merely because
  // nothing had been flushed yet.
  f.settings.sync();
  EXPECT_EQ(readText(f.path), before);
}

TEST(StationStyles, OnlyChangedWaitsAndWaveformsAreWritten) {
  StyleFile f;
  writeStationStyle(f.settings, StationStyle::Community, true);
  const auto k = f.keys();
  // Community's wait and other-waveforms choice are what a missing key reads as.
  EXPECT_EQ(k.count("channel/whole_clear_wait_s"), 0u);
  EXPECT_EQ(k.count("multi_receive/other_waveforms"), 0u);
  // Once a different value is stored, leaving the key alone would no longer give Community's
  // choice, so this time the default has to be written out.
  f.settings.setValue("multi_receive/other_waveforms", "listen");
  writeStationStyle(f.settings, StationStyle::Community, true);
  EXPECT_EQ(f.keys().at("multi_receive/other_waveforms"), "answer");
}

TEST(StationStyles, SomeCarryAndAnInstallationWithoutHx48) {
  StyleFile f;
  StationStyleKeys keys;
  keys.carry = 2;  // Some: no forward flag changes
  keys.relayHops = 4;
  RelaySettings r;
  r.forwardFsq = true;
  r.forwardAx1200 = false;
  saveRelaySettings(f.settings, r);
  // Removing the key makes its absence meaningful: if it is there after a write with HX48
  // excluded, that write created it.
  f.settings.remove("relay/forward_hx48");
  writeStationStyleKeys(f.settings, keys, false);
  const auto k = f.keys();
  EXPECT_EQ(k.at("relay/forward_fsq"), "true");
  EXPECT_EQ(k.at("relay/forward_ax1200"), "false");
  EXPECT_EQ(k.at("ax1200/maximum_relay_hops"), "4");
  EXPECT_EQ(k.count("relay/forward_hx48"), 0u);
  // Carry 1 turns on the flags that count, so AX1200 goes from false to true while the HX48 key
  // still stays out of the file.
  keys.carry = 1;
  writeStationStyleKeys(f.settings, keys, false);
  EXPECT_EQ(f.keys().at("relay/forward_ax1200"), "true");
  EXPECT_EQ(f.keys().count("relay/forward_hx48"), 0u);
}

// A limit that is not accepted becomes 5, whether it is a number such as 7 or text. It is not
// moved to the nearest accepted value: 45 also ends as 5, although 30 is accepted.
TEST(StationStyles, GroupReportLimitAndAirtimeAreKeptInRange) {
  StyleFile f;
  f.settings.setValue("station/group_signal_report_limit_minutes", 7);
  EXPECT_EQ(*loadStationStyleKeys(f.settings, true).groupReportLimit, 5);
  f.settings.setValue("station/group_signal_report_limit_minutes", "soon");
  EXPECT_EQ(*loadStationStyleKeys(f.settings, true).groupReportLimit, 5);
  f.settings.setValue("station/group_signal_report_limit_minutes", 30);
  EXPECT_EQ(*loadStationStyleKeys(f.settings, true).groupReportLimit, 30);
  StationStyleKeys keys;
  keys.groupReportLimit = 45;
  keys.automaticAirtime = StationStyleAllowance{90, 120, false};
  writeStationStyleKeys(f.settings, keys, true);
  const auto k = f.keys();
  EXPECT_EQ(k.at("station/group_signal_report_limit_minutes"), "5");
  // `keys` never sets this row or the forwarding airtime checked below, but both are in the file
  // after the write. A missing key would make `at` throw and fail the test.
  EXPECT_EQ(k.at("station/answer_group_signal_reports"), "true");
  // The allowance of 90 minutes in a window of 120 is cut to 60 in 60, so both parts are limited.
  EXPECT_EQ(k.at("relay/automatic_airtime_min"), "60");
  EXPECT_EQ(k.at("relay/automatic_airtime_window_min"), "60");
  EXPECT_EQ(k.at("relay/forward_airtime_min"), "3");
}

TEST(StationStyles, NamesAndPresetsOfUnknownStyles) {
  EXPECT_EQ(stationStyleName(StationStyle::Careful), "Careful");
  EXPECT_EQ(stationStyleName(static_cast<StationStyle>(7)), "Community");
  EXPECT_TRUE(stationStyleSummary(static_cast<StationStyle>(-1)).endsWith("These are the defaults."));
  // An unknown value takes Community's name but not its preset: it yields five switches set to
  // true and `hfRule` 0, with the other rows unset.
  const StationStyleKeys common = stationStyleKeys(static_cast<StationStyle>(3));
  StationStyleKeys expected;
  expected.autoreply = expected.answerHeardList = expected.answerSoftwareVersion = expected.allowRelay =
      expected.mailbox = true;
  expected.hfRule = 0;
  EXPECT_EQ(common, expected);
  // The table order of the differences.
  EXPECT_EQ(rowIds(stationStyleDifferences(stationStyleKeys(StationStyle::Performance),
                                           stationStyleKeys(StationStyle::Community))),
            (std::vector<std::string>{"group_report_limit", "relay_hops", "echo_length", "automatic_airtime",
                                      "forwarding_airtime", "mail_announce", "mail_retention", "library_budget",
                                      "library_max", "sounding"}));
}

}  // namespace
