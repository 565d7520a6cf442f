/*
 * Tests the chat sender and receiver by calling them directly with made-up times, so no test
 * sleeps or needs a channel. The sender splits a text into fragments, moves from ready to
 * awaiting_ack when a burst is reported transmitted, and returns to ready for a repair after a
 * progress report or a time-out, until it is delivered, cancelled or failed. The receiver gathers
 * fragments, reports when the last one arrives and hands over the text once its CRC matches. Both
 * sides read a progress report the same way: bit k of the bitmap stands for fragment value + k.
 */
#include "core/services/zvk_chat_arq.h"

#include <gtest/gtest.h>

#include <string>

namespace tandrel::transport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The repeating alphabet makes misplaced fragments visible: cut into 10-byte pieces, fragment 0
// starts with 'a', fragment 1 with 'k' and fragment 2 with 'u', so a wrong order changes the
// joined text.
std::vector<std::uint8_t> arq_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>('a' + i % 26);
  return out;
}

TEST(ZvkChatArq, FragmentsTextAndRefusesTooManyFragments) {
  // Room is the payload limit of one fragment, and a text may use at most 32 of them. 354 bytes at
  // 353 per fragment need 2. An empty text still takes one fragment, so there is something to send
  // and acknowledge, while zero room makes the sender invalid.
  const ZvkChatArqConfig config;
  struct Case {
    std::size_t length;
    std::uint64_t room;
    bool valid;
    int fragments;
  } cases[] = {
      {0, 353, true, 1}, {1, 353, true, 1}, {353, 353, true, 1}, {354, 353, true, 2},
      {353 * 32, 353, true, 32}, {353 * 32 + 1, 353, false, 0}, {10, 0, false, 0},
  };
  for (const Case& c : cases) {
    ZvkChatSenderArq sender(7, arq_bytes(c.length), c.room, config);
    EXPECT_EQ(sender.valid(), c.valid) << c.length;
    // An invalid sender has no fragments to inspect, so the remaining checks apply to valid cases
    // only.
    if (!c.valid) continue;
    EXPECT_EQ(sender.fragment_count(), c.fragments) << c.length;
    EXPECT_EQ(sender.pending_fragments().size(), static_cast<std::size_t>(c.fragments));
    std::vector<std::uint8_t> joined;
    for (int i = 0; i < c.fragments; ++i) {
      const auto part = sender.fragment_payload(static_cast<std::uint8_t>(i));
      joined.insert(joined.end(), part.begin(), part.end());
    }
    EXPECT_EQ(joined, arq_bytes(c.length));
  }
  EXPECT_EQ(zvk_chat_crc32c({}), 0U);
  const std::string check = "123456789";
  // 0xE3069283 is the published CRC-32C check value for the digits 1 to 9. It tells this
  // polynomial apart from the common CRC-32, which a test comparing only sender with receiver
  // could not do.
  EXPECT_EQ(zvk_chat_crc32c(std::vector<std::uint8_t>(check.begin(), check.end())), 0xE3069283U);
}

TEST(ZvkChatArq, ProgressBitmapSelectsRepairRoundWithLastFragment) {
  ZvkChatSenderArq sender(1, arq_bytes(80), 10, ZvkChatArqConfig{});
  ASSERT_EQ(sender.fragment_count(), 8);
  const auto t0 = Clock::time_point{} + 1s;
  sender.on_burst_transmitted(t0, 5000);
  EXPECT_EQ(sender.state(), ZvkChatSenderState::awaiting_ack);
  // Value 2 confirms fragments 0 and 1. The bitmap starts at fragment 2, so 0x05 (bits 0 and 2)
  // adds fragments 2 and 4, leaving 3, 5, 6 and 7 to send.
  const std::uint8_t bitmap[] = {0x05};
  sender.on_ack(0, 2, bitmap, t0 + 1s);
  for (int i : {0, 1, 2, 4}) EXPECT_TRUE(sender.acknowledged(static_cast<std::uint8_t>(i))) << i;
  EXPECT_EQ(sender.pending_fragments(), (std::vector<std::uint8_t>{3, 5, 6, 7}));
  EXPECT_EQ(sender.retries(), 1);
  EXPECT_EQ(sender.state(), ZvkChatSenderState::ready);

  // Everything acknowledged by progress: still waiting for the complete report.
  sender.on_burst_transmitted(t0 + 2s, 5000);
  // Starting at 3, eight set bits reach fragment 10, but the text ends at 7. The surplus bits must
  // do no harm.
  const std::uint8_t rest[] = {0xFF};
  sender.on_ack(0, 3, rest, t0 + 3s);
  EXPECT_EQ(sender.state(), ZvkChatSenderState::awaiting_ack);
  sender.on_ack(1, 8, {}, t0 + 4s);
  EXPECT_EQ(sender.state(), ZvkChatSenderState::delivered);
  // Kind 3 is a refusal. Coming after the complete report it must not turn a delivered chat into a
  // failed one.
  sender.on_ack(3, 0, {}, t0 + 5s);
  EXPECT_EQ(sender.state(), ZvkChatSenderState::delivered);

  // The last fragment rides every repair round even when it arrived, so the
  // receiver answers the round; a time-out repair carries it too.
  ZvkChatSenderArq three(2, arq_bytes(30), 10, ZvkChatArqConfig{});
  three.on_burst_transmitted(t0);
  const std::uint8_t last_only[] = {0x04};
  three.on_ack(0, 0, last_only, t0);
  EXPECT_EQ(three.pending_fragments(), (std::vector<std::uint8_t>{0, 1, 2}));
  three.on_burst_transmitted(t0);
  const std::uint8_t first_only[] = {0x01};
  three.on_ack(0, 0, first_only, t0);
  EXPECT_EQ(three.pending_fragments(), (std::vector<std::uint8_t>{1, 2}));
  three.on_burst_transmitted(t0);
  // A burst transmitted without a wait argument uses the 3000 ms minimum, so this tick lands
  // exactly on the time-out.
  three.tick(t0 + 3s);
  EXPECT_EQ(three.pending_fragments(), (std::vector<std::uint8_t>{1, 2}));
}

TEST(ZvkChatArq, WaitIsClampedAndTimeoutsExhaustRetries) {
  struct Case {
    std::int64_t asked;
    std::int64_t used;
  } cases[] = {{1000, 3000}, {3000, 3000}, {8622, 8622}, {30000, 30000}, {45000, 30000}};
  // The requested wait is held between 3000 and 30000 ms: 1000 is raised to 3000, 45000 is cut to
  // 30000, and values in between pass unchanged.
  for (const Case& c : cases) {
    ZvkChatSenderArq sender(1, arq_bytes(5), 10, ZvkChatArqConfig{});
    sender.on_burst_transmitted(Clock::time_point{}, c.asked);
    EXPECT_EQ(sender.ack_wait_ms(), c.used) << c.asked;
  }
  ZvkChatSenderArq sender(1, arq_bytes(25), 10, ZvkChatArqConfig{});
  auto t = Clock::time_point{} + 10s;
  // Each round checks both sides of the limit: still waiting at 2999 ms, timed out at 3000. The
  // first five time-outs return the sender to ready, and the sixth ends it, so a silent peer sees
  // six bursts in total.
  for (int round = 0; round < 6; ++round) {
    ASSERT_EQ(sender.state(), ZvkChatSenderState::ready) << round;
    sender.on_burst_transmitted(t);
    sender.tick(t + 2999ms);
    EXPECT_EQ(sender.state(), ZvkChatSenderState::awaiting_ack);
    t += 3000ms;
    sender.tick(t);
  }
  EXPECT_EQ(sender.state(), ZvkChatSenderState::failed);
  EXPECT_EQ(sender.failure(), "no acknowledgment from the destination");
  EXPECT_EQ(sender.retries(), 6);
}

TEST(ZvkChatArq, BusyChannelHoldsTheWaitUntilTheStallLimit) {
  ZvkChatSenderArq sender(1, arq_bytes(5), 10, ZvkChatArqConfig{});
  const auto t0 = Clock::time_point{} + 1s;
  sender.on_burst_transmitted(t0, 10000);
  // The second argument marks the channel as busy. The 10 s wait has long passed at 20 s, yet a
  // busy channel holds the time-out back until 60 s after the burst, when the sender gives up
  // waiting and uses one retry.
  sender.tick(t0 + 20s, true);
  EXPECT_EQ(sender.state(), ZvkChatSenderState::awaiting_ack);
  sender.tick(t0 + 59s, true);
  EXPECT_EQ(sender.state(), ZvkChatSenderState::awaiting_ack);
  sender.tick(t0 + 60s, true);
  EXPECT_EQ(sender.state(), ZvkChatSenderState::ready);
  EXPECT_EQ(sender.retries(), 1);
}

TEST(ZvkChatArq, ProgressWithGapsFailsOnTheSixthRepair) {
  ZvkChatSenderArq sender(1, arq_bytes(30), 10, ZvkChatArqConfig{});
  const auto t0 = Clock::time_point{};
  for (int i = 0; i < 5; ++i) {
    sender.on_burst_transmitted(t0);
    // Every report confirms fragment 0 and nothing more. An answered repair costs a retry just as
    // a time-out does, so the sixth report fails the chat, with a different reason than silence
    // gives.
    sender.on_ack(0, 1, {}, t0);
    ASSERT_EQ(sender.state(), ZvkChatSenderState::ready);
  }
  sender.on_burst_transmitted(t0);
  sender.on_ack(0, 1, {}, t0);
  EXPECT_EQ(sender.state(), ZvkChatSenderState::failed);
  EXPECT_EQ(sender.failure(), "retry limit reached");
}

TEST(ZvkChatArq, PeerEndingsAndCancel) {
  struct Case {
    std::uint8_t kind;
    ZvkChatSenderState state;
    std::string failure;
  } cases[] = {{1, ZvkChatSenderState::delivered, ""},
               {2, ZvkChatSenderState::cancelled, ""},
               {3, ZvkChatSenderState::failed, "the destination refused the message"}};
  for (const Case& c : cases) {
    ZvkChatSenderArq sender(1, arq_bytes(5), 10, ZvkChatArqConfig{});
    // No burst was transmitted here: an ending from the peer takes effect even while the sender is
    // still ready.
    sender.on_ack(c.kind, 0, {}, Clock::time_point{});
    EXPECT_EQ(sender.state(), c.state);
    EXPECT_EQ(sender.failure(), c.failure);
    sender.cancel();
    EXPECT_EQ(sender.state(), c.state) << "an ended chat stays ended";
  }
  ZvkChatSenderArq sender(1, arq_bytes(5), 10, ZvkChatArqConfig{});
  sender.cancel();
  EXPECT_EQ(sender.state(), ZvkChatSenderState::cancelled);
  EXPECT_TRUE(sender.pending_fragments().empty());
}

TEST(ZvkChatArq, ReceiverCollectsChecksAndReports) {
  const auto text = arq_bytes(25);
  const std::uint32_t crc = zvk_chat_crc32c(text);
  ZvkChatSenderArq sender(3, text, 10, ZvkChatArqConfig{});
  // The fragment arguments are index, fragment count, total text length, CRC of the whole text and
  // payload.
  ZvkChatReceiverArq receiver(ZvkChatArqConfig{});
  // Fragment 1 lost: the last fragment asks for a report.
  EXPECT_FALSE(receiver.on_fragment(0, 3, 25, crc, sender.fragment_payload(0)).ack);
  auto last = receiver.on_fragment(2, 3, 25, crc, sender.fragment_payload(2));
  ASSERT_TRUE(last.ack);
  EXPECT_EQ(*last.ack, (ZvkChatAck{ZvkChatAckKind::progress, 1, {0x02}}));
  // A fragment disagreeing with the first on length or CRC is ignored.
  EXPECT_FALSE(receiver.on_fragment(1, 3, 26, crc, sender.fragment_payload(1)).ack);
  EXPECT_FALSE(receiver.on_fragment(1, 3, 25, crc ^ 1, sender.fragment_payload(1)).text);
  auto done = receiver.on_fragment(1, 3, 25, crc, sender.fragment_payload(1));
  ASSERT_TRUE(done.text);
  EXPECT_EQ(*done.text, text);
  // A complete report carries the fragment count as its value and needs no bitmap.
  EXPECT_EQ(*done.ack, (ZvkChatAck{ZvkChatAckKind::complete, 3, {}}));
  // Later fragments are answered complete again, never delivered twice.
  auto again = receiver.on_fragment(2, 3, 25, crc, sender.fragment_payload(2));
  EXPECT_FALSE(again.text);
  EXPECT_EQ(again.ack->kind, ZvkChatAckKind::complete);

  ZvkChatReceiverArq too_many(ZvkChatArqConfig{});
  auto refused = too_many.on_fragment(0, 33, 10, 0, {});
  ASSERT_TRUE(refused.ack);
  EXPECT_EQ(refused.ack->kind, ZvkChatAckKind::refused);
  EXPECT_FALSE(too_many.on_fragment(0, 33, 10, 0, {}).ack) << "a failed receiver stays silent";

  ZvkChatReceiverArq bad_crc(ZvkChatArqConfig{});
  // The CRC can be checked only when the text is whole. This single fragment completes it, so the
  // mismatch shows at once and the receiver refuses instead of delivering.
  auto wrong = bad_crc.on_fragment(0, 1, 3, 1234, std::vector<std::uint8_t>{'a', 'b', 'c'});
  EXPECT_FALSE(wrong.text);
  EXPECT_EQ(wrong.ack->kind, ZvkChatAckKind::refused);

  ZvkChatReceiverArq empty(ZvkChatArqConfig{});
  // The CRC of no bytes is 0, so this message is valid. The result must hold an empty text, which
  // differs from holding no text.
  auto nothing = empty.on_fragment(0, 1, 0, 0, {});
  ASSERT_TRUE(nothing.text);
  EXPECT_TRUE(nothing.text->empty());
}

TEST(ZvkChatArq, ProgressAckBitmapCoversSlotsAfterTheGap) {
  ZvkChatReceiverArq receiver(ZvkChatArqConfig{});
  const std::vector<std::uint8_t> one{'x'};
  // The CRC of 0 is never compared, because fragments 2 and 4 to 10 stay missing.
  for (std::uint8_t i : {0, 1, 3, 11}) receiver.on_fragment(i, 12, 12, 0, one);
  const ZvkChatAck ack = receiver.progress_ack();
  EXPECT_EQ(ack.value, 2);
  // Slot 3 is bit 1, slot 11 is bit 9.
  EXPECT_EQ(ack.bitmap, (std::vector<std::uint8_t>{0x02, 0x02}));
}

}  // namespace
}  // namespace tandrel::transport
