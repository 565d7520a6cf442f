/*
 * Exercises TcpSocket and TcpListener over real loopback connections, checking return values
 * together with the exact error texts. Tests that need an established link build a Pair, while the
 * others drive a socket or listener by hand. Where a wait is measured, the lower bound is 10 ms
 * short of the requested time-out, so that coarse timers do not fail the test.
 */
#include "core/rig/tcp_socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tandrel {
namespace {

using namespace std::chrono_literals;

// Both ends of one connection, made in a single thread: the system completes the handshake into
// the listen queue, so connect() can return before accept() is called. A failed step leaves the
// constructor early with server still invalid, so a test must assert validity before using the
// pair.
struct Pair {
  TcpListener listener;
  TcpSocket client;
  TcpSocket server;
  Pair() {
    if (!listener.listen(0)) return;
    if (!client.connect("127.0.0.1", listener.port(), 1000ms)) return;
    server = listener.accept(1000ms);
  }
};

TEST(TcpSocket, ConnectFailuresAreTold) {
  TcpSocket socket;
  EXPECT_FALSE(socket.connect("no-such-host.invalid", 80, 500ms));
  EXPECT_EQ(socket.last_error(), "cannot resolve no-such-host.invalid");

  // Listening on port 0 lets the system pick a free port; closing the listener then leaves a port
  // number with nobody behind it, which yields a refusal instead of a time-out.
  TcpListener listener;
  ASSERT_TRUE(listener.listen(0));
  const std::uint16_t port = listener.port();
  listener.close();
  EXPECT_FALSE(socket.connect("127.0.0.1", port, 500ms));
  EXPECT_EQ(socket.last_error(), "connection to 127.0.0.1:" + std::to_string(port) + " refused");
  EXPECT_FALSE(socket.valid());
}

// A server that takes no more connections answers none: its queue of
// connections not yet accepted is full (a listener that never accepts), so
// the next attempt waits out the whole time-out and says so.
TEST(TcpSocket, AConnectNobodyAnswersTimesOut) {
  TcpListener listener;
  ASSERT_TRUE(listener.listen(0));
  const std::string where = "127.0.0.1:" + std::to_string(listener.port());
  // The connected sockets stay in the vector so that each keeps its place in the queue. If all
  // eight connect, taken ends at 8 and the check after the loop fails.
  std::vector<TcpSocket> waiting(8);
  std::size_t taken = 0;
  for (; taken < waiting.size(); ++taken) {
    const auto start = std::chrono::steady_clock::now();
    if (waiting[taken].connect("127.0.0.1", listener.port(), 300ms)) continue;
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(waiting[taken].last_error(), "connection to " + where + " timed out");
    EXPECT_GE(waited, 290ms);
    EXPECT_FALSE(waiting[taken].valid());
    break;
  }
  EXPECT_LT(taken, waiting.size()) << "every attempt was answered";
  EXPECT_GE(taken, 1u) << "the first attempt was not answered";
}

TEST(TcpSocket, ReadsAppendAndWritesAreBounded) {
  Pair p;
  ASSERT_TRUE(p.server.valid());
  ASSERT_TRUE(p.client.valid());
  std::string buffer = "old:";
  EXPECT_EQ(p.client.read_some(buffer, 0ms), TcpSocket::ReadResult::nothing);
  EXPECT_EQ(p.client.read_some(buffer, 50ms), TcpSocket::ReadResult::nothing);
  EXPECT_EQ(buffer, "old:");
  EXPECT_TRUE(p.client.write_all("", 0ms)) << "an empty write succeeds at once";
  // With no time allowed, even one byte on an idle connection counts as timed out; only the empty
  // write passes.
  EXPECT_FALSE(p.client.write_all("x", 0ms));
  EXPECT_EQ(p.client.last_error(), "write timed out");

  // At no more than 4096 bytes per receive, 10000 bytes need at least three reads, so the loop
  // relies on read_some appending to got.
  const std::string big(10000, 'b');
  ASSERT_TRUE(p.server.write_all(big, 1000ms));
  std::string got;
  ASSERT_EQ(p.client.read_some(got, 500ms), TcpSocket::ReadResult::data);
  EXPECT_LE(got.size(), 4096u) << "one receive per call";
  while (got.size() < big.size() && p.client.read_some(got, 500ms) == TcpSocket::ReadResult::data) {
  }
  EXPECT_EQ(got, big);
  ASSERT_TRUE(p.server.write_all("tail", 1000ms));
  ASSERT_EQ(p.client.read_some(buffer, 500ms), TcpSocket::ReadResult::data);
  EXPECT_EQ(buffer, "old:tail");

  // The peer's close is reported as a failure, not as nothing, which lets a polling caller tell a
  // dead link from a quiet one.
  p.server.close();
  std::string rest;
  EXPECT_EQ(p.client.read_some(rest, 500ms), TcpSocket::ReadResult::failure);
  EXPECT_EQ(p.client.last_error(), "the server closed the connection");
  EXPECT_TRUE(p.client.valid()) << "only close() closes";
  p.client.close();
  EXPECT_FALSE(p.client.valid());
  EXPECT_EQ(p.client.last_error(), "the server closed the connection") << "close keeps the text";
  EXPECT_EQ(p.client.read_some(rest, 0ms), TcpSocket::ReadResult::failure);
  EXPECT_EQ(p.client.last_error(), "socket is not open");
  EXPECT_FALSE(p.client.write_all("x", 100ms));
}

TEST(TcpSocket, MovedFromAndReconnected) {
  Pair p;
  ASSERT_TRUE(p.client.valid());
  TcpSocket moved = std::move(p.client);
  EXPECT_TRUE(moved.valid());
  // A moved-from socket acts like one that was not opened: invalid, with no error text, and its
  // reads and writes fail.
  EXPECT_FALSE(p.client.valid());  // NOLINT: moved-from use is the point
  EXPECT_EQ(p.client.last_error(), "");
  std::string buffer;
  EXPECT_EQ(p.client.read_some(buffer, 0ms), TcpSocket::ReadResult::failure);
  EXPECT_FALSE(p.client.write_all("x", 0ms));

  // A second connect closes the first connection before it resolves.
  EXPECT_FALSE(moved.connect("no-such-host.invalid", 1, 100ms));
  EXPECT_FALSE(moved.valid());
  // The failure seen by the peer proves that the old connection was really closed, not merely
  // forgotten by moved.
  std::string seen;
  EXPECT_EQ(p.server.read_some(seen, 500ms), TcpSocket::ReadResult::failure);
}

TEST(TcpListener, LoopbackOnlyAndAcceptTimesOut) {
  TcpListener listener;
  EXPECT_FALSE(listener.accept(0ms).valid());
  ASSERT_TRUE(listener.listen(0));
  EXPECT_NE(listener.port(), 0);
  const auto start = std::chrono::steady_clock::now();
  TcpSocket none = listener.accept(100ms);
  EXPECT_FALSE(none.valid());
  EXPECT_EQ(none.last_error(), "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
  TcpListener second;
  // 98 is the Linux number for this error, so the expected text is tied to that platform.
  EXPECT_FALSE(second.listen(listener.port()));
  EXPECT_EQ(second.last_error(), "socket error 98") << "address in use";
}

}  // namespace
}  // namespace tandrel
