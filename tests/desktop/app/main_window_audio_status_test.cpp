// The status line while the radio runs and nothing is heard: it says so,
// and says the radio runs again once audio arrives.

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QStatusBar>

#include "desktop/app/main_window.h"
#include "desktop/profile/station_identity.h"
#include "tests/desktop/app/app_test_support.h"
#include "tests/desktop/engine/engine_test_support.h"

namespace {

using namespace tandrel::desktop;
using namespace std::chrono_literals;

TEST(MainWindowAudioStatus, NotRunningWhileNothingIsHeard) {
  keldrin::test::ScratchRoot scratch;
  ASSERT_TRUE(profiles::initialize({}));
  AppSettings settings;
  save_station_identity(settings, {"Q9ABC", "", 0, false});
  keldrin::test::LoopbackAudioPair pair(48000, 0.0);
  keldrin::test::SimulatedClock clock;
  auto line = std::make_shared<keldrin::test::FakePttController::State>();
  MainWindow window(keldrin::test::loopbackSeams(pair, 0, clock, line));
  window.resize(1280, 800);
  EngineController& hub = *window.engineController();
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

}  // namespace
