/*
 * Checks the upgrade of a profile's settings file and which file an AppSettings object works on.
 * The migration tests compare keys or file text before and after, so they also catch keys that are
 * added or lost by mistake. The profile tests depend on order: the active profile at the moment an
 * AppSettings is made decides its file.
 */
#include <QFileInfo>
#include <QSettings>

#include <gtest/gtest.h>

#include <map>

#include "desktop/profile/app_paths.h"
#include "tests/desktop/profile/profile_test_support.h"

namespace {

using keldrin::test::readText;
using keldrin::test::ScratchRoot;
namespace paths = tandrel::desktop::paths;
using tandrel::desktop::AppSettings;

using SettingsFileKeys = std::map<QString, QString>;

// Turns every value into text, so that a bool the migration writes compares equal to the "true" or
// "false" in the tables.
SettingsFileKeys keysOf(QSettings& settings) {
  SettingsFileKeys keys;
  for (const QString& key : settings.allKeys()) keys[key] = settings.value(key).toString();
  return keys;
}

TEST(SettingsFile, WaveformWideKeysAreCopiedOnlyWhenMissing) {
  struct Case {
    const char* name;
    SettingsFileKeys before;
    SettingsFileKeys added;  // keys the migration must add, with their text
  };
  // The verified flag is derived, not copied: only delivery 2 gives true, any other stored text
  // gives false, and without the old key nothing is written.
  const std::vector<Case> cases = {
      {"receive files copied", {{"ax1200/receive_files", "false"}}, {{"files/receive", "false"}}},
      {"a present new key stays", {{"ax1200/receive_files", "false"}, {"files/receive", "true"}}, {}},
      {"every quota and limit",
       {{"ax1200/incoming_quota_mib", "50"},
        {"ax1200/outgoing_quota_mib", "20"},
        {"ax1200/max_incoming_transfers", "3"},
        {"ax1200/max_incoming_per_sender", "1"},
        {"ax1200/max_outgoing_files", "9"}},
       {{"files/incoming_quota_mib", "50"},
        {"files/outgoing_quota_mib", "20"},
        {"files/max_incoming_transfers", "3"},
        {"files/max_incoming_per_sender", "1"},
        {"files/max_outgoing_files", "9"}}},
      {"delivery 2 is verified", {{"ax1200/default_delivery", "2"}}, {{"chat/default_verified", "true"}}},
      {"delivery 1 is not", {{"ax1200/default_delivery", "1"}}, {{"chat/default_verified", "false"}}},
      {"a text that is no number is not", {{"ax1200/default_delivery", "two"}}, {{"chat/default_verified", "false"}}},
      {"no delivery key, no verified key", {}, {}},
  };
  for (const Case& c : cases) {
    ScratchRoot s;
    QSettings settings(s.base() + "/t.ini", QSettings::IniFormat);
    for (const auto& [k, v] : c.before) settings.setValue(k, v);
    tandrel::desktop::migrateUniformSettings(settings);
    // The old keys must survive the migration. Since the whole maps are compared, a key that is in
    // neither list fails the case as well.
    SettingsFileKeys expected = c.before;
    expected.insert(c.added.begin(), c.added.end());
    EXPECT_EQ(keysOf(settings), expected) << c.name;
  }
}

TEST(SettingsFile, UpgradeAddsTheHeardListAnswerAndRepeatsToNothing) {
  ScratchRoot s;
  paths::setActiveProfile("home");
  {
    // The inner block ends the object's life before the file is read, so its changes have reached
    // the disk by then.
    AppSettings settings;
    settings.setValue("ax1200/receive_files", false);
    tandrel::desktop::upgradeProfileSettings(settings);
  }
  const std::string first = readText(paths::configFile());
  EXPECT_NE(first.find("answer_heard_list=true"), std::string::npos);
  EXPECT_NE(first.find("[files]\nreceive=false"), std::string::npos);
  EXPECT_NE(first.find("schema=1"), std::string::npos);
  {
    AppSettings settings;
    tandrel::desktop::upgradeProfileSettings(settings);
  }
  // Comparing the full text shows that a second upgrade changes nothing, not even the order of
  // keys.
  EXPECT_EQ(readText(paths::configFile()), first);

  // A stored false stays false.
  {
    AppSettings settings;
    settings.setValue("station/answer_heard_list", false);
    tandrel::desktop::upgradeProfileSettings(settings);
  }
  EXPECT_NE(readText(paths::configFile()).find("answer_heard_list=false"), std::string::npos);
}

TEST(SettingsFile, FollowsTheProfileActiveWhenMade) {
  ScratchRoot s;
  {
    AppSettings settings;
    settings.setValue("station/mycall", "ROOTCALL");
  }
  EXPECT_NE(readText(s.root() + "/tandrel.ini").find("mycall=ROOTCALL"), std::string::npos);
  paths::setActiveProfile("field");
  AppSettings acrossTheSwitch;  // made after the switch: the new profile's file
  acrossTheSwitch.setValue("station/mycall", "FIELD");
  // This object lives on, so its change has to be written out before the file is read directly.
  acrossTheSwitch.sync();
  EXPECT_NE(readText(s.root() + "/profiles/field/tandrel.ini").find("mycall=FIELD"), std::string::npos);
  // The root profile's file must not pick up a value written after the switch.
  EXPECT_EQ(readText(s.root() + "/tandrel.ini").find("FIELD"), std::string::npos);
  // Two objects on one file see each other's changes at once.
  AppSettings other;
  EXPECT_EQ(other.value("station/mycall").toString(), "FIELD");
}

}  // namespace
