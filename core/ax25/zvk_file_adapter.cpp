/*
 * Maps each Zvk file message to one TDN2 packet and back. A writer checks the message, starts from
 * base_view, spreads the fields over the fragment fields, extension and payload, and hands the
 * view to encode_tdn2_packet. The reader for the same type undoes that layout, so the two must
 * change together. The two message functions pick the pair, by variant index when writing and by
 * packet type when reading. The fragment fields often carry other values, such as a poll round, a
 * bitmap or an abort reason. No state is kept between calls.
 */
#include "core/ax25/zvk_file_adapter.h"

#include <algorithm>
#include <array>

#include "core/ax25/big_endian.h"

namespace tandrel::transport::ax25 {

namespace {

// Bit 2 is common to all three; bit 5 marks the requests and bit 6 the replies. Bit 3 is left to
// base_view, so an addressed request goes out as 0x24 | 0x08 = 0x2C.
constexpr std::uint8_t kRequestFlags = 0x24;
constexpr std::uint8_t kReplyFlags = 0x44;
constexpr std::uint8_t kDataFlags = 0x04;

// The view every writer starts from: type, flags and the addressee.
Tdn2PacketView base_view(Tdn2PacketType type, std::uint8_t flags, std::string_view addressee, std::uint32_t session,
                         std::uint32_t object) {
  // The view only borrows. The group points at the caller's addressee, and the extension and
  // payload set later point at a writer's local arrays or into the message, so all of them must
  // live until encode_tdn2_packet returns.
  Tdn2PacketView v;
  v.type = type;
  // The flag is set exactly when the name is non-empty, so flag and group cannot disagree.
  v.flags = addressee.empty() ? flags : static_cast<std::uint8_t>(flags | kTdn2FlagGroup);
  v.group = addressee;
  v.session_id = session;
  v.object_id = object;
  return v;
}

// Each writer asks this first: a zero in either identifier refuses the message before anything is
// encoded.
bool ids_present(std::uint32_t session, std::uint32_t object) { return session != 0 && object != 0; }

// True for an empty span. Readers pass subspan(1, 3), which needs at least four bytes, so their
// size test has to stand earlier in the condition.
bool zero_bytes(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

bool is_zvk_file_packet_type(Tdn2PacketType type) {
  const auto v = static_cast<std::uint8_t>(type);
  // Relies on the file types being consecutive in the enum. The mail (26) and receipt (27) types
  // fall outside.
  return v >= 17 && v <= 25;
}

bool encode_zvk_file_offer_tdn2(std::string_view addressee, const ZvkFileOffer& o, PacketBuffer& out) {
  const auto& m = o.manifest;
  const std::size_t n = m.file_name.size();
  const std::size_t k = m.media_type.size();
  // A name is required, while the media type may be empty. Each length must fit in one byte and
  // the payload may not exceed 512 bytes: a 255-byte name leaves room for a 209-byte media type,
  // and 210 would make 513 and be refused.
  if (!ids_present(o.session_id, m.object_id) || n == 0 || n > 255 || k > 255 || 48 + n + k > 512) return false;
  std::array<std::uint8_t, 12> ext{};
  ext[0] = m.version;
  ext[1] = m.reserved8;
  ext[2] = m.digest_algorithm;
  ext[3] = m.burst_blocks;
  put_be(ext.data() + 4, m.feature_flags);
  put_be(ext.data() + 8, m.reserved32);
  std::array<std::uint8_t, 48 + 255 + 255> payload{};
  // The fixed part is 2 + 4 + 8 + 32 + 1 + 1 = 48 bytes, with put_be returning the position after
  // what it wrote. The reader uses fixed offsets, so a field of another width would shift
  // everything behind it.
  std::uint8_t* p = put_be(payload.data(), m.block_size);
  p = put_be(p, m.block_count);
  p = put_be(p, m.file_size);
  p = std::copy(m.sha256.begin(), m.sha256.end(), p);
  *p++ = static_cast<std::uint8_t>(n);
  *p++ = static_cast<std::uint8_t>(k);
  p = std::copy(m.file_name.begin(), m.file_name.end(), p);
  std::copy(m.media_type.begin(), m.media_type.end(), p);
  auto v = base_view(Tdn2PacketType::zvk_file_offer, kRequestFlags, addressee, o.session_id, m.object_id);
  v.extension = ext;
  v.payload = std::span<const std::uint8_t>(payload.data(), 48 + n + k);
  return encode_tdn2_packet(v, out);
}

bool encode_zvk_file_offer_reply_tdn2(std::string_view addressee, const ZvkFileOfferReply& r, PacketBuffer& out) {
  // This packet has no place for a round and the reader fills in 0, so any other value would be
  // lost on the way.
  if (!ids_present(r.session_id, r.object_id) || r.summary.round != 0) return false;
  // Byte 3 is never set and stays zero; the reader refuses the packet otherwise.
  std::array<std::uint8_t, 8> ext{};
  ext[0] = r.result;
  ext[1] = r.reserved;
  ext[2] = r.burst_blocks;
  put_be(ext.data() + 4, r.retry_after_ms);
  auto v = base_view(Tdn2PacketType::zvk_file_offer_reply, kReplyFlags, addressee, r.session_id, r.object_id);
  v.fragment_index = r.summary.first_missing;
  v.fragment_count = r.summary.selective_bitmap;
  v.extension = ext;
  return encode_tdn2_packet(v, out);
}

bool encode_zvk_file_data_tdn2(std::string_view addressee, const ZvkFileData& d, PacketBuffer& out) {
  if (!ids_present(d.session_id, d.object_id) || d.bytes.empty()) return false;
  auto v = base_view(Tdn2PacketType::zvk_file_block, kDataFlags, addressee, d.session_id, d.object_id);
  v.fragment_index = d.block_index;
  // The count field carries the block's check value here. The number of blocks travels in the
  // offer.
  v.fragment_count = d.check;
  v.payload = d.bytes;
  return encode_tdn2_packet(v, out);
}

bool encode_zvk_file_poll_tdn2(std::string_view addressee, const ZvkFilePoll& p, PacketBuffer& out) {
  // Round 0 is what the summary of an offer reply holds, so a poll may not use it; the reader
  // refuses it as well.
  if (!ids_present(p.session_id, p.object_id) || p.round == 0) return false;
  auto v = base_view(Tdn2PacketType::zvk_file_poll, kRequestFlags, addressee, p.session_id, p.object_id);
  v.fragment_index = p.round;
  return encode_tdn2_packet(v, out);
}

bool encode_zvk_file_status_tdn2(std::string_view addressee, const ZvkFileStatus& s, PacketBuffer& out) {
  if (!ids_present(s.session_id, s.object_id) || s.summary.round == 0) return false;
  // Result, three zero bytes, round at 4, retry delay at 8. The round goes here because the
  // summary's other two values already fill both fragment fields.
  std::array<std::uint8_t, 12> ext{};
  ext[0] = s.result;
  put_be(ext.data() + 4, s.summary.round);
  put_be(ext.data() + 8, s.retry_after_ms);
  auto v = base_view(Tdn2PacketType::zvk_file_status, kReplyFlags, addressee, s.session_id, s.object_id);
  v.fragment_index = s.summary.first_missing;
  v.fragment_count = s.summary.selective_bitmap;
  v.extension = ext;
  return encode_tdn2_packet(v, out);
}

bool encode_zvk_file_finish_tdn2(std::string_view addressee, const ZvkFileFinish& f, PacketBuffer& out) {
  if (!ids_present(f.session_id, f.object_id)) return false;
  auto v = base_view(Tdn2PacketType::zvk_file_finish, kRequestFlags, addressee, f.session_id, f.object_id);
  // Sent straight from the message without a copy; the reader accepts exactly 8 bytes.
  v.extension = f.digest_prefix;
  return encode_tdn2_packet(v, out);
}

bool encode_zvk_file_finish_reply_tdn2(std::string_view addressee, const ZvkFileFinishReply& r, PacketBuffer& out) {
  if (!ids_present(r.session_id, r.object_id)) return false;
  std::array<std::uint8_t, 8> ext{};
  ext[0] = r.result;
  put_be(ext.data() + 4, r.retry_after_ms);
  auto v = base_view(Tdn2PacketType::zvk_file_finish_reply, kReplyFlags, addressee, r.session_id, r.object_id);
  v.extension = ext;
  return encode_tdn2_packet(v, out);
}

bool encode_zvk_file_abort_tdn2(std::string_view addressee, const ZvkFileAbort& a, PacketBuffer& out) {
  if (!ids_present(a.session_id, a.object_id)) return false;
  auto v = base_view(Tdn2PacketType::zvk_file_abort, kRequestFlags, addressee, a.session_id, a.object_id);
  v.fragment_index = a.reason;
  return encode_tdn2_packet(v, out);
}

bool encode_zvk_file_abort_reply_tdn2(std::string_view addressee, const ZvkFileAbortReply& r, PacketBuffer& out) {
  if (!ids_present(r.session_id, r.object_id)) return false;
  std::array<std::uint8_t, 4> ext{};
  ext[0] = r.result;
  auto v = base_view(Tdn2PacketType::zvk_file_abort_reply, kReplyFlags, addressee, r.session_id, r.object_id);
  v.extension = ext;
  return encode_tdn2_packet(v, out);
}

bool encode_zvk_file_message_tdn2(std::string_view addressee, const ZvkFileMessage& m, PacketBuffer& out) {
  // The case numbers follow the order of the alternatives in ZvkFileMessage, so a change there
  // must be repeated here. The default also catches a variant left valueless by an exception.
  switch (m.index()) {
    case 0: return encode_zvk_file_offer_tdn2(addressee, std::get<0>(m), out);
    case 1: return encode_zvk_file_offer_reply_tdn2(addressee, std::get<1>(m), out);
    case 2: return encode_zvk_file_data_tdn2(addressee, std::get<2>(m), out);
    case 3: return encode_zvk_file_poll_tdn2(addressee, std::get<3>(m), out);
    case 4: return encode_zvk_file_status_tdn2(addressee, std::get<4>(m), out);
    case 5: return encode_zvk_file_finish_tdn2(addressee, std::get<5>(m), out);
    case 6: return encode_zvk_file_finish_reply_tdn2(addressee, std::get<6>(m), out);
    case 7: return encode_zvk_file_abort_tdn2(addressee, std::get<7>(m), out);
    case 8: return encode_zvk_file_abort_reply_tdn2(addressee, std::get<8>(m), out);
    default: return false;
  }
}

bool decode_zvk_file_offer_tdn2(const Tdn2PacketView& v, ZvkFileOffer& out) {
  // More than 48 bytes means that the length bytes at 46 and 47 can be read and at least one name
  // byte follows.
  if (v.type != Tdn2PacketType::zvk_file_offer || v.extension.size() != 12 || v.payload.size() <= 48) return false;
  const std::uint8_t* p = v.payload.data();
  const std::size_t n = p[46];
  const std::size_t k = p[47];
  // The two lengths must account for the whole payload: n = 8 and k = 10 need exactly 66 bytes.
  // This keeps both string copies below within bounds and refuses trailing bytes.
  if (n == 0 || v.payload.size() != 48 + n + k) return false;
  ZvkFileOffer o;
  o.session_id = v.session_id;
  auto& m = o.manifest;
  m.object_id = v.object_id;
  m.version = v.extension[0];
  m.reserved8 = v.extension[1];
  m.digest_algorithm = v.extension[2];
  m.burst_blocks = v.extension[3];
  m.feature_flags = get_be<std::uint32_t>(v.extension.data() + 4);
  m.reserved32 = get_be<std::uint32_t>(v.extension.data() + 8);
  m.block_size = get_be<std::uint16_t>(p);
  m.block_count = get_be<std::uint32_t>(p + 2);
  m.file_size = get_be<std::uint64_t>(p + 6);
  std::copy_n(p + 14, 32, m.sha256.begin());
  m.file_name.assign(reinterpret_cast<const char*>(p + 48), n);
  m.media_type.assign(reinterpret_cast<const char*>(p + 48 + n), k);
  out = std::move(o);
  return true;
}

bool decode_zvk_file_offer_reply_tdn2(const Tdn2PacketView& v, ZvkFileOfferReply& out) {
  // The size test comes first because it guards the indexing after it. Byte 1 is passed on as the
  // reserved value, whereas byte 3 must be zero.
  if (v.type != Tdn2PacketType::zvk_file_offer_reply || v.extension.size() != 8 ||
      v.extension[0] > kZvkOfferResultMax || v.extension[3] != 0) {
    return false;
  }
  // Values are matched by member order, and several share a type, so reordering the struct could
  // swap them without a compile error. The inner braces are round, first missing, bitmap.
  out = ZvkFileOfferReply{v.session_id, v.object_id, v.extension[0], v.extension[1], v.extension[2],
                          {0, v.fragment_index, v.fragment_count}, get_be<std::uint32_t>(v.extension.data() + 4)};
  return true;
}

bool decode_zvk_file_data_tdn2(const Tdn2PacketView& v, ZvkFileData& out) {
  if (v.type != Tdn2PacketType::zvk_file_block || !v.extension.empty() || v.payload.empty()) return false;
  out.session_id = v.session_id;
  out.object_id = v.object_id;
  out.block_index = v.fragment_index;
  out.check = v.fragment_count;
  // Copies the block, so the record does not depend on the packet's bytes staying alive.
  out.bytes.assign(v.payload.begin(), v.payload.end());
  return true;
}

bool decode_zvk_file_poll_tdn2(const Tdn2PacketView& v, ZvkFilePoll& out) {
  if (v.type != Tdn2PacketType::zvk_file_poll || v.fragment_index == 0) return false;
  out = ZvkFilePoll{v.session_id, v.object_id, v.fragment_index};
  return true;
}

bool decode_zvk_file_status_tdn2(const Tdn2PacketView& v, ZvkFileStatus& out) {
  if (v.type != Tdn2PacketType::zvk_file_status || v.extension.size() != 12 ||
      v.extension[0] > kZvkStatusResultMax || !zero_bytes(v.extension.subspan(1, 3))) {
    return false;
  }
  // Tested before out is written, so a refused status leaves the caller's record as it was.
  const std::uint32_t round = get_be<std::uint32_t>(v.extension.data() + 4);
  if (round == 0) return false;
  out = ZvkFileStatus{v.session_id, v.object_id, v.extension[0], {round, v.fragment_index, v.fragment_count},
                      get_be<std::uint32_t>(v.extension.data() + 8)};
  return true;
}

bool decode_zvk_file_finish_tdn2(const Tdn2PacketView& v, ZvkFileFinish& out) {
  if (v.type != Tdn2PacketType::zvk_file_finish || v.extension.size() != 8) return false;
  out.session_id = v.session_id;
  out.object_id = v.object_id;
  std::copy_n(v.extension.begin(), 8, out.digest_prefix.begin());
  return true;
}

bool decode_zvk_file_finish_reply_tdn2(const Tdn2PacketView& v, ZvkFileFinishReply& out) {
  if (v.type != Tdn2PacketType::zvk_file_finish_reply || v.extension.size() != 8 ||
      v.extension[0] > kZvkFinishResultMax || !zero_bytes(v.extension.subspan(1, 3))) {
    return false;
  }
  out = ZvkFileFinishReply{v.session_id, v.object_id, v.extension[0], get_be<std::uint32_t>(v.extension.data() + 4)};
  return true;
}

bool decode_zvk_file_abort_tdn2(const Tdn2PacketView& v, ZvkFileAbort& out) {
  // The 16-bit reason travels in a 32-bit field. Without this bound the cast below would turn
  // 65536 into 0, a different reason.
  if (v.type != Tdn2PacketType::zvk_file_abort || v.fragment_index > 65535) return false;
  out = ZvkFileAbort{v.session_id, v.object_id, static_cast<std::uint16_t>(v.fragment_index)};
  return true;
}

bool decode_zvk_file_abort_reply_tdn2(const Tdn2PacketView& v, ZvkFileAbortReply& out) {
  if (v.type != Tdn2PacketType::zvk_file_abort_reply || v.extension.size() != 4 ||
      v.extension[0] > kZvkAbortResultMax || !zero_bytes(v.extension.subspan(1, 3))) {
    return false;
  }
  out = ZvkFileAbortReply{v.session_id, v.object_id, v.extension[0]};
  return true;
}

namespace {

// Reads into a fresh record and assigns the variant only on success, which is how the old value
// survives a refusal. Assigning a T also makes that alternative the active one.
template <typename T>
bool read_into(const Tdn2PacketView& v, ZvkFileMessage& out, bool (*reader)(const Tdn2PacketView&, T&)) {
  T record{};
  if (!reader(v, record)) return false;
  out = std::move(record);
  return true;
}

}  // namespace

bool decode_zvk_file_message_tdn2(const Tdn2PacketView& v, ZvkFileMessage& out) {
  // Each reader tests the type again, so a case paired with the wrong reader would return false,
  // not a misread record.
  switch (v.type) {
    case Tdn2PacketType::zvk_file_offer: return read_into<ZvkFileOffer>(v, out, decode_zvk_file_offer_tdn2);
    case Tdn2PacketType::zvk_file_offer_reply:
      return read_into<ZvkFileOfferReply>(v, out, decode_zvk_file_offer_reply_tdn2);
    case Tdn2PacketType::zvk_file_block: return read_into<ZvkFileData>(v, out, decode_zvk_file_data_tdn2);
    case Tdn2PacketType::zvk_file_poll: return read_into<ZvkFilePoll>(v, out, decode_zvk_file_poll_tdn2);
    case Tdn2PacketType::zvk_file_status: return read_into<ZvkFileStatus>(v, out, decode_zvk_file_status_tdn2);
    case Tdn2PacketType::zvk_file_finish: return read_into<ZvkFileFinish>(v, out, decode_zvk_file_finish_tdn2);
    case Tdn2PacketType::zvk_file_finish_reply:
      return read_into<ZvkFileFinishReply>(v, out, decode_zvk_file_finish_reply_tdn2);
    case Tdn2PacketType::zvk_file_abort: return read_into<ZvkFileAbort>(v, out, decode_zvk_file_abort_tdn2);
    case Tdn2PacketType::zvk_file_abort_reply:
      return read_into<ZvkFileAbortReply>(v, out, decode_zvk_file_abort_reply_tdn2);
    default: return false;
  }
}

}  // namespace tandrel::transport::ax25
