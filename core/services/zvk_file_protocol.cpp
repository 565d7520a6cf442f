/*
 * Supplies the checks and the block arithmetic that both ends must compute alike, without keeping
 * any state. A manifest is accepted only if its block count follows from its file and block size,
 * and the expected length of a block is derived from those same fields. A data block is then
 * tested against that length and a CRC that also covers its ids and index. On the receiving side
 * the held blocks are condensed into the first gap and a 32-bit map that starts at it.
 */
#include "core/services/zvk_file_protocol.h"

#include <algorithm>
#include <array>

#include "core/ax25/big_endian.h"
#include "core/ax25/crc32c.h"

namespace tandrel::transport {

namespace {

// Invisible controls and direction overrides that could disguise a name.
bool refused_code_point_at(std::string_view name, std::size_t i) {
  // Goes through unsigned char because plain char may be signed, and then a byte such as 0xE2
  // would compare as negative.
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(name[k]); };
  // The tests on `left` keep the look-ahead inside the name when a lead byte stands at its end.
  const std::size_t left = name.size() - i;
  const unsigned char b0 = at(i);
  // These are UTF-8 sequences: C2 80 to C2 9F encode the controls U+0080 to U+009F, and D8 9C
  // below encodes the direction mark U+061C.
  if (b0 == 0xC2 && left >= 2) return at(i + 1) >= 0x80 && at(i + 1) <= 0x9F;
  if (b0 == 0xD8 && left >= 2) return at(i + 1) == 0x9C;
  if (b0 == 0xE2 && left >= 3) {
    const unsigned char b1 = at(i + 1);
    const unsigned char b2 = at(i + 2);
    // Covers U+200E, U+200F and U+202A to U+202E; the next line covers U+2066 to U+2069.
    if (b1 == 0x80) return b2 == 0x8E || b2 == 0x8F || (b2 >= 0xAA && b2 <= 0xAE);
    if (b1 == 0x81) return b2 >= 0xA6 && b2 <= 0xA9;
  }
  return false;
}

}  // namespace

bool operator==(const ZvkFileManifest& a, const ZvkFileManifest& b) {
  // Includes the reserved fields. The manager uses this to tell a repeated offer from a different
  // one under the same session id, so a field left out here would let two differing offers pass as
  // one.
  return a.object_id == b.object_id && a.version == b.version && a.reserved8 == b.reserved8 &&
         a.file_name == b.file_name && a.media_type == b.media_type && a.file_size == b.file_size &&
         a.block_size == b.block_size && a.block_count == b.block_count && a.sha256 == b.sha256 &&
         a.digest_algorithm == b.digest_algorithm && a.burst_blocks == b.burst_blocks &&
         a.feature_flags == b.feature_flags && a.reserved32 == b.reserved32;
}

std::uint32_t zvk_crc32c(std::span<const std::uint8_t> bytes) { return ax25::crc32c(bytes); }

// The ids, the index and the length are summed along with the bytes, so an undamaged block that
// carries the wrong index or session fails too.
std::uint32_t zvk_file_data_crc(std::uint32_t session_id, std::uint32_t object_id, std::uint32_t block_index,
                                std::span<const std::uint8_t> bytes) {
  // One run over the 16 header bytes and the block; blocks are small, so a
  // joined copy costs little and keeps one CRC routine for the whole system.
  std::vector<std::uint8_t> joined(16 + bytes.size());
  ax25::put_be<std::uint32_t>(joined.data(), session_id);
  ax25::put_be<std::uint32_t>(joined.data() + 4, object_id);
  ax25::put_be<std::uint32_t>(joined.data() + 8, block_index);
  ax25::put_be<std::uint32_t>(joined.data() + 12, static_cast<std::uint32_t>(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), joined.begin() + 16);
  return ax25::crc32c(joined);
}

bool zvk_file_filename_safe(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    // With a signed char, bytes from 0x80 up would be negative and refused here; as unsigned they
    // go on to the code point test.
    if (c < 0x20 || c == 0x7F) return false;
    switch (c) {
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        return false;
      default:
        break;
    }
    if (refused_code_point_at(name, i)) return false;
  }
  // The empty name was refused above, so back() is valid. Windows drops trailing spaces and dots,
  // which would store the file under another name.
  const char last = name.back();
  return last != ' ' && last != '.';
}

std::optional<std::uint32_t> zvk_file_block_count_for(std::uint64_t file_size, std::uint16_t block_size) {
  if (file_size == 0) return 0u;
  if (block_size == 0) return std::nullopt;
  // Rounds up without the overflow that adding block_size first could cause: 1024 bytes in blocks
  // of 1024 give 1023 / 1024 + 1 = 1, and 1025 bytes give 2.
  const std::uint64_t count = (file_size - 1) / block_size + 1;
  if (count >= (std::uint64_t{1} << 32)) return std::nullopt;
  return static_cast<std::uint32_t>(count);
}

// Gives the one length a block may have, or 0 if the index or the sizes do not fit together. For
// 2500 bytes in 3 blocks of 1024, blocks 0 and 1 have 1024 bytes and block 2 has 2500 - 2048 =
// 452.
std::uint32_t zvk_file_expected_block_length(std::uint64_t file_size, std::uint16_t block_size,
                                             std::uint32_t block_count, std::uint32_t index) {
  if (index >= block_count || block_size == 0) return 0;
  if (std::uint64_t{index} + 1 < block_count) return block_size;
  const std::uint64_t d = std::uint64_t{block_size} * (block_count - 1);
  if (d < file_size && file_size - d <= block_size) return static_cast<std::uint32_t>(file_size - d);
  return 0;
}

ZvkFileOfferResult validate_zvk_file_manifest(const ZvkFileManifest& m, const ZvkFileManifestLimits& limits) {
  // The order decides which refusal the peer hears. Version, digest and features come first, since
  // the remaining fields are judged by the rules of version 1.
  if (m.version != 1) return ZvkFileOfferResult::unsupported_version;
  if (m.digest_algorithm != 1) return ZvkFileOfferResult::unsupported_digest;
  if (m.feature_flags != 0) return ZvkFileOfferResult::unsupported_features;
  if (m.object_id == 0 || m.burst_blocks == 0) return ZvkFileOfferResult::invalid_manifest;
  if (!zvk_file_filename_safe(m.file_name)) return ZvkFileOfferResult::invalid_manifest;
  if (m.file_name.size() > limits.max_name_length || m.media_type.size() > limits.max_media_type_length) {
    return ZvkFileOfferResult::invalid_manifest;
  }
  if (m.file_size > limits.max_file_size) return ZvkFileOfferResult::too_large;
  if (m.file_size == 0) {
    if (m.block_size != 0 || m.block_count != 0) return ZvkFileOfferResult::invalid_manifest;
  } else {
    if (m.block_size == 0 || m.block_size > limits.max_block_size) return ZvkFileOfferResult::invalid_manifest;
    const auto count = zvk_file_block_count_for(m.file_size, m.block_size);
    // Block lengths are later derived from this count, so a count that disagrees with the sizes
    // has to stop here.
    if (!count || *count != m.block_count) return ZvkFileOfferResult::invalid_manifest;
  }
  return ZvkFileOfferResult::accepted;
}

// Session id 0 is not valid for data. The cheap comparisons come first and the CRC runs only on a
// block of the right length.
bool zvk_file_data_valid(const ZvkFileData& data, std::uint32_t session_id, const ZvkFileManifest& m) {
  if (data.session_id == 0 || data.session_id != session_id) return false;
  if (data.object_id != m.object_id) return false;
  if (data.block_index >= m.block_count || m.block_size == 0) return false;
  const std::uint32_t expected = zvk_file_expected_block_length(m.file_size, m.block_size, m.block_count, data.block_index);
  if (expected == 0 || data.bytes.size() != expected) return false;
  return data.check == zvk_file_data_crc(data.session_id, data.object_id, data.block_index, data.bytes);
}

std::uint32_t zvk_file_first_missing_from(const std::vector<bool>& held, std::uint32_t from) {
  std::size_t i = from;
  while (i < held.size() && held[i]) ++i;
  return static_cast<std::uint32_t>(i < held.size() ? i : held.size());
}

std::uint32_t zvk_file_first_missing(const std::vector<bool>& held) { return zvk_file_first_missing_from(held, 0); }

// Bit j stands for block start + j. With blocks 0, 1 and 3 of 5 held, the first missing block is 2
// and the map from there is binary 10: bit 0 for block 2 is clear, bit 1 for block 3 is set.
std::uint32_t zvk_file_selective_bitmap(const std::vector<bool>& held, std::uint32_t start) {
  std::uint32_t bits = 0;
  for (std::uint32_t j = 0; j < 32; ++j) {
    // Added in 64 bits so that a start near the top of the 32-bit range does not wrap round to
    // block 0.
    const std::uint64_t k = std::uint64_t{start} + j;
    if (k < held.size() && held[static_cast<std::size_t>(k)]) bits |= 1u << j;
  }
  return bits;
}

ZvkFileReceiveSummary zvk_file_receive_summary(const std::vector<bool>& held, std::uint32_t round) {
  ZvkFileReceiveSummary s;
  s.round = round;
  s.first_missing = zvk_file_first_missing(held);
  s.selective_bitmap = zvk_file_selective_bitmap(held, s.first_missing);
  return s;
}

std::string zvk_file_message_words(const ZvkFileMessage& message) {
  // The visitor needs an overload for each alternative of ZvkFileMessage; a message type added to
  // the variant without one does not compile.
  struct Words {
    std::string operator()(const ZvkFileOffer& m) const {
      return "file OFFER, " + std::to_string(m.manifest.file_size) + " B in " +
             std::to_string(m.manifest.block_count) + " blocks" + tail(m.manifest.object_id);
    }
    std::string operator()(const ZvkFileOfferReply& m) const { return "file OFFER REPLY" + tail(m.object_id); }
    std::string operator()(const ZvkFileData& m) const {
      return "file DATA block " + std::to_string(m.block_index) + ", " + std::to_string(m.bytes.size()) + " B" +
             tail(m.object_id);
    }
    std::string operator()(const ZvkFilePoll& m) const {
      return "file POLL round " + std::to_string(m.round) + tail(m.object_id);
    }
    std::string operator()(const ZvkFileStatus& m) const { return "file STATUS" + tail(m.object_id); }
    std::string operator()(const ZvkFileFinish& m) const { return "file FINISH" + tail(m.object_id); }
    std::string operator()(const ZvkFileFinishReply& m) const { return "file FINISH REPLY" + tail(m.object_id); }
    std::string operator()(const ZvkFileAbort& m) const { return "file ABORT" + tail(m.object_id); }
    std::string operator()(const ZvkFileAbortReply& m) const { return "file ABORT REPLY" + tail(m.object_id); }
    static std::string tail(std::uint32_t object_id) { return ", object " + std::to_string(object_id); }
  };
  return std::visit(Words{}, message);
}

}  // namespace tandrel::transport
