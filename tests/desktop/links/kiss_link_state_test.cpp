/*
 * Checks the rules behind a KISS link as plain values, with no socket, radio or event loop. A
 * phase change is turned into a decision on whether to drop the write, fail the frame in flight
 * and reconnect, and a backoff policy supplies the delay before a retry. Two writers carry a frame
 * from begin to its end, one by confirmed chunks and the other by counts of accepted and drained
 * bytes. Each test builds its own objects, so none depends on another having run.
 */
#include "desktop/links/kiss_link_state.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace tandrel::desktop {
namespace {

using P = KissLinkPhase;

TEST(KissLinkState, PhaseTexts) {
  EXPECT_EQ(kiss_link_phase_text(P::Disconnected), "Disconnected");
  EXPECT_EQ(kiss_link_phase_text(P::Scanning), "Scanning for the radio");
  EXPECT_EQ(kiss_link_phase_text(P::Subscribing), "Subscribing to received frames");
  EXPECT_EQ(kiss_link_phase_text(P::Connected), "Connected");
  EXPECT_EQ(kiss_link_phase_text(P::Failed), "Connection failed");
  EXPECT_EQ(kiss_link_phase_text(static_cast<P>(9)), "Unknown");
}

TEST(KissLinkState, DecisionTable) {
  struct Case {
    P from, to;
    bool user;
    bool abandon, fail, reconnect;
  };
  // In these rows the write is dropped when Connected gives way to Failed, Reconnecting or
  // Disconnected. A retry follows Failed or Reconnecting, unless the user asked for the change.
  const Case cases[] = {
      {P::Connected, P::Failed, false, true, true, true},
      {P::Connected, P::Failed, true, true, true, false},
      {P::Connected, P::Reconnecting, false, true, true, true},
      {P::Connected, P::Disconnected, false, true, true, false},
      {P::Connecting, P::Reconnecting, false, false, false, true},
      {P::Connecting, P::Failed, true, false, false, false},
      {P::Failed, P::Disconnected, false, false, false, false},
      {P::Connected, P::Connecting, false, false, false, false},
      {P::Connecting, P::Connected, false, false, false, false},
      {P::Subscribing, P::Failed, false, false, false, true},
  };
  for (const Case& c : cases) {
    const KissLinkDecision d = kiss_link_decision(c.from, c.to, c.user);
    SCOPED_TRACE(kiss_link_phase_text(c.from) + " -> " + kiss_link_phase_text(c.to));
    EXPECT_EQ(d.abandon_write, c.abandon);
    EXPECT_EQ(d.fail_in_flight, c.fail);
    EXPECT_EQ(d.reconnect, c.reconnect);
  }
  // The table's Connected to Connecting row decides nothing, so a reconnect by the operator has a
  // decision of its own: drop the old frame, but schedule no retry.
  const KissLinkDecision again = kiss_operator_reconnect_decision();
  EXPECT_TRUE(again.abandon_write && again.fail_in_flight && !again.reconnect);
}

TEST(KissLinkState, ConnectionStateOfEachPhase) {
  using S = link::ax25::KissConnectionState;
  for (int v = 0; v <= 9; ++v) {
    const auto p = static_cast<P>(v);
    const S plain = p == P::Connected ? S::connected : p == P::Connecting ? S::connecting : S::disconnected;
    EXPECT_EQ(kiss_connection_state_of(p), plain) << v;
    const bool discovering = p == P::Connecting || p == P::FindingService || p == P::ReadingService || p == P::Subscribing;
    // Over Bluetooth the discovery phases also count as connecting, where the plain mapping has
    // just Connecting itself.
    EXPECT_EQ(ble_kiss_connection_state_of(p), p == P::Connected ? S::connected : discovering ? S::connecting : S::disconnected) << v;
  }
}

TEST(KissLinkState, BackoffDelaysOfAClientThatKeepsFailing) {
  KissReconnectPolicy policy;
  std::vector<std::int64_t> delays;
  for (int i = 0; i < 9; ++i) delays.push_back(policy.next_delay(policy.seed()));
  // Taking off 419 for each earlier attempt leaves 1000, 2000, 4000, 8500, 15000 and then 30000
  // for the rest; the fourth is 9757 - 3 * 419 = 8500. The base stops growing there and the seed
  // alone moves the delay.
  EXPECT_EQ(delays, (std::vector<std::int64_t>{1000, 2419, 4838, 9757, 16676, 32095, 32514, 32933, 33352}));
  EXPECT_EQ(policy.attempts, 9u);

  KissReconnectPolicy fresh;
  EXPECT_EQ(fresh.next_delay(0), 1000);
  EXPECT_EQ(fresh.attempts, 1u);

  KissReconnectPolicy saturated;
  // The largest 32-bit count has to stay where it is; wrapping to 0 would bring back the short
  // first delays.
  saturated.attempts = 4294967295u;
  const std::int64_t d = saturated.next_delay(7499);
  EXPECT_EQ(d, 30000 + 7499);
  EXPECT_EQ(saturated.attempts, 4294967295u);
}

TEST(KissLinkState, TncInitialisationFramesByteForByte) {
  const std::vector<std::uint8_t> expected = {0xC0, 0x01, 0x28, 0xC0, 0xC0, 0x04, 0x05, 0xC0, 0xC0, 0x02,
                                              0x3F, 0xC0, 0xC0, 0x03, 0x0A, 0xC0, 0xC0, 0x05, 0x00, 0xC0};
  EXPECT_EQ(kiss_tnc_initialization_bytes(), expected);
}

TEST(KissLinkState, BleChunkSize) {
  // Three bytes of the MTU are not available for data, so 23 gives 20 and 247 gives 244. The
  // result does not fall below 20, whether the MTU is 22, zero or negative.
  EXPECT_EQ(ble_write_chunk_bytes(23), 20u);
  EXPECT_EQ(ble_write_chunk_bytes(247), 244u);
  EXPECT_EQ(ble_write_chunk_bytes(22), 20u);
  for (int mtu : {3, 0, -1}) EXPECT_EQ(ble_write_chunk_bytes(mtu), 20u) << mtu;
}

std::vector<std::uint8_t> counting_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), std::uint8_t{0});
  return v;
}

TEST(KissLinkState, BleWriterHandsOutChunksUntilTheFrameIsDone) {
  const auto frame = counting_bytes(45);
  BleFrameWriter w;
  w.begin(frame, 20);
  std::vector<std::uint8_t> sent;
  std::vector<std::size_t> sizes;
  std::vector<bool> done;
  while (!w.next_chunk().empty()) {
    // Asking again returns the same chunk, since confirm_chunk is what moves the writer on; a
    // write that was not confirmed can therefore be offered again.
    const auto c = w.next_chunk();
    sizes.push_back(c.size());
    sent.insert(sent.end(), c.begin(), c.end());
    done.push_back(w.confirm_chunk());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{20, 20, 5}));
  EXPECT_EQ(done, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(sent, frame);
  EXPECT_FALSE(w.active);
  EXPECT_EQ(w.bytes_remaining(), 0u);
  EXPECT_FALSE(w.confirm_chunk());

  w.begin({}, 20);
  EXPECT_FALSE(w.active);
  EXPECT_TRUE(w.next_chunk().empty());

  // A chunk size of 0 falls back to 20, so one confirmation leaves 45 - 20 = 25 bytes.
  w.begin(frame, 0);
  EXPECT_EQ(w.chunk_bytes, 20u);
  EXPECT_TRUE(w.confirm_chunk() == false && w.bytes_remaining() == 25u);
  w.abandon();
  EXPECT_TRUE(w.next_chunk().empty());
  EXPECT_EQ(w.bytes_remaining(), 0u);
}

TEST(KissLinkState, TcpWriterTracksAcceptedAndDrainedBytes) {
  const auto frame = counting_bytes(100);
  TcpFrameWriter w;
  w.begin(frame);
  // Accepted bytes are not offered again, so the rest starts at byte 60. The frame is done when
  // all 100 bytes have drained, 60 and then 40, not when they are accepted.
  w.accepted(60);
  const auto rest = w.bytes_to_offer();
  ASSERT_EQ(rest.size(), 40u);
  EXPECT_EQ(rest.front(), 60);
  EXPECT_FALSE(w.drained(60));
  EXPECT_TRUE(w.active);
  EXPECT_TRUE(w.drained(40));
  EXPECT_FALSE(w.active);
  EXPECT_FALSE(w.drained(1));

  w.begin(frame);
  // A count beyond the frame is cut to its 100 bytes, and after abandon a late count is ignored.
  w.accepted(500);
  EXPECT_EQ(w.accepted_bytes, 100u);
  EXPECT_TRUE(w.bytes_to_offer().empty());
  w.abandon();
  EXPECT_FALSE(w.active);
  EXPECT_TRUE(w.bytes.empty());
  w.accepted(5);
  EXPECT_EQ(w.accepted_bytes, 0u);

  w.begin({});
  EXPECT_FALSE(w.active);
}

}  // namespace
}  // namespace tandrel::desktop
