// The rig dial against a real rigctld (its dummy rig): typed entries and
// wheel notches move the rig's frequency, and nothing moves it while keyed.

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include "core/rig/rigctld_controller.h"
#include "desktop/app/page_window.h"
#include "desktop/app/rig_frequency_control.h"
#include "tests/core/rig/peer_process.h"
#include "tests/desktop/engine/engine_test_support.h"
#include "tests/desktop/app/app_test_support.h"

namespace {

using namespace tandrel::desktop;

class RigDialRigctld : public ::testing::Test {
 protected:
  void SetUp() override {
    keldrin::test::qtApp();
    if (!tandrel::test::program_exists("rigctld")) GTEST_SKIP() << "rigctld (Hamlib) is not installed";
    ASSERT_TRUE(profiles::initialize({}));
    port_ = tandrel::test::free_port();
    peer_ = tandrel::test::start_dummy_rigctld(port_, false);
    ASSERT_TRUE(peer_->wait_ready(std::chrono::seconds(3)));
  }
  // The dummy rig's dial, read by a client of its own.
  std::optional<double> rigFrequency() const { return tandrel::test::dummy_rig_frequency(port_); }
  // The rig is at `hz`, and so is the dial read from the hub's rig snapshot:
  // a snapshot polled before the change may still be on its way when the rig
  // has it, and a wheel notch steps from the frequency the dial shows.
  bool rigReaches(RigFrequencyControl& dial, double hz) {
    return keldrin::test::spinUntil(
        [&] {
          QCoreApplication::processEvents();
          const auto f = rigFrequency();
          if (!f || std::abs(*f - hz) >= 0.5) return false;
          dial.refresh();
          return std::abs(dial.dialFrequency() - hz) < 0.5;
        },
        std::chrono::seconds(10));
  }
  static void wheel(RigFrequencyControl& dial, int delta, Qt::KeyboardModifiers modifiers) {
    QWheelEvent event(QPointF(5, 5), dial.mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, delta), Qt::NoButton,
                      modifiers, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&dial, &event);
  }

  keldrin::test::ScratchRoot scratch_;
  std::uint16_t port_ = 0;
  std::unique_ptr<tandrel::test::PeerProcess> peer_;
};

TEST_F(RigDialRigctld, TypingAndWheelMoveTheRigButNotWhileKeyed) {
  keldrin::test::LoopbackAudioPair pair;
  keldrin::test::SimulatedClock clock;
  auto line = std::make_shared<keldrin::test::FakePttController::State>();
  EngineController hub(keldrin::test::loopbackSeams(pair, 0, clock, line));
  RadioConfig c = keldrin::test::fsqConfig();
  c.rigBackend = RigBackend::rigctld;
  c.rigPort = port_;
  c.rigPollMs = 250;
  hub.start(c);
  ASSERT_TRUE(hub.running());
  RigFrequencyControl dial(&hub, nullptr);
  QObject::connect(&hub, &EngineController::rigUpdated, &dial, &RigFrequencyControl::refresh);
  ASSERT_TRUE(keldrin::test::spinUntil(
      [&] {
        QCoreApplication::processEvents();
        return dial.editable() && dial.dialFrequency() > 0;
      },
      std::chrono::seconds(10)));
  EXPECT_FALSE(dial.isHidden());

  dial.openEditor();
  ASSERT_NE(dial.entryField(), nullptr);
  dial.entryField()->setText("7104");
  dial.applyEntry();
  EXPECT_FALSE(dial.editorFrame()->isVisible());
  ASSERT_TRUE(rigReaches(dial, 7104000.0));

  wheel(dial, 360, Qt::ShiftModifier);  // three notches of 10 Hz
  ASSERT_TRUE(rigReaches(dial, 7104030.0));

  // Keyed: neither the entry nor the wheel moves the rig.
  line->keyed = true;
  dial.refresh();
  EXPECT_FALSE(dial.editable());
  dial.openEditor();
  dial.entryField()->setText("14.071.000");
  dial.applyEntry();
  wheel(dial, 120, Qt::NoModifier);
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::processEvents();
    EXPECT_NEAR(rigFrequency().value_or(0), 7104030.0, 0.5);
  }
  line->keyed = false;
  hub.stop();
}

}  // namespace

namespace {

// Ctrl+Space from a page window while the rig is keyed: the application's
// filter takes the press and stops transmitting once, however long it is
// held; the widget with the focus never sees it.
TEST(StopTxKeyFilterKeyed, CtrlSpaceFromAPageWindowStopsTransmittingOnce) {
  keldrin::test::qtApp();
  keldrin::test::ScratchRoot scratch;
  ASSERT_TRUE(tandrel::desktop::profiles::initialize({}));
  keldrin::test::LoopbackAudioPair pair;
  keldrin::test::SimulatedClock clock;
  auto line = std::make_shared<keldrin::test::FakePttController::State>();
  tandrel::desktop::EngineController hub(keldrin::test::loopbackSeams(pair, 0, clock, line));
  hub.start(keldrin::test::fsqConfig());
  ASSERT_TRUE(hub.running());
  tandrel::desktop::StopTxKeyFilter filter(&hub, nullptr);
  qApp->installEventFilter(&filter);
  tandrel::desktop::PageWindow window(&hub, "chats", "Chats", {});
  auto* field = new QLineEdit(&window);
  window.show();
  int reached = 0;
  struct Counter : QObject {
    int* reached;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::KeyPress) ++*reached;
      return false;
    }
  } counter;
  counter.reached = &reached;
  field->installEventFilter(&counter);
  const auto press = [field](bool repeat, Qt::KeyboardModifiers mods) {
    QKeyEvent event(QEvent::KeyPress, Qt::Key_Space, mods, " ", repeat);
    QCoreApplication::sendEvent(field, &event);
  };
  ASSERT_TRUE(hub.pttForTest()->key());
  ASSERT_TRUE(tandrel::desktop::rigIsKeyed(hub));
  press(false, Qt::ControlModifier | Qt::ShiftModifier);  // not the stop key
  EXPECT_EQ(reached, 1);
  EXPECT_TRUE(line->keyed);
  press(true, Qt::ControlModifier);  // a repeat swallowed, nothing stopped
  EXPECT_EQ(reached, 1);
  EXPECT_TRUE(line->keyed);
  press(false, Qt::ControlModifier | Qt::KeypadModifier);
  EXPECT_EQ(reached, 1);
  EXPECT_FALSE(line->keyed);  // stopped: the line is down
  press(false, Qt::ControlModifier);  // nothing on the air any more: an ordinary key
  EXPECT_EQ(reached, 2);
  qApp->removeEventFilter(&filter);
  hub.stop();
}

}  // namespace
