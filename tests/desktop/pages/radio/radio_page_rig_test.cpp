// The radio page with a real rigctld (Hamlib's dummy rig on a port of the
// test's own, private HOME): CAT keying and rig control chosen on the page,
// the rig's frequency on the Rig tab and Test PTT keying the rig.

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QToolButton>

#include "desktop/engine/hub/engine_controller.h"
#include "tests/desktop/pages/radio/radio_page_test_support.h"

namespace {

using namespace tandrel::desktop;

using RadioPageRig = keldrin::test::RadioPageRigctld;

// The steps follow an operator's order: keying before rig control, so the hint about a missing
// backend can be seen to appear and then go, and the port before Start.
TEST_F(RadioPageRig, CatKeyingThroughRigctldFromThePage) {
  setCallsign("Q9ABC");
  EngineController engine;
  RadioPage page(&engine);
  page.show();
  // Takes the first combo box under the button's grandparent, so a list placed ahead of it in that
  // row would be taken instead. value(0) gives null on an empty list, which the assertion catches.
  auto* keying = named<QToolButton>(page, "moreOptionsKeying")->parentWidget()->parentWidget()->findChildren<QComboBox*>().value(0);
  ASSERT_NE(keying, nullptr);
  choose(keying, 2);
  EXPECT_FALSE(named<QLabel>(page, "hintLabel")->isHidden()) << "CAT keying without a backend is explained";
  choose(named<QComboBox>(page, "rigBackendCombo"), 2);
  EXPECT_TRUE(named<QLabel>(page, "hintLabel")->isHidden());
  auto* rigPort = named<QToolButton>(page, "moreOptionsRig")->parentWidget()->findChildren<QSpinBox*>().value(0);
  ASSERT_NE(rigPort, nullptr);
  EXPECT_EQ(rigPort->value(), 4532) << "the rigctld default replaces flrig's";
  rigPort->setValue(port_);
  EXPECT_EQ(ini("rig/port").toInt(), port_);
  EXPECT_EQ(ini("ptt/mode").toInt(), 2);
  EXPECT_EQ(ini("ptt/lead_ms").toInt(), 300) << "CAT keying raises the key-up lead";
  pickCardsAndStart(page);
  ASSERT_TRUE(engine.running()) << named<QLabel>(page, "radioStatus")->text().toStdString();
  page.updateHealth();
  EXPECT_EQ(named<QLabel>(page, "liveAudioPath")->text(), "Running at 48000 Hz\ntransmit and receive");
  auto* frequency = named<QLabel>(page, "rigFrequencyLabel");
  // The rig's answer arrives some time after Start, so the label is awaited; the link label is
  // read only once a frequency proves the connection.
  ASSERT_TRUE(spinUntil([&] { return frequency->text() == "145.000000 MHz"; })) << frequency->text().toStdString();
  EXPECT_TRUE(named<QLabel>(page, "rigLinkLabel")->text().startsWith("Connected")) << named<QLabel>(page, "rigLinkLabel")->text().toStdString();
  auto* test = named<QPushButton>(page, "pttTestButton");
  // Each pass refreshes the page itself, so the button's state is never judged from an old tick.
  ASSERT_TRUE(spinUntil([&] {
    page.updateHealth();
    return test->isEnabled();
  })) << named<QLabel>(page, "livePttState")->text().toStdString();
  // Set up before the click, so that watching does not begin after the rig is already keyed.
  tandrel::test::DummyRigPttWatch watch(port_);
  test->click();
  EXPECT_TRUE(spinUntil([&] { return watch.keyed_seen(); })) << "the rig was never keyed";
  // The rig is asked for its PTT only after the test has ended, since until then it may rightly
  // still be keyed.
  EXPECT_TRUE(spinUntil([&] { return !engine.transmitTestActive(); }));
  EXPECT_EQ(tandrel::test::dummy_rig_ptt(port_), false);
  auto* result = named<QLabel>(page, "pttTestResult");
  EXPECT_FALSE(result->text().isEmpty());
  EXPECT_EQ(result->styleSheet(), "color:#3fb96f") << result->text().toStdString();
}

}  // namespace
