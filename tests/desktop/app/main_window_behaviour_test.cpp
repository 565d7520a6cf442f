// The window's own behaviour: its small widgets, notices, pacing of alerts,
// badges, the transmit indicator and the profile switch.

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include "desktop/app/main_window.h"
#include "desktop/app/main_window_widgets.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/profile/profiles.h"
#include "desktop/profile/settings_write_behind.h"
#include "tests/desktop/app/app_test_support.h"
#include "tests/desktop/profile/settings_lock_holder.h"

namespace {

using keldrin::test::ScratchRoot;
using namespace tandrel::desktop;

// The variable is there only so that the call runs while the program's statics are set up.
[[maybe_unused]] const bool g_lock_holder_mode = keldrin::test::addChildMode(&keldrin::test::settingsLockHolderMode);

class MainWindowBehaviour : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no window is built on a station
  // that did not open.
  void SetUp() override {
    ASSERT_TRUE(keldrin::test::openQuietStation());
  }
  // Looks a page up by its key because the caption changes with the badge. The callers use the
  // result unchecked, so the key must exist.
  static QAbstractButton* railButton(const MainWindow& window, const char* key) {
    for (const auto& info : window.pages()) {
      if (info.key == QLatin1String(key)) return info.navButton;
    }
    return nullptr;
  }
  // The window's single-shot timers that are running now.
  static std::vector<QTimer*> runningSingleShots(const MainWindow& window) {
    std::vector<QTimer*> running;
    for (QTimer* timer : window.findChildren<QTimer*>()) {
      // The Channel page's day-change timer is always armed.
      if (timer->objectName() == QStringLiteral("channelDayTimer")) continue;
      if (timer->isSingleShot() && timer->isActive()) running.push_back(timer);
    }
    return running;
  }
  // Built before SetUp and destroyed after the test body, so it outlives each test's window.
  ScratchRoot scratch_;
};

TEST(MainWindowWidgets, FirstWidthAndElidedLabelForms) {
  const std::tuple<int, int, int, int> widths[] = {
      {1500, 800, 1000, 1100}, {1500, 800, 1920, 1500}, {1500, 1300, 1000, 1300}, {900, 0, 0, 1100}, {1500, 0, 0, 1500}};
  // The rows fit one rule: cap the full width at what is available, then raise it to at least 1100
  // and the minimum. So 1500 on a 1000 wide screen gives 1100, or 1300 if the minimum is 1300. An
  // available width of 0 caps nothing.
  for (const auto& [full, minimum, available, first] : widths) {
    EXPECT_EQ(MainWindow::firstWindowWidth(full, minimum, available), first) << full << " " << minimum << " " << available;
  }
  // Qt cannot build a widget before a QApplication exists, and this test has no fixture.
  keldrin::test::qtApp();
  ElidedLabel label;
  label.setText("Mail to Q9XYZ is being announced now");
  label.setProperty("shortForms", QStringList{"Mail → Q9XYZ", "→ Q9XYZ"});
  label.resize(label.fontMetrics().horizontalAdvance("Mail → Q9XYZ") + 4, 20);
  // grab() paints the label without showing it, so the form chosen in painting is settled before
  // shownText is read.
  label.grab();
  EXPECT_EQ(label.property("shownText").toString(), "Mail → Q9XYZ");
  // Too narrow even for the last short form, which must then be cut with an ellipsis. How many
  // letters remain depends on the font, so the check below only asks for a prefix of that form.
  label.resize(label.fontMetrics().horizontalAdvance("MM…"), 20);
  label.grab();
  const QString shown = label.property("shownText").toString();
  EXPECT_TRUE(shown.endsWith("…")) << shown.toStdString();
  EXPECT_TRUE(QString("→ Q9XYZ").startsWith(shown.chopped(1))) << shown.toStdString();
}

TEST(MainWindowWidgets, ThePillGivesWayToStopTx) {
  keldrin::test::qtApp();
  QWidget host;
  auto* pill = new QLabel("● Radio off", &host);
  auto* stop = new QToolButton(&host);
  stop->hide();
  // Declared after host, so it is destroyed before the host and the two widgets the host owns.
  PillSlot slot(pill, stop, &host);
  // Under a hidden parent a child's show() delivers no show event, so the host has to be visible
  // before the button is toggled.
  host.show();
  stop->show();
  EXPECT_TRUE(pill->isHidden());
  stop->hide();
  EXPECT_FALSE(pill->isHidden());
  pill->hide();  // hidden for its own reason
  stop->show();
  stop->hide();
  // The slot may bring back only a pill that it hid itself. This one was hidden before the button
  // appeared.
  EXPECT_TRUE(pill->isHidden());
}

TEST_F(MainWindowBehaviour, ATransientNoticeCoversTheStandingOneForItsTime) {
  MainWindow window;
  auto* line = window.findChild<QLabel*>("mailPill");
  window.showNotice("✉ Mail delivered to Q9XYZ", {});
  // Arrives second but must wait: the transient notice keeps the line until its timer ends.
  window.showStandingNotice("📄 Asking Q9XYZ for their shared files.", {});
  EXPECT_EQ(line->text(), "✉ Mail delivered to Q9XYZ");
  // Let the 12 s notice end now.
  QTimer* notice = nullptr;
  // The timer is recognised by its interval, which start(0) overwrites, so the search has to come
  // first. The pointer is kept for the second round below.
  for (QTimer* timer : window.findChildren<QTimer*>()) {
    if (timer->interval() == 12000) notice = timer;
  }
  ASSERT_NE(notice, nullptr);
  ASSERT_TRUE(notice->isActive());
  notice->start(0);
  while (notice->isActive()) QCoreApplication::processEvents();
  EXPECT_EQ(line->text(), "📄 Asking Q9XYZ for their shared files.");
  EXPECT_FALSE(line->isHidden());
  window.clearStandingNotice();
  EXPECT_TRUE(line->isHidden());
  // Clearing a standing notice leaves a transient one on the line.
  window.showStandingNotice("📄 Asking Q9DEF for their shared files.", {});
  window.showNotice("✉ Mail delivered to Q9DEF", {});
  window.clearStandingNotice();
  EXPECT_EQ(line->text(), "✉ Mail delivered to Q9DEF");
  EXPECT_FALSE(line->isHidden());
  notice->start(0);
  while (notice->isActive()) QCoreApplication::processEvents();
  EXPECT_TRUE(line->isHidden()) << "nothing standing to come back to";
}

TEST_F(MainWindowBehaviour, TheCancelButtonShrinksToACrossWhenSqueezed) {
  MainWindow window;
  window.show();
  auto* host = window.findChild<NoticeHost*>("noticeSlot");
  auto* label = window.findChild<QLabel*>("mailPill");
  auto* button = window.findChild<QToolButton*>("mailPillStopButton");
  ASSERT_NE(host, nullptr);
  ASSERT_NE(label, nullptr);
  ASSERT_NE(button, nullptr);
  // The host is resized directly, and no events are processed in this test, so no later layout
  // pass changes the width before a check.
  host->resize(3000, host->height());  // room for everything
  const QString full = button->text();
  ASSERT_EQ(full, "Cancel send");
  const int fullWidth = button->sizeHint().width();
  // The cross is put on only to measure the button with its real style, and the full text goes
  // back before the cases run.
  button->setText("×");
  const int crossWidth = button->sizeHint().width();
  button->setText(full);
  ASSERT_LT(crossWidth, fullWidth) << "the cross must make room";
  const int spacing = window.findChild<QWidget*>("topBar")->layout()->spacing();
  // The least width that holds the label's minimum, the gap and the full caption. With 60, 6 and
  // 90 it would be 156: at 155 the cross shows, at 156 the caption fits.
  const int needed = label->minimumSizeHint().width() + spacing + fullWidth;
  // The host asks only for the width with the cross; otherwise the layout would keep room for the
  // full caption and never squeeze it.
  EXPECT_EQ(host->sizeHint().width(), label->minimumSizeHint().width() + spacing + crossWidth);
  struct Case {
    int width;
    const char* text;
  };
  // The order matters: the third row widens the host again after the cross was shown, so it checks
  // both the exact limit and the way back to the full caption.
  const Case cases[] = {{needed + 40, "Cancel send"}, {needed - 1, "×"}, {needed, "Cancel send"}, {40, "×"}};
  for (const Case& c : cases) {
    host->resize(c.width, host->height());
    EXPECT_EQ(button->text(), c.text) << c.width;
  }
}

TEST(MainWindowWidgets, TheShortWidthMakesRoomOnlyForShortNames) {
  keldrin::test::qtApp();
  struct Case {
    const char* name;
    QStringList full;
    QStringList brief;  // empty: the item has no short name
  };
  const Case cases[] = {
      {"short names", {"1200 bit/s (robust)", "2400 bit/s (fast)"}, {"1200", "2400"}},
      {"some short names", {"1200 bit/s (robust)", "2400 bit/s (fast)"}, {"1200", ""}},
      {"no short names", {"1200 bit/s (robust)", "2400 bit/s (fast)"}, {"", ""}},
  };
  for (const Case& c : cases) {
    ShortNameCombo combo;
    for (int i = 0; i < c.full.size(); ++i) {
      combo.addItem(c.full[i]);
      // The two lists run in parallel, so each case needs as many brief entries as full ones, with
      // an empty string for a missing name.
      combo.setItemData(i, c.brief[i], ShortNameCombo::kShortNameRole);
    }
    const QFontMetrics metrics = combo.fontMetrics();
    int widestFull = 0;
    int widestShort = 0;
    for (int i = 0; i < c.full.size(); ++i) {
      widestFull = std::max(widestFull, metrics.horizontalAdvance(c.full[i]));
      // An item without a short name still needs its full width, so it counts with that in the
      // short measure.
      widestShort = std::max(widestShort, metrics.horizontalAdvance(c.brief[i].isEmpty() ? c.full[i] : c.brief[i]));
    }
    // Frame and arrow stay as they are and only the text part shrinks. With a hint of 160, a
    // widest full name of 130 and a widest short one of 30, the short width is 60.
    EXPECT_EQ(combo.shortWidth(), combo.sizeHint().width() - (widestFull - widestShort)) << c.name;
    // Without short names both widths are equal, so a strict comparison would fail for the last
    // case.
    if (widestShort < widestFull) {
      EXPECT_LT(combo.shortWidth(), combo.sizeHint().width()) << c.name;
    }
  }
}

TEST_F(MainWindowBehaviour, ABurstOfArrivalsArmsOneTrailingChime) {
  MainWindow window;
  auto now = std::chrono::steady_clock::now();
  // The lambda holds now by reference, so adding to the variable moves the pacer's clock without
  // any sleeping.
  window.setPacerClockForTest([&now] { return now; });
  EngineController* engine = window.engineController();
  Q_EMIT engine->incomingMessage();  // chimes at once
  EXPECT_TRUE(runningSingleShots(window).empty());
  for (int i = 0; i < 4; ++i) {
    now += std::chrono::milliseconds(200);
    Q_EMIT engine->incomingMessage();
  }
  const auto running = runningSingleShots(window);
  ASSERT_EQ(running.size(), 1U);
  // The first chime was at 0 ms and the second arrival at 200 ms, so 2800 ms remain of a 3000 ms
  // gap. Had the arrival at 400 ms armed the timer again, the interval would be 2600.
  EXPECT_EQ(running[0]->interval(), 2800);  // armed once, by the second arrival
}

// The chime comes inside the turn that filed the message: a settings write of
// this program that waits behind another program's lock does not hold it.
// The write lands once the lock is let go.
TEST_F(MainWindowBehaviour, AnArrivalsChimeDoesNotWaitForAWriteBehindAnotherProgramsLock) {
  MainWindow window;
  auto now = std::chrono::steady_clock::now();
  window.setPacerClockForTest([&now] { return now; });
  const QString file = paths::configFile();
  keldrin::test::SettingsLockHolder other(file);
  ASSERT_TRUE(other.locked());
  writeSettingsBehind(file, {[](QSettings& s) { s.setValue(QStringLiteral("chats/compose_history"), QStringList{"K1NEW"}); }});
  // Without a write really waiting, the rest of the test would prove nothing.
  ASSERT_TRUE(settingsReadsPending(file));
  Q_EMIT window.engineController()->incomingMessage();
  // Sampled as soon as the signal returns: if the lock is still held now, the arrival cannot have
  // waited for its release.
  const bool chimedWhileHeld = other.holding();
  EXPECT_TRUE(chimedWhileHeld);
  EXPECT_TRUE(settingsReadsPending(file));
  other.release();
  // Has to follow the release, since the write cannot land while the other program holds the lock.
  // Settling first also makes the read below see the new value.
  settleSettingsWrites(file);
  EXPECT_EQ(AppSettings().value(QStringLiteral("chats/compose_history")).toStringList(), QStringList{"K1NEW"});
}

TEST_F(MainWindowBehaviour, AlertsFromOneStationGatherInOneDialog) {
  MainWindow window;
  EngineController* engine = window.engineController();
  for (int i = 0; i < 10; ++i) Q_EMIT engine->stationAttention("q9xyz", QString("call %1").arg(i), true, false);
  QMessageBox* box = window.findChild<QMessageBox*>("alertDialog");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->windowTitle(), "10 alert(s) from Q9XYZ");
  // The title counts all ten alerts while the list keeps six, here call 4 to call 9.
  EXPECT_EQ(box->property("alertLines").toStringList().size(), 6);
  EXPECT_TRUE(box->text().endsWith("Q9XYZ: call 9"));
  EXPECT_EQ(box->informativeText(),
            QString("10 alerts since %1; the latest 6 are shown.").arg(box->property("alertFirst").toString()));
  // A second station joins the same box, so the title loses the single name and goes on counting.
  // The last argument marks the alert as relayed, which adds the warning.
  Q_EMIT engine->stationAttention("q9def", "here", true, true);
  EXPECT_EQ(box->windowTitle(), "11 alert(s)");
  EXPECT_TRUE(box->informativeText().endsWith(" Some were relayed — a relayed sender is an unverified claim."));
  EXPECT_EQ(window.statusBar()->currentMessage(), "Q9DEF: here  (relayed — the sender is an unverified claim)");
  // A wake call opens nothing more.
  const auto boxes = window.findChildren<QMessageBox*>().size();
  Q_EMIT engine->stationAttention("q9ghi", "", false, false);
  EXPECT_EQ(window.findChildren<QMessageBox*>().size(), boxes);
  EXPECT_EQ(window.statusBar()->currentMessage(), "Q9GHI is calling for your attention.");
}

TEST_F(MainWindowBehaviour, BadgesTransmitIndicatorAndNotSentTexts) {
  MainWindow window;
  window.updateChatsBadge(3);
  EXPECT_EQ(railButton(window, "chats")->text(), "Chats ●3");
  window.updateChatsBadge(0);
  EXPECT_EQ(railButton(window, "chats")->text(), "Chats");
  // A negative count must read as no badge, not as a number.
  window.updateFilesBadge(-1);
  EXPECT_EQ(railButton(window, "files")->text(), "Files");
  EngineController* engine = window.engineController();
  auto* tx = window.findChild<QLabel*>("txIndicator");
  // The signal counts slots from 0 and the label from 1.
  Q_EMIT engine->transmitStateChanged(true, 0);
  EXPECT_EQ(tx->text(), "TX · slot 1");
  Q_EMIT engine->transmitStateChanged(false, 0);
  EXPECT_EQ(tx->text(), "RX");
  // Messages lost to a stop, and to a restart in the same turn.
  Q_EMIT engine->queuedMessagesNotSent(3);
  EXPECT_TRUE(window.statusBar()->currentMessage().startsWith("3 message(s) waiting to go out were not sent"));
  Q_EMIT engine->started();
  // The start's own message would otherwise wipe out the news of the lost messages, so the two are
  // joined.
  EXPECT_TRUE(window.statusBar()->currentMessage().startsWith("Radio running. 3 message(s) waiting to go out were "
                                                             "not sent because the radio restarted."));
  Q_EMIT engine->queuedMessagesNotSent(2);
  QCoreApplication::processEvents();  // the next turn forgets the count
  Q_EMIT engine->started();
  EXPECT_EQ(window.statusBar()->currentMessage(), "Radio running.");
}

TEST_F(MainWindowBehaviour, SwitchingProfileWithTheRadioStopped) {
  QString error;
  const QString id = profiles::create("Field", &error);
  ASSERT_FALSE(id.isEmpty()) << error.toStdString();
  MainWindow window;
  window.switchProfile(profiles::activeId());  // the active one: nothing
  // Still the message of a stopped radio, which shows that the call did not go through a switch.
  EXPECT_EQ(window.statusBar()->currentMessage(), "Radio stopped — press Start radio to go on the air.");
  window.switchProfile("no-such-profile");
  EXPECT_EQ(profiles::activeId(), "home");
  window.switchProfile(id);
  EXPECT_EQ(profiles::activeId(), id);
  EXPECT_EQ(window.statusBar()->currentMessage(), "Now on the Field profile.");
  EXPECT_EQ(window.findChild<QToolButton*>("profileButton")->text(), "Field  ▾");
}

TEST_F(MainWindowBehaviour, SelectorsAndNetModeWithTheRadioStopped) {
  MainWindow window;
  auto* fsq = window.findChild<QComboBox*>("modeTop");
  // Items are found by their data, not their caption. A missing value gives index -1, which clears
  // the selection and fails the checks below.
  fsq->setCurrentIndex(fsq->findData("FSQ-6"));
  EXPECT_EQ(AppSettings().value("station/mode").toString(), "FSQ-6");
  EXPECT_EQ(window.statusBar()->currentMessage(), "Mode FSQ-6.");
  // Speed, then error correction: one change, once the 400 ms pause is over.
  auto* speed = window.findChild<QComboBox*>("hx48SpeedTop");
  auto* fec = window.findChild<QComboBox*>("hx48FecTop");
  speed->setCurrentIndex(speed->findData(1));
  fec->setCurrentIndex(fec->findData(3));
  // No events have run since the two changes, so the pause cannot have ended and nothing may be
  // stored yet.
  EXPECT_FALSE(AppSettings().contains("hx48/mode"));
  // Bounds the wait: after 10 s the loop ends and the value checks fail instead of the test
  // hanging.
  QTimer limit;
  limit.setSingleShot(true);
  limit.start(10000);
  while (!AppSettings().contains("hx48/mode") && limit.isActive()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  // A missing key would read as 0, so neither value can match by default.
  EXPECT_EQ(AppSettings().value("hx48/mode").toInt(), 1);
  EXPECT_EQ(AppSettings().value("hx48/fec").toInt(), 3);
  EXPECT_FALSE(window.engineController()->running());  // nothing was restarted

  auto* net = window.findChild<QToolButton*>("netModeButton");
  // click() runs the connected slots before it returns, so the state can be read without turning
  // the event loop.
  net->click();
  EXPECT_TRUE(window.engineController()->netModeOn());
  EXPECT_EQ(net->text(), "Net mode ON");
  EXPECT_EQ(window.statusBar()->currentMessage(),
            "Net mode — this station transmits nothing automatically until you turn it back off.");
  net->click();
  EXPECT_FALSE(window.engineController()->netModeOn());
  EXPECT_EQ(net->text(), "Net mode");
  EXPECT_EQ(net->property("held").toString(), "false");
}

}  // namespace
