// The settings page's relay, echo, group and presence-status changes reach
// the hub through the window.

#include <gtest/gtest.h>

#include "desktop/app/main_window.h"
#include "desktop/pages/settings/settings_page.h"
#include "desktop/profile/echo_settings.h"
#include "desktop/profile/relay_settings.h"
#include "desktop/profile/station_identity.h"
#include "desktop/widgets/prompt_hook.h"
#include "tests/desktop/app/app_test_support.h"
#include "tests/desktop/engine/engine_test_support.h"

namespace {

using namespace tandrel::desktop;

// Emits the page's signals directly, without working its widgets, and reads the hub straight after
// each one with no turn of the event loop, so a change delivered through a queued connection would
// fail here.
TEST(MainWindowStations, SettingsChangesReachTheRunningHub) {
  keldrin::test::ScratchRoot scratch;
  ASSERT_TRUE(profiles::initialize({}));
  AppSettings settings;
  save_station_identity(settings, {"Q9ABC", "", 0, false});
  // Declared before the window, so they are destroyed after it and outlast the hub that runs on
  // them.
  keldrin::test::LoopbackAudioPair pair(48000, 0.0);
  keldrin::test::SimulatedClock clock;
  auto line = std::make_shared<keldrin::test::FakePttController::State>();
  MainWindow window(keldrin::test::loopbackSeams(pair, 0, clock, line));
  EngineController& hub = *window.engineController();
  RadioConfig c = keldrin::test::fsqConfig("Q9ABC");
  c.technology = RadioTechnology::Ax1200;
  c.presenceStatus = QStringLiteral("available");
  hub.start(c);
  ASSERT_TRUE(hub.running());
  auto* page = window.findChild<SettingsPage*>();
  ASSERT_NE(page, nullptr);

  RelaySettings relay;
  relay.forwardAx1200 = false;
  relay.forwardHx48 = false;
  relay.maximumRelayHops = 5;
  Q_EMIT page->relayPolicyChanged(relay, true);
  EXPECT_FALSE(hub.runningConfig().relayForwardAx1200);
  EXPECT_EQ(hub.runningConfig().axMaximumRelayHops, 5);

  EchoSettings echo;
  echo.echoFor = EchoFor::Listed;  // listed, but nobody on the list: echo off
  Q_EMIT page->echoPolicyChanged(echo);
  EXPECT_FALSE(hub.runningConfig().repeatsForOthers);
  // Guards the dereference below; the echo change has to show in the station's own AX1200 record
  // as well as in the running config.
  ASSERT_TRUE(hub.localCapabilityRecord(tandrel::CapabilityWaveform::ax1200));
  EXPECT_EQ(hub.localCapabilityRecord(tandrel::CapabilityWaveform::ax1200)->capabilities & 0x0400, 0);

  Q_EMIT page->groupsChanged(QStringLiteral(" #Net1, #net1; #Club "));
  EXPECT_EQ(hub.runningConfig().axGroups, QStringLiteral(" #Net1, #net1; #Club "));
  // The config keeps the text as typed; parsing splits at comma and semicolon, trims, lowercases
  // and drops the repeat, so three entries become two.
  EXPECT_EQ(parseAxGroups(hub.runningConfig().axGroups), (std::vector<std::string>{"#net1", "#club"}));

  // A saved status equal to the running one is offered once the start's
  // own presence is decided; the answer decides.
  EXPECT_FALSE(hub.presenceOfferWanted(QStringLiteral("available")));
  // Simulated time, so nothing really waits; the pump lets the hub act on the six seconds passed.
  clock.advance(std::chrono::seconds(6));
  hub.pump();
  int asked = 0;
  // Answers Yes to any prompt but counts only the presence question.
  tandrel::desktop::setPromptHook([&](const tandrel::desktop::PromptRequest& r) {
    if (r.text == QStringLiteral("Announce the new status now?")) ++asked;
    tandrel::desktop::PromptAnswer a;
    a.button = QMessageBox::Yes;
    return a;
  });
  // The signal carries no text, so the status must be in the settings before it is emitted.
  settings.setValue(QStringLiteral("station/presence_status"), QStringLiteral(" available "));
  EXPECT_TRUE(hub.presenceOfferWanted(QStringLiteral(" available ")));
  Q_EMIT page->presenceStatusSaved();
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(hub.presenceStillWaiting()) << "the operator's beacon waits for the air";
  // No pump has run since the Yes, so that announcement is still waiting.
  Q_EMIT page->presenceStatusSaved();
  EXPECT_EQ(asked, 1) << "not offered while the last announcement waits";
  // The hook holds a reference to the local count and must not outlive this test.
  tandrel::desktop::setPromptHook(nullptr);
  hub.stop();
}

}  // namespace
