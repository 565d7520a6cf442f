/*
 * Checks the TDN1 envelope writer and reader against exact bytes, size limits and refusals. The
 * helpers build a view, encode it into a PacketBuffer and copy out the used bytes, which the tests
 * then compare, decode or damage. A refused write must leave length 0, and a refused read must
 * leave the caller's view as it was. Damaged envelopes are mostly resealed with a fresh CRC before
 * decoding, because otherwise the checksum would hide the field rule being tested.
 */
#include "core/ax25/tdn1_envelope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tandrel::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Borrows the characters without copying, so the text must outlive the span and any view holding
// it.
std::span<const std::uint8_t> span_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TandrelEnvelopeView envelope(std::string_view source, std::string_view destination, std::string_view text) {
  TandrelEnvelopeView e;
  e.message_type = 0x0102;
  e.message_id = 0x1122334455667788ull;
  e.source = source;
  e.destination = destination;
  e.payload = span_of(text);
  return e;
}

// Uses EXPECT rather than ASSERT because a gtest ASSERT can only return from a void function. The
// result is a copy, so it stays valid after the local buffer is gone.
Bytes encoded(const TandrelEnvelopeView& e) {
  PacketBuffer out;
  EXPECT_TRUE(encode_tandrel_envelope(e, out));
  return {out.bytes.begin(), out.bytes.begin() + out.length};
}

TEST(Crc32Ieee, CatalogueValues) {
  EXPECT_EQ(crc32_ieee(span_of("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32_ieee({}), 0u);
  EXPECT_EQ(crc32_ieee(span_of("abc")), 0x352441C2u);
}

TEST(Tdn1Envelope, WireLayoutAndRoundTrip) {
  const Bytes wire = encoded(envelope("N0CALL", "K1A", "hi"));
  // Numbers are big-endian. The magic takes bytes 0-3, version 4, message type 5-6, id 7-14, the
  // source and destination lengths 15 and 16, and the payload length 17-18. The three variable
  // parts follow from byte 19.
  const Bytes head = {'T', 'D', 'N', '1', 1, 0x01, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                      6, 3, 0, 2, 'N', '0', 'C', 'A', 'L', 'L', 'K', '1', 'A', 'h', 'i'};
  ASSERT_EQ(wire.size(), head.size() + 4);
  EXPECT_EQ(Bytes(wire.begin(), wire.end() - 4), head);
  const std::uint32_t crc = crc32_ieee(head);
  EXPECT_EQ(Bytes(wire.end() - 4, wire.end()),
            (Bytes{static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
                   static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)}));
  TandrelEnvelopeView back;
  ASSERT_TRUE(decode_tandrel_envelope(wire, back));
  EXPECT_EQ(back.version, 1);
  EXPECT_EQ(back.message_type, 0x0102);
  EXPECT_EQ(back.message_id, 0x1122334455667788ull);
  EXPECT_EQ(back.source, "N0CALL");
  EXPECT_EQ(back.destination, "K1A");
  EXPECT_EQ(std::string(back.payload.begin(), back.payload.end()), "hi");
  EXPECT_EQ(back.payload.data(), wire.data() + 28);  // points into the input
}

TEST(Tdn1Envelope, SizeLimits) {
  const std::string s31(31, 's');
  const std::string d31(31, 'd');
  PacketBuffer out;
  // The fixed cost is 19 header bytes plus a 4-byte CRC, so 23 + 31 + 31 + 300 = 385, one over the
  // limit of 384.
  EXPECT_FALSE(encode_tandrel_envelope(envelope(s31, d31, std::string(300, 'p')), out));  // 385 bytes
  EXPECT_EQ(out.length, 0);
  const std::string p299(299, 'p');
  ASSERT_TRUE(encode_tandrel_envelope(envelope(s31, d31, p299), out));
  EXPECT_EQ(out.length, 384);
  TandrelEnvelopeView back;
  ASSERT_TRUE(decode_tandrel_envelope({out.bytes.data(), out.length}, back));
  EXPECT_EQ(back.payload.size(), 299u);

  const Bytes empty = encoded(envelope("A", "B", ""));
  EXPECT_EQ(empty.size(), 25u);
  ASSERT_TRUE(decode_tandrel_envelope(empty, back));
  EXPECT_TRUE(back.payload.empty());
  EXPECT_EQ(back.source, "A");
}

TEST(Tdn1Envelope, WriterRefusals) {
  const std::string s32(32, 's');
  struct Case {
    const char* name;
    TandrelEnvelopeView view;
  };
  TandrelEnvelopeView id0 = envelope("A", "B", "x");
  id0.message_id = 0;
  TandrelEnvelopeView v2 = envelope("A", "B", "x");
  v2.version = 2;
  // Named, not a temporary, because the cases keep views into it until the loop below has run.
  const std::string p301(301, 'p');
  const Case cases[] = {
      {"id 0", id0}, {"version 2", v2}, {"empty source", envelope("", "B", "x")},
      {"empty destination", envelope("A", "", "x")}, {"32-byte source", envelope(s32, "B", "x")},
      {"301-byte payload", envelope("A", "B", p301)},
  };
  for (const Case& c : cases) {
    PacketBuffer out;
    // A nonzero start shows that the refusal itself resets the length.
    out.length = 3;
    EXPECT_FALSE(encode_tandrel_envelope(c.view, out)) << c.name;
    EXPECT_EQ(out.length, 0) << c.name;
  }
}

TEST(Tdn1Envelope, ReaderRefusals) {
  const Bytes good = encoded(envelope("N0CALL", "K1A", "hello"));
  // Rewrites the CRC so that only the field under test can refuse the envelope.
  auto resealed = [](Bytes b) {
    const std::uint32_t crc = crc32_ieee({b.data(), b.size() - 4});
    for (int i = 0; i < 4; ++i) b[b.size() - 4 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
  };
  std::vector<Case> cases;
  auto with = [&](const char* name, std::vector<std::pair<std::size_t, std::uint8_t>> changes) {
    Bytes b = good;
    for (const auto& [offset, value] : changes) b[offset] = value;
    cases.push_back({name, resealed(b)});
  };
  with("message id 0", {{7, 0}, {8, 0}, {9, 0}, {10, 0}, {11, 0}, {12, 0}, {13, 0}, {14, 0}});
  with("version 2", {{4, 2}});
  with("magic", {{3, '2'}});
  with("source 32", {{15, 32}});
  with("source 0", {{15, 0}});
  with("destination 0", {{16, 0}});
  // 0x012D is 301.
  with("payload length 301", {{17, 0x01}, {18, 0x2D}});
  // The payload is five bytes, so a claim of 4 leaves one byte unaccounted for even though the CRC
  // is right.
  with("payload length one short", {{18, 4}});
  Bytes trailing = good;
  trailing.push_back(0);
  cases.push_back({"trailing byte", trailing});
  Bytes changed = good;
  // Size - 6 lies two bytes before the CRC, in the payload. This case is not resealed, so here the
  // CRC is what must refuse it.
  changed[good.size() - 6] ^= 0x20;
  cases.push_back({"payload byte changed", changed});
  // 23 bytes is header plus CRC with all three variable parts empty, so 22 cannot hold even the
  // fixed fields.
  cases.push_back({"shorter than 23", Bytes(good.begin(), good.begin() + 22)});
  for (const Case& c : cases) {
    TandrelEnvelopeView view;
    view.message_id = 42;
    EXPECT_FALSE(decode_tandrel_envelope(c.bytes, view)) << c.name;
    EXPECT_EQ(view.message_id, 42u) << c.name;  // untouched
  }
}

}  // namespace
}  // namespace tandrel::transport
