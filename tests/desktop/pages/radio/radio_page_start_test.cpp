// Starting the radio from the page alone, on the real sound layer (two
// silent ALSA cards): picking the cards, the waveform, Start, and what the
// Live status and the footer then say.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QPushButton>

#include "desktop/engine/hub/engine_controller.h"
#include "tests/desktop/pages/radio/radio_page_test_support.h"

namespace {

using namespace tandrel::desktop;

using RadioPageStart = keldrin::test::RadioPageOnAir;

// Whether an image has more than one colour.
bool imageIsFlat(const QImage& image) {
  // The top left pixel is the reference, so the image must not be empty. The result is true when
  // every sampled pixel equals it, that is, when just one colour was found.
  const QRgb first = image.pixel(0, 0);
  // Every second pixel of every second row is read, a quarter of the image: 200,000 reads for 1000
  // by 800. A difference lying only between the samples goes unnoticed.
  for (int y = 0; y < image.height(); y += 2) {
    for (int x = 0; x < image.width(); x += 2) {
      if (image.pixel(x, y) != first) return false;
    }
  }
  return true;
}

TEST_F(RadioPageStart, SetUpAndStartedFromThePageAlone) {
  setCallsign("Q9ABC");
  EngineController engine;
  RadioPage page(&engine);
  page.resize(1000, 800);
  page.show();
  auto* input = named<QComboBox>(page, "audioInputCombo");
  auto* output = named<QComboBox>(page, "audioOutputCombo");
  pickCard(input, "keldrin_rig_in");
  pickCard(output, "keldrin_rig_out");
  // The saved name carries the sound system as a suffix, and the running engine's device keys are
  // expected to match it exactly.
  EXPECT_EQ(ini("radio/input_name").toString(), "keldrin_rig_in (ALSA)");
  EXPECT_EQ(ini("radio/output_name").toString(), "keldrin_rig_out (ALSA)");
  named<QPushButton>(page, "fsqTechnologyButton")->click();
  // isHidden() tells the label's own state, so it can be asked while another tab is in front;
  // isVisible() would be false there in any case.
  EXPECT_TRUE(named<QLabel>(page, "liveRecovery")->isHidden()) << "no HX48 receiver yet";
  named<QPushButton>(page, "startButton")->click();
  ASSERT_TRUE(engine.running()) << named<QLabel>(page, "radioStatus")->text().toStdString();
  EXPECT_EQ(engine.runningConfig().inputDeviceKey, "keldrin_rig_in (ALSA)");
  EXPECT_EQ(engine.runningConfig().outputDeviceKey, "keldrin_rig_out (ALSA)");
  EXPECT_EQ(engine.runningConfig().callsign, "Q9ABC");
  EXPECT_EQ(named<QPushButton>(page, "startButton")->text(), "Stop radio");
  EXPECT_TRUE(named<QLabel>(page, "radioStatus")->text().startsWith("Running — ")) 
      << named<QLabel>(page, "radioStatus")->text().toStdString();
  // Refreshes the Live labels at once, so that the checks below need not wait for a tick.
  page.updateHealth();
  EXPECT_EQ(named<QLabel>(page, "liveAudioPath")->text(), "Running at 48000 Hz\ntransmit and receive");
  // HX48 listens beside FSQ: its background recovery is shown, idle.
  ASSERT_NE(engine.hxCompanion(), nullptr);
  EXPECT_FALSE(named<QLabel>(page, "liveRecovery")->isHidden());
  EXPECT_EQ(named<QLabel>(page, "liveRecovery")->text(), "Idle");
  EXPECT_EQ(named<QLabel>(page, "liveRecovery")->styleSheet(), "color:#8a97a5");
  EXPECT_TRUE(named<QLabel>(page, "radioStatusStrip")->text().startsWith("Audio 48000 Hz · PTT "))
      << named<QLabel>(page, "radioStatusStrip")->text().toStdString();

  page.showTab(RadioPage::Live);
  // Lets the tab change and its pending layout and paint events go through before the picture is
  // taken.
  QCoreApplication::processEvents();
  const QImage shot = page.grab().toImage();
  // A picture in one colour would mean that the tab was grabbed without its contents.
  EXPECT_FALSE(imageIsFlat(shot));
  const QString folder = qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath());
  EXPECT_TRUE(shot.save(folder + QStringLiteral("/radio_page_live.png")));

  // The same button stops the radio, and the engine must have stopped by the time the click
  // returns, since nothing is awaited here.
  named<QPushButton>(page, "startButton")->click();
  EXPECT_FALSE(engine.running());
  EXPECT_EQ(named<QPushButton>(page, "startButton")->text(), "Start radio");
  EXPECT_EQ(named<QLabel>(page, "radioStatus")->text(), "Stopped.");
}

}  // namespace
