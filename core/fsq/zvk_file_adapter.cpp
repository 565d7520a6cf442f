/*
 * Turns file-transfer messages into lowercase-letter text behind a fixed prefix, and back.
 * Encoding writes the fields as bytes, appends a CRC-32C over them, and spells the result in base
 * 26. Decoding undoes those steps in reverse and gives no message if any step fails. The
 * classifier walks the same path as the decoder but reports which stage failed. The two size
 * functions at the end work out how many bytes fit a character limit, so they depend on both the
 * letter grouping and the field layout used here.
 */
#include "core/fsq/zvk_file_adapter.h"

#include "core/services/zvk_wire.h"

namespace tandrel::transport::fsq_legacy {

namespace base26 {

namespace {

// Fixed width, most significant letter first, padded with 'a': 27 in two letters is "bb", 1 is
// "ab". Digits beyond the width are dropped, so the caller must pick a width that holds its
// largest value.
void spell(std::uint64_t value, std::size_t letters, std::string& out) {
  const std::size_t at = out.size();
  out.append(letters, 'a');
  for (std::size_t i = letters; i-- > 0;) {
    out[at + i] = static_cast<char>('a' + value % 26);
    value /= 26;
  }
}

}  // namespace

void append(std::span<const std::uint8_t> bytes, std::string& out) {
  std::size_t i = 0;
  // Seven letters are the fewest that hold 32 bits: 26^7 is 8031810176, while 26^6 is only
  // 308915776.
  for (; i + 4 <= bytes.size(); i += 4) spell(zvk_wire::get_u32(bytes.data() + i), 7, out);
  const std::size_t tail = bytes.size() - i;
  if (tail == 0) return;
  std::uint64_t v = 0;
  for (; i < bytes.size(); ++i) v = (v << 8) | bytes[i];
  // Two letters a byte are enough for each tail: 676 covers 256, 456976 covers 65536, and
  // 308915776 covers 16777216. The letter count alone then tells the decoder how many bytes the
  // tail had.
  spell(v, 2 * tail, out);
}

// Accepts only what append can produce, so a byte string has a single valid spelling. Failure
// leaves the output empty; empty input succeeds with no bytes.
bool decode(std::string_view letters, std::vector<std::uint8_t>& out) {
  out.clear();
  const std::size_t rem = letters.size() % 7;
  // Tails are 2, 4 or 6 letters long, so an odd remainder means the text was cut or has gained
  // letters.
  if (rem == 1 || rem == 3 || rem == 5) return false;
  for (char c : letters) {
    if (c < 'a' || c > 'z') return false;
  }
  auto value = [](std::string_view group) {
    std::uint64_t v = 0;
    for (char c : group) v = v * 26 + static_cast<std::uint64_t>(c - 'a');
    return v;
  };
  out.reserve(letters.size() / 7 * 4 + 3);
  std::size_t i = 0;
  for (; i + 7 <= letters.size(); i += 7) {
    const std::uint64_t v = value(letters.substr(i, 7));
    // Seven letters can spell numbers past 32 bits. Without this check the casts below would drop
    // the high bits and accept a damaged group.
    if (v > 0xFFFFFFFFULL) {
      out.clear();
      return false;
    }
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  if (rem != 0) {
    const std::size_t bytes = rem / 2;
    const std::uint64_t v = value(letters.substr(i));
    // The same range rule for the tail: "zz" is 675, which does not fit the one byte that two
    // letters stand for.
    if (v >> (8 * bytes)) {
      out.clear();
      return false;
    }
    for (std::size_t b = bytes; b-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
  }
  return true;
}

}  // namespace base26

namespace {

// High word first; take_u64 must read in the same order.
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  zvk_wire::put_u32(out, static_cast<std::uint32_t>(v >> 32));
  zvk_wire::put_u32(out, static_cast<std::uint32_t>(v));
}

std::uint64_t take_u64(zvk_wire::Reader& r) {
  const std::uint64_t hi = r.take_u32();
  return (hi << 32) | r.take_u32();
}

void put_summary_tail(std::vector<std::uint8_t>& out, const ZvkFileReceiveSummary& s) {
  zvk_wire::put_u32(out, s.first_missing);
  zvk_wire::put_u32(out, s.selective_bitmap);
}

// Field order and widths here must match read_fields case by case. On false the output may already
// hold part of a message, so the caller must discard it.
bool encode_fields(const ZvkFileMessage& message, std::vector<std::uint8_t>& out) {
  using namespace zvk_wire;
  // The kind byte is the position of the alternative in the variant, and read_fields switches on
  // the same numbers. Reordering the alternatives would change the encoded format.
  out.push_back(static_cast<std::uint8_t>(message.index()));
  struct Writer {
    std::vector<std::uint8_t>& out;
    bool operator()(const ZvkFileOffer& m) const {
      const auto& f = m.manifest;
      // Each length travels in one byte, so a longer string is refused rather than cut.
      if (f.file_name.size() > 255 || f.media_type.size() > 255) return false;
      put_u32(out, m.session_id);
      put_u32(out, f.object_id);
      put_u8(out, f.version);
      put_u8(out, f.reserved8);
      put_u8(out, f.digest_algorithm);
      put_u8(out, f.burst_blocks);
      put_u32(out, f.feature_flags);
      put_u32(out, f.reserved32);
      put_u16(out, f.block_size);
      put_u32(out, f.block_count);
      put_u64(out, f.file_size);
      out.insert(out.end(), f.sha256.begin(), f.sha256.end());
      // Both lengths go ahead of both strings, which lets the reader check the total before it
      // takes any text.
      put_u8(out, static_cast<std::uint8_t>(f.file_name.size()));
      put_u8(out, static_cast<std::uint8_t>(f.media_type.size()));
      out.insert(out.end(), f.file_name.begin(), f.file_name.end());
      out.insert(out.end(), f.media_type.begin(), f.media_type.end());
      return true;
    }
    bool operator()(const ZvkFileOfferReply& m) const {
      put_u32(out, m.session_id);
      put_u32(out, m.object_id);
      put_u8(out, m.result);
      put_u8(out, m.reserved);
      put_u8(out, m.burst_blocks);
      put_summary_tail(out, m.summary);
      put_u32(out, m.retry_after_ms);
      return true;
    }
    bool operator()(const ZvkFileData& m) const {
      // The length field has 16 bits.
      if (m.bytes.size() > 0xFFFF) return false;
      put_u32(out, m.session_id);
      put_u32(out, m.object_id);
      put_u32(out, m.block_index);
      put_u32(out, m.check);
      put_u16(out, static_cast<std::uint16_t>(m.bytes.size()));
      out.insert(out.end(), m.bytes.begin(), m.bytes.end());
      return true;
    }
    bool operator()(const ZvkFilePoll& m) const {
      put_u32(out, m.session_id);
      put_u32(out, m.object_id);
      put_u32(out, m.round);
      return true;
    }
    bool operator()(const ZvkFileStatus& m) const {
      put_u32(out, m.session_id);
      put_u32(out, m.object_id);
      put_u8(out, m.result);
      put_u32(out, m.summary.round);
      put_summary_tail(out, m.summary);
      put_u32(out, m.retry_after_ms);
      return true;
    }
    bool operator()(const ZvkFileFinish& m) const {
      put_u32(out, m.session_id);
      put_u32(out, m.object_id);
      out.insert(out.end(), m.digest_prefix.begin(), m.digest_prefix.end());
      return true;
    }
    bool operator()(const ZvkFileFinishReply& m) const {
      put_u32(out, m.session_id);
      put_u32(out, m.object_id);
      put_u8(out, m.result);
      put_u32(out, m.retry_after_ms);
      return true;
    }
    bool operator()(const ZvkFileAbort& m) const {
      put_u32(out, m.session_id);
      put_u32(out, m.object_id);
      put_u16(out, m.reason);
      return true;
    }
    bool operator()(const ZvkFileAbortReply& m) const {
      put_u32(out, m.session_id);
      put_u32(out, m.object_id);
      put_u8(out, m.result);
      return true;
    }
  };
  return std::visit(Writer{out}, message);
}

// Reads the message bytes before the check value; empty on any layout or range fault.
std::optional<ZvkFileMessage> read_fields(std::span<const std::uint8_t> body) {
  zvk_wire::Reader r(body);
  const std::uint8_t kind = r.take_u8();
  const std::uint32_t session = r.take_u32();
  const std::uint32_t object = r.take_u32();
  // Zero ids are refused for every kind, before the kind itself is looked at.
  if (session == 0 || object == 0) return std::nullopt;
  std::optional<ZvkFileMessage> result;
  switch (kind) {
    case 0: {
      ZvkFileOffer m;
      m.session_id = session;
      auto& f = m.manifest;
      f.object_id = object;
      f.version = r.take_u8();
      f.reserved8 = r.take_u8();
      f.digest_algorithm = r.take_u8();
      f.burst_blocks = r.take_u8();
      f.feature_flags = r.take_u32();
      f.reserved32 = r.take_u32();
      f.block_size = r.take_u16();
      f.block_count = r.take_u32();
      f.file_size = take_u64(r);
      r.take_array(f.sha256);
      const std::size_t n = r.take_u8();
      const std::size_t mlen = r.take_u8();
      // The two strings must fill the rest of the body exactly: lengths 5 and 10 need 15 bytes
      // left. The name may not be empty, but the media type may.
      if (r.failed() || n == 0 || r.remaining() != n + mlen) return std::nullopt;
      std::string both(r.remaining(), '\0');
      for (auto& c : both) c = static_cast<char>(r.take_u8());
      f.file_name = both.substr(0, n);
      f.media_type = both.substr(n);
      result = m;
      break;
    }
    case 1: {
      ZvkFileOfferReply m;
      m.session_id = session;
      m.object_id = object;
      m.result = r.take_u8();
      m.reserved = r.take_u8();
      m.burst_blocks = r.take_u8();
      // An offer reply carries no round, so it reads as 0; a status does carry one, and there 0 is
      // refused.
      m.summary.round = 0;
      m.summary.first_missing = r.take_u32();
      m.summary.selective_bitmap = r.take_u32();
      m.retry_after_ms = r.take_u32();
      if (m.result > kZvkOfferResultMax) return std::nullopt;
      result = m;
      break;
    }
    case 2: {
      ZvkFileData m;
      m.session_id = session;
      m.object_id = object;
      m.block_index = r.take_u32();
      m.check = r.take_u32();
      const std::size_t n = r.take_u16();
      // Checked before the resize, so a false length cannot make the buffer larger than the bytes
      // actually received.
      if (r.failed() || n == 0 || r.remaining() != n) return std::nullopt;
      m.bytes.resize(n);
      for (auto& b : m.bytes) b = r.take_u8();
      result = m;
      break;
    }
    case 3: {
      ZvkFilePoll m{session, object, r.take_u32()};
      if (m.round == 0) return std::nullopt;
      result = m;
      break;
    }
    case 4: {
      ZvkFileStatus m;
      m.session_id = session;
      m.object_id = object;
      m.result = r.take_u8();
      m.summary.round = r.take_u32();
      m.summary.first_missing = r.take_u32();
      m.summary.selective_bitmap = r.take_u32();
      m.retry_after_ms = r.take_u32();
      if (m.result > kZvkStatusResultMax || m.summary.round == 0) return std::nullopt;
      result = m;
      break;
    }
    case 5: {
      ZvkFileFinish m;
      m.session_id = session;
      m.object_id = object;
      r.take_array(m.digest_prefix);
      result = m;
      break;
    }
    case 6: {
      ZvkFileFinishReply m;
      m.session_id = session;
      m.object_id = object;
      m.result = r.take_u8();
      m.retry_after_ms = r.take_u32();
      if (m.result > kZvkFinishResultMax) return std::nullopt;
      result = m;
      break;
    }
    case 7: {
      ZvkFileAbort m{session, object, r.take_u16()};
      result = m;
      break;
    }
    case 8: {
      ZvkFileAbortReply m{session, object, r.take_u8()};
      if (m.result > kZvkAbortResultMax) return std::nullopt;
      result = m;
      break;
    }
    default:
      return std::nullopt;
  }
  // Bytes left over after the last field make the whole message invalid.
  if (!r.at_end()) return std::nullopt;
  return result;
}

// 0 fine, 1 too short to hold a check value, 2 check value differs.
int check_value(const std::vector<std::uint8_t>& bytes) {
  // Exactly four bytes is also too short, since the check value would then cover nothing.
  if (bytes.size() <= 4) return 1;
  const std::size_t n = bytes.size() - 4;
  return zvk_wire::get_u32(bytes.data() + n) == zvk_crc32c(std::span(bytes.data(), n)) ? 0 : 2;
}

}  // namespace

// The limit counts the prefix as well as the letters, and is tested once the text is complete.
std::optional<std::string> spell_envelope(std::string_view prefix, std::span<const std::uint8_t> bytes,
                                          std::size_t max_chars) {
  std::string text(prefix);
  // Room for the full groups plus the longest tail, six letters.
  text.reserve(prefix.size() + bytes.size() / 4 * 7 + 6);
  base26::append(bytes, text);
  if (text.size() > max_chars) return std::nullopt;
  return text;
}

std::optional<std::vector<std::uint8_t>> open_envelope(std::string_view prefix, std::string_view text) {
  // At least one character must follow the prefix.
  if (text.size() <= prefix.size() || text.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  if (!base26::decode(text.substr(prefix.size()), bytes)) return std::nullopt;
  return bytes;
}

// A cheap test of the prefix only; the letters after it may still fail to decode.
bool is_zvk_file_envelope(std::string_view text) {
  return text.size() > kZvkFilePrefix.size() && text.substr(0, kZvkFilePrefix.size()) == kZvkFilePrefix;
}

std::optional<std::string> encode_zvk_file_fsq(const ZvkFileMessage& message, std::size_t max_chars) {
  std::vector<std::uint8_t> bytes;
  if (!encode_fields(message, bytes)) return std::nullopt;
  // The checksum argument is worked out before the call appends to the vector, so it covers the
  // fields alone.
  zvk_wire::put_u32(bytes, zvk_crc32c(bytes));
  return spell_envelope(kZvkFilePrefix, bytes, max_chars);
}

std::optional<ZvkFileMessage> decode_zvk_file_fsq(std::string_view text) {
  const auto bytes = open_envelope(kZvkFilePrefix, text);
  // Kind, session and object take 9 bytes and the check value 4, so no message is shorter than 13.
  if (!bytes || bytes->size() <= 12 || check_value(*bytes) != 0) return std::nullopt;
  return read_fields(std::span(bytes->data(), bytes->size() - 4));
}

ZvkFileEnvelopeClass classify_zvk_file_envelope(std::string_view text) {
  if (!is_zvk_file_envelope(text)) return ZvkFileEnvelopeClass::not_envelope;
  const auto bytes = open_envelope(kZvkFilePrefix, text);
  // The prefix already matched, so a failure here comes from the letters: a bad count, a foreign
  // character or a group out of range.
  if (!bytes || bytes->size() <= 4) return ZvkFileEnvelopeClass::characters_lost;
  if (check_value(*bytes) != 0) return ZvkFileEnvelopeClass::crc_mismatch;
  // The checksum matched, so the bytes are as they were summed, but their layout or values are not
  // acceptable.
  if (bytes->size() <= 12 || !read_fields(std::span(bytes->data(), bytes->size() - 4)))
    return ZvkFileEnvelopeClass::structure_invalid;
  return ZvkFileEnvelopeClass::intact;
}

// Counts all the bytes spelled, check value included. For 100 characters, 94 letters remain: 13
// groups give 52 bytes and the 3 spare letters one more, 53.
std::size_t zvk_file_fsq_maximum_message_bytes(std::size_t max_chars) {
  if (max_chars <= 6) return 0;
  const std::size_t l = max_chars - 6;
  // Bytes that fit in 0 to 6 spare letters; an odd letter is of no use.
  static constexpr std::size_t kTail[7] = {0, 0, 1, 1, 2, 2, 3};
  return 4 * (l / 7) + kTail[l % 7];
}

std::size_t zvk_file_fsq_recommended_block_bytes(std::size_t max_chars) {
  const std::size_t m = zvk_file_fsq_maximum_message_bytes(max_chars);
  if (m <= 55) return 0;
  // A data message spends 23 bytes besides its block: kind 1, session, object, index and block
  // check 4 each, length 2, and the final check value 4. For 200 characters that is 110 - 23 = 87;
  // 1000 characters would give 545 and are held to 512. Changing the data layout means changing
  // this number.
  return std::min<std::size_t>(m - 23, 512);
}

}  // namespace tandrel::transport::fsq_legacy
