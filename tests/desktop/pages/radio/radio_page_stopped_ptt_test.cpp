// Test PTT on the Radio page while the radio is stopped: the page opens the
// chosen keying itself (a serial line, CAT through a real rigctld, a tone on
// the tests' sound card for VOX), keys it for the hold off the window's
// thread, and releases it on every way out, the page closed mid-test too.

#include <pty.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QToolButton>

#include <atomic>
#include <memory>

#include "desktop/engine/hub/engine_controller.h"
#include "desktop/profile/app_paths.h"
#include "desktop/rig/direct_ptt_test.h"
#include "desktop/rig/ptt_left_keyed.h"
#include "tests/desktop/pages/radio/radio_page_test_support.h"

namespace {

using namespace tandrel::desktop;
using tandrel::PttController;
using tandrel::SerialPttController;

QComboBox* keyingList(const RadioPage& page) { return page.findChild<QComboBox*>("pttKeyingCombo"); }

// A serial line whose level the test reads, as the modem-control line of a
// real port would be read: a Linux pseudo-terminal has no such lines.
struct WatchedLine {
  std::atomic<bool> high{false};
  std::atomic<int> writes{0};
  DirectSerialFactory factory() {
    return [this](const SerialPttController::Options& options) -> std::unique_ptr<PttController> {
      return std::make_unique<SerialPttController>(options, [this](bool level) {
        high = level;
        ++writes;
        return true;
      });
    };
  }
};

class RadioPageStoppedPtt : public keldrin::test::RadioPageOnAir {
 protected:
  void SetUp() override {
    RadioPageOnAir::SetUp();
    setCallsign("Q9ABC");
  }
  // Clicks Test PTT and says how long the click held the window.
  static qint64 clickTest(RadioPage& page) {
    QElapsedTimer held;
    held.start();
    named<QPushButton>(page, "pttTestButton")->click();
    return held.elapsed();
  }
  static QString result(const RadioPage& page) { return named<QLabel>(page, "pttTestResult")->text(); }
  static QString colour(const RadioPage& page) { return named<QLabel>(page, "pttTestResult")->styleSheet(); }
};

TEST_F(RadioPageStoppedPtt, TheButtonIsOfferedWithTheRadioStopped) {
  EngineController engine;
  RadioPage page(&engine);
  page.show();
  page.updateHealth();
  auto* button = named<QPushButton>(page, "pttTestButton");
  EXPECT_TRUE(button->isEnabled());
  EXPECT_EQ(button->text(), "Test PTT");
  EXPECT_EQ(button->toolTip(), "Keys the radio for 1.5 s with no audio and says what happened. On VOX it sends a "
                               "short tone instead. Use a dummy load or a clear frequency.");
}

// A serial line: keyed for the hold, released after it, with the port and
// its line named; the window only starts the test.
TEST_F(RadioPageStoppedPtt, ASerialLineIsKeyedForTheHoldAndReleased) {
  EngineController engine;
  RadioPage page(&engine);
  page.show();
  WatchedLine line;
  page.findChild<DirectPttTest*>("directPttTest")->serialFactory = line.factory();
  choose(keyingList(page), 1);
  named<QComboBox>(page, "pttSerialPort")->setEditText(QStringLiteral("/dev/ttyKELDRIN-TEST"));
  QElapsedTimer keyedFor;
  EXPECT_LT(clickTest(page), 500) << "the window waited out the hold";
  keyedFor.start();
  EXPECT_EQ(result(page), "Testing PTT…");
  EXPECT_EQ(colour(page), "color:#e0a23c");
  ASSERT_TRUE(spinUntil([&] { return line.high.load(); }));
  page.updateHealth();
  EXPECT_EQ(named<QPushButton>(page, "pttTestButton")->text(), "Stop test");
  ASSERT_TRUE(spinUntil([&] { return !line.high && result(page) != "Testing PTT…"; }));
  EXPECT_GE(keyedFor.elapsed(), 1400);
  EXPECT_EQ(result(page), "PTT keyed and released. If the radio did not transmit, check the cable, the control line "
                          "and its polarity. Keyed for 1.5 s on serial port /dev/ttyKELDRIN-TEST (RTS).");
  EXPECT_EQ(colour(page), "color:#3fb96f");
  EXPECT_EQ(named<QPushButton>(page, "pttTestButton")->text(), "Test PTT");
  EXPECT_FALSE(QFile::exists(pttKeyedMarkerPath(paths::profileDir()))) << "the keyed marker goes with the release";
  // The Transmit tab with the outcome, on both screen sizes.
  page.showTab(RadioPage::Transmit);
  for (const QSize size : {QSize(1140, 660), QSize(1400, 900)}) {
    page.resize(size);
    QCoreApplication::processEvents();
    const QImage shot = page.grab().toImage();
    const QString folder = qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath());
    EXPECT_TRUE(shot.save(QStringLiteral("%1/radio_page_stopped_ptt_%2x%3.png")
                              .arg(folder)
                              .arg(size.width())
                              .arg(size.height())));
  }
}

// Stop test, and the page closed while keyed: the line is off when the
// click or the close returns to the window.
TEST_F(RadioPageStoppedPtt, StoppingOrClosingMidTestReleasesTheLine) {
  EngineController engine;
  WatchedLine line;
  QElapsedTimer closing;
  {
    RadioPage page(&engine);
    page.show();
    page.findChild<DirectPttTest*>("directPttTest")->serialFactory = line.factory();
    choose(keyingList(page), 1);
    named<QComboBox>(page, "pttSerialPort")->setEditText(QStringLiteral("/dev/ttyKELDRIN-TEST"));
    clickTest(page);
    ASSERT_TRUE(spinUntil([&] { return line.high.load(); }));
    EXPECT_TRUE(QFile::exists(pttKeyedMarkerPath(paths::profileDir()))) << "a kill now is released at the next start";
    clickTest(page);
    ASSERT_TRUE(spinUntil([&] { return result(page) == "Test PTT stopped."; })) << result(page).toStdString();
    EXPECT_FALSE(line.high);
    clickTest(page);
    ASSERT_TRUE(spinUntil([&] { return line.high.load(); }));
    closing.start();
  }
  EXPECT_LT(closing.elapsed(), 500) << "the close waited out the hold";
  EXPECT_FALSE(line.high) << "the page went with the line keyed";
  EXPECT_FALSE(QFile::exists(pttKeyedMarkerPath(paths::profileDir())));
}

// A real pseudo-terminal chosen as the port: it opens but has no control
// lines, and the page says so with the way to mend it.
TEST_F(RadioPageStoppedPtt, APortWithoutControlLinesIsToldInRed) {
  int master = -1;
  int slave = -1;
  char name[128] = {};
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  EngineController engine;
  RadioPage page(&engine);
  page.show();
  choose(keyingList(page), 1);
  named<QComboBox>(page, "pttSerialPort")->setEditText(QString::fromLatin1(name));
  EXPECT_LT(clickTest(page), 500);
  ASSERT_TRUE(spinUntil([&] { return result(page) != "Testing PTT…"; }));
  EXPECT_EQ(result(page), QStringLiteral("PTT unavailable: the modem-control line write failed on %1 — the line may "
                                         "still be keying a transmitter. Check the port under Serial port, and that "
                                         "your user may open it (on Linux, membership of the dialout group).")
                              .arg(QString::fromLatin1(name)));
  EXPECT_EQ(colour(page), "color:#e05c5c");
  ::close(slave);
  ::close(master);
}

// VOX: the short tone plays on the output chosen, the tests' own card.
TEST_F(RadioPageStoppedPtt, VoxPlaysTheToneOnTheChosenOutput) {
  EngineController engine;
  RadioPage page(&engine);
  page.show();
  choose(keyingList(page), 0);
  pickCard(named<QComboBox>(page, "audioOutputCombo"), "keldrin_rig_out");
  const QString output = named<QComboBox>(page, "audioOutputCombo")->currentText();
  EXPECT_LT(clickTest(page), 500);
  EXPECT_EQ(result(page), "Sending a short tone to key the VOX…");
  ASSERT_TRUE(spinUntil([&] { return !result(page).startsWith("Sending"); }));
  EXPECT_EQ(result(page), QStringLiteral("VOX: a short tone was sent. Keldrin cannot see the radio, so check that it "
                                         "transmitted. Played for 1.5 s on the output %1.")
                              .arg(output));
  EXPECT_EQ(colour(page), "color:#3fb96f");
}

TEST_F(RadioPageStoppedPtt, RefusalsSayWhatToMend) {
  EngineController engine;
  RadioPage page(&engine);
  page.show();
  choose(keyingList(page), 0);
  choose(named<QComboBox>(page, "audioOutputCombo"), -2);
  clickTest(page);
  EXPECT_EQ(result(page), "Receive only is chosen as the audio output, so nothing is transmitted. Choose an output "
                          "on the Setup tab to test VOX.");
  choose(keyingList(page), 1);
  named<QComboBox>(page, "pttSerialPort")->setEditText(QString());
  clickTest(page);
  EXPECT_EQ(result(page), "No working PTT: choose a serial port.");
  EXPECT_EQ(colour(page), "color:#e05c5c");
  EXPECT_FALSE(page.findChild<DirectPttTest*>("directPttTest")->running());
}

// CAT through a real rigctld on a port of the test's own: keyed, read back,
// released; a rigctld that is not there is named with its address.
class RadioPageStoppedCat : public keldrin::test::RadioPageRigctld {
 protected:
  void chooseCat(RadioPage& page, std::uint16_t port) {
    setCallsign("Q9ABC");
    choose(keyingList(page), 2);
    choose(named<QComboBox>(page, "rigBackendCombo"), 2);
    auto* rigPort = named<QToolButton>(page, "moreOptionsRig")->parentWidget()->findChildren<QSpinBox*>().value(0);
    ASSERT_NE(rigPort, nullptr);
    rigPort->setValue(port);
  }
};

TEST_F(RadioPageStoppedCat, CatKeysTheRigAndTheRigConfirmsBoth) {
  EngineController engine;
  RadioPage page(&engine);
  page.show();
  chooseCat(page, port_);
  auto* result = named<QLabel>(page, "pttTestResult");
  tandrel::test::DummyRigPttWatch watch(port_);
  named<QPushButton>(page, "pttTestButton")->click();
  EXPECT_TRUE(spinUntil([&] { return watch.keyed_seen(); })) << "the rig was never keyed";
  ASSERT_TRUE(spinUntil([&] { return result->text() != "Testing PTT…"; }));
  EXPECT_EQ(result->text(), QStringLiteral("PTT keyed and released. The radio confirmed both. Keyed for 1.5 s on CAT "
                                           "through rigctld at 127.0.0.1:%1.")
                                .arg(port_));
  EXPECT_EQ(result->styleSheet(), "color:#3fb96f");
  EXPECT_EQ(tandrel::test::dummy_rig_ptt(port_), false);
}

TEST_F(RadioPageStoppedCat, ThePageClosedMidTestReleasesTheRig) {
  EngineController engine;
  QElapsedTimer closing;
  // Out of the page's scope: its end is not timed as the page's close.
  tandrel::test::DummyRigPttWatch watch(port_);
  {
    RadioPage page(&engine);
    page.show();
    chooseCat(page, port_);
    named<QPushButton>(page, "pttTestButton")->click();
    ASSERT_TRUE(spinUntil([&] { return watch.keyed_now(); }));
    closing.start();
  }
  EXPECT_LT(closing.elapsed(), 1000) << "the close waited out the hold";
  EXPECT_EQ(tandrel::test::dummy_rig_ptt(port_), false) << "the page went with the rig keyed";
}

TEST_F(RadioPageStoppedCat, ARigctldThatIsNotThereIsNamed) {
  EngineController engine;
  RadioPage page(&engine);
  page.show();
  const std::uint16_t nobody = tandrel::test::free_port();
  chooseCat(page, nobody);
  auto* result = named<QLabel>(page, "pttTestResult");
  named<QPushButton>(page, "pttTestButton")->click();
  ASSERT_TRUE(spinUntil([&] { return result->text() != "Testing PTT…"; }));
  EXPECT_TRUE(result->text().startsWith(QStringLiteral("PTT unavailable: rigctld did not answer at 127.0.0.1:%1")
                                            .arg(nobody)))
      << result->text().toStdString();
  EXPECT_TRUE(result->text().endsWith("Start rigctld, or check the host and port under Rig control."))
      << result->text().toStdString();
  EXPECT_EQ(result->styleSheet(), "color:#e05c5c");
}

}  // namespace
