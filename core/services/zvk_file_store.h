#pragma once

// Where a Zvk file-transfer manager keeps received files and reads sent ones.
// The manager holds no file bytes itself; it reaches storage only through
// these two interfaces.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/services/zvk_file_events.h"
#include "core/services/zvk_file_protocol.h"

namespace tandrel::transport {

// What every store call is given: the other station (lower-cased) and the
// manifest as offered. A store knows a transfer by peer, object id and the
// first eight digest bytes.
struct ZvkStoredManifest {
  std::string peer;
  ZvkFileManifest manifest;
};

struct ZvkResumeState {
  std::vector<bool> held_blocks;  // one per block; true where already stored
};

class IZvkTransferStore {
 public:
  virtual ~IZvkTransferStore() = default;
  virtual bool open_receive(const ZvkStoredManifest& stored, ZvkResumeState& resume) = 0;
  virtual bool write_block(const ZvkStoredManifest& stored, std::uint32_t index,
                           std::span<const std::uint8_t> bytes) = 0;
  virtual bool read_block(const ZvkStoredManifest& stored, std::uint32_t index, std::vector<std::uint8_t>& out) = 0;
  virtual bool finalize(const ZvkStoredManifest& stored, ZvkCompletedFile& completed) = 0;
  virtual bool lookup_completed(std::string_view peer, std::uint32_t object_id,
                                std::span<const std::uint8_t> digest_prefix, ZvkCompletedFile& completed) const = 0;
  virtual void abandon(const ZvkStoredManifest& stored) = 0;
  virtual void expire_partials(std::chrono::hours max_age) = 0;
  // Puts every block written so far for this transfer, and the record of
  // which blocks are held, on stable storage: a block is confirmed to the
  // sender only after this. A store that writes each block through has
  // nothing to do.
  virtual bool make_durable(const ZvkStoredManifest& stored) {
    (void)stored;
    return true;
  }
  // A store that keeps no reasons answers `failed`, never `none`.
  virtual ZvkStoreError last_error() const { return ZvkStoreError::failed; }
};

class IZvkFileSource {
 public:
  virtual ~IZvkFileSource() = default;
  virtual std::uint64_t size() const = 0;
  // Fills all of `out` from `offset`; false when that passes the end.
  virtual bool read(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
};

}  // namespace tandrel::transport
