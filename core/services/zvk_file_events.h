#pragma once

// What a Zvk file-transfer manager reports to its host: one event record per
// step of a transfer, with the small records and codes it carries. Kept in
// its own header so hosts and event variants can name it without pulling in
// the whole manager.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::transport {

// Why the last store operation failed.
enum class ZvkStoreError : std::uint8_t {
  none = 0,
  failed = 1,  // no finer reason; what a store that keeps no reasons answers
  invalid_request = 2,
  no_room = 3,
  io_error = 4,
  incomplete = 5,
  digest_mismatch = 6,
  commit_failed = 7,
};

// Why an outgoing transfer failed.
enum class ZvkFileSenderFailureReason : std::uint8_t {
  none = 0,
  invalid_config = 1,
  offer_refused = 2,
  peer_silent = 3,
  no_progress = 4,
  receiver_cancelled = 5,
  receiver_storage_failed = 6,
  protocol_violation = 7,
  receiver_digest_failed = 8,
  object_unknown = 9,
  round_counter_exhausted = 10,
  source_unreadable = 11,
  transmitter_refused = 12,
  radio_stopped = 13,
  transmitter_failed = 14,
  offer_unanswered = 15,
  offer_never_sent = 16,
};

// A finished received file as the store kept it: on disk (`path`) or in
// memory (`content`).
struct ZvkCompletedFile {
  std::string name;
  std::string media_type;
  std::filesystem::path path;
  std::shared_ptr<std::vector<std::byte>> content;
  std::uint64_t size = 0;
};

enum class ZvkFileTransferEventType : std::uint8_t {
  outgoing_accepted = 0,
  outgoing_progress = 1,
  outgoing_completed = 2,
  outgoing_failed = 3,
  outgoing_cancelled = 4,
  outgoing_restarted = 5,
  incoming_started = 6,
  incoming_progress = 7,
  incoming_completed = 8,
  incoming_failed = 9,
  incoming_cancelled = 10,
  incoming_expired = 11,
};

// True for the events that end a transfer; these are never dropped from a
// full event queue.
constexpr bool zvk_file_event_is_final(ZvkFileTransferEventType type) {
  switch (type) {
    case ZvkFileTransferEventType::outgoing_completed:
    case ZvkFileTransferEventType::outgoing_failed:
    case ZvkFileTransferEventType::outgoing_cancelled:
    case ZvkFileTransferEventType::incoming_completed:
    case ZvkFileTransferEventType::incoming_failed:
    case ZvkFileTransferEventType::incoming_cancelled:
    case ZvkFileTransferEventType::incoming_expired:
      return true;
    default:
      return false;
  }
}

// Outcome of a cancelled send, carried in `cancel_outcome`.
inline constexpr std::uint8_t kZvkCancelSilent = 0;
inline constexpr std::uint8_t kZvkCancelAbortConfirmed = 1;
inline constexpr std::uint8_t kZvkCancelAbortAnsweredOtherwise = 2;
inline constexpr std::uint8_t kZvkCancelNoAnswer = 3;
inline constexpr std::uint8_t kZvkCancelSettledAtOnce = 4;

struct ZvkFileTransferEvent {
  ZvkFileTransferEventType type = ZvkFileTransferEventType::outgoing_progress;
  std::uint64_t transfer_id = 0;  // 0 for incoming events
  std::string station;
  std::string file_name;
  std::uint32_t session_id = 0;
  std::uint32_t object_id = 0;
  std::uint32_t blocks_done = 0;
  std::uint32_t block_count = 0;
  std::uint8_t failure_reason = 0;  // ZvkFileSenderFailureReason
  std::uint8_t store_error = 0;     // ZvkStoreError
  std::uint64_t file_size = 0;
  std::uint64_t bytes_transmitted = 0;
  std::uint8_t cancel_outcome = 0;
  ZvkCompletedFile completed;
  std::uint32_t blocks_on_air = 0;
  std::uint64_t data_transmitted = 0;
  std::uint64_t repeats_transmitted = 0;
  std::optional<double> rate;  // bytes per second
  std::uint8_t retries = 0;
  bool superseded = false;
  bool radio_stopped = false;
};

}  // namespace tandrel::transport
