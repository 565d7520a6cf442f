// AX1200 over a network KISS TNC chosen on the page, with direwolf as the
// TNC: the page's own client is the program's one connection, and a chat the
// hub sends goes out on direwolf's transmitter.

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include <algorithm>

#include "desktop/engine/hub/engine_controller.h"
#include "desktop/links/tcp_kiss_client.h"
#include "tests/desktop/pages/radio/radio_page_test_support.h"
#include "tests/support/direwolf_peer.h"

namespace {

using keldrin::test::DirewolfPeer;
using keldrin::test::RadioPageOnAir;
using namespace tandrel::desktop;

class RadioPageKiss : public RadioPageOnAir {
 protected:
  void SetUp() override {
    if (!DirewolfPeer::program()) GTEST_SKIP() << "direwolf (Debian package direwolf) is not installed";
    RadioPageOnAir::SetUp();
  }
  static std::size_t attachedClients(const DirewolfPeer& dw) {
    const std::string out = dw.output();
    std::size_t count = 0;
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
  ASSERT_EQ(attachedClients(dw), 1u) << "the peer's own client";
  setCallsign("Q9ABC");
  EngineController engine;
  RadioPage page(&engine);
  named<QPushButton>(page, "ax1200TechnologyButton")->click();
  choose(named<QComboBox>(page, "axLinkKind"), 3);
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
  ASSERT_TRUE(spinUntil([&] { return page.tcpKissClient()->phase() == KissLinkPhase::Connected; })) << dw.output();
  const QString refusal = engine.sendMessage("Q9BBB", "hello through the page", false, std::nullopt, {}, std::nullopt);
  ASSERT_TRUE(refusal.isEmpty()) << refusal.toStdString();
  std::vector<std::string> sent;
  ASSERT_TRUE(spinUntil([&] {
    sent = dw.transmitted_lines();
    return !sent.empty();
  })) << dw.output();
  EXPECT_NE(sent.front().find("Q9ABC"), std::string::npos) << sent.front();
  ASSERT_TRUE(spinUntil([&] { return attachedClients(dw) >= 2; })) << dw.output();
  EXPECT_EQ(attachedClients(dw), 2u) << "one connection from the program:\n" << dw.output();
  named<QPushButton>(page, "startButton")->click();
  EXPECT_FALSE(engine.running());
  page.updateHealth();
  EXPECT_EQ(named<QLabel>(page, "radioStatusStrip")->text(), "Stopped · KISS TNC · TNC keys");
}

}  // namespace
