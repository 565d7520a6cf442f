#include "desktop/app/main_window.h"

#include <QAbstractButton>
#include <QApplication>
#include <QColor>
#include <QComboBox>
#include <QDir>
#include <QFont>
#include <QFrame>
#include <QFontMetrics>
#include <QImage>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QLayout>
#include <QMenu>
#include <QProcess>
#include <QProgressBar>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStatusBar>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "desktop/app/main_window_widgets.h"
#include "desktop/app/rig_frequency_control.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/pages/common/band_claim.h"
#include "desktop/pages/files/ax_transfers_page.h"
#include "desktop/pages/inbox/deleted_page.h"
#include "desktop/pages/radio/radio_page.h"
#include "desktop/pages/settings/settings_page.h"
#include "desktop/profile/profiles.h"
#include "desktop/profile/relay_settings.h"
#include "desktop/profile/station_identity.h"
#include "desktop/widgets/help_link.h"
#include "desktop/widgets/notice_bar.h"
#include "desktop/widgets/theme.h"
#include "tests/desktop/app/app_test_support.h"
#include "tests/desktop/widgets/wheel_support.h"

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

// A waveform number in tandrel.ini that names none, beside a saved radio
// choice: the top bar, its mode and the Radio page show the one waveform the
// choice names.
TEST_F(MainWindowTest, AWaveformNumberThatNamesNoneShowsTheSavedChoiceEverywhere) {
  {
    AppSettings settings;
    settings.setValue("radio/technology", 99);
    settings.setValue("radio/provider_id", "external.kiss.tcp");
  }
  MainWindow window;
  window.show();
  QCoreApplication::processEvents();
  auto* radio = window.findChild<RadioPage*>();
  ASSERT_NE(radio, nullptr);
  auto* ax = named<QAbstractButton>(window, "ax1200TechnologyButton");
  ASSERT_NE(ax, nullptr);
  EXPECT_TRUE(ax->isChecked());
  EXPECT_EQ(named<QLabel>(window, "techChip")->text(), QStringLiteral("AX1200"));
  // The FSQ speed is not offered for a waveform that is not FSQ.
  EXPECT_FALSE(named<QWidget>(window, "modeTop")->isVisible());
  // The number is named as the file has it, once, beside what is used.
  EXPECT_EQ(window.notices()->textOf("radio-technology-unknown"),
            QStringLiteral("⚠ tandrel.ini gives the waveform as \"99\", which names none: AX1200 is used, as the "
                           "Radio page shows."));
  EXPECT_EQ(window.notices()->keys().count("radio-technology-unknown"), 1);
}

// A number that names a waveform, or none written, says nothing.
TEST_F(MainWindowTest, AWaveformNumberThatNamesOneIsNotNoticed) {
  for (const char* written : {"", "0", "1", "2"}) {
    {
      AppSettings settings;
      if (*written == '\0') {
        settings.remove("radio/technology");
      } else {
        settings.setValue("radio/technology", QString::fromLatin1(written));
      }
    }
    MainWindow window;
    EXPECT_FALSE(window.notices()->keys().contains("radio-technology-unknown")) << written;
  }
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
  EXPECT_EQ(window.statusBar()->currentMessage(), "Radio stopped — press Start radio to go on the air.");
  // No level is shown for a radio that is not running; the transmit test
  // opens the chosen line itself.
  auto* meter = named<QProgressBar>(window, "rxMeterTop");
  EXPECT_FALSE(meter->isEnabled());
  EXPECT_EQ(meter->text(), "stopped");
  auto* pttTest = named<QPushButton>(window, "pttTestButton");
  EXPECT_TRUE(pttTest->isEnabled());
  EXPECT_EQ(pttTest->toolTip(), "Keys the radio for 1.5 s with no audio and says what happened. On VOX it sends a "
                                "short tone instead. Use a dummy load or a clear frequency.");
  // The presence settings are named where they are.
  QStringList presenceNotes;
  for (QLabel* note : window.findChildren<QLabel*>("fieldNote")) {
    if (note->text().startsWith("Schedule and status text")) presenceNotes << note->text();
  }
  EXPECT_EQ(presenceNotes,
            QStringList{"Schedule and status text: Settings › Station › Presence — one setting for all waveforms."});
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
  EXPECT_EQ(window.statusBar()->currentMessage(), "Radio stopped — press Start radio to go on the air.");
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

// A KISS TNC that cannot be reached as configured (no port, no host) fails
// the start, pressed on the top bar or on the Radio page: the top bar then
// offers the start again, as the Radio page says the radio stopped.
TEST_F(MainWindowTest, AFailedStartLeavesTheTopBarOfferingTheStart) {
  struct Case {
    const char* name;
    int port;
    const char* host;
    const char* button;
  };
  const Case cases[] = {
      {"port 0, top bar", 0, "127.0.0.1", "powerButton"},
      {"port 0, Radio page", 0, "127.0.0.1", "startButton"},
      {"empty host, top bar", 8001, "", "powerButton"},
      {"empty host, Radio page", 8001, "", "startButton"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      AppSettings settings;
      settings.setValue("radio/provider_id", "external.kiss.tcp");
      settings.setValue("radio/technology", 1);
      settings.setValue("ax1200/link_kind", 3);
      settings.setValue("ax1200/tcp/port", c.port);
      settings.setValue("ax1200/tcp/host", c.host);
      settings.sync();
    }
    MainWindow window;
    window.show();
    auto* power = named<QToolButton>(window, "powerButton");
    auto* start = named<QPushButton>(window, "startButton");
    auto* status = named<QLabel>(window, "radioStatus");
    QAbstractButton* pressed = QLatin1String(c.button) == QLatin1String("powerButton")
                                   ? static_cast<QAbstractButton*>(power)
                                   : static_cast<QAbstractButton*>(start);
    for (int press = 0; press < 2; ++press) {
      pressed->click();
      QCoreApplication::processEvents();
      EXPECT_FALSE(window.engineController()->running());
      EXPECT_TRUE(status->text().startsWith("Could not start")) << status->text().toStdString();
      EXPECT_EQ(start->text(), "Start radio");
      EXPECT_EQ(power->text(), "Start radio") << "press " << press;
      EXPECT_FALSE(power->property("running").toBool());
    }
  }
}

TEST_F(MainWindowTest, StartOnAMachineWithoutASoundCardSaysWhyAndKeepsRunning) {
  MainWindow window;
  window.show();
  auto* power = named<QToolButton>(window, "powerButton");
  power->click();
  EXPECT_FALSE(window.engineController()->running());
  // Each try says it was made, why it failed and what to do.
  const QRegularExpression said(QStringLiteral(
      "^The radio did not start \\(try (\\d), at \\d\\d:\\d\\d:\\d\\d\\): (.+\\.) Choose the radio's sound card or link "
      "on the Radio page \\(Ctrl\\+6\\), then press Start radio again\\.$"));
  const QString message = window.statusBar()->currentMessage();
  QRegularExpressionMatch first = said.match(message);
  ASSERT_TRUE(first.hasMatch()) << message.toStdString();
  EXPECT_EQ(first.captured(1), "1");
  if (qEnvironmentVariable("ALSA_CONFIG_PATH").endsWith("alsa-no-card.conf")) {
    EXPECT_EQ(first.captured(2), "no audio input device available.");
  }
  EXPECT_EQ(power->text(), "Start radio");
  EXPECT_TRUE(window.isVisible());
  // A second press refuses the same way, and says so as a second try.
  power->click();
  EXPECT_FALSE(window.engineController()->running());
  const QString again = window.statusBar()->currentMessage();
  EXPECT_EQ(said.match(again).captured(1), "2") << again.toStdString();

  // The window as drawn, kept beside the tests' build.
  QCoreApplication::processEvents();
  const QImage image = window.grab().toImage();
  ASSERT_FALSE(image.isNull());
  EXPECT_FALSE(imageIsFlat(image));
  const QString shot = qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath()) + "/main_window_offscreen.png";
  EXPECT_TRUE(image.save(shot)) << shot.toStdString();
  // Going to another page is something else happening: the line clears.
  window.showPage(window.pages()[1].page, true);
  EXPECT_EQ(window.statusBar()->currentMessage(), "");
}

// A start the Radio page refuses for want of a callsign is said in the
// status line where the operator pressed, each try counted, with the way to
// mend it; the Radio page keeps its own sentence.
TEST_F(MainWindowTest, AStartRefusedForWantOfACallsignIsSaidWhereItWasPressed) {
  {
    AppSettings settings;
    save_station_identity(settings, {"", "", 0, false});
  }
  MainWindow window;
  window.show();
  EXPECT_EQ(window.statusBar()->currentMessage(),
            "Radio stopped — set your callsign on the Settings page (Ctrl+7), then press Start radio.");
  ASSERT_EQ(window.pages()[0].page, window.findChild<QWidget*>("chatsPage"));
  auto* power = named<QToolButton>(window, "powerButton");
  const QRegularExpression said(QStringLiteral(
      "^The radio did not start \\(try (\\d), at \\d\\d:\\d\\d:\\d\\d\\): set your callsign in Settings first\\. "
      "Type it on the Settings page \\(Ctrl\\+7\\) under Station, then press Start radio again\\.$"));
  for (const char* attempt : {"1", "2"}) {
    power->click();
    QCoreApplication::processEvents();
    EXPECT_FALSE(window.engineController()->running());
    const QString message = window.statusBar()->currentMessage();
    EXPECT_EQ(said.match(message).captured(1), attempt) << message.toStdString();
  }
  EXPECT_EQ(named<QLabel>(window, "radioStatus")->text(), "Could not start: set your callsign in Settings first.");
  // The Chats page's note under its held compose bar says the same, so
  // pressing Start again is not its only way out.
  auto* note = named<QLabel>(window, "composeNote");
  EXPECT_EQ(note->text(),
            "The radio is off, so nothing can be sent or heard. The last start failed: set your callsign in Settings "
            "first. Type it on the Settings page (Ctrl+7) under Station, then press Start radio again.");
  // On the Settings page the status line needs no way there.
  window.showPage(window.findChild<QWidget*>("settingsPage"), true);
  power->click();
  EXPECT_TRUE(window.statusBar()->currentMessage().endsWith(
      "set your callsign in Settings first. Type it under Station, then press Start radio again."))
      << window.statusBar()->currentMessage().toStdString();
  const QImage shot = window.grab().toImage();
  EXPECT_TRUE(shot.save(qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath()) + "/start_refused_callsign.png"));
}

// With the radio stopped, the Settings page's relay lines read the radio
// as the Radio page's choices would start it: FSQ selected and the band not
// stated, AX1200 and HX48 only listen and relay nothing, as the Radio page's
// note says; once the band is said, both pages follow.
TEST_F(MainWindowTest, SettingsAndRadioPagesSayOneRelayStateForAStoppedRadio) {
  {
    AppSettings settings;
    RelaySettings relay;
    relay.forwardFsq = relay.forwardHx48 = relay.forwardAx1200 = true;
    saveRelaySettings(settings, relay);
    saveBandClaim(settings, BandClaim::FmChannel);
  }
  {
    // The claim saved by the last run is what a stopped radio would start with.
    MainWindow window;
    const QStringList lines = named<QLabel>(window, "relayRightNow")->text().split('\n');
    EXPECT_TRUE(lines.contains("AX1200: on, once the radio is started")) << lines.join('\n').toStdString();
    EXPECT_TRUE(named<QFrame>(window, "radioBandNote")->isHidden());
  }
  {
    AppSettings settings;
    saveBandClaim(settings, BandClaim::NotStated);
  }
  MainWindow window;
  window.resize(1140, 660);
  window.show();
  auto* rightNow = named<QLabel>(window, "relayRightNow");
  auto* note = named<QFrame>(window, "radioBandNote");
  auto* claim = named<QComboBox>(window, "radioBandClaimCombo");
  auto* axRelay = named<QLabel>(window, "axRelayStatus");
  const QString assumedHf =
      "paused: the radio is taken to be on HF (FSQ is selected and you have not said your radio is on an FM channel)";
  const QString saidHf = "paused: the radio is taken to be on HF (you said your radio is on an HF band and no current "
                         "frequency is known, so no \u00a797.221(b) sub-band can be confirmed)";
  struct Case {
    const char* name;
    int claim;
    bool bandNote;
    QString companions;
  };
  const Case cases[] = {
      {"not stated", 0, true, assumedHf},
      {"an FM channel", 1, false, "on, once the radio is started"},
      {"an HF band", 2, false, saidHf},
      {"not stated again", 0, true, assumedHf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    claim->setCurrentIndex(claim->findData(c.claim));
    QCoreApplication::processEvents();
    EXPECT_EQ(!note->isHidden(), c.bandNote);
    const QStringList lines = rightNow->text().split('\n');
    EXPECT_TRUE(lines.contains("AX1200: " + c.companions)) << rightNow->text().toStdString();
    if (lines.size() == 3) {
      EXPECT_TRUE(lines.contains("HX48: " + c.companions)) << rightNow->text().toStdString();
    }
    EXPECT_EQ(axRelay->text(), "AX1200: " + c.companions);
  }
  // The Settings page's lines as drawn, at the first size and a larger one.
  auto* settings = window.findChild<SettingsPage*>();
  window.showPage(settings, true);
  settings->showRelayCard();
  for (const QSize size : {QSize(1140, 660), QSize(1400, 900)}) {
    window.resize(size);
    QCoreApplication::processEvents();
    settings->showRelayCard();
    QCoreApplication::processEvents();
    const QString shot = qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath()) +
                         QStringLiteral("/settings_relay_right_now_%1x%2.png").arg(size.width()).arg(size.height());
    EXPECT_TRUE(window.grab().save(shot)) << shot.toStdString();
  }
}

// The program's own look (start-up sets it) for as long as a test needs it.
class ProgramLook {
 public:
  ProgramLook() : app_(qobject_cast<QApplication*>(QCoreApplication::instance())) {
    before_ = app_->styleSheet();
    app_->setStyleSheet(styleSheetFor(Theme::Dark, UiTextSize::Normal));
  }
  ~ProgramLook() { app_->setStyleSheet(before_); }
  ProgramLook(const ProgramLook&) = delete;
  ProgramLook& operator=(const ProgramLook&) = delete;

 private:
  QApplication* app_;
  QString before_;
};

// The wheel over the Radio and Settings pages scrolls them; a choice under
// the pointer changes only once it has the keyboard focus.
TEST_F(MainWindowTest, TheWheelScrollsTheRadioAndSettingsPages) {
  const ProgramLook look;
  MainWindow window;
  window.resize(1140, 660);
  window.show();
  ASSERT_TRUE(keldrin::test::becameActive(&window));
  for (QWidget* page : {static_cast<QWidget*>(window.findChild<RadioPage*>()),
                        static_cast<QWidget*>(window.findChild<SettingsPage*>())}) {
    ASSERT_NE(page, nullptr);
    SCOPED_TRACE(page->metaObject()->className());
    window.showPage(page, true);
    for (int turn = 0; turn < 3; ++turn) {
      QCoreApplication::sendPostedEvents();
      QCoreApplication::processEvents();
    }
    QComboBox* combo = nullptr;
    QScrollArea* scroll = nullptr;
    for (QComboBox* candidate : page->findChildren<QComboBox*>()) {
      if (!candidate->isVisible() || !candidate->isEnabled() || candidate->count() < 2) continue;
      QScrollArea* area = nullptr;
      for (QWidget* up = candidate->parentWidget(); up && !area; up = up->parentWidget()) {
        area = qobject_cast<QScrollArea*>(up);
      }
      if (area && area->verticalScrollBar()->maximum() > 0) {
        combo = candidate;
        scroll = area;
        break;
      }
    }
    ASSERT_NE(combo, nullptr) << "no choice on a page that scrolls";
    const int index = combo->currentIndex();
    scroll->verticalScrollBar()->setValue(0);
    keldrin::test::wheelNotchOver(combo, index + 1 < combo->count() ? -1 : 1);
    EXPECT_EQ(combo->currentIndex(), index) << combo->objectName().toStdString();
    EXPECT_GT(scroll->verticalScrollBar()->value(), 0);
  }
}

// Every page at the window's first size and at 1400x900 as the operator sees
// it, in the program's theme, kept as PNGs beside the tests' build.
TEST_F(MainWindowTest, EveryPageAtTheFirstSizeAndALargerOne) {
  qputenv("TZ", "UTC");
  const ProgramLook look;
  const QString folder = qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath());
  {
    MainWindow window;
    for (const QSize size : {QSize(1140, 660), QSize(1400, 900)}) {
      window.show();
      window.resize(size);
      QCoreApplication::processEvents();
      EXPECT_EQ(window.size(), size);
      for (const MainWindow::PageInfo& info : window.pages()) {
        SCOPED_TRACE(info.key.toStdString() + " at " + std::to_string(size.width()));
        window.showPage(info.page, true);
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        const QImage shot = window.grab().toImage();
        EXPECT_FALSE(imageIsFlat(shot));
        EXPECT_TRUE(shot.save(folder + QStringLiteral("/page_%1_%2x%3.png")
                                           .arg(info.key)
                                           .arg(size.width())
                                           .arg(size.height())));
        if (info.key == "inbox") {
          auto* search = named<QLineEdit>(window, "mailSearch");
          EXPECT_LE(search->fontMetrics().horizontalAdvance(search->placeholderText()) + 48, search->width())
              << "the search placeholder is cut";
          // The toolbar's buttons stand in one row.
          std::set<int> rows;
          for (const QPushButton* button : info.page->findChild<QWidget*>("inboxToolbar")->findChildren<QPushButton*>()) {
            if (button->isVisible()) rows.insert(button->mapTo(info.page, QPoint(0, 0)).y());
          }
          EXPECT_EQ(rows.size(), 1U) << info.page->findChild<QWidget*>("inboxToolbar")->width();
        }
        if (info.key == "channel") {
          const auto* empty = named<QLabel>(window, "channelFeedEmpty");
          EXPECT_TRUE(empty->isVisible());
          EXPECT_TRUE(empty->text().startsWith("Nothing heard yet.")) << empty->text().toStdString();
        }
        if (info.key == "files") {
          // Every column's heading fits its section. (The transfer table is
          // wider than the page at both sizes; with no rows it has no
          // horizontal scroll bar, so its right-hand columns wait beyond the
          // edge until transfers come.)
          for (const QHeaderView* header : info.page->findChildren<QHeaderView*>()) {
            if (!header->isVisible() || header->orientation() != Qt::Horizontal) continue;
            for (int section = 0; section < header->count(); ++section) {
              if (header->isSectionHidden(section)) continue;
              const QString text = header->model()->headerData(section, Qt::Horizontal).toString();
              EXPECT_GE(header->sectionSize(section), header->fontMetrics().horizontalAdvance(text) + 16)
                  << text.toStdString();
            }
          }
        }
        // A hint is not written in the colour of an error.
        for (const QLabel* hint : info.page->findChildren<QLabel*>(QStringLiteral("hintLabel"))) {
          if (!hint->isVisible() || hint->text().isEmpty()) continue;
          const QString ink = hint->palette().color(hint->foregroundRole()).name();
          for (const char* alarm : {"bad", "badText", "badTextDim", "badTextSoft"}) {
            EXPECT_NE(ink, themeColor(Theme::Dark, QLatin1String(alarm))) << hint->text().left(40).toStdString();
          }
        }
      }
    }
  }
}

// The guide names the pages in the rail's order.
TEST_F(MainWindowTest, TheGuideListsThePagesInTheRailsOrder) {
  MainWindow window;
  QStringList rail;
  for (int digit = 1; digit <= 8; ++digit) {
    for (const MainWindow::PageInfo& info : window.pages()) {
      if (info.shortcutDigit == digit) rail << info.title;
    }
  }
  ASSERT_EQ(rail.size(), 8);
  const QString guide = QString::fromUtf8(operatorGuideHtml());
  const QRegularExpression sentence(QStringLiteral("leads to the pages, in this order: ([^.]+)\\."));
  const QRegularExpressionMatch found = sentence.match(guide);
  ASSERT_TRUE(found.hasMatch());
  QString listed = found.captured(1);
  listed.replace(QStringLiteral(" and "), QStringLiteral(", "));
  EXPECT_EQ(listed.split(QStringLiteral(", ")), rail);
}

// A theme switch dresses what is on screen at once, and the pages not on
// screen in the turns after it: every page of a window switched from one
// theme to the other paints as the same page of a window that Qt's own
// repolish of the whole application switched, in both directions. Kept as
// PNGs beside the tests' build. A page shown at once, before those turns,
// wears the new theme as it shows.
TEST_F(MainWindowTest, APageShownAfterAThemeSwitchWearsTheNewTheme) {
  const QString folder = qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath());
  const auto settle = [] {
    for (int turn = 0; turn < 4; ++turn) {
      QCoreApplication::sendPostedEvents();
      QCoreApplication::processEvents();
    }
  };
  // A window shown at 1140x660 in `from` on its first page, switched to `to`
  // by `switchTheme`, then every page as it paints, the first page last.
  const auto switchedShots = [&](Theme from, Theme to, const std::function<void()>& switchTheme) {
    qApp->setStyleSheet(QString());
    applyTheme(from, UiTextSize::Normal);
    MainWindow window;
    window.resize(1140, 660);
    window.show();
    settle();
    window.showPage(window.pages().front().page, true);
    settle();
    switchTheme();
    settle();
    for (int turn = 0; turn < 200 && themeCatchUpPending(); ++turn) QCoreApplication::processEvents();
    EXPECT_FALSE(themeCatchUpPending());
    std::vector<std::pair<QString, QImage>> shots;
    const auto pages = window.pages();
    for (auto it = pages.rbegin(); it != pages.rend(); ++it) {
      window.showPage(it->page, true);
      settle();
      shots.emplace_back(it->key, window.grab().toImage().convertToFormat(QImage::Format_RGB32));
    }
    (void)to;
    return shots;
  };
  for (const Theme to : {Theme::Light, Theme::Dark}) {
    const Theme from = to == Theme::Light ? Theme::Dark : Theme::Light;
    SCOPED_TRACE(static_cast<int>(to));
    const auto switched = switchedShots(from, to, [to] { applyTheme(to, UiTextSize::Normal); });
    const auto repolished =
        switchedShots(from, to, [to] { qApp->setStyleSheet(styleSheetFor(to, UiTextSize::Normal)); });
    ASSERT_EQ(switched.size(), repolished.size());
    const QRgb bg = QColor(themeColor(to, QStringLiteral("bg"))).rgb();
    for (std::size_t i = 0; i < switched.size(); ++i) {
      const auto& [key, image] = switched[i];
      const QImage& reference = repolished[i].second;
      EXPECT_TRUE(image.save(folder + QStringLiteral("/theme_switched_%1_%2.png").arg(key).arg(static_cast<int>(to))));
      EXPECT_TRUE(
          reference.save(folder + QStringLiteral("/theme_repolished_%1_%2.png").arg(key).arg(static_cast<int>(to))));
      ASSERT_EQ(image.size(), reference.size()) << key.toStdString();
      int unlike = 0;
      int backgrounds = 0;
      QRect where;
      for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
          if (image.pixel(x, y) != reference.pixel(x, y)) {
            ++unlike;
            where |= QRect(x, y, 1, 1);
          }
          if (image.pixel(x, y) == bg) ++backgrounds;
        }
      }
      const int all = image.width() * image.height();
      // The clock's and the status line's words may move between the two windows.
      EXPECT_LT(unlike * 1000, all) << key.toStdString() << ": " << unlike << " of " << all << " pixels unlike, in "
                                    << where.x() << "," << where.y() << " " << where.width() << "x" << where.height();
      EXPECT_GT(backgrounds * 20, all) << key.toStdString() << ": the theme's own background";
    }
  }
  // Shown in the same turn as the switch: each page as it shows.
  qApp->setStyleSheet(QString());
  applyTheme(Theme::Dark, UiTextSize::Normal);
  MainWindow window;
  window.resize(1140, 660);
  window.show();
  settle();
  const QRgb darkBg = QColor(themeColor(Theme::Dark, QStringLiteral("bg"))).rgb();
  const QRgb lightBg = QColor(themeColor(Theme::Light, QStringLiteral("bg"))).rgb();
  for (const auto& info : window.pages()) {
    if (info.page->isVisible()) continue;
    SCOPED_TRACE(info.key.toStdString());
    const Theme now = savedTheme() == Theme::Light ? Theme::Dark : Theme::Light;
    saveTheme(now);
    applyTheme(now, UiTextSize::Normal);
    ASSERT_TRUE(themeCatchUpPending());
    window.showPage(info.page, true);
    const QImage page = info.page->grab().toImage().convertToFormat(QImage::Format_RGB32);
    int own = 0;
    int other = 0;
    for (int y = 0; y < page.height(); ++y) {
      for (int x = 0; x < page.width(); ++x) {
        const QRgb p = page.pixel(x, y);
        if (p == (now == Theme::Light ? lightBg : darkBg)) ++own;
        if (p == (now == Theme::Light ? darkBg : lightBg)) ++other;
      }
    }
    EXPECT_GT(own * 20, page.width() * page.height()) << "the new theme's background";
    EXPECT_EQ(other, 0) << "none of the old theme's";
  }
  qApp->setStyleSheet(QString());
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

// The product name at the left of the top bar: both of its runs stand out
// from the bar in either theme, the leading one in the theme's own text
// colour. Kept as PNGs beside the tests' build.
TEST_F(MainWindowTest, TheWordmarkReadsOnTheTopBarInEveryTheme) {
  const QString folder = qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath());
  const auto distance = [](QRgb a, QRgb b) {
    return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
  };
  for (const Theme theme : {Theme::Dark, Theme::Light}) {
    SCOPED_TRACE(static_cast<int>(theme));
    qApp->setStyleSheet(styleSheetFor(theme, UiTextSize::Normal));
    MainWindow window;
    // Wide enough for the bar's full form, which shows the wordmark.
    window.show();
    window.resize(2400, 800);
    for (int turn = 0; turn < 3; ++turn) {
      QCoreApplication::sendPostedEvents();
      QCoreApplication::processEvents();
    }
    QLabel* wordmark = nullptr;
    for (QLabel* label : named<QWidget>(window, "topBar")->findChildren<QLabel*>()) {
      if (label->text().contains(QLatin1String(">drin<"))) wordmark = label;
    }
    ASSERT_NE(wordmark, nullptr);
    ASSERT_TRUE(wordmark->isVisible()) << window.width();
    const QImage shot = wordmark->parentWidget()->grab(wordmark->geometry()).toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_TRUE(shot.save(folder + QStringLiteral("/top_bar_wordmark_%1.png").arg(static_cast<int>(theme))));
    const QRgb bar = QColor(themeColor(theme, QStringLiteral("panel"))).rgb();
    const QRgb text = QColor(themeColor(theme, QStringLiteral("text"))).rgb();
    QFont bold = wordmark->font();
    bold.setWeight(QFont::Bold);
    const int leading = QFontMetrics(bold).horizontalAdvance(QStringLiteral("Kel"));
    // The run's pixel farthest from the bar is drawn at full ink.
    QRgb farthest = bar;
    QRgb farthestTrailing = bar;
    for (int y = 0; y < shot.height(); ++y) {
      for (int x = 0; x < shot.width(); ++x) {
        const QRgb p = shot.pixel(x, y);
        QRgb& best = x < leading - 1 ? farthest : farthestTrailing;
        if (x >= leading - 1 && x <= leading + 1) continue;  // where the runs meet
        if (distance(p, bar) > distance(best, bar)) best = p;
      }
    }
    EXPECT_LE(distance(farthest, text), 24) << QColor(farthest).name().toStdString();
    EXPECT_GE(distance(farthest, bar), 300) << QColor(farthest).name().toStdString();
    EXPECT_LE(distance(farthestTrailing, QColor(QStringLiteral("#4da3ff")).rgb()), 24)
        << QColor(farthestTrailing).name().toStdString();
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
