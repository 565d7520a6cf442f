/*
 * Turns a file message into bytes and back; the first byte is the position of the message's type
 * in the ZvkFileMessage variant. The encoder appends the fields one after another, and the decoder
 * checks that byte and any fixed length before a Reader walks the fields in the same order. The
 * two switches, kFixedLength and the order of the variant's alternatives describe one format and
 * have to change together. A refused message leaves nothing behind: the encoder cuts `out` back to
 * its old size and the decoder returns nullopt.
 */
#include "core/hx48/zvk_file_adapter.h"

#include <algorithm>
#include <array>
#include <string>

#include "core/services/zvk_wire.h"

namespace tandrel::transport::hx48 {

namespace {

// The same byte helpers as the mail and receipt codecs.
using zvk_wire::put_string8;
using zvk_wire::put_u16;
using zvk_wire::put_u32;
using zvk_wire::put_u8;

// Writes no length, so the decoder must know it from the size of a fixed array or take everything
// that is left.
void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The field order must stay that of read_receive.
void put_summary(std::vector<std::uint8_t>& out, const ZvkFileReceiveSummary& s) {
  put_u32(out, s.round);
  put_u32(out, s.first_missing);
  put_u32(out, s.selective_bitmap);
}

// A cursor over the input that refuses to read past its end.
class Reader {
 public:
  // Only a view is kept, so the input must outlive the Reader.
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool u8(std::uint8_t& v) {
    if (left() < 1) return false;
    v = bytes_[pos_++];
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (left() < 2) return false;
    // High byte first: 0x12 then 0x34 gives 0x1234.
    v = static_cast<std::uint16_t>((bytes_[pos_] << 8) | bytes_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (left() < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | bytes_[pos_ + i];
    pos_ += 4;
    return true;
  }
  // Works through locals, so v is unchanged when the second half is missing. The cursor has then
  // passed the first half already, and the caller gives up on the message.
  bool u64(std::uint64_t& v) {
    std::uint32_t hi = 0;
    std::uint32_t lo = 0;
    if (!u32(hi) || !u32(lo)) return false;
    v = (std::uint64_t{hi} << 32) | lo;
    return true;
  }
  template <std::size_t N>
  bool fixed(std::array<std::uint8_t, N>& out) {
    if (left() < N) return false;
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), N, out.begin());
    pos_ += N;
    return true;
  }
  bool string(std::string& out) {
    std::uint8_t n = 0;
    // The length byte is read first, then compared with what remains after it. A length of zero
    // gives an empty string.
    if (!u8(n) || left() < n) return false;
    out.assign(reinterpret_cast<const char*>(bytes_.data() + pos_), n);
    pos_ += n;
    return true;
  }
  std::span<const std::uint8_t> rest() {
    auto r = bytes_.subspan(pos_);
    pos_ = bytes_.size();
    return r;
  }
  // The subtraction cannot wrap, because each read checks left() before it moves pos_.
  std::size_t left() const { return bytes_.size() - pos_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

bool read_receive(Reader& r, ZvkFileReceiveSummary& s) {
  return r.u32(s.round) && r.u32(s.first_missing) && r.u32(s.selective_bitmap);
}

// Whole length of each message by its first byte, that byte included; 0 marks the offer and the
// data message, whose lengths vary. A status, for example, takes 1 + 4 + 4 + 1 + 12 + 4 = 26
// bytes.
constexpr std::size_t kFixedLength[] = {0, 28, 0, 13, 26, 17, 14, 11, 10};

}  // namespace

bool encode_hx48_file_message(const ZvkFileMessage& message, std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  // Reordering the variant's alternatives would change this byte and make the std::get calls below
  // throw.
  put_u8(out, static_cast<std::uint8_t>(message.index()));
  switch (message.index()) {
    case 0: {
      const auto& o = std::get<ZvkFileOffer>(message);
      const auto& m = o.manifest;
      // Reader::string takes the length from a single byte, hence the limit of 255. The type byte
      // is already in `out` at this point and has to be removed again.
      if (m.file_name.size() > 255 || m.media_type.size() > 255) {
        out.resize(start);
        return false;
      }
      put_u32(out, o.session_id);
      put_u32(out, m.object_id);
      put_u8(out, m.version);
      put_u8(out, m.reserved8);
      put_string8(out, m.file_name);
      put_string8(out, m.media_type);
      // The high half goes first, as Reader::u64 expects: 5368709120 is written as 1 and then
      // 1073741824.
      put_u32(out, static_cast<std::uint32_t>(m.file_size >> 32));
      put_u32(out, static_cast<std::uint32_t>(m.file_size));
      put_u16(out, m.block_size);
      put_u32(out, m.block_count);
      put_bytes(out, m.sha256);
      put_u8(out, m.digest_algorithm);
      put_u8(out, m.burst_blocks);
      put_u32(out, m.feature_flags);
      put_u32(out, m.reserved32);
      return true;
    }
    case 1: {
      const auto& r = std::get<ZvkFileOfferReply>(message);
      put_u32(out, r.session_id);
      put_u32(out, r.object_id);
      put_u8(out, r.result);
      put_u8(out, r.reserved);
      put_u8(out, r.burst_blocks);
      put_summary(out, r.summary);
      put_u32(out, r.retry_after_ms);
      return true;
    }
    case 2: {
      const auto& d = std::get<ZvkFileData>(message);
      put_u32(out, d.session_id);
      put_u32(out, d.object_id);
      put_u32(out, d.block_index);
      put_u32(out, d.check);
      // The block bytes must stay last, since the decoder takes all that follows the four numbers
      // as the block.
      put_bytes(out, d.bytes);
      return true;
    }
    case 3: {
      const auto& p = std::get<ZvkFilePoll>(message);
      put_u32(out, p.session_id);
      put_u32(out, p.object_id);
      put_u32(out, p.round);
      return true;
    }
    case 4: {
      const auto& s = std::get<ZvkFileStatus>(message);
      put_u32(out, s.session_id);
      put_u32(out, s.object_id);
      put_u8(out, s.result);
      put_summary(out, s.summary);
      put_u32(out, s.retry_after_ms);
      return true;
    }
    case 5: {
      const auto& f = std::get<ZvkFileFinish>(message);
      put_u32(out, f.session_id);
      put_u32(out, f.object_id);
      put_bytes(out, f.digest_prefix);
      return true;
    }
    case 6: {
      const auto& f = std::get<ZvkFileFinishReply>(message);
      put_u32(out, f.session_id);
      put_u32(out, f.object_id);
      put_u8(out, f.result);
      put_u32(out, f.retry_after_ms);
      return true;
    }
    case 7: {
      const auto& a = std::get<ZvkFileAbort>(message);
      put_u32(out, a.session_id);
      put_u32(out, a.object_id);
      put_u16(out, a.reason);
      return true;
    }
    case 8: {
      const auto& a = std::get<ZvkFileAbortReply>(message);
      put_u32(out, a.session_id);
      put_u32(out, a.object_id);
      put_u8(out, a.result);
      return true;
    }
    // A variant left without a value by an exception has an index outside 0 to 8 and ends up here.
    default:
      out.resize(start);
      return false;
  }
}

std::optional<ZvkFileMessage> decode_hx48_file_message(std::span<const std::uint8_t> bytes) {
  // The empty test must come before bytes[0] is read, and the upper limit keeps the index inside
  // kFixedLength.
  if (bytes.empty() || bytes[0] > 8) return std::nullopt;
  const std::uint8_t index = bytes[0];
  if (kFixedLength[index] != 0 && bytes.size() != kFixedLength[index]) return std::nullopt;
  Reader r(bytes.subspan(1));
  switch (index) {
    case 0: {
      ZvkFileOffer o;
      auto& m = o.manifest;
      // The chain reads in wire order and stops at the first field that does not fit. With no
      // fixed length to rely on, left() != 0 is what refuses extra bytes at the end. Only digest
      // algorithm 1 is accepted.
      if (!r.u32(o.session_id) || !r.u32(m.object_id) || !r.u8(m.version) || !r.u8(m.reserved8) ||
          !r.string(m.file_name) || !r.string(m.media_type) || !r.u64(m.file_size) || !r.u16(m.block_size) ||
          !r.u32(m.block_count) || !r.fixed(m.sha256) || !r.u8(m.digest_algorithm) || !r.u8(m.burst_blocks) ||
          !r.u32(m.feature_flags) || !r.u32(m.reserved32) || r.left() != 0 || m.digest_algorithm != 1) {
        return std::nullopt;
      }
      return o;
    }
    case 1: {
      ZvkFileOfferReply o;
      // The length is known to be 28 here, so the reads cannot run short; what can still refuse
      // the reply is the limit on the result.
      if (!r.u32(o.session_id) || !r.u32(o.object_id) || !r.u8(o.result) || !r.u8(o.reserved) ||
          !r.u8(o.burst_blocks) || !read_receive(r, o.summary) || !r.u32(o.retry_after_ms) ||
          o.result > kZvkOfferResultMax) {
        return std::nullopt;
      }
      return o;
    }
    case 2: {
      // 17 is the type byte and four 32-bit numbers, so a message of exactly 17 bytes is a block
      // with no data. The check value is passed on without being compared here.
      if (bytes.size() < 17) return std::nullopt;
      ZvkFileData d;
      r.u32(d.session_id);
      r.u32(d.object_id);
      r.u32(d.block_index);
      r.u32(d.check);
      const auto rest = r.rest();
      // Copied, so the message does not depend on the input buffer afterwards.
      d.bytes.assign(rest.begin(), rest.end());
      return d;
    }
    case 3: {
      ZvkFilePoll p;
      // The results are ignored because the exact length of 13 was checked above.
      r.u32(p.session_id);
      r.u32(p.object_id);
      r.u32(p.round);
      return p;
    }
    case 4: {
      ZvkFileStatus s;
      if (!r.u32(s.session_id) || !r.u32(s.object_id) || !r.u8(s.result) || !read_receive(r, s.summary) ||
          !r.u32(s.retry_after_ms) || s.result > kZvkStatusResultMax) {
        return std::nullopt;
      }
      return s;
    }
    case 5: {
      ZvkFileFinish f;
      r.u32(f.session_id);
      r.u32(f.object_id);
      // Of the 17 bytes, the type byte and the two ids take 9, which leaves 8 for the prefix.
      r.fixed(f.digest_prefix);
      return f;
    }
    case 6: {
      ZvkFileFinishReply f;
      if (!r.u32(f.session_id) || !r.u32(f.object_id) || !r.u8(f.result) || !r.u32(f.retry_after_ms) ||
          f.result > kZvkFinishResultMax) {
        return std::nullopt;
      }
      return f;
    }
    case 7: {
      ZvkFileAbort a;
      r.u32(a.session_id);
      r.u32(a.object_id);
      r.u16(a.reason);
      return a;
    }
    case 8: {
      ZvkFileAbortReply a;
      // The result is compared last, once it has been read.
      if (!r.u32(a.session_id) || !r.u32(a.object_id) || !r.u8(a.result) || a.result > kZvkAbortResultMax) {
        return std::nullopt;
      }
      return a;
    }
    // Not reached, since first bytes above 8 were refused at the top.
    default:
      return std::nullopt;
  }
}

}  // namespace tandrel::transport::hx48
