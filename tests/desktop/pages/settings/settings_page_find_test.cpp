// The Settings page as a user finds their way around it: sections, the find
// box, More options, a second process reading what Save wrote, and a picture.

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QStandardPaths>
#include <QToolButton>

#include <cstdio>

#include <gtest/gtest.h>

#include "tests/desktop/pages/settings/settings_page_support.h"
#include "tests/desktop/xvfb_server.h"

namespace {

using namespace keldrin::test;
using tandrel::desktop::SettingsPage;

// Counts the Escape presses that get as far as the watched widget. A key sent to a child reaches
// its parents only when the child leaves the event unaccepted, so on the page this counts just the
// presses the find box did not use.
class EscapeCounter : public QObject {
 public:
  int escapes = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) ++escapes;
    // Returning false lets the event go on to the page, so watching changes nothing in how the key
    // is handled.
    return false;
  }
};

// The page is wide and shown, because isVisible() is false for any widget whose window is hidden,
// and the focus checks here need a visible page too.
class SettingsPageFind : public ::testing::Test {
 protected:
  SettingsPageFind() {
    page.resize(1400, 900);
    page.show();
  }
  QListWidget* results() { return settingsChild<QListWidget>(&page, "settingsFindResults"); }
  QLineEdit* find() { return settingsChild<QLineEdit>(&page, "settingsFind"); }
  QStringList shown() {
    QStringList rows;
    for (int i = 0; i < results()->count(); ++i) rows << results()->item(i)->text();
    return rows;
  }

  // Declared before the page and so built first and destroyed last: the page must find the scratch
  // data root in place when it loads, and must be gone before the scratch folder is removed.
  SettingsScratch scratch;
  SettingsPage page;
};

// Extra spaces, capitals and the order of the words must make no difference. Both spellings have
// to give the same rows in the same order, not just the same set.
TEST_F(SettingsPageFind, TwoWordsInAnyOrderAndCase) {
  typeInto(find(), "  SIGNAL   report  ");
  ASSERT_TRUE(results()->isVisible());
  const QStringList first = shown();
  EXPECT_TRUE(first.contains("Answer group signal report requests  —  Automatic traffic › Automatic replies"))
      << first.join('\n').toStdString();
  for (const QString& row : first) EXPECT_FALSE(row.startsWith("Callsign")) << row.toStdString();
  retype(find(), "report signal");
  EXPECT_EQ(shown(), first);
  retype(find(), "zzqq nothing");
  EXPECT_EQ(shown(), QStringList{"No setting matches"});
  // The "No setting matches" line is an item like the others, so it carries no flags; otherwise
  // the keyboard or mouse could choose a result that leads nowhere.
  EXPECT_EQ(results()->item(0)->flags(), Qt::NoItemFlags);
}

// Each result carries its setting's index in UserRole. Strictly rising indexes prove page order
// and rule out duplicates as well; starting from -1 lets index 0 pass.
TEST_F(SettingsPageFind, AtMostTwelveInPageOrder) {
  typeInto(find(), "station");
  ASSERT_EQ(results()->count(), 12);
  int previous = -1;
  for (int i = 0; i < results()->count(); ++i) {
    const int index = results()->item(i)->data(Qt::UserRole).toInt();
    EXPECT_GT(index, previous);
    previous = index;
  }
  // The first result is already current, which is why the next test can press Return without an
  // arrow key first.
  EXPECT_EQ(results()->currentRow(), 0);
  // Seven rows show; the rest scroll.
  const int row = std::max(page.fontMetrics().height() + 12, results()->sizeHintForRow(0));
  // The list is exactly seven rows high plus its frame and 4 pixels. With a row of 30 and a frame
  // of 1 that is 7 * 30 + 2 * 1 + 4 = 216.
  EXPECT_EQ(results()->height(), 7 * row + 2 * results()->frameWidth() + 4);
}

// The search words match a single row that is folded away under More options. Return in the find
// box must close the results, change the section, unfold the row and focus its control.
TEST_F(SettingsPageFind, AFoldedRowOpensAndTakesTheFocus) {
  auto* hops = settingsChild<QSpinBox>(&page, "relayAxHops");
  EXPECT_FALSE(hops->isVisibleTo(&page));
  typeInto(find(), "made at most");
  ASSERT_EQ(results()->count(), 1);
  pressKey(find(), Qt::Key_Return);
  EXPECT_FALSE(results()->isVisible());
  EXPECT_EQ(page.currentSectionId(), "automatic");
  EXPECT_TRUE(hops->isVisible());
  EXPECT_EQ(page.focusWidget(), hops);
  // Runs whatever is still queued, then looks again: a focus change posted by closing the results
  // must not take the focus away from the spin box.
  QCoreApplication::processEvents();
  EXPECT_EQ(page.focusWidget(), hops);
}

// The first Escape closes the results and keeps the text, the second empties the box, and only the
// third, with nothing left to undo, goes on to the page.
TEST_F(SettingsPageFind, EscapeThreeTimes) {
  EscapeCounter counter;
  page.installEventFilter(&counter);
  typeInto(find(), "mail");
  ASSERT_TRUE(results()->isVisible());
  pressKey(find(), Qt::Key_Escape);
  EXPECT_FALSE(results()->isVisible());
  EXPECT_EQ(find()->text(), "mail");
  pressKey(find(), Qt::Key_Escape);
  EXPECT_EQ(find()->text(), "");
  EXPECT_EQ(counter.escapes, 0);
  pressKey(find(), Qt::Key_Escape);
  EXPECT_EQ(counter.escapes, 1);  // the page sees the third
}

// The second Escape goes to the list itself, so the list has to close and hand the focus back to
// the find box on its own.
TEST_F(SettingsPageFind, DownMovesIntoTheListAndEscapeComesBack) {
  typeInto(find(), "mail");
  pressKey(find(), Qt::Key_Down);
  EXPECT_EQ(page.focusWidget(), results());
  pressKey(results(), Qt::Key_Escape);
  EXPECT_FALSE(results()->isVisible());
  EXPECT_EQ(page.focusWidget(), find());
}

TEST_F(SettingsPageFind, NarrowAndWideNavigationStayInStep) {
  auto* list = settingsChild<QListWidget>(&page, "settingsSectionList");
  auto* combo = settingsChild<QComboBox>(&page, "settingsSectionCombo");
  // The navigation changes form at the list's preferred width plus 627 pixels. Measuring the list
  // keeps the test independent of the font, and 10 pixels to either side stay clear of the exact
  // limit.
  const int threshold = list->sizeHint().width() + 627;
  page.resize(threshold - 10, 800);
  EXPECT_TRUE(combo->isVisible());
  EXPECT_FALSE(list->isVisible());
  ASSERT_TRUE(chooseData(combo, "heard"));
  EXPECT_EQ(page.currentSectionId(), "heard");
  // "heard" is index 3 in the section order checked at the end, so a choice in the hidden list's
  // counterpart must move the list to row 3. Down then leads to index 4, "chats".
  EXPECT_EQ(list->currentRow(), 3);
  page.resize(threshold + 10, 800);
  EXPECT_TRUE(list->isVisible());
  EXPECT_FALSE(combo->isVisible());
  list->setFocus();
  pressKey(list, Qt::Key_Down);
  EXPECT_EQ(page.currentSectionId(), "chats");
  EXPECT_EQ(combo->currentIndex(), 4);
  // An unknown id and the indexes just outside the seven sections, 7 and -1, must leave the
  // current section as it is.
  for (const QString& id : {QStringLiteral("nowhere")}) page.showSection(id);
  page.selectSection(7);
  page.selectSection(-1);
  EXPECT_EQ(page.currentSectionId(), "chats");
  EXPECT_EQ(page.sectionIds(), (QStringList{"station", "automatic", "mail-files", "heard", "chats", "appearance",
                                            "about"}));
}

TEST_F(SettingsPageFind, ShowAllOpensEveryCardAndIsRemembered) {
  auto* showAll = settingsChild<QCheckBox>(&page, "settings_show_advanced");
  QToolButton* relayToggle = nullptr;
  for (QToolButton* toggle : page.findChildren<QToolButton*>("moreOptionsToggle")) {
    // The toggles all share one object name, so the card is told apart by its moreOptionsFor
    // property.
    if (toggle->property("moreOptionsFor").toString() == "settings-relaying") relayToggle = toggle;
  }
  ASSERT_NE(relayToggle, nullptr);
  EXPECT_EQ(relayToggle->text(), "More options (7)");
  // Opened by hand before Show all is switched on, so that there is one open and one closed card
  // to restore afterwards.
  click(relayToggle);
  EXPECT_TRUE(relayToggle->isChecked());
  click(showAll);
  // The choice is in the file without a Save, and the last check confirms that it never counts as
  // an unsaved change.
  EXPECT_EQ(scratch.stored("settings/show_advanced").toString(), "true");
  for (QToolButton* toggle : page.findChildren<QToolButton*>("moreOptionsToggle")) {
    EXPECT_FALSE(toggle->isEnabled());
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_EQ(toggle->arrowType(), Qt::DownArrow);
    EXPECT_EQ(toggle->toolTip(), "Show all advanced options is on");
  }
  EXPECT_FALSE(settingsChild<QWidget>(&page, "mailRetention")->isHidden());
  click(showAll);
  // Each card back to its own state: Relaying was opened by hand, Mail was not.
  EXPECT_TRUE(relayToggle->isChecked());
  EXPECT_TRUE(settingsChild<QWidget>(&page, "mailRetention")->isHidden());
  EXPECT_FALSE(page.hasUnsavedChanges);
}

TEST_F(SettingsPageFind, TabFromACardsLastControlReachesItsToggle) {
  QToolButton* presenceToggle = nullptr;
  for (QToolButton* toggle : page.findChildren<QToolButton*>("moreOptionsToggle")) {
    if (toggle->property("moreOptionsFor").toString() == "settings-presence") presenceToggle = toggle;
  }
  ASSERT_NE(presenceToggle, nullptr);
  auto* forget = settingsChild<QWidget>(&page, "forgetHorizonCombo");
  // The focus chain is what Tab follows, so the toggle must come directly after the card's last
  // control, with no other widget between them.
  EXPECT_EQ(forget->nextInFocusChain(), presenceToggle);
}

TEST_F(SettingsPageFind, KeepsAPictureOfThePage) {
  typeInto(settingsChild<QLineEdit>(&page, "stationBase"), "q9abc");
  page.selectSection(0);
  QCoreApplication::processEvents();
  const QImage image = page.grab().toImage();
  ASSERT_FALSE(image.isNull());
  QSet<QRgb> colours;
  // Samples every seventh pixel in both directions; more than eight colours shows that the page
  // was really drawn and is not a blank area.
  for (int y = 0; y < image.height(); y += 7) {
    for (int x = 0; x < image.width(); x += 7) colours.insert(image.pixel(x, y));
  }
  EXPECT_GT(colours.size(), 8);
  const QString folder = qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath());
  EXPECT_TRUE(image.save(folder + "/settings_page.png"));
}

// The test executable again, reading the profile this one saved.
QStringList settingsChildLines(const char* mode, const QString& root, bool underXvfb = false) {
  // A copy of this process's environment, so the child also inherits the home folders and time
  // zone that SettingsScratch has set.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("KELDRIN_SETTINGS_CHILD", QString::fromLatin1(mode));
  env.insert("KELDRIN_CHILD_ROOT", root);
  // On Linux this link names the running executable, whatever the working directory or the first
  // argument says.
  const QString self = QString::fromStdString(std::filesystem::read_symlink("/proc/self/exe").string());
  if (underXvfb) {
    env.insert("QT_QPA_PLATFORM", "xcb");
    // Without the inherited DISPLAY the child can only use the one xvfb-run gives it, never the
    // desktop of whoever runs the tests.
    env.remove("DISPLAY");
  }
  QString out;
  keldrin::test::runUntilDisplayTaken([&] {
    QProcess child;
    child.setProcessEnvironment(env);
    if (underXvfb) {
      child.start(keldrin::test::xvfbProgram(), keldrin::test::xvfbRunArguments("1600x900x24", {self}));
    } else {
      child.start(self, QStringList{});
    }
    child.waitForFinished(120000);
    // Assigned, not appended, so if the attempt is repeated only the last child's output is
    // returned.
    out = QString::fromUtf8(child.readAllStandardOutput());
    const QString errors = QString::fromUtf8(child.readAllStandardError());
    std::fputs(errors.toLocal8Bit().constData(), stderr);
    return keldrin::test::xDisplayRefused(errors);
  }, underXvfb ? keldrin::test::kXServerTries : 1);
  return out.split('\n', Qt::SkipEmptyParts);
}

// Holds no page: a page loads its values when it is built, so these tests choose for themselves
// when that happens.
class SettingsPageReadBack : public ::testing::Test {
 protected:
  SettingsScratch scratch;
};

TEST_F(SettingsPageReadBack, ASecondProcessShowsWhatSaveWrote) {
  keldrin::test::setSettingsPrompt([](const SettingsPage::Prompt&) -> QVariant { return 0; });
  QMap<QString, QVariant> saved;
  {
    SettingsPage page;
    typeInto(settingsChild<QLineEdit>(&page, "stationBase"), "q9abc");
    typeInto(settingsField(&page, "Station message"), "qrv");
    ASSERT_TRUE(chooseData(settingsChild<QComboBox>(&page, "activeWindowCombo"), 480));
    ASSERT_TRUE(chooseData(settingsChild<QComboBox>(&page, "mailRetention"), 24));
    // Three steps up from the default of 64 give the 67 expected from the Radio page below.
    stepSpin(settingsChild<QSpinBox>(&page, "filesIncomingQuotaSpin"), 3);
    typeInto(settingsChild<QWidget>(&page, "subscribedGroups"), "@net #wx");
    page.save();
    ASSERT_FALSE(page.hasUnsavedChanges);
    saved = page.stagedValues();
  }
  const QStringList lines = settingsChildLines("readback", scratch.root());
  ASSERT_FALSE(lines.isEmpty());
  EXPECT_EQ(lines.first(), "unsaved=0");
  for (auto it = saved.cbegin(); it != saved.cend(); ++it) {
    // Must format a value exactly as the child does, lists joined with semicolons, since the lines
    // are compared as text.
    const QString text = it.value().typeId() == QMetaType::QStringList ? it.value().toStringList().join(';')
                                                                        : it.value().toString();
    EXPECT_TRUE(lines.contains(it.key() + "=" + text)) << it.key().toStdString() << "=" << text.toStdString();
  }
  EXPECT_TRUE(lines.contains("radio.qtc=qrv"));
  EXPECT_TRUE(lines.contains("radio.activeMinutes=480"));
  EXPECT_TRUE(lines.contains("radio.incomingQuotaMib=67"));
  EXPECT_TRUE(lines.contains("radio.groups=@net, #wx"));
}

TEST_F(SettingsPageReadBack, LoadSaveLoadKeepsEveryKey) {
  scratch.store({{"mail/retention_hours", 48}, {"zzz/unknown", "kept"}, {"station/qtc", "hello"}});
  { SettingsPage().save(); }
  // Taken after the first save, because Save writes every staged key and so adds defaults to a
  // sparse file. From then on another load and save must change nothing.
  QMap<QString, QString> first;
  {
    const tandrel::desktop::AppSettings settings;
    for (const QString& key : settings.allKeys()) first.insert(key, settings.value(key).toString());
  }
  { SettingsPage().save(); }
  const tandrel::desktop::AppSettings settings;
  QMap<QString, QString> second;
  for (const QString& key : settings.allKeys()) second.insert(key, settings.value(key).toString());
  EXPECT_EQ(first, second);
  EXPECT_EQ(second.value("zzz/unknown"), "kept");
  EXPECT_EQ(second.value("mail/retention_hours"), "48");
}

TEST_F(SettingsPageReadBack, UnderXvfbTheWheelOverTheStyleListScrollsThePage) {
  for (const char* tool : {"xvfb-run", "xdotool"}) {
    if (QStandardPaths::findExecutable(tool).isEmpty()) GTEST_SKIP() << tool << " is not installed";
  }
  const QStringList lines = settingsChildLines("wheel", scratch.root(), true);
  // Shows that the child really ran on the X server; on another platform plugin the wheel turn
  // from xdotool would never reach it.
  EXPECT_TRUE(lines.contains("platform=xcb")) << lines.join('\n').toStdString();
  EXPECT_TRUE(lines.contains("scrolled=1")) << lines.join('\n').toStdString();
  EXPECT_TRUE(lines.contains("styleChanged=0"));
}

}  // namespace
