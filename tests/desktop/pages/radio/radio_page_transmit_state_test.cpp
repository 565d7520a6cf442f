// The Radio page's waveform buttons while the station transmits: held for
// the transmission, and free again once it is over, also when the radio was
// stopped in the middle of it.

#include <QAbstractButton>
#include <QCoreApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "core/fsq/fsq_engine.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/pages/radio/radio_page.h"
#include "tests/desktop/pages/chats/chats_test_support.h"

namespace {

using namespace std::chrono_literals;
using keldrin::test::ChatsHub;
using tandrel::desktop::RadioPage;
using tandrel::desktop::RadioTechnology;

TEST(RadioPageTransmitState, TheWaveformButtonsAreFreeAgainAfterAStopMidTransmission) {
  // Only the test turns the hub's loop.
  ChatsHub h{QString(), 3600 * 1000};
  h.runOn(RadioTechnology::Fsq);
  ASSERT_TRUE(h.hub->running());
  RadioPage page(h.hub.get());
  page.show();
  const char* const buttons[] = {"fsqTechnologyButton", "ax1200TechnologyButton"};
  // Whether every one of them is enabled (`free`) or every one disabled.
  const auto all = [&](bool free) {
    bool every = true;
    for (const char* name : buttons) {
      auto* button = page.findChild<QAbstractButton*>(QLatin1String(name));
      EXPECT_NE(button, nullptr) << name;
      every = every && button && button->isEnabled() == free;
    }
    return every;
  };
  EXPECT_TRUE(all(true));
  ASSERT_EQ(h.hub->sendMessage(QStringLiteral("allcall"), QStringLiteral("stopped in the middle of this long message"),
                               false, std::nullopt, QString(), std::nullopt),
            QString());
  for (int i = 0; i < 500 && !h.line->keyed; ++i) {
    h.clock.advance(20ms);
    h.pair.advance(20ms);
    h.hub->pump();
    if (tandrel::FsqEngine* fsq = h.hub->engine()) fsq->settle_receive();
  }
  ASSERT_TRUE(h.line->keyed);
  QCoreApplication::processEvents();
  EXPECT_TRUE(all(false)) << "the waveform may change while the station transmits";
  // The operator's Stop.
  page.findChild<QAbstractButton*>(QStringLiteral("startButton"))->click();
  ASSERT_FALSE(h.hub->running());
  EXPECT_FALSE(h.line->keyed);
  QCoreApplication::processEvents();
  EXPECT_TRUE(all(true)) << "the buttons stayed held after the radio stopped";
}

}  // namespace
