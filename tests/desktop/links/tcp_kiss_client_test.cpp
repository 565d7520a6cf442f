// The TCP KISS client against a fake TNC on a loopback port: frames leave
// byte for byte, received bytes reach the runtime in any split, and the
// phase changes, reconnects and status texts follow the link.

#include "desktop/links/tcp_kiss_client.h"

#include <gtest/gtest.h>

#include <QStringList>

#include "desktop/links/kiss_trace.h"
#include "tests/desktop/links/kiss_client_test_support.h"

namespace tandrel::desktop {
namespace {

using namespace std::chrono_literals;
using link::ax25::KissConnectionState;
using test::FakeTnc;
using test::spin_until;
using transport::Ax25DeliveryMode;
using transport::ax25::test::chat_message;

class TcpKiss : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(tnc_.port(), 0); }
  void connect_client() {
    // The spaces around the address are deliberate: the client trims them, as the status text in
    // the first test shows.
    client_.connectToHost("  127.0.0.1 ", tnc_.port());
    ASSERT_TRUE(spin_until([&] { return client_.phase() == KissLinkPhase::Connected; }, 5s)) << client_.statusText().toStdString();
    // The client can be connected before the TNC side has accepted, and the tests need that
    // accepted socket to send or hang up.
    ASSERT_TRUE(spin_until([&] { return tnc_.current != nullptr; }, 5s));
  }
  test::WithApp app_;
  FakeTnc tnc_;
  TcpKissClient client_;
};

TEST_F(TcpKiss, FramesGoOutByteForByteAndReceivedBytesReachTheSessionInAnySplit) {
  auto a = test::kiss_station("Q9AAA", 1);
  auto b = test::kiss_station("Q9BBB", 2);
  // Station B is not attached to the client yet, so its state is set by hand.
  b->set_connection_state(KissConnectionState::connected, test::kiss_test_now());
  std::vector<KissLinkPhase> phases;
  QObject::connect(&client_, &TcpKissClient::phaseChanged, [&](KissLinkPhase p) { phases.push_back(p); });
  client_.setRuntime(a.get());
  // Attaching to a client that is not connected leaves the station disconnected; the change comes
  // with the connection itself.
  EXPECT_EQ(a->connection_state(), KissConnectionState::disconnected);
  connect_client();
  EXPECT_EQ(a->connection_state(), KissConnectionState::connected);
  EXPECT_EQ(phases, (std::vector<KissLinkPhase>{KissLinkPhase::Connecting, KissLinkPhase::Connected}));
  EXPECT_EQ(client_.statusText(), "Connected to 127.0.0.1:" + QString::number(tnc_.port()) + ".");

  ASSERT_EQ(a->session().submit_outbound(chat_message("Q9BBB", "through tcp", Ax25DeliveryMode::live)),
            transport::TransportTransmitResult::accepted);
  ASSERT_TRUE(test::tick_until_queued(*a));
  ASSERT_TRUE(spin_until([&] { return client_.framesOut() == 1; }, 5s));
  EXPECT_EQ(a->runtime_stats().link_stats.handed_over, 1u);
  // Exactly one KISS data frame on port 0, as the link encoded it.
  const std::vector<std::uint8_t> frame = test::kiss_payload(tnc_.received);
  ASSERT_FALSE(frame.empty()) << tnc_.received.toHex().toStdString();
  // The counter covers what is on the wire, framing included, not just the payload.
  EXPECT_EQ(client_.bytesSent(), tnc_.received.size());
  link::ax25::KissBuffer expected;
  // The payload is taken out of the received bytes and encoded again. Equality then shows that
  // nothing stands before or after the single frame and that its escaping is the encoder's own.
  ASSERT_TRUE(link::ax25::encode_kiss_data(frame, expected, 0));
  EXPECT_EQ(tnc_.received, QByteArray(reinterpret_cast<const char*>(expected.bytes.data()), expected.length));

  // The TNC hands the same frame back in three pieces, with a stray FEND
  // before it; the other station's session reads one chat.
  client_.setRuntime(b.get());
  // The stray FEND makes an empty frame, which has to be skipped without counting as malformed.
  const QByteArray bytes = QByteArray(1, char(0xC0)) + tnc_.received;
  tnc_.send(bytes.left(3));
  // Waiting for the first 3 bytes keeps them in a read of their own; the next two pieces may be
  // merged on the way, which must not matter either.
  ASSERT_TRUE(spin_until([&] { return client_.bytesReceived() == 3; }, 5s));
  tnc_.send(bytes.mid(3, 7));
  tnc_.send(bytes.mid(10));
  ASSERT_TRUE(spin_until([&] { return client_.bytesReceived() == bytes.size(); }, 5s));
  b->tick(test::kiss_test_now());
  const auto inbound = test::inbound_messages(*b);
  ASSERT_EQ(inbound.size(), 1u);
  EXPECT_EQ(std::string(inbound[0].payload.begin(), inbound[0].payload.end()), "through tcp");
  EXPECT_EQ(b->runtime_stats().link_stats.malformed, 0u);
  // The client outlives both stations, which are locals, so the runtime is detached before they
  // go.
  client_.setRuntime(nullptr);
}

TEST_F(TcpKiss, BytesWithoutARuntimeAreCountedButNotKept) {
  connect_client();
  tnc_.send(QByteArray::fromHex("C000AABBC0"));
  // All 5 bytes are counted, the two FENDs included, although no one takes them.
  ASSERT_TRUE(spin_until([&] { return client_.bytesReceived() == 5; }, 5s));
  auto a = test::kiss_station("Q9AAA", 1);
  client_.setRuntime(a.get());
  // A complete frame had arrived before the station was attached. Both counters at 0 show that it
  // was dropped, not stored and replayed later.
  EXPECT_EQ(a->runtime_stats().link_stats.received + a->runtime_stats().link_stats.malformed, 0u);
  client_.setRuntime(nullptr);
}

TEST_F(TcpKiss, EmptyHostFailsWithItsOwnText) {
  QStringList errors;
  QObject::connect(&client_, &TcpKissClient::linkError, [&](const QString& e) { errors << e; });
  // Blanks alone count as empty after trimming. The failure happens inside the call and, unlike in
  // the serial client, is also emitted as linkError. No retry is scheduled, as the same address
  // would fail again.
  client_.connectToHost("   ", 8001);
  EXPECT_EQ(client_.phase(), KissLinkPhase::Failed);
  ASSERT_EQ(errors.size(), 1);
  EXPECT_EQ(errors[0], "No TNC address has been set.");
  EXPECT_EQ(client_.statusText(), "No TNC address has been set.");
  EXPECT_FALSE(client_.reconnectPending());
  EXPECT_TRUE(client_.endpointName().isEmpty());
}

TEST_F(TcpKiss, PortZeroFailsNamingThePort) {
  QStringList errors;
  QObject::connect(&client_, &TcpKissClient::linkError, [&](const QString& e) { errors << e; });
  // Refused before a connection is tried, so the phase can be checked without running the event
  // loop, and no retry follows.
  client_.connectToHost("127.0.0.1", 0);
  EXPECT_EQ(client_.phase(), KissLinkPhase::Failed);
  ASSERT_EQ(errors.size(), 1);
  EXPECT_EQ(errors[0], "The TNC port 0 is not valid: a TCP port is a number from 1 to 65535.");
  EXPECT_FALSE(client_.reconnectPending());
}

TEST_F(TcpKiss, RefusedConnectFailsAndBacksOffUnlessAutoReconnectIsOff) {
  const quint16 port = tnc_.port();
  // The port number is read first and the listener closed afterwards, which leaves a loopback port
  // that refuses connections.
  tnc_.close();
  QStringList errors;
  QObject::connect(&client_, &TcpKissClient::linkError, [&](const QString& e) { errors << e; });
  client_.connectToHost("127.0.0.1", port);
  EXPECT_EQ(client_.statusText(), "Connecting to 127.0.0.1:" + QString::number(port) + "…");
  ASSERT_TRUE(spin_until([&] { return client_.phase() == KissLinkPhase::Failed; }, 5s));
  // Further attempts may already have failed by now, so the number of errors has just a lower
  // bound.
  EXPECT_GE(errors.size(), 1);
  EXPECT_FALSE(client_.lastError().isEmpty());
  EXPECT_EQ(client_.statusText(), client_.lastError());
  EXPECT_TRUE(client_.reconnectPending());
  // The interval grows with each failure in a row: 1000 ms first, then 2419 ms, about 2.4 times as
  // long.
  EXPECT_EQ(client_.reconnectInterval(), 1000);
  // The next attempt fails too and waits longer.
  ASSERT_TRUE(spin_until([&] { return client_.reconnectPending() && client_.reconnectInterval() == 2419; }, 5s));
  // Also stops the retry that is waiting, so the refused port is not tried again.
  client_.setAutoReconnect(false);
  EXPECT_FALSE(client_.reconnectPending());

  TcpKissClient manual;
  // Set before the first attempt, so the failure does not schedule a retry in the first place.
  manual.setAutoReconnect(false);
  manual.connectToHost("127.0.0.1", port);
  ASSERT_TRUE(spin_until([&] { return manual.phase() == KissLinkPhase::Failed; }, 5s));
  EXPECT_FALSE(manual.reconnectPending());
}

TEST_F(TcpKiss, PeerThatHangsUpLeadsToReconnectingAndBack) {
  connect_client();
  EXPECT_EQ(tnc_.connections, 1);
  tnc_.drop_client();
  // The loss of a working link gives Reconnecting, while a connection that was not made gives
  // Failed.
  ASSERT_TRUE(spin_until([&] { return client_.phase() == KissLinkPhase::Reconnecting; }, 5s));
  EXPECT_TRUE(client_.statusText().startsWith("Reconnecting")) << client_.statusText().toStdString();
  // The socket may give no reason for the hang-up, so the longer text is checked just when there
  // is one.
  if (!client_.lastError().isEmpty()) {
    EXPECT_EQ(client_.statusText(), "Reconnecting — " + client_.lastError());
  }
  EXPECT_TRUE(client_.reconnectPending());
  // The earlier success leaves the back-off at its first step.
  EXPECT_EQ(client_.reconnectInterval(), 1000);
  ASSERT_TRUE(spin_until([&] { return client_.phase() == KissLinkPhase::Connected; }, 5s));
  EXPECT_EQ(tnc_.connections, 2);
  // A successful reconnect clears the old error, so the status text does not carry it on.
  EXPECT_TRUE(client_.lastError().isEmpty());

  // With auto-reconnect off the same loss ends in Failed.
  client_.setAutoReconnect(false);
  // Connected on the client's side does not mean accepted on the TNC's, and drop_client() needs
  // the new socket.
  ASSERT_TRUE(spin_until([&] { return tnc_.current != nullptr; }, 5s));
  tnc_.drop_client();
  ASSERT_TRUE(spin_until([&] { return client_.phase() == KissLinkPhase::Failed; }, 5s));
  EXPECT_FALSE(client_.reconnectPending());
}

TEST_F(TcpKiss, DisconnectWithAFrameInFlightFailsItAndDoesNotReconnect) {
  auto a = test::kiss_station("Q9AAA", 1);
  connect_client();
  // The client is connected but has no runtime, so the station has to be told by hand before it
  // will queue a frame.
  a->set_connection_state(KissConnectionState::connected, test::kiss_test_now());
  ASSERT_EQ(a->session().submit_outbound(chat_message("Q9BBB", "cut short", Ax25DeliveryMode::live)),
            transport::TransportTransmitResult::accepted);
  ASSERT_TRUE(test::tick_until_queued(*a));
  // Attaching takes the frame at once; the socket has not reported it yet.
  client_.setRuntime(a.get());
  client_.disconnectFromHost();
  EXPECT_EQ(client_.phase(), KissLinkPhase::Disconnected);
  // The disconnect settles the frame inside the call: it counts as failed once, and the station is
  // marked disconnected along with the client.
  EXPECT_EQ(a->runtime_stats().link_stats.failed, 1u);
  EXPECT_EQ(a->connection_state(), KissConnectionState::disconnected);
  EXPECT_EQ(client_.statusText(), "Not connected.");
  // Lets late socket events arrive; they must not revive the link or count the frame as sent.
  test::spin_for(200ms);
  EXPECT_FALSE(client_.reconnectPending());
  EXPECT_EQ(client_.framesOut(), 0);
  client_.setRuntime(nullptr);
}

// An operator's connect while connected starts one fresh connection: the
// frame in flight is failed (the new stream cannot finish it), the next
// frame still goes out, and no stray reconnect tears the new link down.
TEST_F(TcpKiss, ConnectWhileConnectedDoesNotLoopAndDoesNotStrandTheNextFrame) {
  auto a = test::kiss_station("Q9AAA", 1);
  connect_client();
  a->set_connection_state(KissConnectionState::connected, test::kiss_test_now());
  ASSERT_EQ(a->session().submit_outbound(chat_message("Q9BBB", "first", Ax25DeliveryMode::live)),
            transport::TransportTransmitResult::accepted);
  ASSERT_TRUE(test::tick_until_queued(*a));
  client_.setRuntime(a.get());
  client_.connectToHost("127.0.0.1", tnc_.port());
  // Already settled when connectToHost() returns, before the new connection is up.
  EXPECT_EQ(a->runtime_stats().link_stats.failed, 1u);
  ASSERT_TRUE(spin_until([&] { return client_.phase() == KissLinkPhase::Connected; }, 5s));
  EXPECT_FALSE(client_.reconnectPending());
  // 1500 ms exceeds the first back-off of 1000 ms, so a retry left over from the old socket would
  // have fired and shown up as a third connection.
  test::spin_for(1500ms);  // past the first back-off step
  EXPECT_EQ(client_.phase(), KissLinkPhase::Connected);
  EXPECT_EQ(tnc_.connections, 2);

  // Part of the first frame may have reached the TNC over the old connection, which would spoil
  // the check of the second.
  tnc_.received.clear();
  ASSERT_EQ(a->session().submit_outbound(chat_message("Q9BBB", "second", Ax25DeliveryMode::live)),
            transport::TransportTransmitResult::accepted);
  ASSERT_TRUE(spin_until([&] {
    // The station needs further ticks before it sends again, so the condition drives it along
    // while it waits.
    a->tick(test::kiss_test_now());
    // The count is 1 and not 2 because the first frame failed and was not counted as sent.
    return client_.framesOut() == 1;
  }, 10s));
  EXPECT_FALSE(test::kiss_payload(tnc_.received).empty());
  client_.setRuntime(nullptr);
}

// Collects what traceKissBytes() logs. Qt takes the message handler as a plain function pointer,
// so the lambda cannot capture and reaches the list through a static pointer. While it is
// installed, messages of other categories are swallowed.
QStringList kissTraceLines(const QByteArray& bytes) {
  static QStringList* lines = nullptr;
  QStringList caught;
  lines = &caught;
  const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext& context,
                                                              const QString& text) {
    if (lines && context.category && QByteArray(context.category) == "keldrin.kiss") *lines << text;
  });
  traceKissBytes("KISS TCP sent:", bytes);
  // The previous handler goes back before the pointer is cleared and the local list returned, so
  // later messages no longer reach this lambda.
  qInstallMessageHandler(previous);
  lines = nullptr;
  return caught;
}

TEST(TcpKissTrace, OffUnlessAskedFor) {
  // Rules from this environment variable take precedence over setFilterRules(), so the test is
  // meaningful just when it is empty.
  ASSERT_TRUE(qEnvironmentVariableIsEmpty("QT_LOGGING_RULES"));
  EXPECT_FALSE(kissLog().isDebugEnabled());
  EXPECT_TRUE(kissTraceLines(QByteArray::fromHex("c000abc0")).isEmpty());
  QLoggingCategory::setFilterRules(QStringLiteral("keldrin.kiss.debug=true"));
  // The result is kept and checked after the rules are reset, because filter rules hold for the
  // whole process and would switch tracing on for later tests.
  const QStringList asked = kissTraceLines(QByteArray::fromHex("c000abc0"));
  QLoggingCategory::setFilterRules(QString());
  EXPECT_EQ(asked, QStringList{QStringLiteral("KISS TCP sent: C0 00 AB C0")});
  EXPECT_FALSE(kissLog().isDebugEnabled());
}

TEST(TcpKissTrace, HexOfTheBytesCutTo288Characters) {
  EXPECT_EQ(kissTraceHex(QByteArray::fromHex("c000abc0")), "C0 00 AB C0");
  // 200 bytes would take 599 characters, two digits each and a space between. The cut at 288
  // leaves room for 96 bytes at three characters each.
  EXPECT_EQ(kissTraceHex(QByteArray(200, char(0x11))).size(), 288);
}

}  // namespace
}  // namespace tandrel::desktop
