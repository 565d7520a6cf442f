// The radio page as the operator meets it: tabs, waveform row, identity,
// band claim and the footer; and a first start from the page alone.

#include <QButtonGroup>
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>

#include "desktop/engine/hub/engine_controller.h"
#include "tests/desktop/pages/radio/radio_page_test_support.h"

namespace {

using keldrin::test::RadioPageTest;
using namespace tandrel::desktop;

using RadioPageFrame = RadioPageTest;

TEST_F(RadioPageFrame, FiveTabsAndTheWaveformRow) {
  EngineController engine;
  RadioPage page(&engine);
  auto* tabs = named<QTabWidget>(page, "radioTabs");
  ASSERT_EQ(tabs->count(), 5);
  EXPECT_EQ(tabs->tabText(RadioPage::Live), "Live status");
  EXPECT_EQ(tabs->tabText(RadioPage::Rig), "Rig control");
  page.showTab(RadioPage::Transmit);
  EXPECT_EQ(page.currentTab(), RadioPage::Transmit);
  EXPECT_TRUE(named<QPushButton>(page, "fsqTechnologyButton")->isChecked());
  EXPECT_EQ(named<QLabel>(page, "radioStatus")->text(), "Stopped. Set your callsign in Settings, pick devices, and start.");
  EXPECT_EQ(named<QLabel>(page, "radioStatusStrip")->text(), "Stopped · PTT VOX · RX — · dropouts —");
  page.resize(1000, 1400);
  page.show();
  page.showTab(RadioPage::Setup);
  QCoreApplication::processEvents();
  const QImage shot = page.grab().toImage();
  const QString folder = qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath());
  EXPECT_TRUE(shot.save(folder + QStringLiteral("/radio_page_setup.png")));
}

// Before any start the line beside Start says what is true of the station:
// it asks for a callsign only while there is none (a restart with the
// callsign set no longer tells the operator to set it), and follows the
// callsign as it is set and taken away. Another report on the line stays.
TEST_F(RadioPageFrame, TheStoppedLineAsksForACallsignOnlyWhileThereIsNone) {
  const QString ask = QStringLiteral("Stopped. Set your callsign in Settings, pick devices, and start.");
  struct Case {
    const char* callsign;
    QString shown;
  };
  const Case cases[] = {{"", ask}, {"Q9ABC", QStringLiteral("Stopped.")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.callsign);
    setCallsign(c.callsign);
    EngineController engine;
    RadioPage page(&engine);
    auto* line = named<QLabel>(page, "radioStatus");
    EXPECT_EQ(line->text(), c.shown);
    // The identity changes on the Settings page, which tells the page.
    setCallsign(*c.callsign ? "" : "Q9ABC");
    page.refreshStationIdentity();
    EXPECT_EQ(line->text(), *c.callsign ? ask : QStringLiteral("Stopped."));
  }
  setCallsign("");
  EngineController engine;
  RadioPage page(&engine);
  named<QPushButton>(page, "startButton")->click();  // refused: no callsign
  const QString refusal = named<QLabel>(page, "radioStatus")->text();
  ASSERT_NE(refusal, ask);
  setCallsign("Q9ABC");
  page.refreshStationIdentity();
  EXPECT_EQ(named<QLabel>(page, "radioStatus")->text(), refusal);
}

}  // namespace

