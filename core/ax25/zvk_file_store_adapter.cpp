/*
 * Carries a Zvk transfer through an AX.25 store by deriving the store's manifest from the Zvk one
 * on demand, so the adapter keeps no transfer state beyond the shared store pointer. Completed
 * files travel the other way, moved from a local record into the caller's. Zero-length files are
 * answered here when opened, written, read, finalized or made durable. The file-source adapter
 * forwards size and reads.
 */
#include "core/ax25/zvk_file_store_adapter.h"

#include <utility>

namespace tandrel::transport::ax25 {

namespace {

// Takes the contents out of the source record, so callers hand over a local they drop right after.
void move_completed(Ax25CompletedFile&& from, ZvkCompletedFile& to) {
  to.name = std::move(from.name);
  to.media_type = std::move(from.media_type);
  to.path = std::move(from.path);
  to.content = std::move(from.data);
  to.size = from.size;
}

}  // namespace

// The same stored manifest gives the same record each time, which lets separate calls refer to one
// transfer. Session and parity are always zero here, so neither can tell two transfers apart.
Ax25FileManifest to_ax(const ZvkStoredManifest& stored) {
  const auto& m = stored.manifest;
  Ax25FileManifest a;
  a.sender = stored.peer;
  a.session_id = 0;
  a.transfer_id = m.object_id;
  a.name = m.file_name;
  a.media_type = m.media_type;
  a.size = m.file_size;
  a.block_size = m.block_size;
  a.block_count = m.block_count;
  a.sha256 = m.sha256;
  a.parity_group = 0;
  a.parity_count = 0;
  return a;
}

ZvkAx25TransferStoreAdapter::ZvkAx25TransferStoreAdapter(std::shared_ptr<IAx25TransferStore> store)
    : store_(std::move(store)) {}

bool ZvkAx25TransferStoreAdapter::open_receive(const ZvkStoredManifest& stored, ZvkResumeState& resume) {
  if (stored.manifest.file_size == 0) {
    resume.held_blocks.clear();
    return true;
  }
  const Ax25FileManifest ax = to_ax(stored);
  Ax25ResumeState first;
  if (!store_->open_receive(ax, first)) return false;
  // Held entries are matched to blocks by count: with a block_count of 10, a list of 8 is dropped
  // and the transfer opened again. The caller's resume state changes only on success.
  if (first.held.size() == stored.manifest.block_count) {
    resume.held_blocks = std::move(first.held);
    return true;
  }
  // A partial of the same identity but another length: start it afresh.
  store_->abandon(ax);
  Ax25ResumeState second;
  const bool opened = store_->open_receive(ax, second);
  if (opened) resume.held_blocks = std::move(second.held);
  return opened;
}

bool ZvkAx25TransferStoreAdapter::write_block(const ZvkStoredManifest& stored, std::uint32_t index,
                                              std::span<const std::uint8_t> bytes) {
  if (stored.manifest.file_size == 0) return false;
  return store_->write_block(to_ax(stored), index, bytes);
}

bool ZvkAx25TransferStoreAdapter::read_block(const ZvkStoredManifest& stored, std::uint32_t index,
                                             std::vector<std::uint8_t>& out) {
  if (stored.manifest.file_size == 0) return false;
  return store_->read_block(to_ax(stored), index, out);
}

bool ZvkAx25TransferStoreAdapter::finalize(const ZvkStoredManifest& stored, ZvkCompletedFile& completed) {
  const auto& m = stored.manifest;
  if (m.file_size == 0) {
    // An empty file has no stored blocks to verify, so its digest is compared here with that of no
    // bytes. On a mismatch the caller's record stays as it was.
    if (sha256({}) != m.sha256) return false;
    completed = ZvkCompletedFile{};
    completed.name = m.file_name;
    completed.media_type = m.media_type;
    // Content is an empty vector, not a null pointer, so a reader can dereference it as for any
    // other file.
    completed.content = std::make_shared<std::vector<std::byte>>();
    completed.size = 0;
    return true;
  }
  Ax25CompletedFile done;
  if (!store_->finalize(to_ax(stored), done)) return false;
  move_completed(std::move(done), completed);
  return true;
}

bool ZvkAx25TransferStoreAdapter::lookup_completed(std::string_view peer, std::uint32_t object_id,
                                                   std::span<const std::uint8_t> digest_prefix,
                                                   ZvkCompletedFile& completed) const {
  Ax25CompletedFile found;
  if (!store_->lookup_completed(peer, object_id, digest_prefix, found)) return false;
  move_completed(std::move(found), completed);
  return true;
}

void ZvkAx25TransferStoreAdapter::abandon(const ZvkStoredManifest& stored) { store_->abandon(to_ax(stored)); }

void ZvkAx25TransferStoreAdapter::expire_partials(std::chrono::hours max_age) { store_->expire_partials(max_age); }

bool ZvkAx25TransferStoreAdapter::make_durable(const ZvkStoredManifest& stored) {
  if (stored.manifest.file_size == 0) return true;
  return store_->make_durable(to_ax(stored));
}

ZvkStoreError ZvkAx25TransferStoreAdapter::last_error() const {
  // A store that keeps no reasons answers 1 through its base class.
  const auto code = static_cast<std::uint8_t>(store_->last_error());
  // Codes 0 to 7 carry over by number, so both enums must keep the same order there; 8 and above
  // become failed.
  return code < 8 ? static_cast<ZvkStoreError>(code) : ZvkStoreError::failed;
}

ZvkAx25FileSourceAdapter::ZvkAx25FileSourceAdapter(std::shared_ptr<const IAx25FileSource> source)
    : source_(std::move(source)) {}

// A null source is accepted: it reports size 0, and read then returns false.
std::uint64_t ZvkAx25FileSourceAdapter::size() const { return source_ ? source_->size() : 0; }

bool ZvkAx25FileSourceAdapter::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  return source_ && source_->read(offset, out);
}

}  // namespace tandrel::transport::ax25
