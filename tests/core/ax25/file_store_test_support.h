/*
 * Builds a synthetic file whose manifest agrees with its bytes, so a test can announce it and then
 * cut out blocks in whatever order it wants to deliver them; equal arguments give equal bytes and
 * an equal hash. A separate helper counts the blocks marked as held in a resume state.
 */
#pragma once

// Fixtures for the transfer-store tests: a file's bytes with the manifest
// that announces it, and block-by-block delivery.

#include "core/ax25/file_store.h"
#include "core/ax25/sha256.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tandrel::transport::ax25::testing {

struct TestFile {
  std::vector<std::uint8_t> bytes;
  Ax25FileManifest manifest;

  std::span<const std::uint8_t> block(std::uint32_t index) const {
    const std::size_t start = std::size_t{index} * manifest.block_size;
    return std::span(bytes).subspan(start, block_length(manifest, index));
  }
};

inline TestFile make_file(std::size_t size, std::uint16_t block_size, std::uint32_t transfer_id = 0x1A,
                          std::string sender = "K1ABC-7", std::string name = "report.txt", std::uint8_t seed = 1) {
  TestFile file;
  file.bytes.resize(size);
  for (std::size_t i = 0; i < size; ++i) file.bytes[i] = static_cast<std::uint8_t>((i * 131 + seed * 17 + i / 7) & 0xFF);
  file.manifest.sender = std::move(sender);
  file.manifest.session_id = 5;
  file.manifest.transfer_id = transfer_id;
  file.manifest.name = std::move(name);
  file.manifest.media_type = "text/plain";
  file.manifest.size = size;
  file.manifest.block_size = block_size;
  // Rounds up so that a short last block is counted: size 10 with block_size 4 gives 13 / 4 = 3
  // blocks. An empty file gets 0 blocks, and block_size must not be zero.
  file.manifest.block_count = static_cast<std::uint32_t>((size + block_size - 1) / block_size);
  file.manifest.sha256 = sha256(file.bytes);
  return file;
}

inline std::size_t held_count(const Ax25ResumeState& state) {
  std::size_t n = 0;
  for (bool b : state.held) n += b ? 1 : 0;
  return n;
}

}  // namespace tandrel::transport::ax25::testing
