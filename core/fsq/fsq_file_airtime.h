#pragma once

// How FSQ carries a file, in figures: the size of its blocks at a mode, and
// the air time a whole transfer between two stations takes, from the offer
// to the answer to the sender's closing message. The air, not the program,
// sets these: every message of a transfer is one transmission of its own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/fsq/fsq_mode.h"

namespace tandrel {

// The longest text one Zvk file, mail or receipt message may take on FSQ.
inline constexpr std::size_t kFsqServiceTextLimit = 2048;
// Blocks the sender sends before it asks which of them arrived.
inline constexpr std::uint8_t kFsqFileBurstBlocks = 4;

// The block size of a file sent at `mode`: what a block holds grows with
// the speed, from 32 bytes at the slowest modes; without a mode, 64 bytes.
std::uint16_t fsq_file_block_bytes(std::optional<FsqMode> mode);

struct FsqFileAirtime {
  FsqMode mode = FsqMode::fsq3;  // the speed the figures are for
  std::uint32_t blocks = 0;
  std::uint16_t block_bytes = 0;
  double offer_seconds = 0.0;   // the offer and its answer
  double blocks_seconds = 0.0;  // every block, and the sender's questions with their answers
  double finish_seconds = 0.0;  // the closing message and its answer
  double total_seconds() const { return offer_seconds + blocks_seconds + finish_seconds; }
};

// The air time of a file of `file_size` bytes named `file_name`, of the
// media type the offer names, sent by `sender` to `receiver` at `mode` with
// nothing lost on the way; empty for an empty file or one that does not fit
// the service's limits.
std::optional<FsqFileAirtime> fsq_file_airtime(FsqMode mode, std::uint64_t file_size, std::string_view file_name,
                                               std::string_view media_type, std::string_view sender,
                                               std::string_view receiver);

}  // namespace tandrel
