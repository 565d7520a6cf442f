/*
 * Drives the process-wide emergency release of PTT through its two kinds of registration: serial
 * lines held in numbered slots, and one CAT message prepared in advance. Registrations and the
 * once-only latch outlive a single test, so the tests withdraw what they registered and reset the
 * latch around a release. The crash case forks: the child registers a line, raises a signal and
 * dies, and a pipe brings its handler's line calls back to the parent.
 */
#include "core/rig/ptt_panic.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/rig/tcp_socket.h"

namespace tandrel {
namespace {

using namespace std::chrono_literals;

TEST(PttPanic, SerialSlotsAreClaimedAndFreed) {
  std::vector<int> slots;
  for (int i = 0; i < ptt_panic::kSerialSlots; ++i) {
    int slot = ptt_panic::register_serial_line(-1, true, false, false);
    ASSERT_NE(slot, 0);
    slots.push_back(slot);
  }
  EXPECT_EQ(ptt_panic::register_serial_line(-1, true, false, false), 0) << "a ninth line finds no slot";
  // These numbers lie just outside the valid range: 0 is the result for no free slot, 9 is one
  // past the last. Taken as an index, either could free a slot and let the next registration
  // succeed.
  ptt_panic::unregister_serial_line(0);
  ptt_panic::unregister_serial_line(9);
  EXPECT_EQ(ptt_panic::register_serial_line(-1, true, false, false), 0) << "0 and 9 freed nothing";
  ptt_panic::unregister_serial_line(3);
  // The table is full but for the slot just freed, so the number must be 3 again, which also keeps
  // `slots` right for the cleanup.
  EXPECT_EQ(ptt_panic::register_serial_line(-1, false, true, true), 3);
  for (int slot : slots) ptt_panic::unregister_serial_line(slot);
}

// What the crashing child asked of its modem-control lines, one record per
// call, written to a pipe with write() so that it is safe in the handler.
struct LineCall {
  int fd;
  unsigned long request;
  int bits;
};
// The recorder has the parameters of ioctl and none for a destination, so it finds the pipe here.
// Only the forked child sets it.
int g_line_calls_pipe = -1;
int record_line_call(int fd, unsigned long request, int bits) {
  const LineCall call{fd, request, bits};
  return static_cast<int>(::write(g_line_calls_pipe, &call, sizeof call));
}

// A process that crashes with a serial PTT line open releases it from the
// crash handler, to the idle level its interface expects, and still dies of
// its crash. A pseudo-terminal stands in for the port.
TEST(PttPanic, CrashReleasesSerialLinesToTheirIdleLevel) {
  struct Case {
    bool rts, dtr, invert;
    // Expected calls in order, RTS before DTR. Releasing clears the bit (TIOCMBIC), or sets it
    // (TIOCMBIS) when the line is inverted.
    std::vector<std::pair<unsigned long, int>> calls;
  };
  const Case cases[] = {
      {true, false, false, {{TIOCMBIC, TIOCM_RTS}}},
      {false, true, false, {{TIOCMBIC, TIOCM_DTR}}},
      {true, true, true, {{TIOCMBIS, TIOCM_RTS}, {TIOCMBIS, TIOCM_DTR}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rts << c.dtr << c.invert);
    int master = -1;
    int port = -1;
    ASSERT_EQ(::openpty(&master, &port, nullptr, nullptr, nullptr), 0);
    int calls[2];
    ASSERT_EQ(::pipe(calls), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(calls[0]);
      g_line_calls_pipe = calls[1];
      ptt_panic::set_modem_line_call_for_test(record_line_call);
      ptt_panic::reset_release_latch_for_test();
      ptt_panic::install_crash_handlers();
      // Exit codes 3 (no slot) and 4 (survived the signal) both count as a normal exit, so the
      // WIFSIGNALED check fails and prints the status.
      if (ptt_panic::register_serial_line(port, c.rts, c.dtr, c.invert) == 0) ::_exit(3);
      ::raise(SIGSEGV);
      ::_exit(4);
    }
    ::close(calls[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
    std::vector<std::pair<unsigned long, int>> got;
    LineCall call{};
    // The loop ends at end of file, which needs every write end closed: the parent's by hand, the
    // child's by its death. Reaping the child first cannot deadlock, as at most two small records
    // are expected and the pipe buffers them.
    while (::read(calls[0], &call, sizeof call) == static_cast<ssize_t>(sizeof call)) {
      EXPECT_EQ(call.fd, port);
      got.emplace_back(call.request, call.bits);
    }
    EXPECT_EQ(got, c.calls);
    ::close(calls[0]);
    ::close(port);
    ::close(master);
  }
}

TEST(PttPanic, CatTokensWithdrawOnlyTheRegistrationInForce) {
  std::uint64_t first = ptt_panic::register_cat(ptt_panic::CatProtocol::rigctld, "127.0.0.1", 4532);
  ASSERT_NE(first, 0u);
  std::uint64_t second = ptt_panic::register_cat(ptt_panic::CatProtocol::rigctld, "127.0.0.1", 4532);
  // A second registration replaces the first even for the same endpoint, and the token grows by
  // one, which is how a stale holder is told apart.
  ASSERT_EQ(second, first + 1);
  ptt_panic::unregister_cat(first);
  EXPECT_EQ(ptt_panic::prepared_cat_message_for_test(), "+T 0\n") << "a stale token withdraws nothing";
  ptt_panic::unregister_cat(0);
  EXPECT_EQ(ptt_panic::prepared_cat_message_for_test(), "+T 0\n");
  ptt_panic::unregister_cat(second);
  EXPECT_EQ(ptt_panic::prepared_cat_message_for_test(), "");
  EXPECT_EQ(ptt_panic::register_cat(ptt_panic::CatProtocol::rigctld, "no-such-host.invalid", 4532), 0u);
}

TEST(PttPanic, FlrigReleaseIsOnePreparedHttpRequest) {
  std::uint64_t token = ptt_panic::register_cat(ptt_panic::CatProtocol::flrig, "127.0.0.1", 12345);
  ASSERT_NE(token, 0u);
  const std::string body =
      "<?xml version=\"1.0\"?>\r\n<methodCall><methodName>rig.set_ptt</methodName>\r\n"
      "<params><param><value><int>0</int></value></param></params></methodCall>\r\n";
  // The expected header spells out 147, so an edited body has to stop here before the header
  // comparison misleads.
  ASSERT_EQ(body.size(), 147u);
  EXPECT_EQ(ptt_panic::prepared_cat_message_for_test(),
            "POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1:12345\r\nUser-Agent: Tandrel\r\nContent-Type: text/xml\r\n"
            "Connection: close\r\nContent-Length: 147\r\n\r\n" +
                body);
  ptt_panic::unregister_cat(token);
}

TEST(PttPanic, ReleaseSendsOnceAndIsBoundedByItsTimeout) {
  TcpListener listener;
  ASSERT_TRUE(listener.listen(0));
  std::uint64_t token = ptt_panic::register_cat(ptt_panic::CatProtocol::rigctld, "127.0.0.1", listener.port());
  ASSERT_NE(token, 0u);
  ptt_panic::reset_release_latch_for_test();

  // The listener never answers: the whole message goes out and the wait for
  // an answer ends with the time-out.
  auto start = std::chrono::steady_clock::now();
  ptt_panic::release_all(300ms);
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the release did wait for an answer, the upper one that it did not
  // wait the 300 ms twice.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 600ms);
  // Accepting only now works on one thread because the kernel completes the connection and buffers
  // the bytes while it sits in the backlog.
  TcpSocket peer = listener.accept(500ms);
  ASSERT_TRUE(peer.valid());
  std::string got;
  while (got.size() < 5 && peer.read_some(got, 200ms) == TcpSocket::ReadResult::data) {
  }
  EXPECT_EQ(got, "+T 0\n");

  // Latched: a second release sends nothing.
  ptt_panic::release_all(300ms);
  EXPECT_FALSE(listener.accept(100ms).valid());
  ptt_panic::reset_release_latch_for_test();
  // Only the latch was reset: the registration survives a release and is used again.
  ptt_panic::release_all(50ms);
  EXPECT_TRUE(listener.accept(200ms).valid());

  ptt_panic::unregister_cat(token);
  ptt_panic::reset_release_latch_for_test();
  start = std::chrono::steady_clock::now();
  ptt_panic::release_all(300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms) << "nothing registered, nothing waited for";
  EXPECT_FALSE(listener.accept(50ms).valid());
  ptt_panic::reset_release_latch_for_test();
}

}  // namespace
}  // namespace tandrel
