// The TCP KISS client against direwolf, a real TNC, both ways: a chat our
// session sends is transmitted by direwolf (its monitor line, and its
// transmit audio decoded by atest), and the same chat as gen_packets audio
// piped into direwolf comes back out to the client and reaches the other
// station's session. direwolf's AGW port takes the connection but passes no
// frame either way.

#include <gtest/gtest.h>

#include "desktop/links/tcp_kiss_client.h"
#include "tests/desktop/links/kiss_client_test_support.h"
#include "tests/support/direwolf_peer.h"

namespace tandrel::desktop {
namespace {

using namespace std::chrono_literals;
using keldrin::test::DirewolfPeer;
using link::ax25::KissConnectionState;
using test::spin_until;
using transport::Ax25DeliveryMode;
using transport::ax25::test::chat_message;

class TcpKissDirewolf : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!DirewolfPeer::program()) GTEST_SKIP() << "direwolf (Debian package direwolf) is not installed";
  }

  // The monitor text of the frame station `call` sends for one chat, taken
  // from its own KISS output.
  static std::string chat_frame_text(const std::string& call, const std::string& text, std::uint64_t seed = 1) {
    auto r = test::kiss_station(call, seed, true);
    r->set_connection_state(KissConnectionState::connected, test::kiss_test_now());
    if (r->session().submit_outbound(chat_message("Q9BBB", text, Ax25DeliveryMode::live)) !=
        transport::TransportTransmitResult::accepted) {
      return {};
    }
    if (!test::tick_until_queued(*r)) return {};
    link::ax25::KissBuffer out;
    std::uint64_t token = 0;
    if (!r->begin_kiss_output(out, token)) return {};
    return test::monitor_text(
        test::kiss_payload(QByteArray(reinterpret_cast<const char*>(out.bytes.data()), out.length)));
  }

  test::WithApp app_;
  keldrin::test::TempDir dir_{"keldrin-tcp-direwolf"};
};

TEST_F(TcpKissDirewolf, OurChatIsTransmittedByDirewolf) {
  DirewolfPeer dw(dir_, {});
  ASSERT_TRUE(dw.ready()) << dw.output();
  // direwolf's command byte for channel 0 is 0x00: KISS port 0.
  auto a = test::kiss_station("Q9AAA", 1, true);
  TcpKissClient client;
  client.setRuntime(a.get());
  client.connectToHost("127.0.0.1", static_cast<quint16>(dw.kiss_port()));
  ASSERT_TRUE(spin_until([&] { return client.phase() == KissLinkPhase::Connected; }, 10s)) << dw.output();
  ASSERT_EQ(a->session().submit_outbound(chat_message("Q9BBB", "on the air via direwolf", Ax25DeliveryMode::live)),
            transport::TransportTransmitResult::accepted);
  ASSERT_TRUE(spin_until([&] {
    a->tick(test::kiss_test_now());
    return client.framesOut() >= 1;
  }, 10s));
  const std::vector<std::string> lines = dw.wait_for_transmitted(1, 15s);
  ASSERT_EQ(lines.size(), 1u) << dw.output();
  // What direwolf put on the air is the frame our link encoded (a station
  // built alike encodes the same chat to the same bytes).
  const std::string ours = chat_frame_text("Q9AAA", "on the air via direwolf");
  ASSERT_FALSE(ours.empty());
  EXPECT_EQ(lines[0], ours);
  const std::vector<std::string> decoded = dw.decode_transmitted_audio();
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded[0], lines[0]);
  client.setRuntime(nullptr);
}

TEST_F(TcpKissDirewolf, DirewolfHandsUsTheChatItHearsOnTheAir) {
  const std::string frame = chat_frame_text("Q9AAA", "heard by direwolf");
  ASSERT_FALSE(frame.empty());
  const auto audio = DirewolfPeer::generate_audio(dir_, {frame});
  if (!audio) GTEST_SKIP() << "gen_packets (Debian package direwolf) is not installed or failed";
  DirewolfPeer dw(dir_, {.audio_from_stdin = true});
  ASSERT_TRUE(dw.ready()) << dw.output();
  dw.close_kiss();
  auto b = test::kiss_station("Q9BBB", 2, true);
  TcpKissClient client;
  client.setRuntime(b.get());
  client.connectToHost("127.0.0.1", static_cast<quint16>(dw.kiss_port()));
  ASSERT_TRUE(spin_until([&] { return client.phase() == KissLinkPhase::Connected; }, 10s)) << dw.output();
  ASSERT_TRUE(dw.write_audio(*audio));
  std::vector<transport::InboundMessage> inbound;
  ASSERT_TRUE(spin_until([&] {
    b->tick(test::kiss_test_now());
    for (auto& m : test::inbound_messages(*b)) inbound.push_back(m);
    return !inbound.empty();
  }, 15s)) << dw.output();
  EXPECT_EQ(std::string(inbound[0].payload.begin(), inbound[0].payload.end()), "heard by direwolf");
  EXPECT_EQ(b->runtime_stats().link_stats.received, 1u);
  EXPECT_EQ(b->runtime_stats().link_stats.malformed, 0u);
  client.setRuntime(nullptr);
}

TEST_F(TcpKissDirewolf, TheAgwPortConnectsButNeverPassesAFrame) {
  const std::string frame = chat_frame_text("Q9AAA", "not through agw");
  const auto audio = DirewolfPeer::generate_audio(dir_, {frame});
  if (!audio) GTEST_SKIP() << "gen_packets (Debian package direwolf) is not installed or failed";
  DirewolfPeer dw(dir_, {.audio_from_stdin = true, .agw_port = true});
  ASSERT_TRUE(dw.ready()) << dw.output();
  auto a = test::kiss_station("Q9AAA", 1, true);
  TcpKissClient client;
  client.setRuntime(a.get());
  client.connectToHost("127.0.0.1", static_cast<quint16>(dw.agw_port()));
  ASSERT_TRUE(spin_until([&] { return client.phase() == KissLinkPhase::Connected; }, 10s)) << dw.output();
  ASSERT_EQ(a->session().submit_outbound(chat_message("Q9BBB", "into the wrong port", Ax25DeliveryMode::live)),
            transport::TransportTransmitResult::accepted);
  ASSERT_TRUE(spin_until([&] {
    a->tick(test::kiss_test_now());
    return client.framesOut() >= 1;
  }, 10s)) << "the socket takes the bytes";
  ASSERT_TRUE(dw.write_audio(*audio));
  // The KISS port's own client gets the frame direwolf heard: the audio was
  // good, and the AGW client was offered the same.
  std::vector<std::uint8_t> heard;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (heard.empty() && std::chrono::steady_clock::now() < deadline) {
    heard = dw.receive(100ms);
    QCoreApplication::processEvents();
  }
  ASSERT_FALSE(heard.empty()) << dw.output();
  test::spin_until([&] {
    a->tick(test::kiss_test_now());
    return false;
  }, 2s);
  EXPECT_EQ(a->runtime_stats().link_stats.received, 0u);
  EXPECT_TRUE(dw.transmitted_lines().empty()) << dw.output();
  client.setRuntime(nullptr);
}

}  // namespace
}  // namespace tandrel::desktop
