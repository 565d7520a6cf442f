/*
 * Checks the adapter that carries ZVK file messages inside TDN2 packets. Messages are written for
 * an addressee, which travels in the packet's group field, read by the general TDN2 reader and
 * then turned back into a ZvkFileMessage variant. Besides round trips, the tests cover the
 * 384-byte packet limit and the refusals that the adapter adds to those of the packet codec. They
 * also fix what a refusal leaves in the caller's buffer and variant.
 */
#include "core/ax25/zvk_file_adapter.h"

#include <gtest/gtest.h>

#include <string>

namespace tandrel::transport::ax25 {
namespace {

// Fills every field with a recognisable value, including the reserved ones, so that a field which
// is dropped or zeroed on the way makes the manifest comparison fail. Only the two string lengths
// vary, which is what the size tests need.
ZvkFileOffer offer_with(std::size_t name_length, std::size_t media_length) {
  ZvkFileOffer o;
  o.session_id = 0x11121314;
  o.manifest.object_id = 0x21222324;
  o.manifest.reserved8 = 3;
  o.manifest.file_name = std::string(name_length, 'f');
  o.manifest.media_type = std::string(media_length, 'm');
  o.manifest.file_size = 0x0102030405060708ULL;
  o.manifest.block_size = 200;
  o.manifest.block_count = 77;
  for (std::size_t i = 0; i < 32; ++i) o.manifest.sha256[i] = static_cast<std::uint8_t>(0xF0 - i);
  o.manifest.digest_algorithm = 9;  // carried, not judged here
  o.manifest.burst_blocks = 4;
  o.manifest.feature_flags = 0x80000001u;
  o.manifest.reserved32 = 0x0A0B0C0Du;
  return o;
}

// Writes, checks the packet with the TDN2 reader and reads the message back.
std::optional<ZvkFileMessage> round_trip(std::string_view addressee, const ZvkFileMessage& m,
                                         std::size_t* packet_size = nullptr) {
  // Any of the three stages can end in nullopt, so a false result does not tell which one refused.
  // The size is stored after writing and before reading. The view borrows from this buffer, which
  // therefore has to stay in scope until the message has been read.
  PacketBuffer buffer;
  if (!encode_zvk_file_message_tdn2(addressee, m, buffer)) return std::nullopt;
  if (packet_size) *packet_size = buffer.length;
  Tdn2PacketView view;
  if (!decode_tdn2_packet(std::span(buffer.bytes.data(), buffer.length), view)) return std::nullopt;
  EXPECT_EQ(view.group, addressee);
  ZvkFileMessage out;
  if (!decode_zvk_file_message_tdn2(view, out)) return std::nullopt;
  return out;
}

TEST(ZvkFileTdn2, EveryMessageRoundTrips) {
  ZvkFileData data{5, 6, 70000, 0xCAFEBABE, std::vector<std::uint8_t>(100, 0x42)};
  // The order must match the alternatives of the ZvkFileMessage variant, because the loop compares
  // back->index() with the position in this list. The block index 70000 does not fit in 16 bits
  // and so would expose a narrowed field.
  const std::vector<ZvkFileMessage> messages = {
      offer_with(12, 10),
      ZvkFileOfferReply{5, 6, 11, 1, 8, {0, 40, 0x0000F00Eu}, 3000},
      data,
      ZvkFilePoll{5, 6, 99},
      ZvkFileStatus{5, 6, 5, {4, 7, 0x10}, 2000},
      ZvkFileFinish{5, 6, {1, 2, 3, 4, 5, 6, 7, 8}},
      ZvkFileFinishReply{5, 6, 7, 500},
      ZvkFileAbort{5, 6, 65535},
      ZvkFileAbortReply{5, 6, 3},
  };
  for (const std::string_view addressee : {std::string_view{}, std::string_view{"K1BBB-7"}}) {
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const auto back = round_trip(addressee, messages[i]);
      ASSERT_TRUE(back) << i;
      ASSERT_EQ(back->index(), i);
      // Writing what was read gives the very same packet.
      PacketBuffer a;
      PacketBuffer b;
      // Comparing the bytes of both packets covers every field that is carried without naming each
      // one. A field that the writer leaves out would go unnoticed, so some messages are also
      // compared by value below.
      ASSERT_TRUE(encode_zvk_file_message_tdn2(addressee, messages[i], a));
      ASSERT_TRUE(encode_zvk_file_message_tdn2(addressee, *back, b));
      EXPECT_EQ(std::vector(a.bytes.begin(), a.bytes.begin() + a.length),
                std::vector(b.bytes.begin(), b.bytes.begin() + b.length))
          << i;
    }
  }
  const auto offer = std::get<ZvkFileOffer>(*round_trip("", offer_with(12, 10)));
  EXPECT_TRUE(offer.manifest == offer_with(12, 10).manifest);
  const auto status = std::get<ZvkFileStatus>(*round_trip("", messages[4]));
  EXPECT_EQ(status.summary, (ZvkFileReceiveSummary{4, 7, 0x10}));
  EXPECT_EQ(status.retry_after_ms, 2000u);
  EXPECT_EQ(std::get<ZvkFileAbort>(*round_trip("", messages[7])).reason, 65535);
}

TEST(ZvkFileTdn2, SizeLimits) {
  std::size_t size = 0;
  // An offer costs 26 header bytes, 12 of extension, 48 fixed payload bytes and 4 of CRC, which is
  // 90. With 200 + 94 characters the packet is exactly 384.
  EXPECT_TRUE(round_trip("", offer_with(200, 94), &size));
  EXPECT_EQ(size, 384u);
  EXPECT_FALSE(round_trip("", offer_with(200, 95)));
  EXPECT_FALSE(round_trip("", offer_with(255, 40)));  // refused by the packet limit
  // This would fit the packet at 90 + 256 = 346 bytes, so it is the name's own length limit of 255
  // that refuses it.
  EXPECT_FALSE(round_trip("", offer_with(256, 0)));
  EXPECT_FALSE(round_trip("", offer_with(0, 10)));
  const auto data = [](std::size_t n) { return ZvkFileData{1, 2, 0, 0, std::vector<std::uint8_t>(n, 1)}; };
  // 26 + 354 + 4 = 384. With an addressee the header grows by a length byte and the name itself,
  // so "N0CALL-15" costs 10 bytes and leaves 344.
  EXPECT_TRUE(round_trip("", data(354)));
  EXPECT_FALSE(round_trip("", data(355)));
  EXPECT_TRUE(round_trip("N0CALL-15", data(344)));
  EXPECT_FALSE(round_trip("N0CALL-15", data(345)));
  EXPECT_FALSE(round_trip("", data(0)));
}

TEST(ZvkFileTdn2, WriterRefusals) {
  struct Case {
    const char* what;
    std::string addressee;
    ZvkFileMessage message;
  };
  // An offer reply whose summary starts with 1 is refused, while a status may have a nonzero value
  // there. Addressees follow the limits of the group field: 31 characters at most, printable ASCII
  // and no spaces.
  const Case cases[] = {
      {"session 0", "", ZvkFilePoll{0, 6, 1}},
      {"object 0", "", ZvkFileAbort{5, 0, 0}},
      {"offer reply with a round", "", ZvkFileOfferReply{5, 6, 0, 0, 16, {1, 0, 0}, 0}},
      {"poll round 0", "", ZvkFilePoll{5, 6, 0}},
      {"status round 0", "", ZvkFileStatus{5, 6, 0, {0, 0, 0}, 0}},
      {"addressee of 32", std::string(32, 'A'), ZvkFilePoll{5, 6, 1}},
      {"addressee with a space", "N0 CALL", ZvkFilePoll{5, 6, 1}},
      {"addressee not ascii", "N0\xC3\xA9", ZvkFilePoll{5, 6, 1}},
  };
  for (const auto& c : cases) {
    PacketBuffer buffer;
    buffer.length = 7;
    EXPECT_FALSE(encode_zvk_file_message_tdn2(c.addressee, c.message, buffer)) << c.what;
  }
  // The general TDN2 writer sets length to 0 when it refuses, but this check comes before that
  // writer is reached. The length is therefore no sign of failure, and callers must use the return
  // value.
  PacketBuffer untouched;
  untouched.length = 7;
  EXPECT_FALSE(encode_zvk_file_poll_tdn2("", ZvkFilePoll{5, 6, 0}, untouched));
  EXPECT_EQ(untouched.length, 7);  // the writer's own check leaves the buffer
  EXPECT_TRUE(round_trip(std::string(31, 'A'), ZvkFilePoll{5, 6, 1}));
}

TEST(ZvkFileTdn2, ReaderRefusals) {
  // Views as the TDN2 reader would hand them, with one field wrong each.
  const std::uint8_t ext8[8] = {1, 0, 0, 1, 0, 0, 0, 0};
  const std::uint8_t ext4[4] = {0, 0, 1, 0};
  const std::uint8_t status_ext[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Tdn2PacketView finish_reply;
  finish_reply.type = Tdn2PacketType::zvk_file_finish_reply;
  finish_reply.session_id = 1;
  finish_reply.object_id = 2;
  finish_reply.extension = ext8;
  ZvkFileFinishReply fr;
  EXPECT_FALSE(decode_zvk_file_finish_reply_tdn2(finish_reply, fr));
  // Copying the first view keeps its nonzero session and object ids, so they cannot be the cause
  // of the refusals below.
  Tdn2PacketView abort_reply = finish_reply;
  abort_reply.type = Tdn2PacketType::zvk_file_abort_reply;
  abort_reply.extension = ext4;
  ZvkFileAbortReply ar;
  EXPECT_FALSE(decode_zvk_file_abort_reply_tdn2(abort_reply, ar));
  Tdn2PacketView status = finish_reply;
  status.type = Tdn2PacketType::zvk_file_status;
  status.extension = status_ext;  // round 0
  ZvkFileStatus st;
  EXPECT_FALSE(decode_zvk_file_status_tdn2(status, st));
  Tdn2PacketView abort = finish_reply;
  abort.type = Tdn2PacketType::zvk_file_abort;
  abort.extension = {};
  // The abort index is limited to 16 bits, and 65536 is the first value beyond it.
  abort.fragment_index = 65536;
  ZvkFileAbort ab;
  EXPECT_FALSE(decode_zvk_file_abort_tdn2(abort, ab));
  ZvkFilePoll wrong_type;
  EXPECT_FALSE(decode_zvk_file_poll_tdn2(abort, wrong_type));

  // A type-17 packet replaces a data message in the variant; one with an
  // empty name leaves it.
  ZvkFileMessage held = ZvkFileData{1, 2, 3, 4, {9}};
  PacketBuffer buffer;
  ASSERT_TRUE(encode_zvk_file_offer_tdn2("", offer_with(3, 0), buffer));
  std::vector<std::uint8_t> bytes(buffer.bytes.begin(), buffer.bytes.begin() + buffer.length);
  Tdn2PacketView view;
  ASSERT_TRUE(decode_tdn2_packet(bytes, view));
  // The view only borrows its payload, so the change is made in a copy and the original view stays
  // good for the last decode. No new CRC is needed, since the adapter works on views that the
  // packet reader has already checked.
  std::vector<std::uint8_t> payload(view.payload.begin(), view.payload.end());
  // Byte 46 of the payload holds the length of the file name.
  payload[46] = 0;
  Tdn2PacketView no_name = view;
  no_name.payload = payload;
  // The variant may be assigned only after the whole message has been accepted, so a caller keeps
  // its earlier message when a bad one arrives.
  EXPECT_FALSE(decode_zvk_file_message_tdn2(no_name, held));
  EXPECT_TRUE(std::holds_alternative<ZvkFileData>(held));
  ASSERT_TRUE(decode_zvk_file_message_tdn2(view, held));
  EXPECT_TRUE(std::holds_alternative<ZvkFileOffer>(held));
}

TEST(ZvkFileTdn2, PacketTypes) {
  struct Case {
    std::uint8_t type;
    bool file;
  };
  // File messages use types 17 to 25. The cases take both ends, one value between and the
  // neighbours 16 and 26.
  for (const Case c : {Case{16, false}, Case{17, true}, Case{21, true}, Case{25, true}, Case{26, false}}) {
    EXPECT_EQ(is_zvk_file_packet_type(static_cast<Tdn2PacketType>(c.type)), c.file) << int{c.type};
  }
}

}  // namespace
}  // namespace tandrel::transport::ax25
