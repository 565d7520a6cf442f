// The status lines while the radio runs and nothing is heard, or its KISS
// TNC cannot be reached: they say so, and say the radio runs again once
// audio arrives or the TNC answers.

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QLabel>
#include <QStatusBar>
#include <QTcpServer>

#include "desktop/app/main_window.h"
#include "desktop/profile/station_identity.h"
#include "tests/desktop/app/app_test_support.h"
#include "tests/desktop/engine/engine_test_support.h"

namespace {

using namespace tandrel::desktop;
using namespace std::chrono_literals;

// A set-up station's window on a loopback card and a simulated clock.
struct AudioStatusWindow {
  keldrin::test::ScratchRoot scratch;
  keldrin::test::LoopbackAudioPair pair{48000, 0.0};
  keldrin::test::SimulatedClock clock;
  std::shared_ptr<keldrin::test::FakePttController::State> line =
      std::make_shared<keldrin::test::FakePttController::State>();
  std::unique_ptr<MainWindow> window;
  AudioStatusWindow() {
    EXPECT_TRUE(profiles::initialize({}));
    AppSettings settings;
    save_station_identity(settings, {"Q9ABC", "", 0, false});
    window = std::make_unique<MainWindow>(keldrin::test::loopbackSeams(pair, 0, clock, line));
    window->resize(1280, 800);
  }
};

TEST(MainWindowAudioStatus, NotRunningWhileNothingIsHeard) {
  AudioStatusWindow w;
  MainWindow& window = *w.window;
  EngineController& hub = *window.engineController();
  keldrin::test::LoopbackAudioPair& pair = w.pair;
  keldrin::test::SimulatedClock& clock = w.clock;
  hub.start(keldrin::test::fsqConfig("Q9ABC"));
  ASSERT_TRUE(hub.running());
  EXPECT_EQ(window.statusBar()->currentMessage(), "Radio running.");

  // Within the start's grace nothing is judged.
  clock.advance(2s);
  window.updateTopMeter();
  EXPECT_EQ(window.statusBar()->currentMessage(), "Radio running.");

  // The card captured nothing since the start.
  clock.advance(3s);
  window.updateTopMeter();
  const QString silent = window.statusBar()->currentMessage();
  EXPECT_TRUE(silent.startsWith("Radio started, but nothing is heard. No audio arriving from ")) << silent.toStdString();
  EXPECT_FALSE(silent.contains("running"));

  QImage image = window.grab().toImage();
  ASSERT_FALSE(image.isNull());
  const QString shot =
      qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath()) + "/main_window_nothing_heard.png";
  EXPECT_TRUE(image.save(shot)) << shot.toStdString();

  // Audio arrives: running again.
  pair.advance(100ms);
  clock.advance(100ms);
  window.updateTopMeter();
  EXPECT_EQ(window.statusBar()->currentMessage(), "Radio running.");
  hub.stop();
}

TEST(MainWindowAudioStatus, NotRunningWhileTheKissTncIsUnreachable) {
  AudioStatusWindow w;
  MainWindow& window = *w.window;
  EngineController& hub = *window.engineController();
  // A loopback port nothing listens on: the TNC refuses the link.
  QTcpServer tnc;
  ASSERT_TRUE(tnc.listen(QHostAddress::LocalHost, 0));
  const RadioConfig c = keldrin::test::loopbackKissConfig("Q9ABC", tnc.serverPort());
  tnc.close();
  hub.start(c);
  ASSERT_TRUE(hub.running());
  ASSERT_EQ(hub.primaryKind(), 3);
  auto* radioStatus = window.findChild<QLabel*>("radioStatus");
  ASSERT_NE(radioStatus, nullptr);
  ASSERT_TRUE(keldrin::test::spinUntil([&] { return !hub.kissTncUnreachable().isEmpty(); }, std::chrono::seconds(10)));
  const QString reason = hub.kissTncUnreachable();
  window.updateTopMeter();
  EXPECT_EQ(window.statusBar()->currentMessage(), "Radio started, but the KISS TNC is unreachable: " + reason);
  EXPECT_EQ(radioStatus->text(), "Running AX1200, but the KISS TNC is unreachable: " + reason);
  EXPECT_FALSE(reason.isEmpty());

  const QImage image = window.grab().toImage();
  ASSERT_FALSE(image.isNull());
  EXPECT_TRUE(image.save(qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath()) +
                         "/main_window_tnc_unreachable.png"));
  hub.stop();
}

}  // namespace
