// The window's remaining connections to the hub: mail activity, the receive
// meter, the Inbox badge and the transmit-waiting texts, with the radio
// running on a loopback sound card where the behaviour needs one.

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QScreen>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QWindow>

#include <gtest/gtest.h>

#include "core/fsq/fsq_engine.h"
#include "desktop/app/main_window.h"
#include "desktop/engine/radio/rx_audio_level.h"
#include "desktop/engine/services/shared_files_settings.h"
#include "desktop/pages/common/spectrum_widget.h"
#include "desktop/pages/radio/radio_page.h"
#include "desktop/pages/settings/settings_page.h"
#include "desktop/widgets/prompt_hook.h"
#include "tests/desktop/app/app_test_support.h"
#include "tests/desktop/engine/engine_settle_support.h"
#include "tests/desktop/engine/engine_test_support.h"
#include "tests/desktop/pages/settings/settings_page_support.h"

namespace {

using namespace tandrel::desktop;
using keldrin::test::ScratchRoot;

class MainWindowWiring : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(keldrin::test::openQuietStation());
  }
  // A window whose hub runs on side 0 of a loopback pair with noise of RMS
  // 0.1 on its receive audio, the simulated clock and a fake line.
  std::unique_ptr<MainWindow> loopbackWindow() {
    return std::make_unique<MainWindow>(keldrin::test::loopbackSeams(pair_, 0, clock_, line_));
  }
  void startFsq(MainWindow& window) {
    RadioConfig c = keldrin::test::fsqConfig("Q9ABC");
    c.inputDeviceName = "USB Audio CODEC";
    window.engineController()->start(c);
    ASSERT_TRUE(window.engineController()->running());
  }
  // The top meter, the spectrum and their timers.
  struct MeterParts {
    QProgressBar* meter = nullptr;
    SpectrumWidget* spectrum = nullptr;
    QTimer* meterTimer = nullptr;
    QTimer* spectrumTimer = nullptr;
  };
  static MeterParts meterParts(const MainWindow& window) {
    MeterParts parts;
    parts.meter = window.findChild<QProgressBar*>("rxMeterTop");
    parts.spectrum = window.findChild<SpectrumWidget*>("spectrum");
    parts.meterTimer = window.findChild<QTimer*>("meterTimer");
    if (parts.spectrum) {
      for (QTimer* t : parts.spectrum->findChildren<QTimer*>())
        if (t->interval() == SpectrumWidget::kTickMs) parts.spectrumTimer = t;
    }
    return parts;
  }
  // One pump turn 20 ms after the last, on 20 ms more of loopback audio.
  void pumpTurn(EngineController& engine) {
    pair_.advance(std::chrono::milliseconds(20));
    clock_.advance(std::chrono::milliseconds(20));
    engine.pump();
  }
  // Starts FSQ and changes the Radio page's receive profile, which leaves a
  // restart pending; the Radio page, or null.
  RadioPage* startWithARestartPending(MainWindow& window) {
    startFsq(window);
    auto* radio = window.findChild<RadioPage*>();
    auto* profile = radio ? radio->findChild<QComboBox*>("rxProfileCombo") : nullptr;
    if (!profile) return nullptr;
    profile->setCurrentIndex(profile->currentIndex() == 0 ? 1 : 0);
    return radio->restartPending() ? radio : nullptr;
  }
  // Every prompt is noted in `asked` and answered with the button `choice`.
  static void answerPrompts(std::vector<PromptRequest>& asked, int choice) {
    setPromptHook([&asked, choice](const PromptRequest& r) {
      asked.push_back(r);
      PromptAnswer a;
      a.choice = choice;
      return a;
    });
  }
  static QAbstractButton* navButton(const MainWindow& window, const char* key) {
    for (const auto& info : window.pages()) {
      if (info.key == QLatin1String(key)) return info.navButton;
    }
    return nullptr;
  }
  static QAbstractButton* inboxButton(const MainWindow& window) { return navButton(window, "inbox"); }
  static void go(const MainWindow& window, const char* key) {
    QAbstractButton* button = navButton(window, key);
    ASSERT_NE(button, nullptr) << key;
    button->click();
  }
  ScratchRoot scratch_;
  keldrin::test::LoopbackAudioPair pair_{48000, 0.1};
  keldrin::test::SimulatedClock clock_;
  std::shared_ptr<keldrin::test::FakePttController::State> line_ =
      std::make_shared<keldrin::test::FakePttController::State>();
};

// At the window's first size the HX48 bar, wider than FSQ's, goes compact:
// the wordmark and the selectors' labels give way, the level meter stays;
// at a large size everything shows.
TEST_F(MainWindowWiring, TheHx48BarKeepsItsLevelMeterAtTheFirstSize) {
  auto window = loopbackWindow();
  EngineController* engine = window->engineController();
  RadioConfig config = keldrin::test::fsqConfig("Q9ABC");
  config.technology = RadioTechnology::Hx48;
  config.presenceEnabled = false;
  engine->start(config);
  ASSERT_TRUE(engine->running());
  window->show();
  // A notice on show asks the bar for its whole text, which sends it compact.
  window->showMailActivity(QStringLiteral("Mail for JH1OVR left with PA3DXL to carry — asking them now."),
                           ServiceNoticeBrief{1, QStringLiteral("JH1OVR")});
  const QString dir = qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath());
  for (const QSize size : {QSize(1140, 660), QSize(1400, 900)}) {
    SCOPED_TRACE(size.width());
    window->resize(size);
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    auto* speed = window->findChild<QComboBox*>("hx48SpeedTop");
    ASSERT_NE(speed, nullptr);
    EXPECT_TRUE(speed->isVisible());
    QProgressBar* meter = meterParts(*window).meter;
    ASSERT_NE(meter, nullptr);
    EXPECT_TRUE(meter->isVisible());
    QWidget* bar = window->findChild<QWidget*>("topBar");
    ASSERT_NE(bar, nullptr);
    EXPECT_LE(meter->mapTo(bar, QPoint(meter->width(), 0)).x(), bar->width()) << "the meter is in the bar";
    EXPECT_TRUE(bar->grab().save(
        QDir(dir).filePath(QStringLiteral("topbar_hx48_%1x%2.png").arg(size.width()).arg(size.height()))));
  }
  engine->stop();
}

TEST(RxMeter, ShowsTheLevelOrNoAudio) {
  keldrin::test::qtApp();
  QProgressBar bar;
  bar.setRange(-60, 0);
  struct Case {
    RxAudioArrival arrival;
    double dbfs;
    int value;
    const char* format;
  };
  const Case cases[] = {
      {RxAudioArrival::NoAudio, -7.0, -60, "no audio"},    {RxAudioArrival::Arriving, -7.5, -8, "%v dBFS"},
      {RxAudioArrival::Arriving, 3.0, 0, "%v dBFS"},       {RxAudioArrival::Starting, -120.0, -60, "%v dBFS"},
      {RxAudioArrival::NotRunning, -30.4, -30, "%v dBFS"}, {RxAudioArrival::Arriving, -6.5, -7, "%v dBFS"},
  };
  for (const Case& c : cases) {
    show_rx_level(&bar, c.arrival, c.dbfs);
    EXPECT_EQ(bar.value(), c.value) << c.dbfs;
    EXPECT_EQ(bar.format(), c.format) << c.dbfs;
  }
  show_rx_level(nullptr, RxAudioArrival::NoAudio, 0.0);  // a missing meter is ignored
}

// Paint events a widget receives.
class PaintCounter : public QObject {
 public:
  explicit PaintCounter(QWidget* watched) { watched->installEventFilter(this); }
  int paints = 0;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return QObject::eventFilter(watched, event);
  }
};

// A new level is painted with the window's next paint, not by a paint and
// flush of its own inside the call; an unchanged level is not painted; the
// pixels are those of a bar that always showed the level.
TEST(RxMeter, ANewLevelWaitsForTheNextPaintAndLooksTheSame) {
  keldrin::test::qtApp();
  // As in the top bar: the meter is a child of a window.
  QWidget window;
  window.resize(200, 40);
  QProgressBar bar(&window);
  bar.setRange(-60, 0);
  bar.setFormat(QStringLiteral("%v dBFS"));
  bar.setTextVisible(true);
  bar.setGeometry(40, 11, 120, 18);
  PaintCounter counter(&bar);
  window.show();
  const auto onScreen = [&] {
    return window.screen()->grabWindow(window.winId(), 40, 11, 120, 18).toImage().convertToFormat(QImage::Format_RGB32);
  };
  const auto drawnAfresh = [&] { return bar.grab().toImage().convertToFormat(QImage::Format_RGB32); };
  ASSERT_TRUE(keldrin::test::spinUntil([&] { return counter.paints > 0; }, std::chrono::seconds(5)));
  for (const double level : {-23.2, -21.6, -40.0, -61.0, 2.0}) {
    counter.paints = 0;
    show_rx_level(&bar, RxAudioArrival::Arriving, level);
    EXPECT_EQ(counter.paints, 0) << level << ": painted inside the call";
    EXPECT_TRUE(keldrin::test::spinUntil([&] { return counter.paints > 0; }, std::chrono::seconds(5)))
        << level << ": never painted";
    EXPECT_EQ(onScreen(), drawnAfresh()) << level;
  }
  // The same whole dB again: nothing to paint.
  counter.paints = 0;
  show_rx_level(&bar, RxAudioArrival::Arriving, 2.4);
  keldrin::test::spinUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(counter.paints, 0);
  // A caller that holds the bar's updates keeps holding them.
  bar.setUpdatesEnabled(false);
  show_rx_level(&bar, RxAudioArrival::Arriving, -10.0);
  EXPECT_EQ(bar.value(), -10);
  EXPECT_FALSE(bar.updatesEnabled());
}

// The window's paints (each an update request Qt posts to the window) and,
// for two of its widgets, the paints each was drawn in.
class PaintCycles : public QObject {
 public:
  PaintCycles(QWidget* window, QWidget* meter, QWidget* spectrum) : meter_(meter), spectrum_(spectrum) {
    window->installEventFilter(this);
    meter->installEventFilter(this);
    spectrum->installEventFilter(this);
  }
  int cycles = 0;
  std::vector<int> meterPaints;
  std::vector<int> spectrumPaints;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::UpdateRequest) ++cycles;
    if (event->type() == QEvent::Paint && watched == meter_) meterPaints.push_back(cycles);
    if (event->type() == QEvent::Paint && watched == spectrum_) spectrumPaints.push_back(cycles);
    return QObject::eventFilter(watched, event);
  }

 private:
  QObject* meter_;
  QObject* spectrum_;
};

// While the spectrum is shown, the meter's refresh waits for the spectrum's
// next tick and is painted in the same paint as the spectrum's new curve;
// with the spectrum hidden the meter's own timer refreshes it at once.
TEST_F(MainWindowWiring, TheMetersRefreshIsPaintedWithTheSpectrumsNextTick) {
  auto window = loopbackWindow();
  window->resize(1140, 660);
  window->show();
  // The spectrum ticks once its window is exposed, as the program's always is.
  ASSERT_TRUE(keldrin::test::spinUntil(
      [&] { return window->windowHandle() && window->windowHandle()->isExposed(); }, std::chrono::seconds(5)));
  keldrin::test::spinUntil([] { return false; }, std::chrono::milliseconds(20));
  const MeterParts parts = meterParts(*window);
  ASSERT_TRUE(parts.meter && parts.spectrum && parts.meterTimer && parts.spectrumTimer);
  QProgressBar* meter = parts.meter;
  SpectrumWidget* spectrum = parts.spectrum;
  QTimer* meterTimer = parts.meterTimer;
  QTimer* spectrumTimer = parts.spectrumTimer;
  // The test fires both timers itself.
  meterTimer->stop();
  spectrumTimer->stop();
  ASSERT_TRUE(spectrum->isVisible());
  EXPECT_FALSE(meter->isEnabled());
  EXPECT_EQ(meter->value(), -60);

  startFsq(*window);
  EngineController* engine = window->engineController();
  const auto pumpOnce = [&] { pumpTurn(*engine); };
  for (int i = 0; i < 5; ++i) pumpOnce();
  keldrin::test::spinUntil([] { return false; }, std::chrono::milliseconds(50));

  // The meter's timer alone shows nothing new yet.
  ASSERT_TRUE(QMetaObject::invokeMethod(meterTimer, "timeout"));
  EXPECT_FALSE(meter->isEnabled());
  EXPECT_EQ(meter->value(), -60);

  // The spectrum's next tick, on new audio, refreshes the meter: both are
  // painted in one paint of the window.
  PaintCycles paints(window.get(), meter, spectrum);
  pumpOnce();
  ASSERT_TRUE(QMetaObject::invokeMethod(spectrumTimer, "timeout"));
  EXPECT_TRUE(meter->isEnabled());
  EXPECT_NEAR(meter->value(), -20, 1);  // the noise's level
  EXPECT_TRUE(meter->toolTip().startsWith("Receive audio level: -")) << meter->toolTip().toStdString();
  ASSERT_TRUE(keldrin::test::spinUntil([&] { return !paints.meterPaints.empty() && !paints.spectrumPaints.empty(); },
                                       std::chrono::seconds(5)));
  // Other widgets may paint on their own in the meantime; the meter's first
  // paint is the spectrum's.
  EXPECT_EQ(paints.meterPaints.front(), paints.spectrumPaints.front());

  // A tick with no meter refresh due leaves the meter as it is.
  clock_.advance(std::chrono::seconds(5));  // nothing captured for 3 s: no audio
  ASSERT_TRUE(QMetaObject::invokeMethod(spectrumTimer, "timeout"));
  EXPECT_EQ(meter->format(), "%v dBFS");

  // The spectrum hidden: the meter's own timer refreshes it.
  spectrum->hide();
  ASSERT_TRUE(QMetaObject::invokeMethod(meterTimer, "timeout"));
  EXPECT_EQ(meter->format(), "no audio");
  EXPECT_EQ(meter->value(), -60);
  engine->stop();
}

// While the spectrum ticks, the meter's own timer stands still (it would
// wake the window's thread only to mark the refresh due) and the ticks
// count its 200 ms: two refreshes in every five ticks of 80 ms, never two
// ticks running. Hidden, the spectrum ticks no more and the timer runs again.
TEST_F(MainWindowWiring, WhileTheSpectrumTicksItCountsTheMetersRefreshes) {
  auto window = loopbackWindow();
  window->resize(1140, 660);
  window->show();
  ASSERT_TRUE(keldrin::test::spinUntil(
      [&] { return window->windowHandle() && window->windowHandle()->isExposed(); }, std::chrono::seconds(5)));
  keldrin::test::spinUntil([] { return false; }, std::chrono::milliseconds(20));
  const MeterParts m = meterParts(*window);
  ASSERT_TRUE(m.meter && m.spectrum && m.meterTimer && m.spectrumTimer);
  m.spectrumTimer->stop();  // the test ticks it itself
  ASSERT_TRUE(m.spectrum->isVisible());
  // The strip ticked as its window was exposed: the ticks count the meter's
  // refreshes from that tick on.
  EXPECT_FALSE(m.meterTimer->isActive());

  startFsq(*window);
  EngineController* engine = window->engineController();
  const auto pumpOnce = [&] { pumpTurn(*engine); };
  pumpOnce();
  const auto tick = [&] { ASSERT_TRUE(QMetaObject::invokeMethod(m.spectrumTimer, "timeout")); };
  tick();
  EXPECT_FALSE(m.meterTimer->isActive());

  // Before every tick the meter's source moves to the opposite of what the
  // meter shows (no audio for 3 s, or fresh audio): a refresh shows it.
  std::vector<int> refreshedAt;
  for (int i = 1; i <= 10; ++i) {
    if (m.meter->format() == "no audio") {
      pumpOnce();
    } else {
      clock_.advance(std::chrono::seconds(5));
    }
    const auto shown = [&m] { return std::make_pair(m.meter->format(), m.meter->value()); };
    const auto before = shown();
    tick();
    if (shown() != before) refreshedAt.push_back(i);
  }
  EXPECT_EQ(refreshedAt, (std::vector<int>{2, 4, 7, 9}));
  EXPECT_FALSE(m.meterTimer->isActive());

  m.spectrum->hide();
  EXPECT_TRUE(m.meterTimer->isActive());
  m.spectrum->show();
  tick();
  EXPECT_FALSE(m.meterTimer->isActive());
  engine->stop();
}

TEST_F(MainWindowWiring, MailActivityGoesToTheChatsPageThenTheNotice) {
  MainWindow window;
  window.show();  // Cancel send follows the line's visibility on screen
  EngineController* engine = window.engineController();
  auto* line = window.findChild<QLabel*>("mailPill");
  auto* cancel = window.findChild<QToolButton*>("mailPillStopButton");
  ASSERT_NE(line, nullptr);
  ASSERT_NE(cancel, nullptr);
  std::vector<std::string> steps;
  window.setWiringTraceForTest([&steps](const char* step) { steps.emplace_back(step); });

  // A letter with the line hidden keeps Cancel send hidden too.
  ASSERT_TRUE(line->isHidden());
  Q_EMIT engine->mailDeliveryActivity("letter-0");
  EXPECT_TRUE(cancel->isHidden());

  // A letter on the line shows Cancel send; a new notice takes it away.
  window.showNotice("✉ Delivering to Q9XYZ", {});
  Q_EMIT engine->mailDeliveryActivity("letter-1");
  EXPECT_FALSE(cancel->isHidden());
  Q_EMIT engine->mailActivity("q9xyz", "Mail for Q9XYZ announced.", ServiceNoticeBrief{1, "Q9XYZ"});
  EXPECT_EQ(steps, (std::vector<std::string>{"chats", "mailNotice"}));
  EXPECT_EQ(line->text(), "✉ Mail for Q9XYZ announced.");
  EXPECT_FALSE(line->isHidden());
  EXPECT_TRUE(cancel->isHidden());
  EXPECT_EQ(line->property("shortForms").toStringList(), (QStringList{"✉ Mail → Q9XYZ", "✉ → Q9XYZ", "✉"}));
  EXPECT_TRUE(line->toolTip().startsWith("✉ Mail for Q9XYZ announced.\n\nThe mail service transmits"));

  // A notice with no station has no shorter forms.
  Q_EMIT engine->mailActivity("", "Could not save the deletion.", ServiceNoticeBrief{});
  EXPECT_EQ(line->text(), "✉ Could not save the deletion.");
  EXPECT_TRUE(line->property("shortForms").toStringList().isEmpty());
}

// Cancel send beside the mail line stops the letter's delivery: the letter
// is parked back in Holding and the line says so.
TEST_F(MainWindowWiring, CancelSendStopsTheLettersDelivery) {
  auto window = loopbackWindow();
  window->show();
  startFsq(*window);
  EngineController* engine = window->engineController();
  auto* line = window->findChild<QLabel*>("mailPill");
  auto* cancel = window->findChild<QToolButton*>("mailPillStopButton");
  ASSERT_NE(cancel, nullptr);
  QString error;
  const QString id = engine->parkMail(QStringLiteral("W1AW"), QStringLiteral("hello"), &error);
  ASSERT_FALSE(id.isEmpty()) << error.toStdString();
  for (int i = 0; i < 500 && cancel->isHidden(); ++i) {
    pair_.advance(std::chrono::milliseconds(20));
    clock_.advance(std::chrono::milliseconds(20));
    engine->pump();
  }
  ASSERT_FALSE(cancel->isHidden()) << line->text().toStdString();
  cancel->click();
  EXPECT_EQ(line->text(), QStringLiteral("✉ Delivery to W1AW stopped — the letter is parked in Holding."));
  ASSERT_EQ(engine->custodyOverview(false).size(), 1u);
  EXPECT_EQ(engine->custodyOverview(false)[0].id, id.toStdString());
  EXPECT_TRUE(engine->custodyOverview(false)[0].state.isEmpty());
  engine->stop();
}

TEST_F(MainWindowWiring, InboxBadgeCountsUnreadLetters) {
  MainWindow window;
  EngineController* engine = window.engineController();
  QAbstractButton* inbox = inboxButton(window);
  ASSERT_NE(inbox, nullptr);
  EXPECT_EQ(inbox->text(), "Inbox");
  engine->ensureServiceStores();
  MailStore* store = engine->mailStoreForTest();
  ASSERT_NE(store, nullptr);
  for (const char* id : {"l1", "l2"}) {
    MailMessage m;
    m.id = id;
    m.origin = "q9xyz";
    m.final_recipient = "q9abc";
    m.body = "hello";
    m.received_at = QDateTime::currentDateTimeUtc();
    ASSERT_TRUE(store->upsert(m));
  }
  MailMessage held;  // held here for another station: not in the inbox
  held.id = "l3";
  held.origin = "q9xyz";
  held.final_recipient = "q9def";
  held.custodian = "q9abc";
  held.received_at = QDateTime::currentDateTimeUtc();
  ASSERT_TRUE(store->upsert(held));
  Q_EMIT engine->inboxReadStateChanged();
  EXPECT_EQ(inbox->text(), "Inbox ●2");
  engine->historyDatabase()->markRead("l1");
  Q_EMIT engine->snapshotUpdated();  // every snapshot refreshes the badge too
  EXPECT_EQ(inbox->text(), "Inbox ●1");
  engine->historyDatabase()->markRead("l2");
  Q_EMIT engine->inboxReadStateChanged();
  EXPECT_EQ(inbox->text(), "Inbox");
}

// Nobody sees the meter of a minimised window: its timer stands still and
// the radio started meanwhile is not drawn; restored, the meter shows the
// running radio at once, without waiting for its timer.
TEST_F(MainWindowWiring, TheMeterWaitsWhileTheWindowIsMinimisedAndCatchesUpWhenRestored) {
  auto window = loopbackWindow();
  window->resize(1140, 660);
  window->show();
  const auto exposed = [&] { return window->windowHandle() && window->windowHandle()->isExposed(); };
  ASSERT_TRUE(keldrin::test::spinUntil(exposed, std::chrono::seconds(5)));
  const MeterParts m = meterParts(*window);
  ASSERT_TRUE(m.meter && m.meterTimer);
  EXPECT_FALSE(m.meter->isEnabled()) << "the radio is stopped";

  window->showMinimized();
  keldrin::test::spinUntil([] { return false; }, std::chrono::milliseconds(50));
  startFsq(*window);
  EngineController* engine = window->engineController();
  for (int i = 0; i < 5; ++i) pumpTurn(*engine);
  // Past two of the meter's 200 ms refreshes.
  keldrin::test::spinUntil([] { return false; }, std::chrono::milliseconds(450));
  EXPECT_FALSE(m.meterTimer->isActive()) << "its timer stands still";
  EXPECT_FALSE(m.meter->isEnabled()) << "nothing drawn while nobody sees it";

  window->showNormal();
  ASSERT_TRUE(keldrin::test::spinUntil(exposed, std::chrono::seconds(5)));
  for (int i = 0; i < 50 && !m.meter->isEnabled(); ++i) QApplication::processEvents();
  EXPECT_TRUE(m.meter->isEnabled()) << "restored, it shows the running radio at once";
  EXPECT_EQ(m.meter->format(), "%v dBFS");
  engine->stop();
}

TEST_F(MainWindowWiring, TheMeterFollowsTheRunningRadio) {
  auto window = loopbackWindow();
  auto* meter = window->findChild<QProgressBar*>("rxMeterTop");
  ASSERT_NE(meter, nullptr);
  window->updateTopMeter();
  EXPECT_FALSE(meter->isEnabled());
  EXPECT_EQ(meter->value(), -60);
  EXPECT_EQ(meter->toolTip(), "Receive audio level. The radio is stopped.");

  startFsq(*window);
  EngineController* engine = window->engineController();
  for (int i = 0; i < 5; ++i) {
    pair_.advance(std::chrono::milliseconds(20));
    clock_.advance(std::chrono::milliseconds(20));
    engine->pump();
  }
  window->updateTopMeter();
  EXPECT_TRUE(meter->isEnabled());
  EXPECT_NEAR(meter->value(), -20, 1);  // the noise's level
  EXPECT_EQ(meter->format(), "%v dBFS");
  EXPECT_TRUE(meter->toolTip().startsWith("Receive audio level: -"));
  EXPECT_TRUE(meter->toolTip().endsWith("\nDropouts: none — the audio path is keeping up.")) << meter->toolTip().toStdString();

  // Past the start grace with nothing captured for 3 s: no audio.
  clock_.advance(std::chrono::seconds(5));
  window->updateTopMeter();
  EXPECT_EQ(meter->format(), "no audio");
  EXPECT_EQ(meter->value(), -60);
  EXPECT_TRUE(meter->toolTip().startsWith("No audio arriving from USB Audio CODEC — check the device")) << meter->toolTip().toStdString();
  engine->stop();
}

TEST_F(MainWindowWiring, TransmitWaitingTexts) {
  auto window = loopbackWindow();
  EngineController* engine = window->engineController();
  QStatusBar* status = window->statusBar();
  // While stopped nothing is said about transmitting.
  tandrel::MultiChannelSnapshot waiting;
  waiting.queued = 1;
  waiting.slot_busy = {true, true};
  engine->setFsqSnapshotForTest(waiting);
  Q_EMIT engine->snapshotUpdated();
  EXPECT_FALSE(status->currentMessage().startsWith("Transmit waiting"));

  startFsq(*window);
  const QString allBusy =
      "Transmit waiting — every slot reads busy. If the channel is actually quiet, raise the FSQ busy margin a little "
      "(or set it to 0 to disable busy detection). See the Channel page for per-slot states.";
  const QString relay = "Transmit waiting for the relay to finish passing your message on.";
  struct Step {
    std::uint64_t queued;
    bool relayHold;
    std::vector<bool> busy;
    QString shown;
  };
  const Step steps[] = {
      {1, false, {true, true}, allBusy},
      {1, true, {false}, relay},
      {1, false, {true, false}, "Radio running."},  // one slot is free: the waiting line goes
      {1, false, {true, true}, allBusy},
      {0, false, {true, true}, "Radio running."},  // nothing waits
      {1, true, {}, relay},                        // no slots: only the relay case
      {1, false, {}, "Radio running."},
  };
  for (const Step& s : steps) {
    tandrel::MultiChannelSnapshot snapshot;
    snapshot.queued = s.queued;
    snapshot.relay_hold = s.relayHold;
    snapshot.slot_busy = s.busy;
    engine->setFsqSnapshotForTest(snapshot);
    Q_EMIT engine->snapshotUpdated();
    EXPECT_EQ(status->currentMessage(), s.shown) << s.queued << " " << s.relayHold << " " << s.busy.size();
  }
  // Another message is left alone when nothing waits.
  status->showMessage("Error: something else");
  Q_EMIT engine->snapshotUpdated();
  EXPECT_EQ(status->currentMessage(), "Error: something else");
  engine->stop();
}

// A speed chosen on the top bar while the rig is keyed waits for the release:
// the status bar says so, nothing is saved while the transmission runs, and
// the choice lands once the line is let go. FSQ's mode selector and HX48's
// speed selector alike.
TEST_F(MainWindowWiring, ASpeedChosenWhileKeyedWaitsForTheRelease) {
  struct Case {
    RadioTechnology technology;
    const char* selector;
    QVariant choice;
    const char* key;
  };
  const Case cases[] = {
      {RadioTechnology::Fsq, "modeTop", QStringLiteral("FSQ-4.5"), "station/mode"},
      {RadioTechnology::Hx48, "hx48SpeedTop", 2, "hx48/mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    // A quiet channel: the FSQ slot is clear to send on.
    keldrin::test::LoopbackAudioPair quiet(48000, 0.0);
    auto window = std::make_unique<MainWindow>(keldrin::test::loopbackSeams(quiet, 0, clock_, line_));
    EngineController* engine = window->engineController();
    RadioConfig config = keldrin::test::fsqConfig("Q9ABC");
    config.technology = c.technology;
    config.fsqMode = tandrel::FsqMode::fsq6;
    config.presenceEnabled = false;
    engine->start(config);
    ASSERT_TRUE(engine->running());
    const auto turn = [&] {
      quiet.advance(std::chrono::milliseconds(20));
      clock_.advance(std::chrono::milliseconds(20));
      engine->pump();
      keldrin::test::settleHx48(engine->hxRuntime());
      if (tandrel::FsqEngine* fsq = engine->engine()) fsq->settle_receive();
    };
    tandrel::ZvkChatCommand chat;
    chat.destination = "w1aw";
    chat.text = "are you there";
    ASSERT_EQ(engine->primaryServiceSession()->submit(chat).status, 0U);
    for (int i = 0; i < 500 && !line_->keyed; ++i) turn();
    ASSERT_TRUE(line_->keyed);
    const auto setting = [&] { return AppSettings().value(QString::fromLatin1(c.key)).toString(); };
    const QString saved = setting();
    auto* selector = window->findChild<QComboBox*>(c.selector);
    ASSERT_NE(selector, nullptr);
    const int index = selector->findData(c.choice);
    ASSERT_GE(index, 0);
    ASSERT_NE(index, selector->currentIndex());
    selector->setCurrentIndex(index);
    // The HX48 selectors wait 400 ms for the second of a pair of choices;
    // the clock stands still meanwhile, and so does the transmission.
    const QString waiting = QStringLiteral(" will be applied when the current transmission finishes.");
    QTimer bound;
    bound.setSingleShot(true);
    bound.start(10000);
    const auto shown = [&] { return window->statusBar()->currentMessage(); };
    while (!shown().endsWith(waiting) && setting() == saved && bound.isActive()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    ASSERT_TRUE(line_->keyed);
    EXPECT_TRUE(shown().endsWith(waiting)) << shown().toStdString();
    EXPECT_EQ(setting(), saved) << "saved while keyed";
    for (int i = 0; i < 3000 && line_->keyed; ++i) turn();
    ASSERT_FALSE(line_->keyed);
    bound.start(10000);
    while (setting() != c.choice.toString() && bound.isActive()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    EXPECT_EQ(setting(), c.choice.toString()) << "not applied after the release";
    engine->stop();
  }
}

TEST_F(MainWindowWiring, ApplyReReadsTheGroupSignalReportLimit) {
  MainWindow window;
  EngineController* engine = window.engineController();
  auto* settingsPage = window.findChild<SettingsPage*>();
  ASSERT_NE(settingsPage, nullptr);
  const std::pair<QVariant, int> cases[] = {{QVariant(), 5},   {7, 5},   {"ten", 5}, {0, 0},
                                            {30, 30},          {15, 15}, {-1, 5},    {"2", 2}};
  for (const auto& [saved, applied] : cases) {
    {
      AppSettings settings;
      if (saved.isValid()) {
        settings.setValue("station/group_signal_report_limit_minutes", saved);
      } else {
        settings.remove("station/group_signal_report_limit_minutes");
      }
    }
    engine->setGroupSignalReportLimit(std::chrono::minutes(99));
    Q_EMIT settingsPage->applyRequested();
    EXPECT_EQ(engine->groupSignalReportLimit(), std::chrono::minutes(applied)) << saved.toString().toStdString();
  }
}

TEST_F(MainWindowWiring, TheSettingsPagesHfRuleReachesTheHubAtOnce) {
  MainWindow window;
  EngineController* engine = window.engineController();
  auto* settingsPage = window.findChild<SettingsPage*>();
  ASSERT_NE(settingsPage, nullptr);
  auto* rule = settingsPage->findChild<QComboBox*>("hfAutomaticTraffic");
  ASSERT_NE(rule, nullptr);
  rule->setCurrentIndex(rule->findData("no_restriction"));
  EXPECT_EQ(engine->runningConfig().hfAutomaticNoRestriction, 1);
  rule->setCurrentIndex(rule->findData("follow_us_97_221"));
  EXPECT_EQ(engine->runningConfig().hfAutomaticNoRestriction, 0);
  EXPECT_FALSE(settingsPage->hasUnsavedChanges);
}

TEST_F(MainWindowWiring, TheSettingsPageAsksTheHubWhatARestartWouldCost) {
  auto window = loopbackWindow();
  auto* settingsPage = window->findChild<SettingsPage*>();
  ASSERT_NE(settingsPage, nullptr);
  ASSERT_TRUE(settingsPage->restartWarning);
  EXPECT_EQ(settingsPage->restartWarning(), "");
  startFsq(*window);
  EngineController* engine = window->engineController();
  tandrel::SlotMessage row;
  row.message.id = engine->runPrefix() + "queued";
  row.message.dest = "q9xyz";
  row.message.delivery = tandrel::DeliveryState::queued;
  engine->upsertAxMessage(row);
  EXPECT_EQ(settingsPage->restartWarning(),
            "1 message(s) still waiting to go out will not be sent, and are marked \"Not sent\". Send them again "
            "after the restart.");
  engine->stop();
}

// The sharing summary counts what the hub's library index offers, once the
// index is built and says so.
TEST_F(MainWindowWiring, TheSharingSummaryCountsTheFilesTheLibraryOffers) {
  QTemporaryDir shared;
  for (const char* name : {"alpha.txt", "beta.txt"}) {
    QFile f(shared.filePath(QString::fromLatin1(name)));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(name);
  }
  SharedFilesSettings sharing;
  sharing.enabled = true;
  sharing.folder = shared.path();
  sharing.save();
  auto window = loopbackWindow();
  auto* settingsPage = window->findChild<SettingsPage*>();
  ASSERT_NE(settingsPage, nullptr);
  ASSERT_TRUE(settingsPage->offeredFileCount);
  startFsq(*window);
  auto* summary = settingsPage->findChild<QLabel*>("sharingSummary");
  ASSERT_NE(summary, nullptr);
  EXPECT_TRUE(keldrin::test::spinUntil([&] { return summary->text().contains("2 files offered"); },
                                       std::chrono::seconds(20)))
      << summary->text().toStdString();
  EXPECT_EQ(settingsPage->offeredFileCount(), std::optional<int>(2));
  window->engineController()->stop();
}

// A window closed with the radio running and a restart pending: the radio
// stops while the window is still whole, and the Radio page's answer to the
// stop (the restart no longer pending) reaches no window half taken apart.
TEST_F(MainWindowWiring, AWindowDestroyedWithTheRadioRunningAndARestartPendingStopsItWhileWhole) {
  auto window = loopbackWindow();
  RadioPage* radio = startWithARestartPending(*window);
  ASSERT_NE(radio, nullptr);
  int stops = 0;
  int restartChanges = 0;
  QObject watcher;
  QObject::connect(window->engineController(), &EngineController::stopped, &watcher, [&stops] { ++stops; });
  QObject::connect(radio, &RadioPage::restartPendingChanged, &watcher, [&restartChanges] { ++restartChanges; });
  window.reset();
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(restartChanges, 1);
}

// Leaving the Radio page with changed radio settings asks once, through the
// window's one prompt, whether to restart; the answer is carried out and the
// same settings are not asked about again.
TEST_F(MainWindowWiring, LeavingTheRadioPageWithARestartPendingAsksThroughThePrompt) {
  for (const int answer : {0, 1}) {
    SCOPED_TRACE(answer == 0 ? "Restart now" : "Later");
    auto window = loopbackWindow();
    go(*window, "radio");
    RadioPage* radio = startWithARestartPending(*window);
    ASSERT_NE(radio, nullptr);
    std::vector<PromptRequest> asked;
    answerPrompts(asked, answer);
    int stops = 0;
    QObject watcher;
    QObject::connect(window->engineController(), &EngineController::stopped, &watcher, [&stops] { ++stops; });
    go(*window, "chats");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, PromptRequest::Kind::Question);
    EXPECT_EQ(asked[0].title, "Restart the radio?");
    EXPECT_EQ(
        asked[0].text,
        "Radio settings have changed since the radio started.\n\nThe running radio is still using the old "
        "settings. Restart it to apply them, or carry on and restart later.");
    EXPECT_EQ(asked[0].items, (QStringList{"Restart now", "Later"}));
    EXPECT_TRUE(navButton(*window, "chats")->isChecked());
    EXPECT_EQ(stops, answer == 0 ? 1 : 0);
    EXPECT_TRUE(window->engineController()->running());
    EXPECT_EQ(radio->restartPending(), answer != 0);
    go(*window, "radio");
    go(*window, "chats");
    EXPECT_EQ(asked.size(), 1u);
    setPromptHook(nullptr);
    window->engineController()->stop();
  }
}

// Leaving the Settings page with unsaved changes asks through the prompt:
// Save stores them and leaves, Discard drops them and leaves, Cancel stays.
TEST_F(MainWindowWiring, LeavingTheSettingsPageWithUnsavedChangesAsksThroughThePrompt) {
  for (const int answer : {0, 1, 2}) {
    SCOPED_TRACE(answer);
    AppSettings().remove(QStringLiteral("station/qth"));
    MainWindow window;
    go(window, "settings");
    auto* settingsPage = window.findChild<SettingsPage*>();
    ASSERT_NE(settingsPage, nullptr);
    auto* qth = qobject_cast<QLineEdit*>(keldrin::test::settingsField(settingsPage, "Location (sent when asked)"));
    ASSERT_NE(qth, nullptr);
    keldrin::test::typeInto(qth, "Anytown");
    ASSERT_TRUE(settingsPage->hasUnsavedChanges);
    std::vector<PromptRequest> asked;
    answerPrompts(asked, answer);
    go(window, "chats");
    setPromptHook(nullptr);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, "Unsaved settings");
    EXPECT_TRUE(asked[0].text.startsWith(
        "You have unsaved settings changes.\n\nSave them (the radio restarts to apply), or discard?"))
        << asked[0].text.toStdString();
    ASSERT_EQ(asked[0].items.size(), 3);
    EXPECT_EQ(asked[0].items.mid(0, 2), (QStringList{"Save && restart", "Discard"}));
    EXPECT_EQ(navButton(window, "settings")->isChecked(), answer == 2);
    EXPECT_EQ(navButton(window, "chats")->isChecked(), answer != 2);
    EXPECT_EQ(settingsPage->hasUnsavedChanges, answer == 2);
    EXPECT_EQ(AppSettings().value(QStringLiteral("station/qth")).toString(), answer == 0 ? "Anytown" : "");
    EXPECT_EQ(qth->text(), answer == 1 ? "" : "Anytown");
  }
}

}  // namespace
