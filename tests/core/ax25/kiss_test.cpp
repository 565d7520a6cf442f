/*
 * Checks the KISS encoder and decoder byte by byte, mostly from tables, and feeds encoded frames
 * back through the decoder to see that frame and port survive. Outputs often start with leftover
 * values, so that a refusal or a decoding error is seen to reset them.
 */
#include "core/ax25/kiss.h"

#include <gtest/gtest.h>

#include <vector>

namespace tandrel::link::ax25 {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes kiss_bytes(const KissBuffer& b) { return {b.bytes.begin(), b.bytes.begin() + b.length}; }

TEST(KissEncode, DataFrameTable) {
  struct Case {
    Bytes frame;
    std::uint8_t port;
    Bytes expected;
  };
  // The type byte holds the port in its high nibble and is escaped like the body: port 12 gives
  // 0xC0, sent as 0xDB 0xDC, while port 13 gives 0xD0 and stays as it is. 0xDC and 0xDD on their
  // own need no escape.
  const Case cases[] = {
      {{0xC0, 0xDB, 0x41}, 0, {0xC0, 0x00, 0xDB, 0xDC, 0xDB, 0xDD, 0x41, 0xC0}},
      {{0x41}, 12, {0xC0, 0xDB, 0xDC, 0x41, 0xC0}},
      {{0x41}, 13, {0xC0, 0xD0, 0x41, 0xC0}},
      {{0xDC, 0xDD}, 15, {0xC0, 0xF0, 0xDC, 0xDD, 0xC0}},
  };
  for (const Case& c : cases) {
    KissBuffer out;
    ASSERT_TRUE(encode_kiss_data(c.frame, out, c.port));
    EXPECT_EQ(kiss_bytes(out), c.expected);
    PacketBuffer back;
    std::uint8_t port = 99;
    ASSERT_EQ(decode_kiss_frame(kiss_bytes(out), back, port), KissDecodeStatus::data);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(Bytes(back.bytes.begin(), back.bytes.begin() + back.length), c.frame);
  }
}

TEST(KissEncode, WorstCaseFillsBufferAndLimitsHold) {
  // Every byte doubles: 384 * 2 = 768, plus 2 for the escaped type byte of port 12 and 2 for the
  // FENDs, gives 772.
  const Bytes worst(384, 0xC0);
  KissBuffer out;
  ASSERT_TRUE(encode_kiss_data(worst, out, 12));
  EXPECT_EQ(out.length, 772);
  EXPECT_EQ(out.length, kMaxKissFrameBytes);
  PacketBuffer back;
  std::uint8_t port = 0;
  ASSERT_EQ(decode_kiss_frame(kiss_bytes(out), back, port), KissDecodeStatus::data);
  EXPECT_EQ(back.length, 384);
  EXPECT_EQ(port, 12);

  const Bytes too_long(385, 0x41);
  EXPECT_FALSE(encode_kiss_data(too_long, out, 0));
  EXPECT_EQ(out.length, 0);
  // Fills the buffer again, so that the length of 0 below comes from the next refusal and not from
  // the one before.
  ASSERT_TRUE(encode_kiss_data(worst, out, 0));
  EXPECT_FALSE(encode_kiss_data({}, out, 0));
  EXPECT_EQ(out.length, 0);
  ASSERT_TRUE(encode_kiss_data(worst, out, 0));
  EXPECT_FALSE(encode_kiss_data(Bytes{1}, out, 16));
  EXPECT_EQ(out.length, 0);
}

TEST(KissEncode, ParameterFrames) {
  struct Case {
    std::uint8_t command, value, port;
    Bytes expected;  // empty: refused
  };
  // Command 1 on port 3 gives type byte 0x31. Command 0 is refused because it marks data frames,
  // and port 16 because it does not fit in the nibble.
  const Case cases[] = {
      {2, 63, 0, {0xC0, 0x02, 0x3F, 0xC0}},
      {2, 0xDB, 0, {0xC0, 0x02, 0xDB, 0xDD, 0xC0}},
      {1, 0xC0, 3, {0xC0, 0x31, 0xDB, 0xDC, 0xC0}},
      {5, 1, 15, {0xC0, 0xF5, 0x01, 0xC0}},
      {0, 1, 0, {}},
      {6, 1, 0, {}},
      {3, 1, 16, {}},
  };
  for (const Case& c : cases) {
    KissBuffer out;
    out.length = 7;
    EXPECT_EQ(encode_kiss_parameter(c.command, c.value, out, c.port), !c.expected.empty());
    EXPECT_EQ(kiss_bytes(out), c.expected);
  }
}

TEST(KissDecode, Table) {
  struct Case {
    Bytes input;
    KissDecodeStatus status;
    std::uint8_t port;
    Bytes body;
  };
  // Unescaped, type byte 0xDB is port 13 with command 11, hence a command; 0xC0 is port 12 with
  // data, but no body follows, hence malformed. Malformed input gives port 0 and no body. Two
  // opening FENDs are malformed here, although the frame link skips them, because this decoder
  // takes exactly one frame.
  const Case cases[] = {
      {{0xC0, 0x00, 0x41, 0xC0}, KissDecodeStatus::data, 0, {0x41}},
      {{0xC0, 0x00, 0xC0}, KissDecodeStatus::malformed, 0, {}},
      {{0xC0, 0x00, 0x41}, KissDecodeStatus::malformed, 0, {}},
      {{0x00, 0x00, 0x41, 0xC0}, KissDecodeStatus::malformed, 0, {}},
      {{0xC0, 0x01, 0x0A, 0xC0}, KissDecodeStatus::command, 0, {}},
      {{0xC0, 0x32, 0x0A, 0xC0}, KissDecodeStatus::command, 3, {}},
      {{0xC0, 0xDB, 0xDD, 0x00, 0xC0}, KissDecodeStatus::command, 13, {}},
      {{0xC0, 0xDB, 0xDC, 0xC0}, KissDecodeStatus::malformed, 0, {}},
      {{0xC0, 0xDB, 0x41, 0x00, 0xC0}, KissDecodeStatus::malformed, 0, {}},
      {{0xC0, 0x00, 0xDB, 0xC0}, KissDecodeStatus::malformed, 0, {}},
      {{0xC0, 0x00, 0xDB, 0x41, 0xC0}, KissDecodeStatus::malformed, 0, {}},
      {{0xC0, 0x00, 0x41, 0xC0, 0x42, 0xC0}, KissDecodeStatus::malformed, 0, {}},
      {{0xC0, 0x00, 0xDB, 0xDC, 0xDB, 0xDD, 0xC0}, KissDecodeStatus::data, 0, {0xC0, 0xDB}},
      {{0xC0, 0x50, 0xDC, 0xC0}, KissDecodeStatus::data, 5, {0xDC}},
      {{0xC0, 0xC0, 0x41, 0xC0}, KissDecodeStatus::malformed, 0, {}},
  };
  for (const Case& c : cases) {
    PacketBuffer out;
    out.length = 9;
    std::uint8_t port = 77;
    EXPECT_EQ(decode_kiss_frame(c.input, out, port), c.status);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(Bytes(out.bytes.begin(), out.bytes.begin() + out.length), c.body);
  }
}

TEST(KissDecode, BodyLongerThanLargestFrameIsTooLong) {
  Bytes input = {0xC0, 0x00};
  input.insert(input.end(), 385, 0x41);
  input.push_back(0xC0);
  PacketBuffer out;
  std::uint8_t port = 0;
  EXPECT_EQ(decode_kiss_frame(input, out, port), KissDecodeStatus::too_long);
  EXPECT_EQ(out.length, 0);
  input.erase(input.begin() + 2);
  EXPECT_EQ(decode_kiss_frame(input, out, port), KissDecodeStatus::data);
  EXPECT_EQ(out.length, 384);
}

}  // namespace
}  // namespace tandrel::link::ax25
