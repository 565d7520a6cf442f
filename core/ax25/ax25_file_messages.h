#pragma once

// The four TDN2 packet types of the native file transfer (offer, block,
// acknowledgement, completion): what their ids, extensions and payloads carry,
// the rules an offered file must meet, and the whole-file digest. The first id
// is always the sender's session id and the second the transfer id. Group
// names are the endpoint's choice and are passed in; empty means none.

#include "core/ax25/file_store.h"
#include "core/ax25/packet_buffer.h"
#include "core/ax25/sha256.h"
#include "core/ax25/tdn2_packet.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tandrel::transport::ax25 {

enum class FileRejectReason : std::uint32_t {
  not_accepting = 1,
  malformed = 2,
  too_large = 3,
  no_room = 4,
  storage_failed = 5,
  conflicting_manifest = 6,
  hash_mismatch = 7,
};

inline constexpr std::uint64_t kMaxNativeFileBytes = 10485760;
inline constexpr std::uint16_t kMinNativeFileBlockBytes = 64;
inline constexpr std::uint32_t kMaxNativeFileBlocks = 262144;
inline constexpr std::uint8_t kMaxNativeFileGroupBlocks = 32;
inline constexpr std::uint8_t kMaxNativeFileParityBlocks = 16;
inline constexpr std::size_t kFileOfferFixedBytes = 54;
inline constexpr std::size_t kMaxFileNameBytes = 128;
inline constexpr std::size_t kMaxFileContentTypeBytes = 96;
inline constexpr std::string_view kDefaultOfferedFileName = "tandrel-file.bin";

// Size, block size and count, and parity group shape within the transfer's limits.
bool valid_file_geometry(const Ax25FileManifest& manifest);
// 1..128 bytes of UTF-8 without line breaks, controls, path separators or
// direction-changing marks, which could make a shown name lie.
bool valid_filename_text(std::string_view name);
// 1..96 printable ASCII bytes without spaces.
bool valid_file_content_type(std::string_view content_type);
// The name a file submitted without one is offered under.
std::string_view offered_file_name(std::string_view name);
// SHA-256 of the whole source, read in pieces of at most 64 KiB.
bool hash_file_source(const IAx25FileSource& source, Sha256Digest& out);

// Parity groups: ceil(block_count / group) of them; 0 when the group size is 0.
std::uint32_t file_group_count(const Ax25FileManifest& manifest);
// The first block of group `group` and one past its last.
std::uint32_t file_group_first(const Ax25FileManifest& manifest, std::uint32_t group);
std::uint32_t file_group_end(const Ax25FileManifest& manifest, std::uint32_t group);

// Offer payload: the manifest's geometry, digest, name and content type.
// False when the manifest breaks a rule above.
bool encode_file_offer_payload(const Ax25FileManifest& manifest, std::vector<std::uint8_t>& out);
// Fills the offered fields of `out` (sender, session and transfer ids are the
// caller's); on failure `reason` says which rejection to send.
bool decode_file_offer_payload(std::span<const std::uint8_t> payload, Ax25FileManifest& out,
                               FileRejectReason& reason);
// The whole offer packet; id 4 carries the block count.
bool encode_file_offer_packet(const Ax25FileManifest& manifest, std::string_view group, PacketBuffer& out);

// A data or parity block. For a data block `index` is the block index and
// `group_first` the first block of its group; for a parity block `index` is
// the group's first block and `parity_index` the row within the group.
struct FileBlockMessage {
  std::uint32_t session_id = 0;
  std::uint32_t transfer_id = 0;
  bool parity = false;
  std::uint32_t index = 0;
  std::uint32_t group_first = 0;
  std::uint32_t parity_index = 0;
  std::uint32_t crc = 0;       // as carried; checked by `crc_matches`
  std::uint16_t length = 0;    // data blocks only: the length the sender wrote
  std::span<const std::uint8_t> bytes{};
  bool crc_matches = false;
  bool length_matches = false;  // data blocks: `length` equals the payload size
};

bool encode_file_block_packet(const FileBlockMessage& block, std::string_view group, PacketBuffer& out);
// Reads a decoded type-7 packet; false for any other shape.
bool read_file_block_packet(const Tdn2PacketView& packet, FileBlockMessage& out);

// An acknowledgement (contiguous count and the bitmap of the next 32 blocks)
// or a rejection with its reason.
struct FileAnswerMessage {
  std::uint32_t session_id = 0;
  std::uint32_t transfer_id = 0;
  bool rejection = false;
  std::uint32_t contiguous = 0;
  std::uint32_t bitmap = 0;
  FileRejectReason reason = FileRejectReason::malformed;
};

// The acknowledgement of what `held` (one flag per block) says has arrived.
FileAnswerMessage file_acknowledgement(std::uint32_t session_id, std::uint32_t transfer_id,
                                       const std::vector<bool>& held, std::uint32_t block_count);
bool encode_file_answer_packet(const FileAnswerMessage& answer, std::string_view group, PacketBuffer& out);
bool read_file_answer_packet(const Tdn2PacketView& packet, FileAnswerMessage& out);

// A completion request from the sender or the receiver's response, naming the
// file by the first 8 bytes of its digest.
struct FileCompletionMessage {
  std::uint32_t session_id = 0;
  std::uint32_t transfer_id = 0;
  bool response = false;
  std::array<std::uint8_t, 8> digest_prefix{};
};

std::array<std::uint8_t, 8> file_digest_prefix(const Sha256Digest& digest);
bool encode_file_completion_packet(const FileCompletionMessage& completion, std::string_view group,
                                   PacketBuffer& out);
bool read_file_completion_packet(const Tdn2PacketView& packet, FileCompletionMessage& out);

}  // namespace tandrel::transport::ax25
