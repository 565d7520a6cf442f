/*
 * Works out how long a file transfer occupies the channel by building the messages it would send
 * and counting their symbols. The block size is chosen from the speed, and from it follow the
 * number of blocks and the length of the last one. Each kind of message is then encoded and timed
 * once, and the times are multiplied by how often it occurs. Nothing is transmitted and no state
 * is kept between calls.
 */
#include "core/fsq/fsq_file_airtime.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/fsq/multi_channel_session.h"
#include "core/fsq/zvk_file_adapter.h"

namespace tandrel {
namespace {

// Beyond its symbols a transmission holds the PTT lead and tail and the
// modem's run-in, and the other station's turn starts a little after it:
// about a second in all, as two stations on one channel measure it.
constexpr double kTransmissionOverheadSeconds = 1.0;

}  // namespace

// The fraction is dropped at the end, and the recommended size caps the result in both cases.
std::uint16_t fsq_file_block_bytes(std::optional<FsqMode> mode) {
  const std::size_t recommended = transport::fsq_legacy::zvk_file_fsq_recommended_block_bytes(kFsqServiceTextLimit);
  double block = std::min<double>(static_cast<double>(recommended), 64.0);
  if (mode) {
    const double s = fsq_mode_info(*mode).baud;
    // At 3 baud the formula gives about 11, raised to 32; at 4.5 baud it gives 37; at 6 baud 62.7,
    // cut to 62.
    if (s > 0.0) block = std::min(static_cast<double>(recommended), std::max(32.0, ((30.0 * s - 30.0) / 7.0) * 4.0 - 23.0));
  }
  return static_cast<std::uint16_t>(std::trunc(block));
}

std::optional<FsqFileAirtime> fsq_file_airtime(FsqMode mode, std::uint64_t file_size, std::string_view file_name,
                                               std::string_view media_type, std::string_view sender,
                                               std::string_view receiver) {
  FsqFileAirtime out;
  out.mode = mode;
  out.block_bytes = fsq_file_block_bytes(mode);
  // Rejecting an empty file here also protects the subtraction of one block below.
  if (file_size == 0 || out.block_bytes == 0) return std::nullopt;
  const auto count = transport::zvk_file_block_count_for(file_size, out.block_bytes);
  if (!count) return std::nullopt;
  out.blocks = *count;
  const double baud = fsq_mode_info(mode).baud;
  // One message from `from` to `to`, framed as the session sends it.
  const auto seconds = [&](const transport::ZvkFileMessage& message, std::string_view from,
                           std::string_view to) -> std::optional<double> {
    const std::optional<std::string> text = transport::fsq_legacy::encode_zvk_file_fsq(message, kFsqServiceTextLimit);
    if (!text) return std::nullopt;
    std::string frame(from);
    frame += ":00";
    frame += to;
    frame += ' ';
    frame += *text;
    // A frame of 90 symbols at 4.5 baud takes 20 seconds, 21 with the overhead.
    return static_cast<double>(fsq_varicode_symbols(frame)) / baud + kTransmissionOverheadSeconds;
  };
  transport::ZvkFileOffer offer;
  offer.manifest.file_name = std::string(file_name);
  offer.manifest.media_type = std::string(media_type);
  offer.manifest.file_size = file_size;
  offer.manifest.block_size = out.block_bytes;
  offer.manifest.block_count = out.blocks;
  const auto offered = seconds(offer, sender, receiver);
  const auto accepted = seconds(transport::ZvkFileOfferReply{}, receiver, sender);
  transport::ZvkFileData full;
  // The file's contents are not known here, so zeros fill the blocks.
  full.bytes.assign(out.block_bytes, 0);
  transport::ZvkFileData last;
  // What the full blocks leave over: 100 bytes in blocks of 37 make three blocks, the last holding
  // 26.
  last.bytes.assign(static_cast<std::size_t>(file_size - std::uint64_t{out.block_bytes} * (out.blocks - 1)), 0);
  const auto block = seconds(full, sender, receiver);
  const auto lastBlock = seconds(last, sender, receiver);
  const auto asked = seconds(transport::ZvkFilePoll{}, sender, receiver);
  const auto told = seconds(transport::ZvkFileStatus{}, receiver, sender);
  const auto finished = seconds(transport::ZvkFileFinish{}, sender, receiver);
  const auto closed = seconds(transport::ZvkFileFinishReply{}, receiver, sender);
  // One message that cannot be encoded within the text limit leaves the whole estimate empty.
  if (!offered || !accepted || !block || !lastBlock || !asked || !told || !finished || !closed) return std::nullopt;
  // Rounds up, since a last short burst is asked about too: 5 blocks take 2 rounds.
  const std::uint32_t rounds = (out.blocks + kFsqFileBurstBlocks - 1) / kFsqFileBurstBlocks;
  out.offer_seconds = *offered + *accepted;
  out.blocks_seconds = *block * (out.blocks - 1) + *lastBlock + (*asked + *told) * rounds;
  out.finish_seconds = *finished + *closed;
  return out;
}

}  // namespace tandrel
