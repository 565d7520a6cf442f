/*
 * Tests the sharing settings in three steps: which stations a publish list names, how the settings
 * are loaded, bounded and saved, and what folder names and texts are made from them. The matching
 * tests need no stored state. The loading tests write single keys or a whole object to the
 * settings store and read them back through load(), with an EngineScratch around each run.
 */
#include "desktop/engine/services/shared_files_settings.h"

#include <gtest/gtest.h>

namespace {

struct PublishCase {
  const char* list;
  const char* station;
  bool matches;
};

// Case and outer blanks are ignored. An SSID is a dash and one or two digits after a callsign:
// "N0CALL-15" is also tried as "N0CALL" and matches the bare entry, while "N0CALL-123" is compared
// whole and matches only the same text.
TEST(SharedFilesPublishMatches, NamesTheStation) {
  const PublishCase cases[] = {
        // An entry without an SSID takes the callsign from any SSID.
        PublishCase{"n0call", "N0CALL", true}, PublishCase{"N0CALL", "n0call-7", true},
        PublishCase{"n0call", "N0CALL-15", true},
        // An entry with an SSID names only that station.
        PublishCase{"n0call-7", "N0CALL-7", true}, PublishCase{"n0call-7", "N0CALL", false},
        PublishCase{"n0call-7", "N0CALL-8", false},
        // Runs of commas, semicolons and white space separate entries.
        PublishCase{"  q9abc,,;  n0call\tk1xyz ", "k1xyz", true}, PublishCase{"q9abc;;n0call", " N0CALL ", true},
        // Not an SSID: three digits or a letter after the dash, or a dash first.
        PublishCase{"n0call", "N0CALL-123", false}, PublishCase{"n0call-123", "N0CALL-123", true},
        PublishCase{"n0call", "N0CALL-A", false}, PublishCase{"-7", "-7", true},
        // An empty station matches nothing, not even an empty list entry.
        PublishCase{"n0call", "   ", false}, PublishCase{"", "", false}, PublishCase{"", "N0CALL", false},
        // A prefix is not a match.
        PublishCase{"n0cal", "N0CALL", false}, PublishCase{"n0call", "N0CAL", false}};
  for (const PublishCase& c : cases) {
    EXPECT_EQ(tandrel::desktop::sharedFilesPublishMatches(QString::fromUtf8(c.list), QString::fromUtf8(c.station)),
              c.matches)
        << "list '" << c.list << "' station '" << c.station << "'";
  }
}

}  // namespace

#include "desktop/profile/app_paths.h"
#include "tests/desktop/engine/engine_test_support.h"

namespace {

using tandrel::desktop::AppSettings;
using tandrel::desktop::SharedFilesSettings;

TEST(SharedFilesSettings, LoadsDefaultsAndBoundsFromTheSettingsFile) {
  struct Case {
    // A null key means that nothing is written, so the row checks a default.
    const char* key;
    QVariant value;
    // A plain function pointer, which a lambda without captures converts to. Bools and the publish
    // mode are cast to int so that one table can hold every field.
    int (*read)(const SharedFilesSettings&);
    int expected;
  };
  // Values below a bound are raised to it: a timeout of 2 becomes 5, and negative sizes and
  // intervals become 0. A publish list stored without a mode gives mode 1. Mode words are
  // case-sensitive, so "Everyone" falls back to 0 where "everyone" gives 2.
  const Case cases[] = {
      {nullptr, {}, [](const SharedFilesSettings& s) { return s.maxFileKb; }, 256},
      {nullptr, {}, [](const SharedFilesSettings& s) { return s.approvalTimeoutS; }, 120},
      {nullptr, {}, [](const SharedFilesSettings& s) { return s.audience; }, 1},
      {nullptr, {}, [](const SharedFilesSettings& s) { return int(s.autoServe); }, 1},
      {nullptr, {}, [](const SharedFilesSettings& s) { return s.filesPerDay; }, 20},
      {"library/approval_timeout_s", 2, [](const SharedFilesSettings& s) { return s.approvalTimeoutS; }, 5},
      {"library/max_file_kb", -3, [](const SharedFilesSettings& s) { return s.maxFileKb; }, 0},
      {"library/min_interval_s", -1, [](const SharedFilesSettings& s) { return s.minIntervalS; }, 0},
      {"library/publish_from", QStringLiteral("N0CALL"), [](const SharedFilesSettings& s) { return int(s.publishMode); }, 1},
      {"library/publish_mode", QStringLiteral("Everyone"), [](const SharedFilesSettings& s) { return int(s.publishMode); }, 0},
      {"library/publish_mode", QStringLiteral("everyone"), [](const SharedFilesSettings& s) { return int(s.publishMode); }, 2},
  };
  for (const Case& c : cases) {
    // A new scratch for each row, so that a key written by one row does not reach the next. The
    // publish_from row, for example, relies on no mode being stored.
    keldrin::test::EngineScratch scratch;
    if (c.key) AppSettings().setValue(QString::fromUtf8(c.key), c.value);
    EXPECT_EQ(c.read(SharedFilesSettings::load()), c.expected) << (c.key ? c.key : "defaults");
  }
  keldrin::test::EngineScratch scratch;
  const SharedFilesSettings d = SharedFilesSettings::load();
  EXPECT_FALSE(d.enabled);
  EXPECT_EQ(d.publishSubfolder, QStringLiteral("Received"));
  EXPECT_FALSE(d.subfolders);
}

TEST(SharedFilesSettings, SaveThenLoadGivesTheSameChoices) {
  keldrin::test::EngineScratch scratch;
  SharedFilesSettings s;
  s.enabled = true;
  // The blanks around the folder and the list are there to be trimmed; the one after the comma
  // inside the list stays.
  s.folder = QStringLiteral("  /srv/shared  ");
  s.audience = 2;
  s.allowlist = QStringLiteral(" n0call, k1abc ");
  s.autoServe = false;
  s.publishMode = 2;
  s.publishSubfolder = QStringLiteral("In");
  s.subfolders = true;
  s.maxFileKb = 512;
  s.mbPerDay = 3;
  s.filesPerDay = 7;
  s.concurrent = 2;
  s.minIntervalS = 30;
  s.approvalTimeoutS = 60;
  s.save();
  const SharedFilesSettings r = SharedFilesSettings::load();
  EXPECT_EQ(r.folder, QStringLiteral("/srv/shared"));
  EXPECT_EQ(r.allowlist, QStringLiteral("n0call, k1abc"));
  EXPECT_EQ(std::tie(r.enabled, r.audience, r.autoServe, r.publishMode, r.subfolders),
            std::make_tuple(true, 2, false, std::uint8_t{2}, true));
  EXPECT_EQ(std::tie(r.maxFileKb, r.mbPerDay, r.filesPerDay, r.concurrent, r.minIntervalS, r.approvalTimeoutS),
            std::make_tuple(512, 3, 7, 2, 30, 60));
  // The subfolder is joined on because subfolders is true.
  EXPECT_EQ(r.publishFolder(), QStringLiteral("/srv/shared/In"));
  EXPECT_TRUE(r.advertisable());
  // The setting is in units of 1024 bytes, so 512 becomes 524,288.
  EXPECT_EQ(r.maximumFileBytes(), 512U * 1024U);
  // Mode 2 accepts any station that has a name, even one that is not in a list. A blank name is
  // refused still.
  EXPECT_TRUE(r.publishesFrom(QStringLiteral("anyone")));
  EXPECT_FALSE(r.publishesFrom(QStringLiteral("  ")));
}

TEST(SharedFilesSettings, SubfolderNamesSummariesAndCounts) {
  struct Case {
    const char* name;
    const char* folder;
  };
  // A name that cannot serve as a single folder is replaced whole, not repaired: "a/b" gives
  // "Received", not "ab". The same goes for a trailing dot and for a tab inside the name. Only
  // outer blanks are removed from a good name.
  const Case cases[] = {{"", "Received"},     {"   ", "Received"}, {".", "Received"},   {"..", "Received"},
                        {"in.", "Received"},  {"a/b", "Received"}, {"c:d", "Received"}, {"a|b", "Received"},
                        {" Inbox ", "Inbox"}, {"x\ty", "Received"}};
  for (const Case& c : cases) {
    EXPECT_EQ(tandrel::desktop::sharedFilesPublishSubfolder(QString::fromUtf8(c.name)), QString::fromUtf8(c.folder))
        << c.name;
  }
  SharedFilesSettings off;
  off.subfolders = false;
  off.folder = QStringLiteral("/srv/shared");
  off.publishSubfolder = QStringLiteral("Elsewhere");
  // With subfolders off the name "Elsewhere" is kept in the settings but not used.
  EXPECT_EQ(off.publishFolder(), QStringLiteral("/srv/shared"));
  off.audience = 2;
  off.enabled = true;
  // Being enabled with a folder is not enough. The round trip above is advertisable with the same
  // audience, but it also has an allowlist, which is left at its default here.
  EXPECT_FALSE(off.advertisable());
  // While sharing is off the count of 3 is not shown.
  EXPECT_EQ(tandrel::desktop::sharedFilesSummary(SharedFilesSettings{}, 3), QStringLiteral("File sharing: Off"));
  SharedFilesSettings on;
  on.enabled = true;
  // The "b" at position 30 falls in the part that is cut. Of the 48 characters allowed one is the
  // ellipsis, which leaves 23 in front and 24 behind, so positions 23 to 35 go.
  on.folder = QString(60, QLatin1Char('a')).replace(30, 1, QLatin1Char('b'));
  const QString elided = tandrel::desktop::sharedFilesElidedPath(on.folder, 48);
  EXPECT_EQ(elided, on.folder.left(23) + QChar(0x2026) + on.folder.right(24));
  EXPECT_EQ(tandrel::desktop::sharedFilesSummary(on, 1),
            QStringLiteral("File sharing: On · 1 file offered · folder ") + elided);
  EXPECT_EQ(tandrel::desktop::sharedFilesCountText(0), QStringLiteral("0 files"));
  // The limit is now 1024 bytes and is inclusive: the file of 1024 bytes passes and the one of
  // 1025 gives the single warning.
  on.maxFileKb = 1;
  const std::vector<tandrel::transport::FileLibraryEntry> entries{{"small.txt", 1024, 0, ""}, {"big.bin", 1025, 0, ""}};
  EXPECT_EQ(tandrel::desktop::sharedFilesWarnings(entries, on).size(), 1);
}

}  // namespace
