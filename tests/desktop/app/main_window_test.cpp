#include "desktop/app/main_window.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QProcess>
#include <QProgressBar>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStatusBar>
#include <QToolButton>

#include <gtest/gtest.h>

#include "desktop/app/main_window_widgets.h"
#include "desktop/profile/profiles.h"
#include "desktop/app/rig_frequency_control.h"
#include "desktop/profile/station_identity.h"
#include "desktop/widgets/theme.h"
#include "desktop/profile/station_identity.h"
#include "desktop/engine/engine_controller.h"
#include "desktop/pages/ax_transfers_page.h"
#include "desktop/pages/deleted_page.h"
#include "tests/desktop/app/app_test_support.h"

namespace {

using keldrin::test::ScratchRoot;
using namespace tandrel::desktop;

// A profile of its own with a callsign, and the window over it.
class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(profiles::initialize({}));
    AppSettings settings;
    save_station_identity(settings, {"Q9ABC", "", 0, false});
  }
  template <typename T>
  T* named(const MainWindow& window, const char* name) {
    T* found = window.findChild<T*>(QLatin1String(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  ScratchRoot scratch_;
};

// Whether an image has more than one colour.
bool imageIsFlat(const QImage& image) {
  const QRgb first = image.pixel(0, 0);
  for (int y = 0; y < image.height(); y += 3) {
    for (int x = 0; x < image.width(); x += 3) {
      if (image.pixel(x, y) != first) return false;
    }
  }
  return true;
}

TEST_F(MainWindowTest, ConstructionNamesTheWidgetsAndHidesWhatDependsOnActivity) {
  MainWindow window;
  EXPECT_TRUE(window.windowTitle().startsWith("Keldrin ")) << window.windowTitle().toStdString();
  EXPECT_TRUE(window.windowTitle().contains("by Q9ABC"));
  for (const char* name : {"topBar", "mycallChip", "techChip", "profileButton", "rxMeterTop", "channelPillSlot",
                           "noticeSlot", "modeTop", "hx48SpeedTop", "hx48FecTop", "netModeButton", "powerButton",
                           "helpButton", "navRail", "navRailScroll", "pagesScroll", "hintLabel", "restartIndicator",
                           "txIndicator", "pendingChangeGate", "rigFreqControl"}) {
    EXPECT_NE(window.findChild<QObject*>(QLatin1String(name)), nullptr) << name;
  }
  auto* pill = named<QLabel>(window, "channelPill");
  EXPECT_EQ(pill->text(), "● Radio off");
  EXPECT_EQ(pill->property("pillState").toString(), "off");
  for (const char* hidden : {"stopTxButton", "mailPill", "mailPillStopButton", "hintLabel", "restartIndicator"}) {
    EXPECT_TRUE(named<QWidget>(window, hidden)->isHidden()) << hidden;
  }
  // The rig dial has nothing to show with the radio stopped, and starts in
  // its compact form at the first width of 1100.
  auto* dial = window.findChild<RigFrequencyControl*>();
  ASSERT_NE(dial, nullptr);
  EXPECT_TRUE(dial->isHidden());
  EXPECT_TRUE(dial->isCompact());
  EXPECT_EQ(named<QLabel>(window, "txIndicator")->text(), "RX");
  EXPECT_EQ(named<QToolButton>(window, "powerButton")->text(), "Start radio");
  EXPECT_EQ(named<QLabel>(window, "mycallChip")->text(), "Q9ABC");
  EXPECT_EQ(window.statusBar()->currentMessage(), "Radio stopped — configure it on the Radio page.");
  // Notices show what the air sent as text, never as markup.
  auto* notice = named<QLabel>(window, "mailPill");
  EXPECT_EQ(notice->textFormat(), Qt::PlainText);
  window.showNotice("<b>Q9XYZ</b> & co", {});
  EXPECT_EQ(notice->text(), "<b>Q9XYZ</b> & co");
  EXPECT_FALSE(notice->isHidden());
}

TEST_F(MainWindowTest, TheRailFollowsTheShortcutsWhileTheStackFollowsTheSlots) {
  MainWindow window;
  auto* rail = named<QWidget>(window, "navRail");
  QLayout* layout = rail->layout();
  std::vector<QString> order;
  int stretchAt = -1;
  int helpAt = -1;
  for (int i = 0; i < layout->count(); ++i) {
    QLayoutItem* item = layout->itemAt(i);
    if (item->spacerItem()) stretchAt = i;
    if (auto* button = qobject_cast<QToolButton*>(item->widget())) {
      if (button->objectName() == "helpButton") {
        helpAt = i;
      } else {
        order.push_back(button->toolTip());
      }
    }
  }
  const auto tip = [](const char* title, int digit) {
    return QStringLiteral("%1 (%2)").arg(QLatin1String(title),
                                         QKeySequence(QStringLiteral("Ctrl+%1").arg(digit)).toString(QKeySequence::NativeText));
  };
  ASSERT_EQ(order.size(), 8U);
  // Pages that may have their own window say so on their button.
  EXPECT_TRUE(order[0].startsWith(tip("Chats", 1) + "\n")) << order[0].toStdString();
  EXPECT_TRUE(order[1].startsWith(tip("Inbox", 2) + "\n"));
  EXPECT_TRUE(order[2].startsWith(tip("Files", 3) + "\n"));
  EXPECT_EQ(order[5], tip("Radio", 6));
  EXPECT_EQ(order[6], tip("Settings", 7));
  EXPECT_EQ(order[7], tip("Deleted", 8));
  EXPECT_GT(stretchAt, 0);
  EXPECT_GT(helpAt, stretchAt);
  auto* stack = window.findChild<QStackedWidget*>();
  ASSERT_NE(stack, nullptr);
  EXPECT_NE(qobject_cast<AxTransfersPage*>(stack->widget(1)), nullptr);
  EXPECT_NE(qobject_cast<DeletedPage*>(stack->widget(3)), nullptr);
  EXPECT_EQ(stack->currentIndex(), 0);
  EXPECT_TRUE(window.pages()[0].navButton->isChecked());
}

TEST_F(MainWindowTest, TheRigDialIsCompactUpTo1401Pixels) {
  MainWindow window;
  window.show();
  auto* dial = window.findChild<RigFrequencyControl*>();
  ASSERT_NE(dial, nullptr);
  for (const auto& [width, compact] : {std::pair{1401, true}, {1402, false}, {1401, true}, {1600, false}}) {
    window.resize(width, 700);
    QCoreApplication::processEvents();
    ASSERT_EQ(window.width(), width);
    EXPECT_EQ(dial->isCompact(), compact) << width;
  }
}

TEST_F(MainWindowTest, ConstructionChangesNoModeOrProfile) {
  {
    AppSettings settings;
    settings.setValue("hx48/mode", 2);
    settings.setValue("hx48/fec", 3);
    settings.setValue("station/mode", "FSQ-6");
  }
  MainWindow window;
  QCoreApplication::processEvents();
  auto* hxSpeed = named<QComboBox>(window, "hx48SpeedTop");
  EXPECT_EQ(hxSpeed->currentData().toInt(), 2);
  EXPECT_EQ(named<QComboBox>(window, "hx48FecTop")->currentData().toInt(), 3);
  EXPECT_EQ(named<QComboBox>(window, "modeTop")->currentData().toString(), "FSQ-6");
  const AppSettings settings;
  EXPECT_EQ(settings.value("hx48/mode").toInt(), 2);
  EXPECT_EQ(settings.value("hx48/fec").toInt(), 3);
  EXPECT_EQ(settings.value("station/mode").toString(), "FSQ-6");
  EXPECT_EQ(window.statusBar()->currentMessage(), "Radio stopped — configure it on the Radio page.");
  EXPECT_FALSE(named<QComboBox>(window, "modeTop")->property("pending").toBool());
}

TEST_F(MainWindowTest, TheTopBarIsRefreshedBeforeAnyPageOnASnapshot) {
  MainWindow window;
  std::vector<std::string> steps;
  window.setWiringTraceForTest([&steps](const char* step) { steps.emplace_back(step); });
  Q_EMIT window.engineController()->snapshotUpdated();
  const std::vector<std::string> expected = {"updateTopBar", "chats",   "inbox", "deleted",
                                            "inboxBadge",   "channel", "map",   "transmitWaiting"};
  EXPECT_EQ(steps, expected);
}

TEST_F(MainWindowTest, StartOnAMachineWithoutASoundCardSaysWhyAndKeepsRunning) {
  MainWindow window;
  window.show();
  auto* power = named<QToolButton>(window, "powerButton");
  power->click();
  EXPECT_FALSE(window.engineController()->running());
  const QString message = window.statusBar()->currentMessage();
  EXPECT_TRUE(message.startsWith("Error: ")) << message.toStdString();
  if (qEnvironmentVariable("ALSA_CONFIG_PATH").endsWith("alsa-no-card.conf")) {
    EXPECT_EQ(message, "Error: no audio input device available");
  }
  EXPECT_EQ(power->text(), "Start radio");
  EXPECT_TRUE(window.isVisible());
  // A second press refuses the same way.
  power->click();
  EXPECT_FALSE(window.engineController()->running());
  EXPECT_TRUE(window.statusBar()->currentMessage().startsWith("Error: "));

  // The window as drawn, kept beside the tests' build.
  QCoreApplication::processEvents();
  const QImage image = window.grab().toImage();
  ASSERT_FALSE(image.isNull());
  EXPECT_FALSE(imageIsFlat(image));
  const QString shot = qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath()) + "/main_window_offscreen.png";
  EXPECT_TRUE(image.save(shot)) << shot.toStdString();
}

// The Help button's arrow part, which opens its menu, is drawn as part of
// the rail in either theme, not as a dark box of its own beside the button.
TEST_F(MainWindowTest, TheHelpButtonsArrowPartLooksLikeTheRail) {
  for (const Theme theme : {Theme::Dark, Theme::Light}) {
    qApp->setStyleSheet(styleSheetFor(theme, UiTextSize::Normal));
    MainWindow window;
    window.resize(1200, 800);
    window.show();
    QCoreApplication::processEvents();
    auto* help = named<QToolButton>(window, "helpButton");
    ASSERT_EQ(help->popupMode(), QToolButton::MenuButtonPopup);
    // Drawn by the rail, whose background shows through the button's.
    auto* rail = named<QWidget>(window, "navRail");
    ASSERT_EQ(help->parentWidget(), rail);
    const QImage button = rail->grab(help->geometry()).toImage().convertToFormat(QImage::Format_RGB32);
    const QRgb background = rail->grab(QRect(help->x(), help->y() - 6, 4, 4)).toImage().pixel(1, 1);
    // The strip where the arrow part is drawn, right of the text.
    int unlike = 0;
    int all = 0;
    for (int x = button.width() * 3 / 4; x < button.width(); ++x) {
      for (int y = 0; y < button.height(); ++y, ++all) {
        const QRgb p = button.pixel(x, y);
        const int d = std::abs(qRed(p) - qRed(background)) + std::abs(qGreen(p) - qGreen(background)) +
                      std::abs(qBlue(p) - qBlue(background));
        if (d > 60) ++unlike;
      }
    }
    EXPECT_LT(unlike * 10, all) << "theme " << int(theme) << ": " << unlike << " of " << all << " pixels";
  }
  qApp->setStyleSheet(QString());
}

TEST_F(MainWindowTest, AHistoryOfANewerVersionIsNamedAsSuch) {
  // A history file that a newer build wrote: the window says so, and does
  // not blame the SQLite driver, which loaded.
  const QString file = paths::historyDir() + "/history.sqlite";
  QDir().mkpath(paths::historyDir());
  QProcess sqlite;
  sqlite.start("sqlite3", {file, "PRAGMA user_version = 99; CREATE TABLE t(x);"});
  ASSERT_TRUE(sqlite.waitForFinished(30000));
  ASSERT_EQ(sqlite.exitCode(), 0);
  MainWindow window;
  const QString message = window.statusBar()->currentMessage();
  EXPECT_EQ(message, "Radio stopped. (Message history unavailable — the file was written by a newer version of "
                     "Keldrin; conversations won't survive a restart.)");
  EXPECT_FALSE(message.contains("SQLite driver"));
}

TEST_F(MainWindowTest, ProfileEntriesShowAmpersandsAsWritten) {
  QString error;
  const QString id = profiles::create("Field & Home", &error);
  ASSERT_FALSE(id.isEmpty()) << error.toStdString();
  MainWindow window;
  auto* button = named<QToolButton>(window, "profileButton");
  QMenu* menu = button->menu();
  ASSERT_NE(menu, nullptr);
  Q_EMIT menu->aboutToShow();
  QStringList texts;
  for (const QAction* action : menu->actions()) texts << action->text();
  // The new profile is listed by its name with the doubled "&" (shown as one).
  EXPECT_EQ(texts.filter(QRegularExpression("(^|  —  )Field && Home$")).size(), 1) << texts.join('|').toStdString();
  EXPECT_TRUE(texts.contains("Q9ABC  —  Home")) << texts.join('|').toStdString();
  for (const QAction* action : menu->actions()) {
    if (action->text() == "Q9ABC  —  Home") {
      EXPECT_TRUE(action->isChecked());
    }
  }
}

}  // namespace
