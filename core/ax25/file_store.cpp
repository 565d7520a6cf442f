/*
 * Keeps partly received files on disk so that a transfer can resume after a restart, and offers
 * random-access sources for file bytes. A transfer is a pair of files named by its key: .part
 * holds the data, .tdnstate the manifest and a bitmap of held blocks. open_receive loads or
 * creates the pair and caches its state; write_block fills the part and marks the block in the
 * cache, and a checkpoint later brings both to disk. Calls on one store share cache_ and
 * last_error_ without a lock here, so they must not overlap.
 */
#include "core/ax25/file_store.h"

#include "core/ax25/crc32c.h"
#include "core/ax25/file_store_internal.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <utility>

namespace tandrel::transport::ax25 {
namespace fs = std::filesystem;
using namespace store_detail;

namespace {

// load_state refuses a larger state file before reading it into memory. At eight blocks to a
// bitmap byte this leaves room for a little over eight million blocks.
constexpr std::uint64_t kStateFileLimit = 1048576;
// Applies to the file name and the media type separately, both when saving and when decoding, so a
// name that save_state accepts also passes on load.
constexpr std::size_t kNameLimit = 1024;
// Length of "_" + 8 hex digits + "_" + 16 hex digits after the sender.
constexpr std::size_t kKeyTailLength = 26;

// Rounds up to whole bytes: 8 blocks need 1 byte, 9 blocks need (9 + 7) / 8 = 2. Widening first
// keeps the + 7 from wrapping for counts near the 32-bit maximum.
std::uint64_t bitmap_bytes(std::uint32_t block_count) { return (std::uint64_t{block_count} + 7) / 8; }

// Reads the field sequence shared by both state formats; only the byte order and end_limit differ.
// end_limit bounds the digest and the two texts, while the bitmap may run to the end of bytes. On
// failure the output arguments may be partly filled, so callers must discard them. On success pos
// is just past the bitmap, which lets the caller check for trailing bytes.
bool decode_state_fields(std::span<const std::uint8_t> bytes, bool big_endian, std::size_t end_limit,
                         Ax25FileManifest& decoded, std::vector<std::uint8_t>& bitmap, std::size_t& pos) {
  std::uint64_t v = 0;
  // Skips the four magic bytes, which the caller has already checked.
  pos = 4;
  if (!take_number(bytes, pos, 4, big_endian, v)) return false;
  decoded.session_id = static_cast<std::uint32_t>(v);
  if (!take_number(bytes, pos, 4, big_endian, v)) return false;
  decoded.transfer_id = static_cast<std::uint32_t>(v);
  if (!take_number(bytes, pos, 8, big_endian, v)) return false;
  decoded.size = v;
  if (!take_number(bytes, pos, 2, big_endian, v)) return false;
  decoded.block_size = static_cast<std::uint16_t>(v);
  if (!take_number(bytes, pos, 4, big_endian, v)) return false;
  decoded.block_count = static_cast<std::uint32_t>(v);
  // Testing end_limit < pos first keeps the unsigned subtraction from wrapping to a huge
  // remainder.
  if (end_limit < pos || end_limit - pos < decoded.sha256.size()) return false;
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(pos), decoded.sha256.size(), decoded.sha256.begin());
  pos += decoded.sha256.size();
  std::uint64_t name_length = 0;
  std::uint64_t media_length = 0;
  if (!take_number(bytes, pos, 2, big_endian, name_length)) return false;
  if (!take_number(bytes, pos, 2, big_endian, media_length)) return false;
  // Must come before the assigns below: it caps lengths taken from the file, so their sum is at
  // most 2048.
  if (name_length > kNameLimit || media_length > kNameLimit) return false;
  if (end_limit < pos || end_limit - pos < name_length + media_length) return false;
  decoded.name.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                      bytes.begin() + static_cast<std::ptrdiff_t>(pos + name_length));
  pos += name_length;
  decoded.media_type.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                            bytes.begin() + static_cast<std::ptrdiff_t>(pos + media_length));
  pos += media_length;
  std::uint64_t bitmap_length = 0;
  if (!take_number(bytes, pos, 4, big_endian, bitmap_length)) return false;
  if (bytes.size() - pos < bitmap_length) return false;
  bitmap.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                bytes.begin() + static_cast<std::ptrdiff_t>(pos + bitmap_length));
  pos += bitmap_length;
  return true;
}

// Upper case is refused on purpose of matching: keys are built with lower-case digits only.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

namespace store_detail {

// The limit is checked against the size on disk before the buffer is allocated. If the file
// shrinks between the size query and the read, out is cut to the bytes that arrived and the call
// still succeeds, so callers must check the length themselves. An empty file gives an empty out
// and true.
bool read_small_file(const fs::path& path, std::vector<std::uint8_t>& out, std::uint64_t limit) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size > limit) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(static_cast<std::size_t>(size), 0);
  if (size > 0) in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(size));
  if (!in && !in.eof()) return false;
  out.resize(static_cast<std::size_t>(in.gcount()));
  return true;
}

// Follows symbolic links, and counts a failed query, such as one denied by permissions, as "not
// there".
bool exists_quiet(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

std::string lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace store_detail

// The block count must be the size divided by the block size, rounded up: 1000 bytes in blocks of
// 256 give (1000 + 255) / 256 = 4. The zero checks come first because they also guard the
// division.
bool is_valid_for_receiving(const Ax25FileManifest& m) {
  if (m.size == 0 || m.block_size == 0 || m.block_count == 0) return false;
  return m.block_count == (m.size + m.block_size - 1) / m.block_size;
}

// Compares only what decides whether stored blocks still fit. Session, sender, name and media type
// are left out, so the same file offered again in a new session can resume.
bool same_manifest(const Ax25FileManifest& a, const Ax25FileManifest& b) {
  return a.transfer_id == b.transfer_id && a.size == b.size && a.block_size == b.block_size &&
         a.block_count == b.block_count && a.sha256 == b.sha256;
}

// Every block is full except perhaps the last: with 1000 bytes in blocks of 256, index 3 starts at
// 768 and has 232 bytes. An index outside the file gives 0.
std::uint64_t block_length(const Ax25FileManifest& m, std::uint32_t index) {
  const std::uint64_t start = std::uint64_t{index} * m.block_size;
  if (index >= m.block_count || start >= m.size) return 0;
  return std::min<std::uint64_t>(m.block_size, m.size - start);
}

// Turns a sender into text fit for a file name. Letters become lower case, '-' becomes '_', and
// any other byte becomes '~' plus two hex digits, so "AB1-7/p" gives "ab1_7~2fp". A real
// underscore becomes "~5f" and so stays distinct from a dash.
std::string normalized_sender(std::string_view sender) {
  if (sender.empty()) return "unknown";
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char ch : sender) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c == '-') {
      out.push_back('_');
    } else {
      out.push_back('~');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  return out;
}

// Example: sender "AB1-7" with transfer id 31 gives "ab1_7_0000001f_" plus the first 8 digest
// bytes as 16 hex digits. make_room_for_sender takes this layout apart again, so the two must
// change together. Since only part of the digest is in the key, same_manifest still has to compare
// the whole of it.
std::string transfer_key(std::string_view sender, std::uint32_t transfer_id, std::span<const std::uint8_t> digest) {
  char id[9];
  std::snprintf(id, sizeof id, "%08x", static_cast<unsigned>(transfer_id));
  return normalized_sender(sender) + "_" + id + "_" + lower_hex(digest.first(std::min<std::size_t>(digest.size(), 8)));
}

// ---- file sources ----

FileSystemAx25FileSource::FileSystemAx25FileSource(fs::path path) : path_(std::move(path)) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path_, ec);
  // A file whose size cannot be read counts as empty. The size is taken once here, and read checks
  // its ranges against it.
  size_ = ec ? 0 : size;
}

// Opens the file anew on each call, so no stream position is shared between reads. If the file has
// shrunk since construction, the short read gives false, and out may then be partly overwritten.
bool FileSystemAx25FileSource::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  // Subtracting instead of adding offset and length avoids overflow for offsets near the 64-bit
  // maximum.
  if (offset > size_ || size_ - offset < out.size()) return false;
  std::ifstream in(path_, std::ios::binary);
  if (!in) return false;
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in) return false;
  if (out.empty()) return true;
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return in.gcount() == static_cast<std::streamsize>(out.size());
}

MemoryAx25FileSource::MemoryAx25FileSource(std::shared_ptr<const std::vector<std::uint8_t>> bytes)
    : bytes_(std::move(bytes)) {}

std::uint64_t MemoryAx25FileSource::size() const { return bytes_ ? bytes_->size() : 0; }

bool MemoryAx25FileSource::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  // Without a buffer even an empty read fails, while an existing empty buffer allows an empty read
  // at offset 0.
  if (!bytes_) return false;
  if (offset > bytes_->size() || bytes_->size() - offset < out.size()) return false;
  std::copy_n(bytes_->begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
  return true;
}

// ---- the file-system store: partial receives ----

FileSystemAx25TransferStore::FileSystemAx25TransferStore(fs::path directory, Ax25StoreLayout layout)
    : received_directory_(std::move(layout.received_directory)),
      legacy_directory_(std::move(layout.legacy_directory)),
      directory_for_(std::move(layout.directory_for)),
      max_partials_per_sender_(layout.max_partials_per_sender),
      eviction_grace_minutes_(layout.eviction_grace_minutes) {
  // Absolute folders keep receipt paths meaningful whatever the current folder
  // is when they are read again.
  std::error_code ec;
  directory_ = fs::absolute(directory, ec).lexically_normal();
  // If the current folder cannot be determined, the path is used as it was given.
  if (ec) directory_ = std::move(directory);
  if (!received_directory_.empty()) {
    fs::path absolute = fs::absolute(received_directory_, ec);
    if (!ec) received_directory_ = absolute.lexically_normal();
  }
  if (!legacy_directory_.empty()) {
    fs::path absolute = fs::absolute(legacy_directory_, ec);
    if (!ec) legacy_directory_ = absolute.lexically_normal();
  }
  fs_.create_directories(directory_);
  if (!received_directory_.empty()) fs_.create_directories(received_directory_);
  if (!legacy_directory_.empty()) {
    // Two spellings may name one folder. Clearing the legacy path then turns adoption off and
    // keeps abandon and expire_partials from visiting the same folder twice. The check follows the
    // folder creation because equivalent needs existing paths.
    const bool same = fs::equivalent(legacy_directory_, directory_, ec);
    if (!ec && same) legacy_directory_.clear();
  }
}

// The observer sees only steps made through fs_. Block writes, and the direct removals in abandon,
// eviction and expiry, bypass it, as do the steps of the constructor, which run before it can be
// set.
void FileSystemAx25TransferStore::set_filesystem_observer(Ax25FsObserver observer) {
  fs_.set_observer(std::move(observer));
}

std::string FileSystemAx25TransferStore::key(const Ax25FileManifest& m) const {
  return transfer_key(m.sender, m.transfer_id, m.sha256);
}

fs::path FileSystemAx25TransferStore::part_path(const Ax25FileManifest& m) const {
  return directory_ / (key(m) + ".part");
}

fs::path FileSystemAx25TransferStore::state_path(const Ax25FileManifest& m) const {
  return directory_ / (key(m) + ".tdnstate");
}

// Returns false so that a caller can record the reason and leave in one statement.
bool FileSystemAx25TransferStore::fail(Ax25TransferStoreError error) {
  last_error_ = error;
  return false;
}

// Tries the cache, then the state file, then starts afresh. A state is used only if its part file
// exists too. The sender's limit and the free space are checked only for a fresh start, since a
// resumed transfer already has its place.
bool FileSystemAx25TransferStore::open_receive(const Ax25FileManifest& manifest, Ax25ResumeState& state) {
  last_error_ = Ax25TransferStoreError::none;
  if (!is_valid_for_receiving(manifest)) return fail(Ax25TransferStoreError::invalid);
  adopt_legacy_partial(manifest);

  const std::string k = key(manifest);
  const fs::path part = part_path(manifest);
  if (auto it = cache_.find(k); it != cache_.end()) {
    // The cached state may include blocks not yet checkpointed, so it is preferred to the one on
    // disk. A different manifest under the same key, or a vanished part file, makes the entry
    // useless.
    if (same_manifest(it->second.manifest, manifest) && exists_quiet(part)) {
      state = it->second.state;
      return true;
    }
    cache_.erase(it);
  }

  bool resumed = false;
  if (load_state(manifest, state)) {
    if (exists_quiet(part)) {
      resumed = true;
    } else {
      // A bitmap without its data would claim blocks that no longer exist.
      fs_.remove(state_path(manifest));
    }
  }

  if (!resumed) {
    if (!make_room_for_sender(manifest)) return fail(Ax25TransferStoreError::no_room);
    std::error_code ec;
    const fs::space_info space = fs::space(directory_, ec);
    if (ec) return fail(Ax25TransferStoreError::storage);
    if (space.available < manifest.size) return fail(Ax25TransferStoreError::no_room);

    state.held.assign(manifest.block_count, false);
    // Opening for writing also empties any part file left without a usable state, so old bytes
    // cannot mix with the new transfer. The part is created and synced before the state is saved,
    // so that a state file on disk has a part to refer to.
    std::FILE* file = std::fopen(part.c_str(), "wbe");
    if (file == nullptr) return fail(Ax25TransferStoreError::storage);
    if (std::fclose(file) != 0) return fail(Ax25TransferStoreError::storage);
    if (!fs_.sync_file(part) || !save_state(manifest, state)) return fail(Ax25TransferStoreError::storage);
  }

  if (!exists_quiet(part)) return fail(Ax25TransferStoreError::storage);
  cache_[k] = CachedResumeState{manifest, state, 0};
  return true;
}

// Blocks may come in any order and more than once. Success means the data was handed to the
// system, not that it survives a power loss; that takes a checkpoint or make_durable.
bool FileSystemAx25TransferStore::write_block(const Ax25FileManifest& manifest, std::uint32_t index,
                                              std::span<const std::uint8_t> bytes) {
  last_error_ = Ax25TransferStoreError::none;
  if (index >= manifest.block_count || bytes.empty() || bytes.size() > manifest.block_size ||
      bytes.size() != block_length(manifest, index)) {
    return fail(Ax25TransferStoreError::invalid);
  }

  const fs::path part = part_path(manifest);
  // This mode neither creates nor truncates the file, so the part must already exist from
  // open_receive.
  std::FILE* file = std::fopen(part.c_str(), "r+be");
  if (file == nullptr) return fail(Ax25TransferStoreError::storage);
  // The product is formed in 64 bits: block 70000 of 65000 bytes starts at 4550000000, beyond the
  // 32-bit range.
  const auto offset = static_cast<off_t>(std::uint64_t{index} * manifest.block_size);
  bool ok = ::fseeko(file, offset, SEEK_SET) == 0 && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() &&
            std::fflush(file) == 0;
  if (std::fclose(file) != 0) ok = false;
  if (!ok) return fail(Ax25TransferStoreError::storage);

  const std::string k = key(manifest);
  auto it = cache_.find(k);
  // With no cached entry the bitmap comes from disk, so blocks recorded earlier are kept instead
  // of being overwritten by a new bitmap.
  if (it == cache_.end()) {
    Ax25ResumeState loaded;
    if (!load_state(manifest, loaded)) return fail(Ax25TransferStoreError::storage);
    it = cache_.emplace(k, CachedResumeState{manifest, std::move(loaded), 0}).first;
  }
  CachedResumeState& cached = it->second;
  if (index >= cached.state.held.size()) return fail(Ax25TransferStoreError::invalid);
  // A repeated block is written again but not counted, so unsaved_blocks is the number of newly
  // held blocks since the last checkpoint.
  if (!cached.state.held[index]) {
    cached.state.held[index] = true;
    ++cached.unsaved_blocks;
  }
  const bool all_held = std::all_of(cached.state.held.begin(), cached.state.held.end(), [](bool b) { return b; });
  // The eighth new block, or the one that completes the file, triggers a checkpoint, which spares
  // a sync per block. If it fails, the count stays, so a later write or make_durable tries again.
  if (all_held || cached.unsaved_blocks > 7) {
    if (!checkpoint(manifest, cached)) return fail(Ax25TransferStoreError::storage);
  }
  return true;
}

bool FileSystemAx25TransferStore::checkpoint(const Ax25FileManifest& manifest, CachedResumeState& cached) {
  // Data first: a saved bitmap never claims a block that is not on disk.
  if (!fs_.sync_file(part_path(manifest))) return false;
  if (!save_state(manifest, cached.state)) return false;
  cached.unsaved_blocks = 0;
  return true;
}

// Brings to disk the up to seven blocks that write_block may have accepted without a checkpoint.
bool FileSystemAx25TransferStore::make_durable(const Ax25FileManifest& manifest) {
  last_error_ = Ax25TransferStoreError::none;
  auto it = cache_.find(key(manifest));
  // Only this object marks blocks held without a checkpoint.
  if (it == cache_.end() || it->second.unsaved_blocks == 0) return true;
  if (!checkpoint(manifest, it->second)) return fail(Ax25TransferStoreError::storage);
  return true;
}

// Writes the "TDS2" format: the fields in the order decode_state_fields reads them, then the
// bitmap, then a CRC-32C over everything before it.
bool FileSystemAx25TransferStore::save_state(const Ax25FileManifest& m, const Ax25ResumeState& state) {
  if (state.held.size() != m.block_count || m.name.size() > kNameLimit || m.media_type.size() > kNameLimit) {
    return false;
  }
  std::vector<std::uint8_t> bytes;
  append_text(bytes, "TDS2");
  append_u32(bytes, m.session_id);
  append_u32(bytes, m.transfer_id);
  append_u64(bytes, m.size);
  append_u16(bytes, m.block_size);
  append_u32(bytes, m.block_count);
  bytes.insert(bytes.end(), m.sha256.begin(), m.sha256.end());
  append_u16(bytes, static_cast<std::uint16_t>(m.name.size()));
  append_u16(bytes, static_cast<std::uint16_t>(m.media_type.size()));
  append_text(bytes, m.name);
  append_text(bytes, m.media_type);
  const std::uint64_t bitmap_length = bitmap_bytes(m.block_count);
  append_u32(bytes, static_cast<std::uint32_t>(bitmap_length));
  const std::size_t bitmap_at = bytes.size();
  bytes.resize(bitmap_at + bitmap_length, 0);
  for (std::uint32_t i = 0; i < m.block_count; ++i) {
    // The lowest bit comes first: block 10 is bit 2 of byte 1. load_state unpacks it the same way.
    if (state.held[i]) bytes[bitmap_at + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  }
  append_u32(bytes, crc32c(bytes));

  const fs::path target = state_path(m);
  const fs::path temporary = with_suffix(target, ".tmp");
  // The new state is complete and synced under a temporary name before it replaces the old one, so
  // an interruption leaves either the old state or the new one under the real name.
  return fs_.write_file(temporary, bytes) && fs_.rename_replacing(temporary, target) && fs_.sync_directory(directory_);
}

// Changes state only after every check has passed, so a failed load leaves the caller's value as
// it was.
bool FileSystemAx25TransferStore::load_state(const Ax25FileManifest& manifest, Ax25ResumeState& state) const {
  std::vector<std::uint8_t> bytes;
  if (!read_small_file(state_path(manifest), bytes, kStateFileLimit) || bytes.size() < 4) return false;
  const std::string_view magic(reinterpret_cast<const char*>(bytes.data()), 4);
  Ax25FileManifest decoded;
  std::vector<std::uint8_t> bitmap;
  std::size_t pos = 0;
  const std::uint64_t expected_bitmap = bitmap_bytes(manifest.block_count);
  if (magic == "TDS2") {
    if (bytes.size() < 8) return false;
    const std::size_t body = bytes.size() - 4;
    if (get_be<std::uint32_t>(bytes.data() + body) != crc32c(std::span(bytes).first(body))) return false;
    // Here end_limit stops four bytes before the end of the body, which reserves room for the
    // bitmap length that follows the texts.
    if (!decode_state_fields(std::span(bytes).first(body), true, body - std::min<std::size_t>(body, 4), decoded,
                             bitmap, pos)) {
      return false;
    }
    // Nothing may follow the bitmap in this format except the checksum.
    if (bitmap.size() != expected_bitmap || pos != body) return false;
  } else if (magic == "TDS1") {
    // This format has no checksum, uses the opposite byte order and may have trailing bytes. The
    // next save_state replaces it with "TDS2".
    if (!decode_state_fields(bytes, false, bytes.size(), decoded, bitmap, pos)) return false;
    if (bitmap.size() != expected_bitmap) return false;
  } else {
    return false;
  }
  if (!same_manifest(decoded, manifest)) return false;
  state.held.assign(manifest.block_count, false);
  for (std::uint32_t i = 0; i < manifest.block_count; ++i) state.held[i] = (bitmap[i / 8] >> (i % 8)) & 1u;
  return true;
}

// Does not consult the held bitmap: a gap before a later block reads as zeros, so the caller must
// know that the block is held. A short read gives false.
bool FileSystemAx25TransferStore::read_block(const Ax25FileManifest& manifest, std::uint32_t index,
                                             std::vector<std::uint8_t>& out) {
  if (index >= manifest.block_count) return false;
  out.assign(static_cast<std::size_t>(block_length(manifest, index)), 0);
  std::ifstream in(part_path(manifest), std::ios::binary);
  if (!in) return false;
  in.seekg(static_cast<std::streamoff>(std::uint64_t{index} * manifest.block_size));
  if (!in) return false;
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return in.gcount() == static_cast<std::streamsize>(out.size());
}

void FileSystemAx25TransferStore::abandon(const Ax25FileManifest& manifest) {
  const std::string k = key(manifest);
  cache_.erase(k);
  std::error_code ignored;
  fs::remove(directory_ / (k + ".part"), ignored);
  fs::remove(directory_ / (k + ".tdnstate"), ignored);
  // Without this, adopt_legacy_partial would bring the abandoned transfer back at the next
  // open_receive.
  if (!legacy_directory_.empty()) {
    fs::remove(legacy_directory_ / (k + ".part"), ignored);
    fs::remove(legacy_directory_ / (k + ".tdnstate"), ignored);
  }
}

// Moves a pair from the legacy folder only when no state exists in the current one. Both files
// move or neither: if the state cannot be placed, the part goes back. Failure is not reported, and
// open_receive then carries on without the legacy data.
void FileSystemAx25TransferStore::adopt_legacy_partial(const Ax25FileManifest& manifest) {
  if (legacy_directory_.empty() || exists_quiet(state_path(manifest))) return;
  const std::string k = key(manifest);
  const fs::path legacy_part = legacy_directory_ / (k + ".part");
  const fs::path legacy_state = legacy_directory_ / (k + ".tdnstate");
  if (!exists_quiet(legacy_part) || !exists_quiet(legacy_state)) return;
  Ax25DurableFs::Move part_move;
  if (!fs_.place(legacy_part, part_path(manifest), part_move)) return;
  Ax25DurableFs::Move state_move;
  if (fs_.place(legacy_state, state_path(manifest), state_move)) {
    // Copied sources are removed only now that both files are in place; until then the part could
    // still be undone.
    fs_.retire_source(part_move);
    fs_.retire_source(state_move);
  } else {
    fs_.undo(part_move);
  }
}

// Makes sure that one more partial fits within the sender's limit, where 0 means no limit.
// Partials are counted by their state files, and the transfer being opened is not counted against
// itself.
bool FileSystemAx25TransferStore::make_room_for_sender(const Ax25FileManifest& manifest) {
  if (max_partials_per_sender_ == 0) return true;
  const std::string sender = normalized_sender(manifest.sender);
  const std::string own = key(manifest);

  struct Held {
    std::string key;
    bool has_data = false;
    fs::file_time_type newest;
  };
  std::vector<Held> found;
  std::error_code ec;
  for (fs::directory_iterator it(directory_, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& entry = it->path();
    if (entry.extension() != ".tdnstate") continue;
    const std::string stem = entry.stem().string();
    // The exact length matters: sender "ab1" must not match files of "ab1_7", which begin with the
    // same text.
    if (stem == own || stem.size() <= kKeyTailLength || stem.size() != sender.size() + kKeyTailLength) continue;
    if (stem[stem.size() - kKeyTailLength] != '_' || stem.compare(0, sender.size(), sender) != 0) continue;
    const std::string tail = stem.substr(sender.size() + 1);
    if (tail.size() != 25 || tail[8] != '_' ||
        !std::all_of(tail.begin(), tail.begin() + 8, is_hex_digit) ||
        !std::all_of(tail.begin() + 9, tail.end(), is_hex_digit)) {
      continue;
    }
    Held held{stem, false, {}};
    std::error_code status_ec;
    const fs::path part = directory_ / (stem + ".part");
    const std::uintmax_t part_size = fs::file_size(part, status_ec);
    held.has_data = !status_ec && part_size > 0;
    held.newest = fs::last_write_time(entry, status_ec);
    // An unreadable time counts as the oldest possible, unless the part file's time below replaces
    // it.
    if (status_ec) held.newest = fs::file_time_type::min();
    const fs::file_time_type part_time = fs::last_write_time(part, status_ec);
    if (!status_ec) held.newest = std::max(held.newest, part_time);
    found.push_back(std::move(held));
  }
  if (found.size() < max_partials_per_sender_) return true;

  // Partials without data go first, then those untouched for longest.
  std::sort(found.begin(), found.end(), [](const Held& a, const Held& b) {
    if (a.has_data != b.has_data) return !a.has_data;
    return a.newest < b.newest;
  });
  // The + 1 makes room for the new transfer: with 5 found and a limit of 4, 2 must go, leaving 3
  // plus the new one.
  const std::size_t needed = found.size() - static_cast<std::size_t>(max_partials_per_sender_) + 1;
  const auto grace = std::chrono::minutes(static_cast<std::int64_t>(eviction_grace_minutes_));
  const fs::file_time_type now = fs::file_time_type::clock::now();
  std::size_t evicted = 0;
  for (const Held& held : found) {
    if (evicted >= needed) break;
    // Recently changed partials may still be receiving, so they are passed over even if the new
    // transfer is then refused.
    if (held.newest > now - grace) continue;
    cache_.erase(held.key);
    std::error_code remove_ec;
    // The part goes first: if a removal fails, the state file remains and a later scan still finds
    // the pair. A part that is already missing is no error.
    fs::remove(directory_ / (held.key + ".part"), remove_ec);
    if (remove_ec) continue;
    fs::remove(directory_ / (held.key + ".tdnstate"), remove_ec);
    if (remove_ec) continue;
    ++evicted;
  }
  // False when too few could be evicted; those already removed stay removed.
  return evicted >= needed;
}

namespace {

// Age is that of the state file, which each checkpoint renews. An empty part expires after one
// hour, others after max_age: with a limit of 72 hours, a two-hour-old empty partial goes and one
// with data stays. A missing part does not count as empty.
void expire_partials_in(const fs::path& folder, std::chrono::hours max_age) {
  const fs::file_time_type now = fs::file_time_type::clock::now();
  std::vector<fs::path> expired;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& entry = it->path();
    if (entry.extension() != ".tdnstate") continue;
    std::error_code time_ec;
    const fs::file_time_type written = fs::last_write_time(entry, time_ec);
    if (time_ec) continue;
    const auto age = now - written;
    fs::path part = entry;
    part.replace_extension(".part");
    std::error_code size_ec;
    const bool empty_part = fs::file_size(part, size_ec) == 0 && !size_ec;
    if ((age > std::chrono::hours(1) && empty_part) || age > max_age) expired.push_back(entry);
  }
  // Removal waits until the scan is over, so the folder does not change under the iterator.
  for (const fs::path& state : expired) {
    std::error_code ignored;
    fs::path part = state;
    part.replace_extension(".part");
    fs::remove(state, ignored);
    fs::remove(part, ignored);
  }
}

}  // namespace

// Leaves cache_ alone; open_receive drops a cached entry once it finds the part file gone.
void FileSystemAx25TransferStore::expire_partials(std::chrono::hours max_age) {
  expire_partials_in(directory_, max_age);
  if (!legacy_directory_.empty()) expire_partials_in(legacy_directory_, max_age);
}

}  // namespace tandrel::transport::ax25
