#pragma once

// In-memory transfer store and file source for file-transfer tests. The
// store keeps partials and completed files across manager instances (hold it
// by shared pointer and build a new manager over it to model a restart), and
// can be told to fail or to run out of room.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/services/zvk_file_store.h"

namespace keldrin::test {

using Digest32 = std::array<std::uint8_t, 32>;

// The whole-file digest (SHA-256) that test manifests carry and the memory
// store checks.
Digest32 test_file_digest(std::span<const std::uint8_t> bytes);

// A valid manifest for these bytes, with the test digest.
tandrel::transport::ZvkFileManifest test_manifest(const std::vector<std::uint8_t>& bytes, std::uint16_t block_size,
                                                  std::uint32_t object_id, std::string file_name = "file.bin");

class MemoryFileSource final : public tandrel::transport::IZvkFileSource {
 public:
  explicit MemoryFileSource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) const override;
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  // Reads of this block fail, as a vanished file would.
  void fail_reads_from(std::uint64_t offset) { fail_from_ = offset; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint64_t fail_from_ = UINT64_MAX;
};

class MemoryTransferStore final : public tandrel::transport::IZvkTransferStore {
 public:
  using StoredManifest = tandrel::transport::ZvkStoredManifest;
  using Error = tandrel::transport::ZvkStoreError;

  bool open_receive(const StoredManifest& stored, tandrel::transport::ZvkResumeState& resume) override;
  bool write_block(const StoredManifest& stored, std::uint32_t index, std::span<const std::uint8_t> bytes) override;
  bool read_block(const StoredManifest& stored, std::uint32_t index, std::vector<std::uint8_t>& out) override;
  bool finalize(const StoredManifest& stored, tandrel::transport::ZvkCompletedFile& completed) override;
  bool lookup_completed(std::string_view peer, std::uint32_t object_id, std::span<const std::uint8_t> digest_prefix,
                        tandrel::transport::ZvkCompletedFile& completed) const override;
  void abandon(const StoredManifest& stored) override;
  void expire_partials(std::chrono::hours max_age) override;
  Error last_error() const override { return last_error_; }

  // Test controls and views.
  std::uint64_t room_bytes = UINT64_MAX;  // total bytes of partials allowed
  bool fail_writes = false;
  bool fail_finalize_commit = false;
  int expire_calls = 0;
  std::size_t partial_count() const { return partials_.size(); }
  std::uint32_t held_blocks(const StoredManifest& stored) const;
  std::uint64_t block_writes = 0;

 private:
  using Key = std::tuple<std::string, std::uint32_t, std::array<std::uint8_t, 8>>;
  struct Partial {
    tandrel::transport::ZvkFileManifest manifest;
    std::vector<bool> held;
    std::vector<std::uint8_t> bytes;
  };
  static Key key_of(const StoredManifest& stored);
  bool fail(Error e) {
    last_error_ = e;
    return false;
  }

  std::map<Key, Partial> partials_;
  std::map<Key, tandrel::transport::ZvkCompletedFile> completed_;
  Error last_error_ = Error::none;
};

// A store in front of another, as a disk that is slow to flush: while its
// gate is shut every operation waits. It counts the blocks written and the
// ones made durable since, and notes the threads that called it.
class GatedTransferStore final : public tandrel::transport::IZvkTransferStore {
 public:
  using StoredManifest = tandrel::transport::ZvkStoredManifest;

  explicit GatedTransferStore(std::shared_ptr<tandrel::transport::IZvkTransferStore> inner)
      : inner_(std::move(inner)) {}

  void shut();
  void open();
  // Blocks written, and blocks written before the latest make_durable.
  std::uint64_t writes() const;
  std::uint64_t durable_writes() const;
  std::set<std::thread::id> callers() const;

  bool open_receive(const StoredManifest& stored, tandrel::transport::ZvkResumeState& resume) override;
  bool write_block(const StoredManifest& stored, std::uint32_t index, std::span<const std::uint8_t> bytes) override;
  bool read_block(const StoredManifest& stored, std::uint32_t index, std::vector<std::uint8_t>& out) override;
  bool finalize(const StoredManifest& stored, tandrel::transport::ZvkCompletedFile& completed) override;
  bool lookup_completed(std::string_view peer, std::uint32_t object_id, std::span<const std::uint8_t> digest_prefix,
                        tandrel::transport::ZvkCompletedFile& completed) const override;
  void abandon(const StoredManifest& stored) override;
  void expire_partials(std::chrono::hours max_age) override;
  bool make_durable(const StoredManifest& stored) override;
  tandrel::transport::ZvkStoreError last_error() const override { return inner_->last_error(); }

 private:
  void pass() const;

  std::shared_ptr<tandrel::transport::IZvkTransferStore> inner_;
  mutable std::mutex mutex_;
  mutable std::condition_variable opened_;
  bool shut_ = false;
  std::uint64_t writes_ = 0;
  std::uint64_t durable_writes_ = 0;
  mutable std::set<std::thread::id> callers_;
};

}  // namespace keldrin::test
