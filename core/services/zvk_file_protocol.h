#pragma once

// The nine Zvk file messages as bearer-independent records, the manifest and
// receive summary they carry, their result codes, and the pure helpers both
// ends of a transfer and every bearer form share.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tandrel::transport {

struct ZvkFileManifest {
  std::uint32_t object_id = 0;
  std::uint8_t version = 1;
  std::uint8_t reserved8 = 0;
  std::string file_name;
  std::string media_type;
  std::uint64_t file_size = 0;
  std::uint16_t block_size = 0;
  std::uint32_t block_count = 0;
  std::array<std::uint8_t, 32> sha256{};
  std::uint8_t digest_algorithm = 1;
  std::uint8_t burst_blocks = 16;
  std::uint32_t feature_flags = 0;
  std::uint32_t reserved32 = 0;
};

bool operator==(const ZvkFileManifest& a, const ZvkFileManifest& b);

struct ZvkFileManifestLimits {
  std::uint64_t max_file_size = 10485760;
  std::uint16_t max_block_size = 1024;
  std::uint64_t max_name_length = 120;
  std::uint64_t max_media_type_length = 127;
};

struct ZvkFileReceiveSummary {
  std::uint32_t round = 0;
  std::uint32_t first_missing = 0;
  std::uint32_t selective_bitmap = 0;
  friend bool operator==(const ZvkFileReceiveSummary&, const ZvkFileReceiveSummary&) = default;
};

enum class ZvkFileOfferResult : std::uint8_t {
  accepted = 0,
  busy = 1,
  unsupported_version = 2,
  unsupported_digest = 3,
  unsupported_features = 4,
  invalid_manifest = 5,
  too_large = 6,
  no_room = 7,
  declined = 8,
  busy_elsewhere = 9,
  session_conflict = 10,
  storage_failure = 11,
};
inline constexpr std::uint8_t kZvkOfferResultMax = 11;

enum class ZvkFileStatusResult : std::uint8_t {
  receiving = 0,
  wait = 1,
  cancelled = 2,
  storage_failure = 3,
  unknown_session = 4,
  protocol_violation = 5,
};
inline constexpr std::uint8_t kZvkStatusResultMax = 5;

enum class ZvkFileFinishResult : std::uint8_t {
  finalizing = 0,
  complete = 1,
  incomplete = 2,
  digest_mismatch = 3,
  storage_failure = 4,
  unknown = 5,
  ended = 6,
  invalid = 7,
};
inline constexpr std::uint8_t kZvkFinishResultMax = 7;

enum class ZvkFileAbortResult : std::uint8_t {
  aborted = 0,
  already_complete = 1,
  unknown = 2,
  expired = 3,
  invalid = 5,
};
inline constexpr std::uint8_t kZvkAbortResultMax = 5;

struct ZvkFileOffer {
  std::uint32_t session_id = 0;
  ZvkFileManifest manifest;
};

// Result fields are kept as raw bytes: a peer may send a code this station
// does not know, and the readers bound them.
struct ZvkFileOfferReply {
  std::uint32_t session_id = 0;
  std::uint32_t object_id = 0;
  std::uint8_t result = 0;  // ZvkFileOfferResult
  std::uint8_t reserved = 0;
  std::uint8_t burst_blocks = 0;
  ZvkFileReceiveSummary summary;
  std::uint32_t retry_after_ms = 0;
};

struct ZvkFileData {
  std::uint32_t session_id = 0;
  std::uint32_t object_id = 0;
  std::uint32_t block_index = 0;
  std::uint32_t check = 0;
  std::vector<std::uint8_t> bytes;
};

struct ZvkFilePoll {
  std::uint32_t session_id = 0;
  std::uint32_t object_id = 0;
  std::uint32_t round = 0;
};

struct ZvkFileStatus {
  std::uint32_t session_id = 0;
  std::uint32_t object_id = 0;
  std::uint8_t result = 0;  // ZvkFileStatusResult
  ZvkFileReceiveSummary summary;
  std::uint32_t retry_after_ms = 0;
};

struct ZvkFileFinish {
  std::uint32_t session_id = 0;
  std::uint32_t object_id = 0;
  std::array<std::uint8_t, 8> digest_prefix{};
};

struct ZvkFileFinishReply {
  std::uint32_t session_id = 0;
  std::uint32_t object_id = 0;
  std::uint8_t result = 0;  // ZvkFileFinishResult
  std::uint32_t retry_after_ms = 0;
};

struct ZvkFileAbort {
  std::uint32_t session_id = 0;
  std::uint32_t object_id = 0;
  std::uint16_t reason = 0;
};

struct ZvkFileAbortReply {
  std::uint32_t session_id = 0;
  std::uint32_t object_id = 0;
  std::uint8_t result = 0;  // ZvkFileAbortResult
};

// The index is the message number of every bearer form.
using ZvkFileMessage = std::variant<ZvkFileOffer, ZvkFileOfferReply, ZvkFileData, ZvkFilePoll, ZvkFileStatus,
                                    ZvkFileFinish, ZvkFileFinishReply, ZvkFileAbort, ZvkFileAbortReply>;

std::uint32_t zvk_crc32c(std::span<const std::uint8_t> bytes);
std::uint32_t zvk_file_data_crc(std::uint32_t session_id, std::uint32_t object_id, std::uint32_t block_index,
                                std::span<const std::uint8_t> bytes);
bool zvk_file_filename_safe(std::string_view name);
std::optional<std::uint32_t> zvk_file_block_count_for(std::uint64_t file_size, std::uint16_t block_size);
std::uint32_t zvk_file_expected_block_length(std::uint64_t file_size, std::uint16_t block_size,
                                             std::uint32_t block_count, std::uint32_t index);
ZvkFileOfferResult validate_zvk_file_manifest(const ZvkFileManifest& manifest, const ZvkFileManifestLimits& limits);
bool zvk_file_data_valid(const ZvkFileData& data, std::uint32_t session_id, const ZvkFileManifest& manifest);
std::uint32_t zvk_file_first_missing(const std::vector<bool>& held);
std::uint32_t zvk_file_selective_bitmap(const std::vector<bool>& held, std::uint32_t start);
ZvkFileReceiveSummary zvk_file_receive_summary(const std::vector<bool>& held, std::uint32_t round);
std::string zvk_file_message_words(const ZvkFileMessage& message);

// The first-missing search from a known lower bound: every entry below `from`
// is known to be held. Lets long-lived holders keep a cursor instead of
// scanning from block 0 on every call.
std::uint32_t zvk_file_first_missing_from(const std::vector<bool>& held, std::uint32_t from);

}  // namespace tandrel::transport
