#include "core/rig/ptt_panic.h"

#include <gtest/gtest.h>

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
  ptt_panic::unregister_serial_line(0);
  ptt_panic::unregister_serial_line(9);
  EXPECT_EQ(ptt_panic::register_serial_line(-1, true, false, false), 0) << "0 and 9 freed nothing";
  ptt_panic::unregister_serial_line(3);
  EXPECT_EQ(ptt_panic::register_serial_line(-1, false, true, true), 3);
  for (int slot : slots) ptt_panic::unregister_serial_line(slot);
}

TEST(PttPanic, CatTokensWithdrawOnlyTheRegistrationInForce) {
  std::uint64_t first = ptt_panic::register_cat(ptt_panic::CatProtocol::rigctld, "127.0.0.1", 4532);
  ASSERT_NE(first, 0u);
  std::uint64_t second = ptt_panic::register_cat(ptt_panic::CatProtocol::rigctld, "127.0.0.1", 4532);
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
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 600ms);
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
