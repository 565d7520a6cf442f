#pragma once

// The Zvk transfer-store and file-source interfaces over the AX.25 durable
// stores. The adapters translate records, add two rules of their own (an
// empty file never reaches the store; a reopened partial must have one entry
// per block) and pass the store's reasons through.

#include <memory>

#include "core/ax25/file_store.h"
#include "core/services/zvk_file_store.h"

namespace tandrel::transport::ax25 {

class ZvkAx25TransferStoreAdapter final : public IZvkTransferStore {
 public:
  explicit ZvkAx25TransferStoreAdapter(std::shared_ptr<IAx25TransferStore> store);

  bool open_receive(const ZvkStoredManifest& stored, ZvkResumeState& resume) override;
  bool write_block(const ZvkStoredManifest& stored, std::uint32_t index, std::span<const std::uint8_t> bytes) override;
  bool read_block(const ZvkStoredManifest& stored, std::uint32_t index, std::vector<std::uint8_t>& out) override;
  bool finalize(const ZvkStoredManifest& stored, ZvkCompletedFile& completed) override;
  bool lookup_completed(std::string_view peer, std::uint32_t object_id, std::span<const std::uint8_t> digest_prefix,
                        ZvkCompletedFile& completed) const override;
  void abandon(const ZvkStoredManifest& stored) override;
  void expire_partials(std::chrono::hours max_age) override;
  bool make_durable(const ZvkStoredManifest& stored) override;
  ZvkStoreError last_error() const override;

 private:
  std::shared_ptr<IAx25TransferStore> store_;
};

class ZvkAx25FileSourceAdapter final : public IZvkFileSource {
 public:
  explicit ZvkAx25FileSourceAdapter(std::shared_ptr<const IAx25FileSource> source);
  std::uint64_t size() const override;
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) const override;

 private:
  std::shared_ptr<const IAx25FileSource> source_;
};

// The AX.25 store's view of a Zvk transfer.
Ax25FileManifest to_ax(const ZvkStoredManifest& stored);

}  // namespace tandrel::transport::ax25
