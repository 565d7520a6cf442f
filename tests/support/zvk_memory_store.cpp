/*
 * Keeps file transfers in memory for tests, and wraps a store in a gate that can hold its callers.
 * In the memory store a receive is opened, filled block by block and finalized, which moves it
 * from the partials to the completed files under the same key. Public flags and a room limit make
 * it fail on demand, with the reason kept in last_error_. The gated store passes its gate before
 * it hands a call to the inner store, and keeps its counts under its own mutex.
 */
#include "tests/support/zvk_memory_store.h"

#include <algorithm>
#include <memory>

#include "core/ax25/sha256.h"

namespace keldrin::test {

using tandrel::transport::zvk_file_block_count_for;
using tandrel::transport::zvk_file_expected_block_length;
using tandrel::transport::ZvkCompletedFile;
using tandrel::transport::ZvkResumeState;

Digest32 test_file_digest(std::span<const std::uint8_t> bytes) { return tandrel::transport::ax25::sha256(bytes); }

tandrel::transport::ZvkFileManifest test_manifest(const std::vector<std::uint8_t>& bytes, std::uint16_t block_size,
                                                  std::uint32_t object_id, std::string file_name) {
  tandrel::transport::ZvkFileManifest m;
  m.object_id = object_id;
  m.file_name = std::move(file_name);
  m.media_type = "application/octet-stream";
  m.file_size = bytes.size();
  m.block_size = block_size;
  // A size with no valid block count gives 0, so a test can still build such a manifest;
  // open_receive refuses it unless the file is empty.
  m.block_count = zvk_file_block_count_for(bytes.size(), block_size).value_or(0);
  m.sha256 = test_file_digest(bytes);
  return m;
}

bool MemoryFileSource::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  // Subtracting, after the offset is known to be in range, avoids a sum that could wrap: with 10
  // bytes, 3 wanted at offset 8 fails because only 2 are left.
  if (offset > bytes_.size() || out.size() > bytes_.size() - offset) return false;
  // A read that ends exactly at fail_from_ still works; one byte further fails.
  if (!out.empty() && offset + out.size() > fail_from_) return false;
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
  return true;
}

MemoryTransferStore::Key MemoryTransferStore::key_of(const StoredManifest& stored) {
  std::array<std::uint8_t, 8> prefix{};
  // The key takes only 8 digest bytes because lookup_completed may be given no more. Files that
  // share them can meet under one key, so open_receive compares the whole digest.
  std::copy_n(stored.manifest.sha256.begin(), 8, prefix.begin());
  return {stored.peer, stored.manifest.object_id, prefix};
}

bool MemoryTransferStore::open_receive(const StoredManifest& stored, ZvkResumeState& resume) {
  const auto& m = stored.manifest;
  if (m.file_size == 0) {
    resume.held_blocks.clear();
    return true;
  }
  const auto count = zvk_file_block_count_for(m.file_size, m.block_size);
  // The block count is worked out again rather than believed, because the held flags and the
  // buffer are sized from these fields and later indexed by block.
  if (m.block_size == 0 || m.block_count == 0 || !count || *count != m.block_count) return fail(Error::invalid_request);
  const Key key = key_of(stored);
  auto it = partials_.find(key);
  if (it != partials_.end()) {
    const auto& old = it->second.manifest;
    // A match resumes with the blocks already held. Anything else under this key is another file
    // or another split, so the old partial goes, and its room is free before the sum below.
    const bool same = old.file_size == m.file_size && old.block_size == m.block_size &&
                      old.block_count == m.block_count && old.sha256 == m.sha256;
    if (same) {
      resume.held_blocks = it->second.held;
      last_error_ = Error::none;
      return true;
    }
    partials_.erase(it);
  }
  // Room is taken by full file size at opening, not by blocks received: with room_bytes at 1000
  // and a 600-byte partial, a 500-byte file is refused and a 400-byte one fits.
  std::uint64_t used = 0;
  for (const auto& [k, p] : partials_) used += p.manifest.file_size;
  if (used + m.file_size > room_bytes) return fail(Error::no_room);
  Partial p{m, std::vector<bool>(m.block_count, false), std::vector<std::uint8_t>(m.file_size, 0)};
  resume.held_blocks = p.held;
  partials_.emplace(key, std::move(p));
  last_error_ = Error::none;
  return true;
}

bool MemoryTransferStore::write_block(const StoredManifest& stored, std::uint32_t index,
                                      std::span<const std::uint8_t> bytes) {
  auto it = partials_.find(key_of(stored));
  if (it == partials_.end()) return fail(Error::invalid_request);
  // The manifest kept at opening is used, not the caller's, so the sizes agree with the buffer.
  const auto& m = it->second.manifest;
  const auto length = zvk_file_expected_block_length(m.file_size, m.block_size, m.block_count, index);
  if (length == 0 || bytes.empty() || bytes.size() != length) return fail(Error::invalid_request);
  if (fail_writes) return fail(Error::io_error);
  // Block 3 of 256-byte blocks starts at byte 768; widening the index first keeps a large product
  // from wrapping at 32 bits. A block sent again overwrites the earlier copy and still adds to
  // block_writes.
  std::copy(bytes.begin(), bytes.end(), it->second.bytes.begin() + static_cast<std::ptrdiff_t>(std::uint64_t{index} * m.block_size));
  it->second.held[index] = true;
  ++block_writes;
  last_error_ = Error::none;
  return true;
}

bool MemoryTransferStore::read_block(const StoredManifest& stored, std::uint32_t index,
                                     std::vector<std::uint8_t>& out) {
  auto it = partials_.find(key_of(stored));
  if (it == partials_.end()) return fail(Error::invalid_request);
  const auto& m = it->second.manifest;
  const auto length = zvk_file_expected_block_length(m.file_size, m.block_size, m.block_count, index);
  // A block not yet written is refused, since its bytes are still the zeros from opening.
  if (length == 0 || !it->second.held[index]) return fail(Error::invalid_request);
  const auto begin = it->second.bytes.begin() + static_cast<std::ptrdiff_t>(std::uint64_t{index} * m.block_size);
  out.assign(begin, begin + length);
  return true;
}

bool MemoryTransferStore::finalize(const StoredManifest& stored, ZvkCompletedFile& completed) {
  const Key key = key_of(stored);
  auto it = partials_.find(key);
  if (it == partials_.end()) return fail(Error::incomplete);
  if (std::find(it->second.held.begin(), it->second.held.end(), false) != it->second.held.end()) {
    return fail(Error::incomplete);
  }
  if (test_file_digest(it->second.bytes) != stored.manifest.sha256) return fail(Error::digest_mismatch);
  // Placed after the checks, so this failure shows only for a complete receive whose digest
  // matches. The partial stays, and finalize can be tried again once the flag is cleared.
  if (fail_finalize_commit) return fail(Error::commit_failed);
  ZvkCompletedFile done;
  done.name = stored.manifest.file_name;
  done.media_type = stored.manifest.media_type;
  done.size = stored.manifest.file_size;
  done.content = std::make_shared<std::vector<std::byte>>(it->second.bytes.size());
  std::transform(it->second.bytes.begin(), it->second.bytes.end(), done.content->begin(),
                 [](std::uint8_t b) { return std::byte{b}; });
  // The stored entry and the caller's result share one content buffer. With the partial then
  // erased, a second finalize reports incomplete.
  completed_[key] = done;
  partials_.erase(it);
  completed = std::move(done);
  last_error_ = Error::none;
  return true;
}

bool MemoryTransferStore::lookup_completed(std::string_view peer, std::uint32_t object_id,
                                           std::span<const std::uint8_t> digest_prefix,
                                           ZvkCompletedFile& completed) const {
  // Fewer than 8 bytes cannot form a key; a longer prefix, even the whole digest, is cut to 8.
  if (digest_prefix.size() < 8) return false;
  std::array<std::uint8_t, 8> prefix{};
  std::copy_n(digest_prefix.begin(), 8, prefix.begin());
  const auto it = completed_.find(Key{std::string(peer), object_id, prefix});
  if (it == completed_.end()) return false;
  completed = it->second;
  return true;
}

void MemoryTransferStore::abandon(const StoredManifest& stored) { partials_.erase(key_of(stored)); }

// Only counts the call: partials stay, whatever their age.
void MemoryTransferStore::expire_partials(std::chrono::hours) { ++expire_calls; }

std::uint32_t MemoryTransferStore::held_blocks(const StoredManifest& stored) const {
  const auto it = partials_.find(key_of(stored));
  if (it == partials_.end()) return 0;
  return static_cast<std::uint32_t>(std::count(it->second.held.begin(), it->second.held.end(), true));
}

// ---- the gated store ----

void GatedTransferStore::shut() {
  std::lock_guard lock(mutex_);
  shut_ = true;
}

void GatedTransferStore::open() {
  {
    std::lock_guard lock(mutex_);
    shut_ = false;
  }
  opened_.notify_all();
}

std::uint64_t GatedTransferStore::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

std::uint64_t GatedTransferStore::durable_writes() const {
  std::lock_guard lock(mutex_);
  return durable_writes_;
}

std::set<std::thread::id> GatedTransferStore::callers() const {
  std::lock_guard lock(mutex_);
  return callers_;
}

// The thread is noted before the wait, so callers() shows it even while the gate holds it. The
// lock ends with this function, so the inner store runs outside the mutex, and shut() does not
// stop a call that has already passed.
void GatedTransferStore::pass() const {
  std::unique_lock lock(mutex_);
  callers_.insert(std::this_thread::get_id());
  opened_.wait(lock, [&] { return !shut_; });
}

bool GatedTransferStore::open_receive(const StoredManifest& stored, ZvkResumeState& resume) {
  pass();
  return inner_->open_receive(stored, resume);
}

bool GatedTransferStore::write_block(const StoredManifest& stored, std::uint32_t index,
                                     std::span<const std::uint8_t> bytes) {
  pass();
  const bool ok = inner_->write_block(stored, index, bytes);
  // Locked again only after the inner store returns, so writes() leaves out refused writes and
  // those still running.
  std::lock_guard lock(mutex_);
  writes_ += ok ? 1 : 0;
  return ok;
}

bool GatedTransferStore::read_block(const StoredManifest& stored, std::uint32_t index,
                                    std::vector<std::uint8_t>& out) {
  pass();
  return inner_->read_block(stored, index, out);
}

bool GatedTransferStore::finalize(const StoredManifest& stored, ZvkCompletedFile& completed) {
  pass();
  return inner_->finalize(stored, completed);
}

bool GatedTransferStore::lookup_completed(std::string_view peer, std::uint32_t object_id,
                                          std::span<const std::uint8_t> digest_prefix,
                                          ZvkCompletedFile& completed) const {
  pass();
  return inner_->lookup_completed(peer, object_id, digest_prefix, completed);
}

void GatedTransferStore::abandon(const StoredManifest& stored) {
  pass();
  inner_->abandon(stored);
}

void GatedTransferStore::expire_partials(std::chrono::hours max_age) {
  pass();
  inner_->expire_partials(max_age);
}

bool GatedTransferStore::make_durable(const StoredManifest& stored) {
  pass();
  const bool ok = inner_->make_durable(stored);
  std::lock_guard lock(mutex_);
  // Takes in the writes counted so far: after three writes and a successful call durable_writes()
  // is 3, and a fourth write leaves it there until the next success.
  if (ok) durable_writes_ = writes_;
  return ok;
}

}  // namespace keldrin::test
