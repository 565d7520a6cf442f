/*
 * Checks how the text size and theme are stored and read back, then how both choose the colours
 * and font sizes of the style sheet. The text size lives in workstation.ini under the data root
 * and is read through a cache, while the theme goes through AppSettings once profiles are
 * initialized. Tests that touch settings start with a ScratchRoot, which must come before the
 * first read or save. Expected file contents are mostly read through a separate QSettings or
 * AppSettings object, so a right answer from a cache cannot hide a wrong file.
 */
#include "desktop/widgets/theme.h"

#include <QRegularExpression>
#include <QSet>
#include <QSettings>

#include <gtest/gtest.h>

#include "desktop/profile/app_paths.h"
#include "desktop/profile/profiles.h"
#include "desktop/profile/settings_write_behind.h"
#include "desktop/profile/ui_text_size.h"
#include "tests/desktop/profile/profile_test_support.h"
#include "tests/desktop/profile/settings_lock_holder.h"

namespace {

// Runs during static initialisation, so the mode is registered before main() asks for child modes.
// The bool exists only to give that call a place to run.
[[maybe_unused]] const bool g_lock_holder_mode = keldrin::test::addChildMode(&keldrin::test::settingsLockHolderMode);

using keldrin::test::ScratchRoot;
using namespace tandrel::desktop;

QString workstationFile(const ScratchRoot& s) { return s.root() + "/workstation.ini"; }

// Reading a key ignores surrounding spaces and letter case, so " Extra_Large " gives ExtraLarge.
// Unknown or empty text, and enum values outside the known ones, fall back to Normal.
TEST(UiTextSize, KeysLabelsAndReading) {
  struct Case {
    const char* stored;
    UiTextSize read;
  };
  const Case cases[] = {{"normal", UiTextSize::Normal},       {"large", UiTextSize::Large},
                        {" Extra_Large ", UiTextSize::ExtraLarge}, {"EXTRA_LARGE", UiTextSize::ExtraLarge},
                        {"huge", UiTextSize::Normal},         {"", UiTextSize::Normal}};
  for (const Case& c : cases) EXPECT_EQ(ui_text_size_from_key(c.stored), c.read) << c.stored;
  EXPECT_EQ(ui_text_size_key(UiTextSize::Large), "large");
  EXPECT_EQ(ui_text_size_key(UiTextSize::ExtraLarge), "extra_large");
  EXPECT_EQ(ui_text_size_key(static_cast<UiTextSize>(5)), "normal");
  EXPECT_EQ(ui_text_size_label(UiTextSize::ExtraLarge), "Extra Large");
  EXPECT_EQ(ui_text_size_label(static_cast<UiTextSize>(9)), "Normal");
}

TEST(UiTextSize, TheWorkstationFileIsCachedAndWrittenThrough) {
  ScratchRoot s;
  EXPECT_EQ(savedTextSize(), UiTextSize::Normal);  // no file
  EXPECT_FALSE(storedTextSizeValue().isValid());
  saveTextSize(UiTextSize::Large);
  EXPECT_EQ(QSettings(workstationFile(s), QSettings::IniFormat).value("ui/text_size").toString(), "large");
  EXPECT_EQ(savedTextSize(), UiTextSize::Large);
  // Another writer of the file: the cache is kept until this process writes.
  QSettings(workstationFile(s), QSettings::IniFormat).setValue("ui/text_size", " Extra_Large ");
  EXPECT_EQ(savedTextSize(), UiTextSize::Large);
  // This reads the file past the cache: it holds " Extra_Large " while savedTextSize() still
  // answers Large. Were it the cached value, restoring it would put "large" back and the next
  // check would fail.
  const QVariant before = storedTextSizeValue();
  restoreStoredTextSizeValue(before);  // the same value: nothing written, the cache dropped
  EXPECT_EQ(savedTextSize(), UiTextSize::ExtraLarge);
  // An invalid QVariant stands for "no such key", so restoring it removes the entry instead of
  // storing an empty one.
  restoreStoredTextSizeValue(QVariant());
  EXPECT_FALSE(QSettings(workstationFile(s), QSettings::IniFormat).contains("ui/text_size"));
  EXPECT_EQ(savedTextSize(), UiTextSize::Normal);
}

TEST(UiTextSize, ANewDataRootIsReadAgain) {
  ScratchRoot first;
  saveTextSize(UiTextSize::ExtraLarge);
  ASSERT_EQ(savedTextSize(), UiTextSize::ExtraLarge);
  // The first root is still alive here with ExtraLarge in its file; Normal shows that the cached
  // value does not carry over to another root.
  ScratchRoot second;
  EXPECT_EQ(savedTextSize(), UiTextSize::Normal);
}

TEST(Theme, SavedThemeReadsOnlyOneAsLight) {
  ScratchRoot s;
  ASSERT_TRUE(profiles::initialize({}));
  EXPECT_EQ(savedTheme(), Theme::Dark);
  struct Case {
    QVariant stored;
    Theme theme;
  };
  // The stored value is taken as a number: the string "1" counts as 1, while "light" does not
  // convert and so means Dark, as does 2.
  const Case cases[] = {{0, Theme::Dark}, {1, Theme::Light}, {2, Theme::Dark}, {"light", Theme::Dark}, {"1", Theme::Light}};
  for (const Case& c : cases) {
    AppSettings().setValue("ui/theme", c.stored);
    EXPECT_EQ(savedTheme(), c.theme) << c.stored.toString().toStdString();
  }
  saveTheme(Theme::Light);
  EXPECT_EQ(AppSettings().value("ui/theme").toInt(), 1);
  EXPECT_EQ(themeLabel(Theme::Light), "Light");
  EXPECT_EQ(themeLabel(static_cast<Theme>(4)), "Dark");
}

// A theme saved just before a write of this program queues behind another
// program's lock of the settings file: the pages drawn meanwhile ask for the
// theme without waiting for that write, and are given the one just saved,
// not the one held from before.
TEST(Theme, ASavedThemeIsDrawnWhileALaterWriteWaitsBehindAnotherProgramsLock) {
  ScratchRoot s;
  ASSERT_TRUE(profiles::initialize({}));
  // Reading Dark first gives the later check a stale value to tell apart from the saved Light.
  ASSERT_EQ(savedTheme(), Theme::Dark);
  saveTheme(Theme::Light);
  const QString file = paths::configFile();
  keldrin::test::SettingsLockHolder other(file);
  ASSERT_TRUE(other.locked());
  writeSettingsBehind(file, {[](QSettings& settings) {
                        settings.setValue(QStringLiteral("chats/compose_history"), QStringList{QStringLiteral("a")});
                      }});
  // Without a write still pending, the read below would prove nothing about waiting.
  ASSERT_TRUE(settingsReadsPending(file));
  EXPECT_EQ(savedTheme(), Theme::Light);
  EXPECT_TRUE(other.holding()) << "the theme was read after waiting for the write";
  // The lock has to go before settling, because the queued write cannot finish while the other
  // process holds it.
  other.release();
  settleSettingsWrites(file);
  EXPECT_EQ(savedTheme(), Theme::Light);
  EXPECT_EQ(AppSettings().value(QStringLiteral("chats/compose_history")).toStringList(), QStringList{"a"});
}

TEST(Theme, ColoursByRoleWithTheTextColourForUnknownNames) {
  EXPECT_EQ(themeColor(Theme::Light, "violet"), "#5a3fbf");
  EXPECT_EQ(themeColor(Theme::Dark, "violet"), "#a07cff");
  EXPECT_EQ(themeColor(Theme::Dark, "noSuchRole"), "#e8edf2");
  EXPECT_EQ(themeColor(Theme::Light, "noSuchRole"), "#1b2430");
  // An unknown theme value uses the dark palette.
  EXPECT_EQ(themeColor(static_cast<Theme>(3), "bg"), "#101418");
}

TEST(Theme, TheStyleSheetIsFilledForEveryThemeAndSize) {
  // Every placeholder of the template is a palette role or a font class,
  // and every palette role but goodLine2 is used.
  const QString tmpl = styleSheetTemplate();
  QSet<QString> used;
  const QRegularExpression placeholder(QStringLiteral("@(\\w+)@"));
  // A set counts a placeholder once however often the template repeats it, so the total changes
  // only when a name is added or dropped.
  for (auto it = placeholder.globalMatch(tmpl); it.hasNext();) used.insert(it.next().captured(1));
  EXPECT_EQ(used.size(), 68);
  EXPECT_FALSE(used.contains("goodLine2"));
  const QRegularExpression body(QStringLiteral("#bubbleBody \\{ font-size: (\\d+)px"));
  // [^}]* keeps the match inside this one rule, so a font size from a later rule is not picked up.
  const QRegularExpression base(QStringLiteral("QMainWindow, QWidget \\{[^}]*font-size: (\\d+)px"));
  const QRegularExpression title(QStringLiteral("#pageTitle \\{ font-size: (\\d+)px"));
  struct Case {
    UiTextSize size;
    const char* bodyPx;
    const char* titlePx;
  };
  const Case cases[] = {{UiTextSize::Normal, "13", "19"},
                        {UiTextSize::Large, "15", "21"},
                        {UiTextSize::ExtraLarge, "17", "23"},
                        {static_cast<UiTextSize>(7), "13", "19"}};
  for (const Theme theme : {Theme::Dark, Theme::Light}) {
    for (const Case& c : cases) {
      const QString sheet = styleSheetFor(theme, c.size);
      // A leftover @ means a placeholder was not filled in.
      EXPECT_FALSE(sheet.contains('@')) << int(c.size);
      // The base font stays at 13 px at any text size; only the classes that scale grow, the
      // message body going 13, 15, 17.
      EXPECT_EQ(base.match(sheet).captured(1), "13");
      EXPECT_EQ(body.match(sheet).captured(1), c.bodyPx);
      EXPECT_EQ(title.match(sheet).captured(1), c.titlePx);
      EXPECT_TRUE(sheet.contains("background: " + themeColor(theme, "bg")));
    }
  }
}

}  // namespace
