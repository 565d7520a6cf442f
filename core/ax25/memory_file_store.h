#pragma once

// The transfer-store contract without a disk: partial and completed files live
// in memory for the life of the object.

#include "core/ax25/file_store.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace tandrel::transport::ax25 {

class MemoryAx25TransferStore : public IAx25TransferStore {
 public:
  // `max_bytes` bounds all partials together; `max_entries` bounds the
  // partials and, separately, the completed files. 0 is taken as 1.
  MemoryAx25TransferStore(std::uint64_t max_bytes, std::uint64_t max_entries);

  static std::string key(std::string_view sender, std::uint32_t transfer_id, std::span<const std::uint8_t> sha256);

  bool open_receive(const Ax25FileManifest& manifest, Ax25ResumeState& state) override;
  bool write_block(const Ax25FileManifest& manifest, std::uint32_t index,
                   std::span<const std::uint8_t> bytes) override;
  bool read_block(const Ax25FileManifest& manifest, std::uint32_t index, std::vector<std::uint8_t>& out) override;
  bool finalize(const Ax25FileManifest& manifest, Ax25CompletedFile& completed) override;
  bool lookup_completed(std::string_view sender, std::uint32_t transfer_id, std::span<const std::uint8_t> sha256,
                        Ax25CompletedFile& completed) const override;
  void abandon(const Ax25FileManifest& manifest) override;
  void expire_partials(std::chrono::hours max_age) override;
  Ax25TransferStoreError last_error() const override { return last_error_; }

  // The bytes of the file most recently finalized.
  const std::vector<std::uint8_t>& completed_bytes() const { return completed_bytes_; }

 private:
  struct Partial {
    Ax25FileManifest manifest;
    std::vector<std::uint8_t> bytes;
    std::vector<bool> held;
    std::chrono::steady_clock::time_point last_activity;
  };

  void take_off_total(std::uint64_t size);
  Partial* matching(const Ax25FileManifest& manifest);

  std::uint64_t max_bytes_;
  std::uint64_t max_entries_;
  std::unordered_map<std::string, Partial> partials_;
  std::unordered_map<std::string, Ax25CompletedFile> completed_;
  std::uint64_t total_bytes_ = 0;
  std::vector<std::uint8_t> completed_bytes_;
  Ax25TransferStoreError last_error_ = Ax25TransferStoreError::none;
};

}  // namespace tandrel::transport::ax25
