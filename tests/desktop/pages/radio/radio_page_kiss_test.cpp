// AX1200 over a network KISS TNC chosen on the page, with direwolf as the
// TNC: the page's own client is the program's one connection, and a chat the
// hub sends goes out on direwolf's transmitter, also after direwolf was
// started again.

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include <algorithm>
#include <memory>

#include "desktop/engine/hub/engine_controller.h"
#include "desktop/links/tcp_kiss_client.h"
#include "tests/desktop/pages/radio/radio_page_test_support.h"
#include "tests/support/direwolf_peer.h"

namespace {

using keldrin::test::DirewolfPeer;
using keldrin::test::RadioPageOnAir;
using namespace tandrel::desktop;

// A fixture for tests that need a live direwolf. The temporary directory belongs to the fixture,
// so a test can run one peer after another in it.
class RadioPageKiss : public RadioPageOnAir {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once, so the base class is not set up and the test body
    // does not run: a machine without direwolf reports a skip, not a failure.
    if (!DirewolfPeer::program()) GTEST_SKIP() << "direwolf (Debian package direwolf) is not installed";
    RadioPageOnAir::SetUp();
  }
  // Counts every attachment in the output so far, not the clients connected now. A client that
  // leaves does not lower the number, and one that reconnects raises it, so even a short-lived
  // second connection would be seen.
  static std::size_t attachedClients(const DirewolfPeer& dw) {
    const std::string out = dw.output();
    std::size_t count = 0;
    // Each search resumes one character past the last match, so no line is counted twice. Output
    // without the phrase gives 0.
    for (std::size_t at = out.find("Attached to KISS TCP client"); at != std::string::npos;
         at = out.find("Attached to KISS TCP client", at + 1)) {
      ++count;
    }
    return count;
  }
  keldrin::test::TempDir dir_{"keldrin-radio-page-kiss"};
};

TEST_F(RadioPageKiss, AChatGoesOutThroughDirewolfOnThePagesOneConnection) {
  DirewolfPeer dw(dir_, {});
  ASSERT_TRUE(dw.ready()) << dw.output();
  // direwolf reports each client as it attaches, in its own time.
  ASSERT_TRUE(spinUntil([&] { return attachedClients(dw) >= 1; })) << dw.output();
  // The baseline for the count near the end of the test: 1 here, and 2 once the page's client has
  // joined.
  ASSERT_EQ(attachedClients(dw), 1u) << "the peer's own client";
  setCallsign("Q9ABC");
  EngineController engine;
  RadioPage page(&engine);
  named<QPushButton>(page, "ax1200TechnologyButton")->click();
  choose(named<QComboBox>(page, "axLinkKind"), 3);
  // The page is never shown in this test, so isVisible() would be false for everything on it.
  // isHidden() asks only whether the widget itself was hidden.
  EXPECT_FALSE(named<QWidget>(page, "axTcpCard")->isHidden());
  EXPECT_FALSE(named<QWidget>(page, "kissTransmitNote")->isHidden());
  auto* host = named<QLineEdit>(page, "axTcpHost");
  host->clear();
  typeInto(host, "127.0.0.1");
  named<QSpinBox>(page, "axTcpPort")->setValue(dw.kiss_port());
  named<QPushButton>(page, "startButton")->click();
  ASSERT_TRUE(engine.running()) << named<QLabel>(page, "radioStatus")->text().toStdString();
  EXPECT_EQ(named<QLabel>(page, "radioStatus")->text(), "Running AX1200 - packet channel active.");
  page.updateHealth();
  EXPECT_EQ(named<QLabel>(page, "radioStatusStrip")->text(), "Running · KISS TNC · TNC keys");
  // The radio counts as running as soon as the click returns, while the TCP connection comes up
  // later in the event loop. The message has to wait for it.
  ASSERT_TRUE(spinUntil([&] { return page.tcpKissClient()->phase() == KissLinkPhase::Connected; })) << dw.output();
  // An empty result means that the hub took the message; otherwise it holds the reason for the
  // refusal.
  const QString refusal = engine.sendMessage("Q9BBB", "hello through the page", false, std::nullopt, {}, std::nullopt);
  ASSERT_TRUE(refusal.isEmpty()) << refusal.toStdString();
  std::vector<std::string> sent;
  // The lines are kept in the variable outside the lambda, so the check below looks at the same
  // output that ended the wait.
  ASSERT_TRUE(spinUntil([&] {
    sent = dw.transmitted_lines();
    return !sent.empty();
  })) << dw.output();
  EXPECT_NE(sent.front().find("Q9ABC"), std::string::npos) << sent.front();
  // Counted after the chat went out, so a connection opened just for sending would show. The wait
  // accepts 2 or more, and only the equality after it rules out a third.
  ASSERT_TRUE(spinUntil([&] { return attachedClients(dw) >= 2; })) << dw.output();
  EXPECT_EQ(attachedClients(dw), 2u) << "one connection from the program:\n" << dw.output();
  // The same button stops a running radio.
  named<QPushButton>(page, "startButton")->click();
  EXPECT_FALSE(engine.running());
  page.updateHealth();
  EXPECT_EQ(named<QLabel>(page, "radioStatusStrip")->text(), "Stopped · KISS TNC · TNC keys");
}

// direwolf killed and started again on its port while the radio runs: the
// page says the TNC is unreachable, a chat sent meanwhile fails at once (the
// link refuses it) and never goes out later behind the operator's back, and
// once the TNC is back the page says so and the next chat goes out.
TEST_F(RadioPageKiss, ATncGoneAndBackIsShownAndTheNextChatGoesOut) {
  // Held by pointer so that the test can end this direwolf in the middle of the run.
  auto first = std::make_unique<DirewolfPeer>(dir_, DirewolfPeer::Options{});
  ASSERT_TRUE(first->ready()) << first->output();
  // Read while the first peer still exists. The second one must listen on this same port, because
  // the page's settings are not touched again.
  const int port = first->kiss_port();
  setCallsign("Q9ABC");
  EngineController engine;
  RadioPage page(&engine);
  named<QPushButton>(page, "ax1200TechnologyButton")->click();
  choose(named<QComboBox>(page, "axLinkKind"), 3);
  auto* host = named<QLineEdit>(page, "axTcpHost");
  host->clear();
  typeInto(host, "127.0.0.1");
  named<QSpinBox>(page, "axTcpPort")->setValue(port);
  named<QPushButton>(page, "startButton")->click();
  ASSERT_TRUE(engine.running()) << named<QLabel>(page, "radioStatus")->text().toStdString();
  ASSERT_TRUE(spinUntil([&] { return page.tcpKissClient()->phase() == KissLinkPhase::Connected; })) << first->output();
  auto* status = named<QLabel>(page, "radioStatus");

  first.reset();
  ASSERT_TRUE(spinUntil([&] { return page.tcpKissClient()->phase() == KissLinkPhase::Reconnecting; }));
  EXPECT_TRUE(status->text().startsWith("Running AX1200, but the KISS TNC is unreachable: ")) << status->text().toStdString();
  // With the link down the hub still takes the message and returns no refusal. The failure appears
  // only in the delivery state, which is why that is polled next.
  ASSERT_TRUE(engine.sendMessage("Q9BBB", "while the tnc is gone", false, std::nullopt, {}, std::nullopt).isEmpty());
  // Finds a message by its exact text and returns the first match, so the texts in this test must
  // differ. A message that is not there gives nullopt, which never equals failed.
  const auto stateOf = [&](const std::string& body) {
    for (const auto& m : engine.messages())
      if (m.message.body == body) return std::optional<tandrel::DeliveryState>(m.message.delivery);
    return std::optional<tandrel::DeliveryState>();
  };
  ASSERT_TRUE(spinUntil([&] { return stateOf("while the tnc is gone") == tandrel::DeliveryState::failed; }))
      << static_cast<int>(stateOf("while the tnc is gone").value_or(tandrel::DeliveryState::queued));

  DirewolfPeer second(dir_, {.kiss_port = port});
  ASSERT_TRUE(second.ready()) << second.output();
  // Nobody presses Start again: the client has to find the new direwolf by its own retries.
  ASSERT_TRUE(spinUntil([&] { return page.tcpKissClient()->phase() == KissLinkPhase::Connected; }))
      << page.tcpKissClient()->statusText().toStdString();
  EXPECT_EQ(status->text().toStdString(), "Running AX1200 - packet channel active.");
  ASSERT_TRUE(engine.sendMessage("Q9BBB", "after it came back", false, std::nullopt, {}, std::nullopt).isEmpty());
  std::vector<std::string> sent;
  ASSERT_TRUE(spinUntil([&] {
    sent = second.transmitted_lines();
    return !sent.empty();
  })) << second.output();
  // Exactly one line: had the link kept the failed chat and sent it on reconnecting, there would
  // be two, or the wrong one would come first.
  ASSERT_EQ(sent.size(), 1u) << second.output();
  EXPECT_NE(sent[0].find("after it came back"), std::string::npos) << sent[0];
  // Asked again after the link is back, since a reconnect must not revive a message already
  // reported as failed.
  EXPECT_EQ(stateOf("while the tnc is gone"), tandrel::DeliveryState::failed);
}

}  // namespace
