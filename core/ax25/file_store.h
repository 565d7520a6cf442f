#pragma once

// The receive side of file transfers: a file arrives block by block into a
// partial file whose resume state survives a crash, and is then verified,
// placed under a safe unique name and remembered by a completion receipt.

#include "core/ax25/durable_fs.h"
#include "core/ax25/sha256.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tandrel::transport::ax25 {

struct Ax25FileManifest {
  std::string sender;
  std::uint32_t session_id = 0;
  std::uint32_t transfer_id = 0;
  std::string name;
  std::string media_type;
  std::uint64_t size = 0;
  std::uint16_t block_size = 0;
  std::uint32_t block_count = 0;
  Sha256Digest sha256{};
  std::uint8_t parity_group = 16;
  std::uint8_t parity_count = 4;
};

// Size, block size and count are non-zero and the count covers the size.
bool is_valid_for_receiving(const Ax25FileManifest& manifest);
// Transfer id, size, block size, block count and digest agree.
bool same_manifest(const Ax25FileManifest& a, const Ax25FileManifest& b);
// Length of block `index` (0 past the end).
std::uint64_t block_length(const Ax25FileManifest& manifest, std::uint32_t index);

struct Ax25ResumeState {
  std::vector<bool> held;
};

struct Ax25StoreLayout {
  std::filesystem::path received_directory;
  std::filesystem::path legacy_directory;
  std::function<std::filesystem::path(const Ax25FileManifest&)> directory_for;
  std::uint64_t max_partials_per_sender = 0;
  std::uint64_t eviction_grace_minutes = 10;
};

enum class Ax25TransferStoreError : std::uint8_t {
  none = 0,
  unknown = 1,
  invalid = 2,
  no_room = 3,
  storage = 4,
  incomplete = 5,
  hash_mismatch = 6,
  receipt = 7,
};

struct Ax25CompletedFile {
  std::string name;
  std::string media_type;
  std::filesystem::path path;
  std::shared_ptr<std::vector<std::byte>> data;  // only the in-memory store fills it
  std::uint64_t size = 0;
};

class IAx25TransferStore {
 public:
  virtual ~IAx25TransferStore() = default;
  virtual bool open_receive(const Ax25FileManifest& manifest, Ax25ResumeState& state) = 0;
  virtual bool write_block(const Ax25FileManifest& manifest, std::uint32_t index,
                           std::span<const std::uint8_t> bytes) = 0;
  virtual bool read_block(const Ax25FileManifest& manifest, std::uint32_t index, std::vector<std::uint8_t>& out) = 0;
  virtual bool finalize(const Ax25FileManifest& manifest, Ax25CompletedFile& completed) = 0;
  virtual bool lookup_completed(std::string_view sender, std::uint32_t transfer_id,
                                std::span<const std::uint8_t> sha256, Ax25CompletedFile& completed) const = 0;
  virtual void abandon(const Ax25FileManifest& manifest) = 0;
  virtual void expire_partials(std::chrono::hours max_age) = 0;
  virtual Ax25TransferStoreError last_error() const { return Ax25TransferStoreError::unknown; }
  // Blocks written but not yet checkpointed, and the resume state, onto
  // stable storage; a store without checkpoints has nothing to do.
  virtual bool make_durable(const Ax25FileManifest& manifest) {
    (void)manifest;
    return true;
  }
};

class IAx25FileSource {
 public:
  virtual ~IAx25FileSource() = default;
  virtual std::uint64_t size() const = 0;
  // Fills `out` completely from `offset`; false when the range leaves the file.
  virtual bool read(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
};

class FileSystemAx25FileSource : public IAx25FileSource {
 public:
  explicit FileSystemAx25FileSource(std::filesystem::path path);
  std::uint64_t size() const override { return size_; }
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) const override;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::uint64_t size_ = 0;  // as found at construction
};

class MemoryAx25FileSource : public IAx25FileSource {
 public:
  explicit MemoryAx25FileSource(std::shared_ptr<const std::vector<std::uint8_t>> bytes);
  std::uint64_t size() const override;
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) const override;

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
};

// The sender as a file-name-safe token: letters and digits in lower case,
// '-' as '_', every other byte as '~' and two hex digits.
std::string normalized_sender(std::string_view sender);
// normalized sender, '_', 8 hex digits of the id, '_', hex of the first (at
// most 8) digest bytes.
std::string transfer_key(std::string_view sender, std::uint32_t transfer_id, std::span<const std::uint8_t> digest);

class FileSystemAx25TransferStore : public IAx25TransferStore {
 public:
  FileSystemAx25TransferStore(std::filesystem::path directory, Ax25StoreLayout layout);

  void set_filesystem_observer(Ax25FsObserver observer);

  std::string key(const Ax25FileManifest& manifest) const;
  std::filesystem::path part_path(const Ax25FileManifest& manifest) const;
  std::filesystem::path state_path(const Ax25FileManifest& manifest) const;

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
  bool make_durable(const Ax25FileManifest& manifest) override;

  // The file has been taken: delete it (only when it is still the received
  // file) and keep the receipt, marked consumed.
  bool mark_consumed(std::string_view sender, std::uint32_t transfer_id, std::span<const std::uint8_t> sha256);
  // Moves the completed file into `destination` and keeps its receipt pointing at it.
  bool relocate_completed(std::string_view sender, std::uint32_t transfer_id, std::span<const std::uint8_t> sha256,
                          const std::filesystem::path& destination, Ax25CompletedFile& completed);
  std::filesystem::path completed_directory_for(const Ax25FileManifest& manifest) const;
  std::filesystem::path receipt_path(std::string_view sender, std::uint32_t transfer_id,
                                     std::span<const std::uint8_t> sha256) const;
  std::filesystem::path existing_receipt_path(std::string_view sender, std::uint32_t transfer_id,
                                              std::span<const std::uint8_t> sha256) const;

 private:
  struct CachedResumeState {
    Ax25FileManifest manifest;
    Ax25ResumeState state;
    std::uint64_t unsaved_blocks = 0;
  };

  bool save_state(const Ax25FileManifest& manifest, const Ax25ResumeState& state);
  bool load_state(const Ax25FileManifest& manifest, Ax25ResumeState& state) const;
  bool checkpoint(const Ax25FileManifest& manifest, CachedResumeState& cached);
  void adopt_legacy_partial(const Ax25FileManifest& manifest);
  bool make_room_for_sender(const Ax25FileManifest& manifest);
  bool fail(Ax25TransferStoreError error);

  std::filesystem::path directory_;
  std::filesystem::path received_directory_;
  std::filesystem::path legacy_directory_;
  std::function<std::filesystem::path(const Ax25FileManifest&)> directory_for_;
  std::uint64_t max_partials_per_sender_ = 0;
  std::uint64_t eviction_grace_minutes_ = 10;
  Ax25DurableFs fs_;
  std::unordered_map<std::string, CachedResumeState> cache_;
  Ax25TransferStoreError last_error_ = Ax25TransferStoreError::none;
};

}  // namespace tandrel::transport::ax25
