/*
 * Moves pages between the main window's stack and windows of their own, and checks what is
 * remembered of them from one run to the next. Most of the tests build a MainWindow on the
 * fixture's profile, act on it through its methods, buttons or key events, and compare the widgets
 * with the keys saved under ui/windows. A page's row is looked up again after an action, because
 * its window field tells whether the page is out. The place of a moved window is saved with a
 * delay, so that test turns the event loop until the settings change. The two-screen test starts
 * the test program again as a child for each screen layout and reads what it prints and saves.
 */
#include <QAction>
#include <QApplication>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QSettings>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include "desktop/app/main_window.h"
#include "desktop/app/page_window.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/pages/channel/channel_page.h"
#include "desktop/pages/chats/chats_page.h"
#include "desktop/profile/profiles.h"
#include "desktop/profile/station_identity.h"
#include "tests/desktop/app/app_test_support.h"

namespace {

using keldrin::test::ScratchRoot;
using namespace tandrel::desktop;

class PageWindowsTest : public ::testing::Test {
 protected:
  // The identity is saved before a test builds its MainWindow, so that window titles can carry the
  // callsign, as in "Chats — Keldrin · Q9ABC".
  void SetUp() override {
    ASSERT_TRUE(profiles::initialize({}));
    AppSettings settings;
    save_station_identity(settings, {"Q9ABC", "", 7, false});
  }
  // An unknown key throws, so a mistyped page name fails the test at once and callers need no null
  // check.
  static const MainWindow::PageInfo& row(const MainWindow& window, const char* key) {
    for (const MainWindow::PageInfo& info : window.pages()) {
      if (info.key == QLatin1String(key)) return info;
    }
    throw std::runtime_error("no such page");
  }
  // Runs the event loop until the condition holds (or 10 s pass).
  static bool waitFor(const std::function<bool()>& condition) {
    // The limit is a Qt timer, so it runs out only while events are processed. It must be
    // single-shot: a repeating timer would stay active and the loop below would have no end.
    QTimer limit;
    limit.setSingleShot(true);
    limit.start(10000);
    while (!condition() && limit.isActive()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Asked once more, so a condition that came true in the last turn still counts. The condition
    // therefore has to bear being called many times.
    return condition();
  }
  ScratchRoot scratch_;
};

TEST(StationStripText, ElapsedTimesAndStateWords) {
  using std::chrono::seconds;
  // Negative times are held at zero, and hours appear from 3600 s on without padding: 36125 = 10 *
  // 3600 + 2 * 60 + 5 gives "10:02:05", while 3599 is still "59:59".
  const std::pair<long long, const char*> cases[] = {
      {-5, "0:00"}, {0, "0:00"}, {7, "0:07"}, {42, "0:42"}, {3599, "59:59"}, {3600, "1:00:00"}, {3605, "1:00:05"}, {36125, "10:02:05"}};
  for (const auto& [s, text] : cases) EXPECT_EQ(elapsedText(seconds(s)), text) << s;
  EXPECT_EQ(stripStateWord(StripState::Off), "Radio off");
  EXPECT_EQ(stripStateWord(StripState::Busy), "Receiving, channel busy");
  EXPECT_EQ(stripStateWord(static_cast<StripState>(9)), "");
}

TEST_F(PageWindowsTest, APageGoesOutIntoItsWindowAndComesBackToItsSlot) {
  MainWindow window;
  window.show();
  auto* stack = window.findChild<QStackedWidget*>();
  ASSERT_NE(stack, nullptr);
  // The pointer is kept to recognise the very same widget when it is back in the stack.
  QWidget* chats = row(window, "chats").page;
  PageWindow* own = window.openInOwnWindow(chats);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(window.openInOwnWindow(chats), own);  // already out: the same window
  EXPECT_EQ(own->objectName(), "pageWindow_chats");
  EXPECT_EQ(own->windowTitle(), "Chats — Keldrin · Q9ABC");
  EXPECT_EQ(own->findChild<QLabel*>("stripState")->text(), "Radio off");
  // isHidden() asks about the button's own state, whereas isVisible() would also be false because
  // of a hidden parent.
  EXPECT_TRUE(own->findChild<QToolButton*>("stopTxStrip")->isHidden());
  EXPECT_EQ(own->findChild<QFrame*>("stationStrip")->property("txState").toString(), "off");
  // A placeholder holds slot 0 while the page is out, so the pages after it keep their stack
  // indexes.
  EXPECT_EQ(stack->widget(0)->objectName(), "pagePlaceholder");
  EXPECT_TRUE(row(window, "chats").navButton->property("windowed").toBool());
  EXPECT_TRUE(row(window, "chats").navButton->toolTip().startsWith("Chats is in its own window."));
  EXPECT_TRUE(AppSettings().value("ui/windows/chats/open").toBool());
  // Pages that stay never leave, and say so.
  EXPECT_EQ(window.openInOwnWindow(row(window, "radio").page), nullptr);
  // row() hands out a const reference and togglePageWindow takes a mutable one, hence the cast.
  window.togglePageWindow(const_cast<MainWindow::PageInfo&>(row(window, "radio")));
  EXPECT_EQ(window.statusBar()->currentMessage(), "Radio always stays in the main window.");
  // The strip's back button docks with the layout saved.
  own->findChild<QToolButton*>("backToMainButton")->click();
  EXPECT_EQ(stack->widget(0), chats);
  // Files still at index 1 shows that Chats took the placeholder's slot and was not added beside
  // it.
  EXPECT_EQ(stack->indexOf(row(window, "files").page), 1);
  EXPECT_FALSE(row(window, "chats").window);
  EXPECT_FALSE(AppSettings().value("ui/windows/chats/open").toBool());
  // Docking clears the open flag but leaves the rectangle saved; the refused Radio page has left
  // no open key at all.
  EXPECT_TRUE(AppSettings().contains("ui/windows/chats/rect"));
  EXPECT_FALSE(AppSettings().contains("ui/windows/radio/open"));
}

TEST_F(PageWindowsTest, ThreeMovesWriteThePlaceOnceAfterTheLast) {
  MainWindow window;
  window.show();
  PageWindow* own = window.openInOwnWindow(row(window, "channel").page);
  ASSERT_NE(own, nullptr);
  QCoreApplication::processEvents();
  // Read after the opening's events have run, as the value to compare with. Were nothing saved
  // yet, toRect() would give a null rectangle, which serves as well.
  const QRect saved = AppSettings().value("ui/windows/channel/rect").toRect();
  const QPoint places[] = {{120, 130}, {140, 150}, {160, 170}};
  for (const QPoint& place : places) {
    own->move(place);
    QCoreApplication::processEvents();
    // Nothing written while the moves go on.
    EXPECT_EQ(AppSettings().value("ui/windows/channel/rect").toRect(), saved);
  }
  ASSERT_TRUE(waitFor([&] { return AppSettings().value("ui/windows/channel/rect").toRect() != saved; }));
  // Compared with the window's own geometry and not with (160, 170): move() places the frame,
  // while normalGeometry() leaves the frame out.
  EXPECT_EQ(AppSettings().value("ui/windows/channel/rect").toRect().topLeft(), own->normalGeometry().topLeft());
  EXPECT_TRUE(AppSettings().value("ui/windows/channel/open").toBool());
  EXPECT_EQ(AppSettings().value("ui/windows/channel/screen").toString(), own->screen()->name());
}

TEST_F(PageWindowsTest, AWindowOnAScreenThatIsGoneComesBackIntoTheMainWindow) {
  {
    // Written before the MainWindow exists, as an earlier run would have left it. The rectangle
    // starts at x = 2100 and names a screen that is not there.
    AppSettings settings;
    settings.setValue("ui/windows/channel/open", true);
    settings.setValue("ui/windows/channel/rect", QRect(2100, 80, 900, 600));
    settings.setValue("ui/windows/channel/maximized", false);
    settings.setValue("ui/windows/channel/screen", "a screen that is unplugged");
  }
  MainWindow window;
  window.show();
  window.restorePageWindows();
  EXPECT_FALSE(row(window, "channel").window);
  EXPECT_EQ(window.statusBar()->currentMessage(),
            "Channel was in a window on a screen that is not connected, so it is back in the main window.");
  // The flag is cleared along with the return, so the settings agree with the docked page.
  EXPECT_FALSE(AppSettings().value("ui/windows/channel/open").toBool());
}

TEST_F(PageWindowsTest, TheRailMenuTogglesAndBringsAllBack) {
  MainWindow window;
  window.show();
  auto* button = qobject_cast<QToolButton*>(row(window, "files").navButton);
  window.showRailMenu(button, QPoint(10, 10));
  QMenu* menu = window.findChild<QMenu*>("railMenu");
  ASSERT_NE(menu, nullptr);
  // No page is out yet, so there is nothing to bring back.
  EXPECT_FALSE(menu->findChild<QAction*>("railMenuBringAll")->isEnabled());
  QAction* toggle = nullptr;
  for (QAction* a : menu->actions()) {
    if (a->objectName() == "railMenuToggle") toggle = a;
  }
  ASSERT_NE(toggle, nullptr);
  EXPECT_EQ(toggle->text(), "Open Files in its own window");
  toggle->trigger();
  EXPECT_TRUE(row(window, "files").window);
  menu->close();
  // Called directly, since the menu's own entry for it was disabled when this menu was opened.
  window.bringAllPagesBack();
  EXPECT_FALSE(row(window, "files").window);
}

// Two screens from the offscreen platform's configuration: a Channel window
// saved on the right-hand screen, and the next start with that screen gone.
TEST_F(PageWindowsTest, TheSecondScreenUnpluggedBetweenTwoRuns) {
  const QString two = scratch_.base() + "/two-screens.json";
  const QString one = scratch_.base() + "/one-screen.json";
  // One screen entry with its name and left edge open. Left covers x from 0 to 1919 and Right
  // starts at 1920, so the two lie side by side without overlap.
  const char* screen = R"({"name": "%1", "x": %2, "y": 0, "width": 1920, "height": 1080, "logicalDpi": 96,
                          "logicalBaseDpi": 96, "dpr": 1})";
  keldrin::test::writeText(two, QStringLiteral(R"({"screens": [%1, %2]})")
                                    .arg(QString::fromLatin1(screen).arg("Left").arg(0),
                                         QString::fromLatin1(screen).arg("Right").arg(1920))
                                    .toUtf8());
  keldrin::test::writeText(one, QStringLiteral(R"({"screens": [%1]})").arg(QString::fromLatin1(screen).arg("Left").arg(0)).toUtf8());
  // The child works on the same data root, so this process gives up the profile lock first.
  profiles::releaseLock();
  // Qt picks its platform and reads the screen configuration when the application object is
  // created, so each layout needs a process of its own. The child is this same executable without
  // arguments; the mode travels in the environment, and its standard output is the result.
  const auto runChild = [this](const char* mode, const QString& config) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KELDRIN_PAGE_WINDOWS_CHILD", mode);
    env.insert("KELDRIN_CHILD_ROOT", scratch_.root());
    env.insert("QT_QPA_PLATFORM", "offscreen:configfile=" + config);
    QProcess child;
    child.setProcessEnvironment(env);
    child.start(keldrin::test::selfPath(), QStringList{});
    child.waitForFinished(120000);
    return QString::fromUtf8(child.readAllStandardOutput());
  };
  EXPECT_EQ(runChild("open", two), "screens 2\nchannel on Right\n");
  {
    // Reads the file the child wrote. The scope ends this reader before the second child changes
    // the same file.
    const QSettings saved(scratch_.root() + "/profiles/home/tandrel.ini", QSettings::IniFormat);
    EXPECT_TRUE(saved.value("ui/windows/channel/open").toBool());
    EXPECT_EQ(saved.value("ui/windows/channel/screen").toString(), "Right");
  }
  EXPECT_EQ(runChild("restore", one),
            "screens 1\nchannel windowed: no\nstatus: Channel was in a window on a screen that is not connected, "
            "so it is back in the main window.\n");
  const QSettings saved(scratch_.root() + "/profiles/home/tandrel.ini", QSettings::IniFormat);
  EXPECT_FALSE(saved.value("ui/windows/channel/open").toBool());
  EXPECT_EQ(saved.value("ui/windows/channel/screen").toString(), "Right");  // the place is kept
}

// Ctrl+Space reaches the application's filter from a page window: with the
// radio stopped it keeps its ordinary meaning for the focused widget.
TEST_F(PageWindowsTest, CtrlSpaceInAPageWindowPassesOnWhileNothingTransmits) {
  MainWindow window;
  window.show();
  PageWindow* own = window.openInOwnWindow(row(window, "chats").page);
  ASSERT_NE(own, nullptr);
  auto* field = new QLineEdit(own);
  field->show();
  int seen = 0;
  // Counts presses of Space that arrive at the field and returns false, so the event goes on to
  // the field itself. A local class cannot capture the test's variables, hence the pointer to the
  // count.
  struct Counter : QObject {
    int* seen;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(e)->key() == Qt::Key_Space) ++*seen;
      return false;
    }
  } counter;
  counter.seen = &seen;
  // Filters on the application run before those on the object, so a press swallowed there would
  // leave the count at 0.
  field->installEventFilter(&counter);
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::ControlModifier, " ");
  // sendEvent() delivers before it returns and passes through the application's filters, so the
  // count can be read straight after without turning the event loop.
  QApplication::sendEvent(field, &press);
  EXPECT_EQ(seen, 1);
}

}  // namespace
