/*
 * Checks, builds and reads the messages of a file transfer, keeping no state between calls. Each
 * packet encoder empties its output, chooses flags, ids and extension for its type, and hands them
 * to one helper that fills a Tdn2PacketView and encodes it. Each packet reader resets its output,
 * tests the type and valid_packet_semantics, and only then interprets the two ids whose meaning
 * depends on the type. The offer's manifest passes the same geometry, name and content type checks
 * on the way out and on the way in.
 */
#include "core/ax25/ax25_file_messages.h"

#include "core/ax25/ax25_tandrel.h"
#include "core/ax25/big_endian.h"
#include "core/ax25/crc32c.h"

#include <algorithm>

namespace tandrel::transport::ax25 {
namespace {

constexpr std::uint8_t kFileFlagParity = 0x10;
constexpr std::uint8_t kFileFlagRequest = 0x20;
constexpr std::uint8_t kFileFlagAnswer = 0x40;
constexpr std::uint8_t kFileFlagRejection = 0x80;
constexpr std::size_t kFileHashReadBytes = 65536;

// On text already known to be well-formed UTF-8 (so a lead byte always starts
// a character): the C1 controls and the marks that reorder or hide how a name
// reads, by their encoded bytes.
bool file_messages_refused_sequence_at(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
  const unsigned b0 = at(0);
  if (b0 == '/' || b0 == '\\') return true;
  if (b0 == 0xC2) return at(1) >= 0x80 && at(1) <= 0x9F;  // U+0080..U+009F
  if (b0 == 0xD8) return at(1) == 0x9C;                    // U+061C
  if (b0 != 0xE2) return false;
  if (at(1) == 0x80) {
    const unsigned b2 = at(2);
    // U+202E is E2 80 AE and is refused; an en dash, E2 80 93, shares the first two bytes and
    // passes.
    return b2 == 0x8E || b2 == 0x8F || (b2 >= 0xAA && b2 <= 0xAE);  // U+200E, U+200F, U+202A..U+202E
  }
  return at(1) == 0x81 && at(2) >= 0xA6 && at(2) <= 0xA9;  // U+2066..U+2069
}

// The group flag follows from `group` alone, so callers pass their flags without it. `id3` and
// `id4` travel as fragment_index and fragment_count, whatever the packet type uses them for.
bool file_messages_encode(Tdn2PacketType type, std::uint8_t flags, std::uint32_t session_id,
                          std::uint32_t transfer_id, std::uint32_t id3, std::uint32_t id4, std::string_view group,
                          std::span<const std::uint8_t> extension, std::span<const std::uint8_t> payload,
                          PacketBuffer& out) {
  Tdn2PacketView view;
  view.type = type;
  view.flags = group.empty() ? flags : static_cast<std::uint8_t>(flags | kTdn2FlagGroup);
  view.session_id = session_id;
  view.object_id = transfer_id;
  view.fragment_index = id3;
  view.fragment_count = id4;
  view.group = group;
  view.extension = extension;
  view.payload = payload;
  return encode_tdn2_packet(view, out);
}

std::uint8_t file_messages_flags(const Tdn2PacketView& packet) {
  return static_cast<std::uint8_t>(packet.flags & ~kTdn2FlagGroup);
}

}  // namespace

bool valid_file_geometry(const Ax25FileManifest& m) {
  // The size limit keeps the rounding sum below from overflowing, and the block size minimum rules
  // out a division by zero.
  if (m.size < 1 || m.size > kMaxNativeFileBytes || m.block_size < kMinNativeFileBlockBytes) return false;
  if (m.block_count < 1 || m.block_count > kMaxNativeFileBlocks) return false;
  if (m.parity_group < 1 || m.parity_group > kMaxNativeFileGroupBlocks) return false;
  if (m.parity_count > kMaxNativeFileParityBlocks) return false;
  // The count must be the exact rounded-up quotient: 1000 bytes in blocks of 256 need (1000 + 255)
  // / 256 = 4 blocks, and 3 or 5 are refused.
  return m.block_count == (m.size + m.block_size - 1) / m.block_size;
}

bool valid_filename_text(std::string_view name) {
  // The UTF-8 check has to come before the scan, which relies on well-formed text.
  if (name.empty() || name.size() > kMaxFileNameBytes || !valid_utf8_text(name, false)) return false;
  // Controls below 0x20 and 0x7F are already refused by the UTF-8 check.
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (file_messages_refused_sequence_at(name, i)) return false;
  }
  return true;
}

bool valid_file_content_type(std::string_view content_type) {
  if (content_type.empty() || content_type.size() > kMaxFileContentTypeBytes) return false;
  return std::all_of(content_type.begin(), content_type.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x21 && b <= 0x7E;
  });
}

std::string_view offered_file_name(std::string_view name) { return name.empty() ? kDefaultOfferedFileName : name; }

// `out` is written only when every read succeeded. An empty source makes no reads and yields the
// digest of no bytes.
bool hash_file_source(const IAx25FileSource& source, Sha256Digest& out) {
  Sha256 hash;
  std::vector<std::uint8_t> buffer;
  const std::uint64_t size = source.size();
  for (std::uint64_t offset = 0; offset < size;) {
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(kFileHashReadBytes, size - offset));
    // Sized to the piece so that a short last piece does not hash leftovers: 150000 bytes are read
    // as 65536, 65536 and 18928.
    buffer.resize(piece);
    if (!source.read(offset, buffer)) return false;
    hash.update(buffer);
    offset += piece;
  }
  out = hash.finish();
  return true;
}

std::uint32_t file_group_count(const Ax25FileManifest& m) {
  if (m.parity_group == 0) return 0;
  // Widened to 64 bits so that rounding up cannot wrap for a large block count. Ten blocks in
  // groups of 4 make (10 + 3) / 4 = 3 groups.
  return static_cast<std::uint32_t>((std::uint64_t{m.block_count} + m.parity_group - 1) / m.parity_group);
}

std::uint32_t file_group_first(const Ax25FileManifest& m, std::uint32_t group) {
  // Clamped to the block count, as the end is too: with ten blocks in groups of 4, group 2 covers
  // blocks 8 and 9 (end 10), and group 3 is the empty range 10 to 10.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{group} * m.parity_group, m.block_count));
}

std::uint32_t file_group_end(const Ax25FileManifest& m, std::uint32_t group) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>((std::uint64_t{group} + 1) * m.parity_group, m.block_count));
}

bool encode_file_offer_payload(const Ax25FileManifest& m, std::vector<std::uint8_t>& out) {
  out.clear();
  if (!valid_file_geometry(m) || !valid_filename_text(m.name) || !valid_file_content_type(m.media_type)) {
    return false;
  }
  // The zero fill also supplies the two reserved bytes, which are skipped below and not written.
  out.resize(kFileOfferFixedBytes + m.name.size() + m.media_type.size(), 0);
  std::uint8_t* w = out.data();
  // The order and widths here must match the fixed offsets in decode_file_offer_payload: block
  // size at 2, block count at 4, size at 8, the four single bytes at 16 to 19, digest at 20, name
  // at 54. The checks above hold both text lengths to 128 or less, so each fits its byte.
  w = put_be(w, std::uint16_t{1});
  w = put_be(w, m.block_size);
  w = put_be(w, m.block_count);
  w = put_be(w, m.size);
  *w++ = m.parity_group;
  *w++ = m.parity_count;
  *w++ = static_cast<std::uint8_t>(m.name.size());
  *w++ = static_cast<std::uint8_t>(m.media_type.size());
  w = std::copy(m.sha256.begin(), m.sha256.end(), w);
  w += 2;  // reserved
  w = std::copy(m.name.begin(), m.name.end(), w);
  std::copy(m.media_type.begin(), m.media_type.end(), w);
  return true;
}

bool decode_file_offer_payload(std::span<const std::uint8_t> p, Ax25FileManifest& out, FileRejectReason& reason) {
  // Set up front so that each later failure reports it; it means something only when the result is
  // false.
  reason = FileRejectReason::malformed;
  // An empty payload has its own reason, apart from a damaged one.
  if (p.empty()) {
    reason = FileRejectReason::not_accepting;
    return false;
  }
  if (p.size() < kFileOfferFixedBytes || get_be<std::uint16_t>(p.data()) != 1) return false;
  const std::size_t n = p[18];
  const std::size_t m = p[19];
  if (n < 1 || n > kMaxFileNameBytes || m > kMaxFileContentTypeBytes) return false;
  // The length must match exactly, so trailing bytes are refused: a name of 8 and a type of 10
  // need 54 + 18 = 72 bytes.
  if (p.size() != kFileOfferFixedBytes + n + m) return false;
  // Works on a copy, which keeps the caller's fields that the payload does not carry and leaves
  // `out` untouched if a later check fails.
  Ax25FileManifest offered = out;
  offered.block_size = get_be<std::uint16_t>(p.data() + 2);
  offered.block_count = get_be<std::uint32_t>(p.data() + 4);
  offered.size = get_be<std::uint64_t>(p.data() + 8);
  offered.parity_group = p[16];
  offered.parity_count = p[17];
  std::copy(p.begin() + 20, p.begin() + 52, offered.sha256.begin());
  offered.name.assign(reinterpret_cast<const char*>(p.data()) + kFileOfferFixedBytes, n);
  offered.media_type.assign(reinterpret_cast<const char*>(p.data()) + kFileOfferFixedBytes + n, m);
  if (!valid_filename_text(offered.name) || !valid_file_content_type(offered.media_type) ||
      !valid_file_geometry(offered)) {
    return false;
  }
  out = std::move(offered);
  return true;
}

bool encode_file_offer_packet(const Ax25FileManifest& m, std::string_view group, PacketBuffer& out) {
  out.length = 0;
  std::vector<std::uint8_t> payload;
  if (!encode_file_offer_payload(m, payload)) return false;
  return file_messages_encode(Tdn2PacketType::file_offer, 0x05, m.session_id, m.transfer_id, 0, m.block_count,
                              group, {}, payload, out);
}

bool encode_file_block_packet(const FileBlockMessage& b, std::string_view group, PacketBuffer& out) {
  out.length = 0;
  // The length of a data block travels in 16 bits, hence the upper limit; parity blocks are held
  // to it as well.
  if (b.bytes.empty() || b.bytes.size() > 0xFFFF) return false;
  std::array<std::uint8_t, 6> extension{};
  // Computed from the bytes being sent; the `crc` and `length` fields of the message are ignored
  // when encoding.
  put_be(extension.data(), crc32c(b.bytes));
  if (b.parity) {
    return file_messages_encode(Tdn2PacketType::file_block, 0x04 | kFileFlagParity, b.session_id, b.transfer_id,
                                b.index, b.parity_index, group, std::span(extension).first(4), b.bytes, out);
  }
  // Only data blocks carry a length, so their extension is 6 bytes and that of a parity block 4.
  put_be(extension.data() + 4, static_cast<std::uint16_t>(b.bytes.size()));
  return file_messages_encode(Tdn2PacketType::file_block, 0x04, b.session_id, b.transfer_id, b.index,
                              b.group_first, group, extension, b.bytes, out);
}

// True means the packet has the right shape, not that its content is intact: a wrong checksum or
// length shows only in crc_matches and length_matches, which the caller must look at. `bytes`
// points into the packet's payload and lasts no longer than that memory.
bool read_file_block_packet(const Tdn2PacketView& packet, FileBlockMessage& out) {
  out = FileBlockMessage{};
  if (packet.type != Tdn2PacketType::file_block || !valid_packet_semantics(packet)) return false;
  out.session_id = packet.session_id;
  out.transfer_id = packet.object_id;
  out.parity = (packet.flags & kFileFlagParity) != 0;
  out.index = packet.fragment_index;
  // A parity block leaves `length` at 0 and length_matches false, which is no sign of damage.
  if (out.parity) {
    out.group_first = packet.fragment_index;
    out.parity_index = packet.fragment_count;
  } else {
    out.group_first = packet.fragment_count;
    out.length = get_be<std::uint16_t>(packet.extension.data() + 4);
    out.length_matches = out.length == packet.payload.size();
  }
  out.crc = get_be<std::uint32_t>(packet.extension.data());
  out.bytes = packet.payload;
  out.crc_matches = out.crc == crc32c(packet.payload);
  return true;
}

// With blocks 0, 1, 3 and 5 of 6 held, the contiguous count is 2 and bits 1 and 3 stand for blocks
// 3 and 5, so the bitmap is 0xA. With all blocks held the count is block_count and the bitmap 0.
FileAnswerMessage file_acknowledgement(std::uint32_t session_id, std::uint32_t transfer_id,
                                       const std::vector<bool>& held, std::uint32_t block_count) {
  FileAnswerMessage answer;
  answer.session_id = session_id;
  answer.transfer_id = transfer_id;
  // Flags missing from `held` count as blocks not yet received.
  const auto is_held = [&](std::uint64_t i) { return i < block_count && i < held.size() && held[i]; };
  std::uint32_t c = 0;
  while (c < block_count && is_held(c)) ++c;
  answer.contiguous = c;
  // Bit j stands for block c + j. Bit 0 is never set, because block c is the first one missing or
  // lies past the end.
  for (std::uint32_t j = 0; j < 32; ++j) {
    if (is_held(std::uint64_t{c} + j)) answer.bitmap |= std::uint32_t{1} << j;
  }
  return answer;
}

bool encode_file_answer_packet(const FileAnswerMessage& a, std::string_view group, PacketBuffer& out) {
  out.length = 0;
  // The rejection flag decides how the last two ids are read: 0 and the reason here, the
  // contiguous count and the bitmap otherwise.
  if (a.rejection) {
    return file_messages_encode(Tdn2PacketType::file_ack, 0x04 | kFileFlagAnswer | kFileFlagRejection, a.session_id,
                                a.transfer_id, 0, static_cast<std::uint32_t>(a.reason), group, {}, {}, out);
  }
  return file_messages_encode(Tdn2PacketType::file_ack, 0x04 | kFileFlagAnswer, a.session_id, a.transfer_id,
                              a.contiguous, a.bitmap, group, {}, {}, out);
}

// Only the fields that belong to the kind of answer are filled. In an acknowledgement `reason`
// keeps its default, so test `rejection` before using it.
bool read_file_answer_packet(const Tdn2PacketView& packet, FileAnswerMessage& out) {
  out = FileAnswerMessage{};
  if (packet.type != Tdn2PacketType::file_ack || !valid_packet_semantics(packet)) return false;
  out.session_id = packet.session_id;
  out.transfer_id = packet.object_id;
  out.rejection = (file_messages_flags(packet) & kFileFlagRejection) != 0;
  if (out.rejection) {
    out.reason = static_cast<FileRejectReason>(packet.fragment_count);
  } else {
    out.contiguous = packet.fragment_index;
    out.bitmap = packet.fragment_count;
  }
  return true;
}

std::array<std::uint8_t, 8> file_digest_prefix(const Sha256Digest& digest) {
  std::array<std::uint8_t, 8> prefix{};
  std::copy(digest.begin(), digest.begin() + 8, prefix.begin());
  return prefix;
}

bool encode_file_completion_packet(const FileCompletionMessage& c, std::string_view group, PacketBuffer& out) {
  out.length = 0;
  // Request and response have the same ids and extension; the flags alone tell them apart, and the
  // reader goes by the answer flag.
  const std::uint8_t flags = c.response ? 0x04 | kFileFlagAnswer | 0x02 : 0x04 | kFileFlagRequest;
  return file_messages_encode(Tdn2PacketType::file_completion, flags, c.session_id, c.transfer_id, 0, 0, group,
                              c.digest_prefix, {}, out);
}

// Does not compare the digest prefix with any file; that is left to the caller.
bool read_file_completion_packet(const Tdn2PacketView& packet, FileCompletionMessage& out) {
  out = FileCompletionMessage{};
  if (packet.type != Tdn2PacketType::file_completion || !valid_packet_semantics(packet)) return false;
  out.session_id = packet.session_id;
  out.transfer_id = packet.object_id;
  out.response = (packet.flags & kFileFlagAnswer) != 0;
  std::copy(packet.extension.begin(), packet.extension.end(), out.digest_prefix.begin());
  return true;
}

}  // namespace tandrel::transport::ax25
