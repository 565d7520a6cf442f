#include "core/ax25/memory_file_store.h"

#include <algorithm>
#include <memory>

namespace tandrel::transport::ax25 {

MemoryAx25TransferStore::MemoryAx25TransferStore(std::uint64_t max_bytes, std::uint64_t max_entries)
    : max_bytes_(std::max<std::uint64_t>(max_bytes, 1)), max_entries_(std::max<std::uint64_t>(max_entries, 1)) {}

std::string MemoryAx25TransferStore::key(std::string_view sender, std::uint32_t transfer_id,
                                         std::span<const std::uint8_t> sha256) {
  return transfer_key(sender, transfer_id, sha256);
}

void MemoryAx25TransferStore::take_off_total(std::uint64_t size) { total_bytes_ -= std::min(total_bytes_, size); }

MemoryAx25TransferStore::Partial* MemoryAx25TransferStore::matching(const Ax25FileManifest& manifest) {
  const auto it = partials_.find(key(manifest.sender, manifest.transfer_id, manifest.sha256));
  if (it == partials_.end() || !same_manifest(it->second.manifest, manifest)) return nullptr;
  return &it->second;
}

bool MemoryAx25TransferStore::open_receive(const Ax25FileManifest& manifest, Ax25ResumeState& state) {
  const std::string k = key(manifest.sender, manifest.transfer_id, manifest.sha256);
  auto it = partials_.find(k);
  if (it == partials_.end() && partials_.size() >= max_entries_) return false;
  const std::uint64_t replaced = it == partials_.end() ? 0 : it->second.manifest.size;
  const std::uint64_t committed = total_bytes_ - std::min(total_bytes_, replaced);
  const std::uint64_t room = max_bytes_ - std::min(max_bytes_, committed);
  if (room < manifest.size) return false;

  if (it != partials_.end() && same_manifest(it->second.manifest, manifest)) {
    it->second.manifest.sender = manifest.sender;
    it->second.manifest.session_id = manifest.session_id;
  } else {
    if (it != partials_.end()) take_off_total(it->second.manifest.size);
    Partial fresh;
    fresh.manifest = manifest;
    fresh.bytes.assign(static_cast<std::size_t>(manifest.size), 0);
    fresh.held.assign(manifest.block_count, false);
    it = partials_.insert_or_assign(k, std::move(fresh)).first;
    total_bytes_ += manifest.size;
  }
  it->second.last_activity = std::chrono::steady_clock::now();
  state.held = it->second.held;
  return true;
}

bool MemoryAx25TransferStore::write_block(const Ax25FileManifest& manifest, std::uint32_t index,
                                          std::span<const std::uint8_t> bytes) {
  Partial* partial = matching(manifest);
  if (partial == nullptr || index >= manifest.block_count || bytes.empty() || bytes.size() > manifest.block_size ||
      bytes.size() != block_length(manifest, index)) {
    return false;
  }
  const std::uint64_t offset = std::uint64_t{index} * manifest.block_size;
  if (offset + bytes.size() > partial->bytes.size() || index >= partial->held.size()) return false;
  std::copy(bytes.begin(), bytes.end(), partial->bytes.begin() + static_cast<std::ptrdiff_t>(offset));
  partial->held[index] = true;
  partial->last_activity = std::chrono::steady_clock::now();
  return true;
}

bool MemoryAx25TransferStore::read_block(const Ax25FileManifest& manifest, std::uint32_t index,
                                         std::vector<std::uint8_t>& out) {
  const Partial* partial = matching(manifest);
  if (partial == nullptr || index >= manifest.block_count || index >= partial->held.size() || !partial->held[index]) {
    return false;
  }
  const std::uint64_t offset = std::uint64_t{index} * manifest.block_size;
  const auto begin = partial->bytes.begin() + static_cast<std::ptrdiff_t>(offset);
  out.assign(begin, begin + static_cast<std::ptrdiff_t>(block_length(manifest, index)));
  return true;
}

bool MemoryAx25TransferStore::finalize(const Ax25FileManifest& manifest, Ax25CompletedFile& completed) {
  last_error_ = Ax25TransferStoreError::none;
  const std::string k = key(manifest.sender, manifest.transfer_id, manifest.sha256);
  const Partial* partial = matching(manifest);
  if (partial == nullptr || partial->held.empty() ||
      !std::all_of(partial->held.begin(), partial->held.end(), [](bool b) { return b; })) {
    last_error_ = Ax25TransferStoreError::incomplete;
    return false;
  }
  if (sha256(partial->bytes) != manifest.sha256) {
    last_error_ = Ax25TransferStoreError::hash_mismatch;
    return false;
  }
  completed_bytes_ = partial->bytes;
  completed.name = manifest.name;
  completed.media_type = manifest.media_type;
  completed.path.clear();
  const auto* first = reinterpret_cast<const std::byte*>(partial->bytes.data());
  completed.data = std::make_shared<std::vector<std::byte>>(first, first + partial->bytes.size());
  completed.size = manifest.size;

  if (completed_.find(k) == completed_.end() && completed_.size() >= max_entries_) completed_.erase(completed_.begin());
  completed_[k] = completed;
  take_off_total(partial->manifest.size);
  partials_.erase(k);
  return true;
}

bool MemoryAx25TransferStore::lookup_completed(std::string_view sender, std::uint32_t transfer_id,
                                               std::span<const std::uint8_t> sha256,
                                               Ax25CompletedFile& completed) const {
  const auto it = completed_.find(key(sender, transfer_id, sha256));
  if (it == completed_.end()) return false;
  completed = it->second;
  return true;
}

void MemoryAx25TransferStore::abandon(const Ax25FileManifest& manifest) {
  const auto it = partials_.find(key(manifest.sender, manifest.transfer_id, manifest.sha256));
  if (it == partials_.end()) return;
  take_off_total(it->second.manifest.size);
  partials_.erase(it);
}

void MemoryAx25TransferStore::expire_partials(std::chrono::hours max_age) {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = partials_.begin(); it != partials_.end();) {
    if (now - it->second.last_activity > max_age) {
      take_off_total(it->second.manifest.size);
      it = partials_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace tandrel::transport::ax25
