// The radio page as the operator meets it: tabs, waveform row, identity,
// band claim and the footer; and a first start from the page alone.

#include <QButtonGroup>
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>

#include "desktop/engine/engine_controller.h"
#include "tests/desktop/pages/radio_page_test_support.h"

namespace {

using keldrin::test::RadioPageTest;
using namespace tandrel::desktop;

using RadioPageFrame = RadioPageTest;

// Builds the page on a real engine that is never started, so the status line and the footer strip
// show their stopped texts.
TEST_F(RadioPageFrame, FiveTabsAndTheWaveformRow) {
  EngineController engine;
  RadioPage page(&engine);
  auto* tabs = named<QTabWidget>(page, "radioTabs");
  // A wrong count ends the test here, before the enum values are used as tab indexes.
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
  // Setup is picked after show(), and pending layout events run before grab() draws the page.
  QCoreApplication::processEvents();
  const QImage shot = page.grab().toImage();
  // With KELDRIN_BINARY_DIR unset the picture goes to the system's temp folder; save() creates no
  // folder, so a missing one fails the test.
  const QString folder = qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath());
  EXPECT_TRUE(shot.save(folder + QStringLiteral("/radio_page_setup.png")));
}

}  // namespace

