/*
 * Checks the messages of a file transfer as they are laid out in packets: the offer, data and
 * parity blocks, acknowledgements and rejections, and the completion exchange. A typical test
 * fills a message, encodes it into a PacketBuffer, decodes the outer packet with decoded() and
 * then reads the message back from that view, comparing flags and fields on the way. Most offer
 * tests start from one valid manifest and change a single value. The rules for geometry, names and
 * parity groups and the hashing of a whole file are tested directly, without a packet.
 */
#include "core/ax25/ax25_file_messages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tandrel::transport::ax25 {
namespace {

// The values have to agree with each other: 1000 bytes in blocks of 128 need 8 blocks, the last
// one holding 104 bytes. A test that changes the size or the block size must change the count too,
// unless the mismatch is its point.
Ax25FileManifest sample_manifest() {
  Ax25FileManifest m;
  m.sender = "N0CALL-7";
  m.session_id = 0x11223344;
  m.transfer_id = 0x55667788;
  m.name = "field-day log.txt";
  m.media_type = "text/plain";
  m.size = 1000;
  m.block_size = 128;
  m.block_count = 8;
  // Runs from 0xA0 to 0xBF, so no two digest bytes are equal and a shifted or reordered copy shows
  // up.
  for (std::size_t i = 0; i < m.sha256.size(); ++i) m.sha256[i] = static_cast<std::uint8_t>(0xA0 + i);
  m.parity_group = 4;
  m.parity_count = 2;
  return m;
}

std::vector<std::uint8_t> sample_payload() {
  std::vector<std::uint8_t> payload;
  // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
  // function that returns one. On failure the caller goes on with whatever payload there is.
  EXPECT_TRUE(encode_file_offer_payload(sample_manifest(), payload));
  return payload;
}

// The view is read while the buffer still holds the same packet. Tests that encode into the buffer
// again also decode again.
Tdn2PacketView decoded(const PacketBuffer& buffer) {
  Tdn2PacketView view;
  EXPECT_TRUE(decode_tdn2_packet({buffer.bytes.data(), buffer.length}, view));
  return view;
}

TEST(Ax25FileMessages, OfferPayloadLayoutAndRoundTrip) {
  const auto m = sample_manifest();
  const auto payload = sample_payload();
  // 54 octets come before the name, so this payload has 54 + 17 + 10 = 81.
  ASSERT_EQ(payload.size(), 54 + m.name.size() + m.media_type.size());
  // Numbers are sent high octet first: the version in 0..1, the block size in 2..3, the block
  // count in 4..7 and the file size in 8..15.
  EXPECT_EQ(payload[0], 0x00);
  EXPECT_EQ(payload[1], 0x01);
  EXPECT_EQ(payload[2], 0x00);
  EXPECT_EQ(payload[3], 128);
  EXPECT_EQ(payload[7], 8);
  EXPECT_EQ(payload[14], 0x03);  // 1000 = 0x03E8
  EXPECT_EQ(payload[15], 0xE8);
  EXPECT_EQ(payload[16], 4);
  EXPECT_EQ(payload[17], 2);
  EXPECT_EQ(payload[18], m.name.size());
  EXPECT_EQ(payload[19], m.media_type.size());
  // The digest fills octets 20..51, which is why the two reserved ones follow at 52.
  EXPECT_EQ(payload[20], 0xA0);
  EXPECT_EQ(payload[52], 0);
  EXPECT_EQ(payload[53], 0);
  EXPECT_EQ(std::string(payload.begin() + 54, payload.begin() + 54 + static_cast<long>(m.name.size())), m.name);

  Ax25FileManifest out;
  // The offer payload does not carry the sender, so decoding must leave the value that the caller
  // has set.
  out.sender = "kept";
  FileRejectReason reason{};
  ASSERT_TRUE(decode_file_offer_payload(payload, out, reason));
  EXPECT_EQ(out.sender, "kept");
  EXPECT_EQ(out.name, m.name);
  EXPECT_EQ(out.media_type, m.media_type);
  EXPECT_EQ(out.size, m.size);
  EXPECT_EQ(out.block_size, m.block_size);
  EXPECT_EQ(out.block_count, m.block_count);
  EXPECT_EQ(out.sha256, m.sha256);
  EXPECT_EQ(out.parity_group, m.parity_group);
  EXPECT_EQ(out.parity_count, m.parity_count);

  // The reserved bytes are not read.
  auto reserved = payload;
  reserved[52] = 0xFF;
  EXPECT_TRUE(decode_file_offer_payload(reserved, out, reason));
}

TEST(Ax25FileMessages, OfferPayloadRejections) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> payload;
    FileRejectReason reason;
  };
  const auto good = sample_payload();
  // Changes one octet in a copy, so the length of the payload stays right and only that octet can
  // cause the refusal.
  const auto with = [&](std::size_t at, std::uint8_t value) {
    auto p = good;
    p[at] = value;
    return p;
  };
  auto longer = good;
  longer.push_back('x');
  auto no_type = good;
  // The text is cut to 54 + 17 octets to match a type length of 0. Otherwise the payload would be
  // refused for its total length and the row would not test the missing type.
  no_type[19] = 0;
  no_type.resize(54 + 17);
  auto long_name = good;
  // The name is rebuilt as 129 letters, followed by a type of three, and both length octets are
  // set to match. Only the limit on the name is broken.
  long_name[18] = 129;
  long_name.resize(54);
  long_name.insert(long_name.end(), 129, 'a');
  long_name.insert(long_name.end(), {'a', '/', 'b'});
  long_name[19] = 3;
  auto long_type = good;
  long_type.resize(54 + 17);
  // The same care as for the name: 97 octets are announced and 97 are present.
  long_type[19] = 97;
  long_type.insert(long_type.end(), 97, 'x');
  auto rlo = good;
  // The three octets replace "fie" one for one, so the name length of 17 still holds.
  rlo[54] = 0xE2;  // "field-day" becomes U+202E "ld-day"
  rlo[55] = 0x80;
  rlo[56] = 0xAE;
  // An empty payload has a reason of its own, not_accepting; the other rows are malformed.
  const Case cases[] = {
      {"empty", {}, FileRejectReason::not_accepting},
      {"53 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 53), FileRejectReason::malformed},
      {"version 2", with(1, 0x02), FileRejectReason::malformed},
      {"version 0x0101", with(0, 0x01), FileRejectReason::malformed},
      {"one byte too many", longer, FileRejectReason::malformed},
      {"name length 0", with(18, 0), FileRejectReason::malformed},
      {"name length 129", long_name, FileRejectReason::malformed},
      {"content type 97", long_type, FileRejectReason::malformed},
      {"no content type", no_type, FileRejectReason::malformed},
      {"right-to-left override in name", rlo, FileRejectReason::malformed},
      {"block count off by one", with(7, 9), FileRejectReason::malformed},
      {"group 33", with(16, 33), FileRejectReason::malformed},
      {"parity 17", with(17, 17), FileRejectReason::malformed},
  };
  for (const auto& c : cases) {
    Ax25FileManifest out = sample_manifest();
    // A refused payload must leave the caller's name as it was, so a decoder may not fill the
    // manifest while it is still checking.
    out.name = "before";
    // No row expects this value, so a decoder that forgot to set the reason would fail in each of
    // them.
    FileRejectReason reason = FileRejectReason::hash_mismatch;
    EXPECT_FALSE(decode_file_offer_payload(c.payload, out, reason)) << c.what;
    EXPECT_EQ(reason, c.reason) << c.what;
    EXPECT_EQ(out.name, "before") << c.what;
  }
}

TEST(Ax25FileMessages, Geometry) {
  struct Case {
    const char* what;
    std::uint64_t size;
    std::uint16_t block_size;
    std::uint32_t block_count;
    std::uint8_t group;
    std::uint8_t parity;
    bool valid;
  };
  // The block count has to be the size divided by the block size, rounded up: 1000 / 128 gives 8,
  // and 1024 / 128 is exactly 8. In the row one byte over 10 MiB the count of 163841 is right, so
  // the size limit alone refuses it; likewise 630 is exactly ten blocks of 63, which leaves the
  // block size as the fault.
  const Case cases[] = {
      {"10 MiB in 64-byte blocks", 10485760, 64, 163840, 16, 4, true},
      {"one byte over 10 MiB", 10485761, 64, 163841, 16, 4, false},
      {"one block too many", 1000, 128, 9, 16, 4, false},
      {"one block too few", 1000, 128, 7, 16, 4, false},
      {"exact fit", 1024, 128, 8, 16, 4, true},
      {"one byte", 1, 64, 1, 1, 0, true},
      {"empty file", 0, 64, 0, 16, 4, false},
      {"block of 63", 630, 63, 10, 16, 4, false},
      {"group 0", 1000, 128, 8, 0, 0, false},
      {"group 33", 1000, 128, 8, 33, 4, false},
      {"largest group", 1000, 128, 8, 32, 16, true},
      {"parity 17", 1000, 128, 8, 16, 17, false},
  };
  for (const auto& c : cases) {
    auto m = sample_manifest();
    m.size = c.size;
    m.block_size = c.block_size;
    m.block_count = c.block_count;
    m.parity_group = c.group;
    m.parity_count = c.parity;
    EXPECT_EQ(valid_file_geometry(m), c.valid) << c.what;
  }
}

TEST(Ax25FileMessages, FileNamesAndContentTypes) {
  std::string letters;
  // The limit counts bytes, not characters: 64 letters of two bytes each just fit in 128, and one
  // more ASCII letter makes 129.
  for (int i = 0; i < 64; ++i) letters += "\xC3\xA9";  // 128 bytes of U+00E9
  struct Case {
    std::string name;
    bool valid;
  };
  // Path separators, control characters and marks that change the text direction are refused.
  // Accepted neighbours such as U+00A0 and U+206A pin down where the refused ranges end, so a
  // range widened by one would fail here.
  const Case names[] = {
      {"report.txt", true},
      {letters, true},
      {letters + "e", false},
      {"", false},
      {"evil\xE2\x80\xAEtxt.exe", false},  // U+202E
      {"tab\there", false},
      {"back\\slash", false},
      {"sub/dir", false},
      {"line\nbreak", false},
      {"del\x7F", false},
      {"c1\xC2\x85", false},         // U+0085
      {"alm\xD8\x9C", false},        // U+061C
      {"lrm\xE2\x80\x8E", false},    // U+200E
      {"isolate\xE2\x81\xA6", false},  // U+2066
      {"pdi\xE2\x81\xA9", false},    // U+2069
      {"bad\xC3", false},            // truncated sequence
      {"ok\xE2\x81\xAA", true},      // U+206A is just past the refused range
      {"rlm\xE2\x80\x8F", false},    // U+200F
      {"lre\xE2\x80\xAA", false},    // U+202A
      {"c1\xC2\x9F", false},          // U+009F
      {"nbsp\xC2\xA0ok", true},       // U+00A0 follows the C1 block
      {"hy\xE2\x80\x90phen", true},  // U+2010
  };
  for (const auto& c : names) EXPECT_EQ(valid_filename_text(c.name), c.valid) << c.name;

  // The name field holds a content type in this table. The longest one accepted has 96 characters.
  const Case types[] = {
      {"application/octet-stream", true}, {std::string(96, 'x'), true}, {std::string(97, 'x'), false},
      {"", false},  {"text/plain; charset=utf-8", false}, {"a\x7F", false}, {"\xC3\xA9", false},
  };
  for (const auto& c : types) EXPECT_EQ(valid_file_content_type(c.name), c.valid) << c.name;

  // A file without a name gets a fixed one, so an offer need not fail for an empty name.
  EXPECT_EQ(offered_file_name(""), "tandrel-file.bin");
  EXPECT_EQ(offered_file_name("a.bin"), "a.bin");
}

TEST(Ax25FileMessages, OfferPacketCarriesIdsAndGroupFlag) {
  const auto m = sample_manifest();
  PacketBuffer buffer;
  ASSERT_TRUE(encode_file_offer_packet(m, {}, buffer));
  auto view = decoded(buffer);
  EXPECT_EQ(view.type, Tdn2PacketType::file_offer);
  EXPECT_EQ(view.flags, 0x05);
  EXPECT_EQ(view.session_id, m.session_id);
  EXPECT_EQ(view.object_id, m.transfer_id);
  EXPECT_EQ(view.fragment_index, 0u);
  // In an offer the fragment count holds the number of blocks in the file, although the offer
  // itself is a single packet with index 0.
  EXPECT_EQ(view.fragment_count, m.block_count);
  EXPECT_TRUE(view.extension.empty());
  EXPECT_EQ(std::vector<std::uint8_t>(view.payload.begin(), view.payload.end()), sample_payload());

  ASSERT_TRUE(encode_file_offer_packet(m, "allcall", buffer));
  view = decoded(buffer);
  // The group adds 0x08 to the flags 0x05 of the offer without one.
  EXPECT_EQ(view.flags, 0x0D);
  EXPECT_EQ(view.group, "allcall");

  auto bad = m;
  bad.name = "a\\b";
  EXPECT_FALSE(encode_file_offer_packet(bad, {}, buffer));
  // The buffer still held the offer encoded before, so a length of 0 shows that a refused encoding
  // clears it.
  EXPECT_EQ(buffer.length, 0);
}

TEST(Ax25FileMessages, DataAndParityBlocks) {
  const std::vector<std::uint8_t> bytes(100, 0x5C);
  FileBlockMessage data;
  data.session_id = 7;
  data.transfer_id = 9;
  data.index = 21;
  // Block 21 belongs to the group that starts at block 16. The packet carries this start in its
  // fragment count, as checked below.
  data.group_first = 16;
  data.bytes = bytes;
  PacketBuffer buffer;
  ASSERT_TRUE(encode_file_block_packet(data, {}, buffer));
  auto view = decoded(buffer);
  EXPECT_EQ(view.flags, 0x04);
  EXPECT_EQ(view.extension.size(), 6u);
  EXPECT_EQ(view.fragment_index, 21u);
  EXPECT_EQ(view.fragment_count, 16u);
  FileBlockMessage read;
  ASSERT_TRUE(read_file_block_packet(view, read));
  EXPECT_FALSE(read.parity);
  EXPECT_EQ(read.index, 21u);
  EXPECT_EQ(read.group_first, 16u);
  EXPECT_EQ(read.length, 100);
  EXPECT_TRUE(read.length_matches);
  EXPECT_TRUE(read.crc_matches);
  EXPECT_EQ(std::vector<std::uint8_t>(read.bytes.begin(), read.bytes.end()), bytes);

  FileBlockMessage parity = data;
  parity.parity = true;
  // A parity packet belongs to a group, not to one block. Its index is the first block of the
  // group, and parity_index tells the parity blocks of that group apart.
  parity.index = 16;
  parity.parity_index = 3;
  ASSERT_TRUE(encode_file_block_packet(parity, "#club", buffer));
  view = decoded(buffer);
  // Made up of 0x04 as in the data block, 0x08 for the group name and 0x10 for parity.
  EXPECT_EQ(view.flags, 0x1C);
  EXPECT_EQ(view.extension.size(), 4u);
  ASSERT_TRUE(read_file_block_packet(view, read));
  EXPECT_TRUE(read.parity);
  EXPECT_EQ(read.group_first, 16u);
  EXPECT_EQ(read.parity_index, 3u);
  EXPECT_TRUE(read.crc_matches);

  // A block whose carried check or length disagrees with its payload is read, and flagged.
  std::vector<std::uint8_t> ext{0, 0, 0, 0, 0, 99};
  Tdn2PacketView forged;
  forged.type = Tdn2PacketType::file_block;
  forged.flags = 0x04;
  forged.session_id = 7;
  forged.object_id = 9;
  // Ends in a length of 99 while the payload has 100 octets, and its check value is zero.
  forged.extension = ext;
  forged.payload = bytes;
  // Reading succeeds even though both checks fail. A true result therefore says only that the
  // packet has the right shape, and a caller must look at crc_matches and length_matches before it
  // keeps the bytes.
  ASSERT_TRUE(read_file_block_packet(forged, read));
  EXPECT_FALSE(read.crc_matches);
  EXPECT_FALSE(read.length_matches);

  // Parity with a 6-byte extension, data with a 4-byte one: not type-7 packets.
  forged.flags = 0x14;
  EXPECT_FALSE(read_file_block_packet(forged, read));
  forged.flags = 0x04;
  // Passes a view of the first four octets, the extension size that belongs to parity, while the
  // flags say data.
  forged.extension = std::span(ext).first(4);
  EXPECT_FALSE(read_file_block_packet(forged, read));
}

TEST(Ax25FileMessages, AcknowledgementBitmap) {
  struct Case {
    const char* what;
    std::uint32_t block_count;
    std::vector<bool> held;
    std::uint32_t contiguous;
    std::uint32_t bitmap;
  };
  // Blocks 0..9 are held in a row, so contiguous is 10. Bit n of the bitmap stands for block
  // contiguous + n, which puts block 11 at bit 1 and gives 0x00000002.
  std::vector<bool> forty(40, false);
  for (int i = 0; i < 10; ++i) forty[static_cast<std::size_t>(i)] = true;
  forty[11] = true;
  std::vector<bool> tail = forty;
  // Block 39 is 29 past the first gap, so it adds bit 29, or 0x20000000.
  tail[39] = true;
  std::vector<bool> longer(50, true);
  // With a count of 20, the gap at 5 leaves blocks 6..19 for bits 1..14, which is 0x7FFE. The
  // flags from 20 on must not set further bits.
  longer[5] = false;
  // Bit 0 would stand for the first missing block, so it is clear in each of these rows. Blocks
  // beyond the end of a short flag vector count as missing.
  const Case cases[] = {
      {"0-9 and 11 of 40", 40, forty, 10, 0x00000002},
      {"all 40", 40, std::vector<bool>(40, true), 40, 0},
      {"last block too", 40, tail, 10, 0x20000002},
      {"nothing yet", 40, std::vector<bool>(40, false), 0, 0},
      {"flags past the count ignored", 20, longer, 5, 0x00007FFE},
      {"short flag vector", 40, std::vector<bool>(3, true), 3, 0},
  };
  for (const auto& c : cases) {
    const auto a = file_acknowledgement(1, 2, c.held, c.block_count);
    EXPECT_EQ(a.contiguous, c.contiguous) << c.what;
    EXPECT_EQ(a.bitmap, c.bitmap) << c.what;
  }

  PacketBuffer buffer;
  ASSERT_TRUE(encode_file_answer_packet(file_acknowledgement(1, 2, forty, 40), {}, buffer));
  auto view = decoded(buffer);
  EXPECT_EQ(view.flags, 0x44);
  // The answer has no fields of its own in the packet header: the fragment index carries the
  // contiguous count and the fragment count carries the bitmap.
  EXPECT_EQ(view.fragment_index, 10u);
  EXPECT_EQ(view.fragment_count, 2u);
  FileAnswerMessage read;
  ASSERT_TRUE(read_file_answer_packet(view, read));
  EXPECT_FALSE(read.rejection);
  EXPECT_EQ(read.contiguous, 10u);
  EXPECT_EQ(read.bitmap, 2u);

  FileAnswerMessage rejection;
  rejection.session_id = 1;
  rejection.transfer_id = 2;
  rejection.rejection = true;
  rejection.reason = FileRejectReason::no_room;
  ASSERT_TRUE(encode_file_answer_packet(rejection, {}, buffer));
  view = decoded(buffer);
  // A rejection adds 0x80 to the acknowledgement's 0x44. The reader needs that bit to tell the two
  // apart, because the fragment count now holds a reason instead of a bitmap.
  EXPECT_EQ(view.flags, 0xC4);
  EXPECT_EQ(view.fragment_index, 0u);
  EXPECT_EQ(view.fragment_count, 4u);
  ASSERT_TRUE(read_file_answer_packet(view, read));
  EXPECT_TRUE(read.rejection);
  EXPECT_EQ(read.reason, FileRejectReason::no_room);
}

TEST(Ax25FileMessages, CompletionRequestAndResponse) {
  // The prefix is the first eight digest bytes, 0xA0..0xA7 here.
  const auto prefix = file_digest_prefix(sample_manifest().sha256);
  EXPECT_EQ(prefix[0], 0xA0);
  EXPECT_EQ(prefix[7], 0xA7);
  // Request and response carry the same fields, so only the flags tell which one was received.
  for (const bool response : {false, true}) {
    FileCompletionMessage c;
    c.session_id = 3;
    c.transfer_id = 4;
    c.response = response;
    c.digest_prefix = prefix;
    PacketBuffer buffer;
    ASSERT_TRUE(encode_file_completion_packet(c, {}, buffer));
    const auto view = decoded(buffer);
    EXPECT_EQ(view.flags, response ? 0x46 : 0x24);
    FileCompletionMessage read;
    ASSERT_TRUE(read_file_completion_packet(view, read));
    EXPECT_EQ(read.response, response);
    EXPECT_EQ(read.digest_prefix, prefix);
    EXPECT_EQ(read.transfer_id, 4u);
    FileAnswerMessage wrong_type;
    // The flags of a response, 0x46, share the bit 0x40 with an acknowledgement, yet the answer
    // reader must refuse both forms of a completion packet.
    EXPECT_FALSE(read_file_answer_packet(view, wrong_type));
  }
}

TEST(Ax25FileMessages, ParityGroups) {
  auto m = sample_manifest();
  // Five bytes short of 40 full blocks, so the count is still 40.
  m.size = 40 * 128 - 5;
  m.block_count = 40;
  m.parity_group = 16;
  // 40 blocks in groups of 16 make groups of 16, 16 and 8.
  EXPECT_EQ(file_group_count(m), 3u);
  EXPECT_EQ(file_group_first(m, 1), 16u);
  // The end is one past the last block, so group 1 covers blocks 16..31.
  EXPECT_EQ(file_group_end(m, 1), 32u);
  EXPECT_EQ(file_group_first(m, 2), 32u);
  // The last group stops at the block count, not at 48. Code that runs over a group must not
  // assume that it is full.
  EXPECT_EQ(file_group_end(m, 2), 40u);
  m.parity_group = 0;
  // A group size of zero yields no groups instead of a division by zero.
  EXPECT_EQ(file_group_count(m), 0u);
}

// Counts reads and fails the one numbered `fail_at` (0 = never).
class CountingSource : public IAx25FileSource {
 public:
  CountingSource(std::vector<std::uint8_t> bytes, int fail_at) : bytes_(std::move(bytes)), fail_at_(fail_at) {}
  std::uint64_t size() const override { return bytes_.size(); }
  // A read fills the whole span or fails; a range past the end is not shortened. The counters are
  // mutable because the interface declares read() const.
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    ++reads;
    largest = std::max(largest, out.size());
    // The count is raised before this test, so it is at least 1 here and a fail_at_ of 0 never
    // matches. A failed read is counted as well.
    if (reads == fail_at_ || offset + out.size() > bytes_.size()) return false;
    std::copy_n(bytes_.begin() + static_cast<long>(offset), out.size(), out.begin());
    return true;
  }
  mutable int reads = 0;
  mutable std::size_t largest = 0;

 private:
  std::vector<std::uint8_t> bytes_;
  int fail_at_;
};

TEST(Ax25FileMessages, WholeFileDigest) {
  std::vector<std::uint8_t> bytes(200000);
  // Without the shifted term the pattern would repeat every 256 bytes and neighbouring chunks of
  // 65536 bytes would be equal, so a chunk read twice could go unnoticed. The term makes them
  // differ by 128.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + (i >> 9));
  CountingSource source(bytes, 0);
  Sha256Digest digest{};
  ASSERT_TRUE(hash_file_source(source, digest));
  EXPECT_EQ(digest, sha256(bytes));
  // The source is read in chunks of at most 65536 bytes: three full ones and a last one of 3392
  // make 200000.
  EXPECT_EQ(source.reads, 4);
  EXPECT_EQ(source.largest, 65536u);

  CountingSource failing(bytes, 2);
  EXPECT_FALSE(hash_file_source(failing, digest));
  // Hashing stops at the first failed read, with no retry and no further reads.
  EXPECT_EQ(failing.reads, 2);

  // The pointer is not null; it owns an empty vector. An empty source hashes successfully to the
  // digest of no bytes, although an offer for an empty file is refused by its geometry.
  MemoryAx25FileSource empty(std::make_shared<const std::vector<std::uint8_t>>());
  ASSERT_TRUE(hash_file_source(empty, digest));
  EXPECT_EQ(digest, sha256({}));
}

}  // namespace
}  // namespace tandrel::transport::ax25
