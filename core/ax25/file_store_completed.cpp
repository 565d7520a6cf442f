// Finishing a receive: verification, placement under a unique safe name,
// completion receipts, and what happens to completed files afterwards.

#include "core/ax25/crc32c.h"
#include "core/ax25/file_store.h"
#include "core/ax25/file_store_internal.h"
#include "core/ax25/path_safety.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <system_error>

namespace tandrel::transport::ax25 {
namespace fs = std::filesystem;
using namespace store_detail;

namespace {

constexpr std::size_t kComponentLimit = 128;
// The largest receipt the encoder can write is 18 + 1024 + 1024 + 4096 + 1 + 4 = 6167 bytes, so
// this limit leaves room for it. Raising the name or path limits means checking this sum again.
constexpr std::uint64_t kReceiptReadLimit = 8192;
constexpr std::size_t kReceiptNameLimit = 1024;
constexpr std::size_t kReceiptPathLimit = 4096;
constexpr std::size_t kHashPiece = 8192;
constexpr std::uint8_t kConsumedFlag = 0x01;

// Callers must tell the two failures apart. After not_replaced the old receipt is still in force
// and a file move may be undone. After unsynced the new receipt is already in place, only its
// directory entry may not survive a crash.
enum class ReceiptWrite { replaced, not_replaced, unsynced };

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Valid UTF-8 without overlong forms or surrogates.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    // The lead byte and its `extra` followers must all fit: with 2 bytes left and extra = 2 the
    // sequence is cut short and rejected. The loop below can then index without further checks.
    if (text.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Lead bytes alone don't exclude every bad form. E0 80 80 decodes to 0 and is overlong, ED A0
    // 80 decodes to D800, a surrogate, and F4 90 80 80 decodes to 110000, past the last code
    // point. Two-byte overlong forms are already gone because leads C0 and C1 are refused.
    if ((extra == 2 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
        (extra == 3 && (code < 0x10000 || code > 0x10FFFF))) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// Serializes a receipt as magic, size, three lengths, three texts, an optional flag byte and a CRC
// over everything before it. `out` is assigned only on success. `base` must be the folder the
// receipt lies in, because decoding joins a relative path to that folder again.
bool encode_receipt(const Ax25CompletedFile& record, std::uint8_t flags, std::vector<std::uint8_t>& out,
                    const fs::path& base) {
  std::string path_text = record.path.string();
  const fs::path normal_path = record.path.lexically_normal();
  const fs::path normal_base = base.lexically_normal();
  if (normal_path.is_absolute() && normal_base.is_absolute()) {
    // Storing the path relative to the receipt's folder keeps it valid when the whole tree is
    // moved. With base /a/state, the file /a/inbox/x.bin is stored as ../inbox/x.bin. Where no
    // relative form exists, such as across Windows drives, the result is empty and the path text
    // stays absolute.
    const fs::path relative = normal_path.lexically_relative(normal_base);
    if (!relative.empty() && !relative.has_root_name()) path_text = relative.generic_string();
  }
  // These limits also make the 16-bit length casts below lossless, and they match what the
  // decoders accept, so a receipt that was written can be read back.
  if (record.name.size() > kReceiptNameLimit || record.media_type.size() > kReceiptNameLimit ||
      path_text.size() > kReceiptPathLimit) {
    return false;
  }
  std::vector<std::uint8_t> bytes;
  // A receipt without flags keeps the TDD2 form, which has no flag byte; any flag switches to
  // TDD3. The decoder derives the expected total length from this choice, so magic and flag byte
  // must change together.
  append_text(bytes, flags == 0 ? "TDD2" : "TDD3");
  append_u64(bytes, record.size);
  append_u16(bytes, static_cast<std::uint16_t>(record.name.size()));
  append_u16(bytes, static_cast<std::uint16_t>(record.media_type.size()));
  append_u16(bytes, static_cast<std::uint16_t>(path_text.size()));
  append_text(bytes, record.name);
  append_text(bytes, record.media_type);
  append_text(bytes, path_text);
  if (flags != 0) bytes.push_back(flags);
  append_u32(bytes, crc32c(bytes));
  out = std::move(bytes);
  return true;
}

// Reads the three texts of any receipt version once their lengths are known.
bool decode_receipt_texts(std::span<const std::uint8_t> bytes, std::size_t pos, std::uint64_t n, std::uint64_t m,
                          std::uint64_t p, Ax25CompletedFile& record) {
  if (n > kReceiptNameLimit || m > kReceiptNameLimit || p > kReceiptPathLimit) return false;
  // The limits above keep the sum at 6144 or less, so it can't overflow. The first test must come
  // first, or the unsigned subtraction could wrap.
  if (bytes.size() < pos || bytes.size() - pos < n + m + p) return false;
  const auto text_at = [&](std::size_t at, std::uint64_t length) {
    return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                       bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
  };
  // The path is checked before any field is assigned, so a refused path leaves `record` as it was.
  const std::string path_text = text_at(pos + n + m, p);
  if (!is_valid_utf8(path_text)) return false;
  record.name = text_at(pos, n);
  record.media_type = text_at(pos + n, m);
  record.path = fs::path(path_text);
  record.data.reset();
  return true;
}

// Accepts TDD2 and TDD3 receipts whose checksum and exact length both fit. `record` and `flags`
// are touched only when everything has passed. TDD1 is refused here and goes through
// decode_old_receipt, which only lookup_completed calls.
bool decode_receipt(std::span<const std::uint8_t> bytes, Ax25CompletedFile& record, std::uint8_t& flags) {
  // 22 is the smallest receipt: 4 magic, 8 size, three 2-byte lengths and 4 CRC bytes, with all
  // texts empty. That also guarantees the 18 header bytes, which is why the results of take_number
  // are not tested below.
  if (bytes.size() < 22) return false;
  const std::string_view magic(reinterpret_cast<const char*>(bytes.data()), 4);
  const bool v3 = magic == "TDD3";
  if (magic != "TDD2" && !v3) return false;
  const std::size_t body = bytes.size() - 4;
  if (get_be<std::uint32_t>(bytes.data() + body) != crc32c(bytes.first(body))) return false;
  std::size_t pos = 4;
  std::uint64_t size = 0, n = 0, m = 0, p = 0;
  take_number(bytes, pos, 8, true, size);
  take_number(bytes, pos, 2, true, n);
  take_number(bytes, pos, 2, true, m);
  take_number(bytes, pos, 2, true, p);
  if (n > kReceiptNameLimit || m > kReceiptNameLimit || p > kReceiptPathLimit) return false;
  // No trailing bytes are tolerated. With texts of 8, 10 and 20 bytes, TDD2 must be 18 + 38 + 4 =
  // 60 bytes and TDD3 61, with its flag byte at index 56.
  if (bytes.size() != 18 + n + m + p + 4 + (v3 ? 1 : 0)) return false;
  Ax25CompletedFile decoded;
  if (!decode_receipt_texts(bytes, pos, n, m, p, decoded)) return false;
  decoded.size = size;
  flags = v3 ? bytes[18 + n + m + p] : 0;
  record = std::move(decoded);
  return true;
}

// Reads the TDD1 form, whose numbers are taken with the other setting of take_number's order
// argument. The caller must have matched the magic already, since reading starts behind it at byte
// 4. No flag byte exists here, so such a receipt can't be marked consumed.
bool decode_old_receipt(std::span<const std::uint8_t> bytes, Ax25CompletedFile& record) {
  std::size_t pos = 4;
  std::uint64_t size = 0, n = 0, m = 0, p = 0;
  if (!take_number(bytes, pos, 8, false, size) || !take_number(bytes, pos, 2, false, n) ||
      !take_number(bytes, pos, 2, false, m) || !take_number(bytes, pos, 2, false, p)) {
    return false;
  }
  Ax25CompletedFile decoded;
  if (!decode_receipt_texts(bytes, pos, n, m, p, decoded)) return false;
  decoded.size = size;
  record = std::move(decoded);
  return true;
}

// Writes the receipt beside its final name and renames it over the old one, so a reader finds
// either the old or the new content. The parameter `fs` hides the namespace alias for member
// calls, but a name before `::` is looked up only among namespaces and types, so `fs::remove`
// still means std::filesystem.
ReceiptWrite replace_receipt(const Ax25DurableFs& fs, const fs::path& receipt, std::span<const std::uint8_t> bytes) {
  const fs::path temporary = with_suffix(receipt, ".tmp");
  if (!fs.write_file(temporary, bytes) || !fs.rename_replacing(temporary, receipt)) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return ReceiptWrite::not_replaced;
  }
  return fs.sync_directory(directory_of(receipt)) ? ReceiptWrite::replaced : ReceiptWrite::unsynced;
}

// Tells whether the file at `path` is the received one, by size and then by the first 8 bytes of
// its SHA-256, since callers may hold only a shortened digest. The cheap size test spares hashing
// most wrong files. A read error counts as no match.
bool is_completed_object(const fs::path& path, std::uint64_t size, std::span<const std::uint8_t> digest) {
  if (digest.size() < 8) return false;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || ec) return false;
  const std::uintmax_t actual = fs::file_size(path, ec);
  if (ec || actual != size) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  Sha256 hash;
  std::array<char, kHashPiece> piece{};
  while (in) {
    in.read(piece.data(), piece.size());
    if (in.bad()) return false;
    // The last read usually comes up short and sets the fail bit together with eof, yet its bytes
    // still count. gcount gives their number, 0 when the file ended exactly on a piece boundary.
    hash.update({reinterpret_cast<const std::uint8_t*>(piece.data()), static_cast<std::size_t>(in.gcount())});
  }
  if (!in.eof()) return false;
  const Sha256Digest got = hash.finish();
  return std::equal(got.begin(), got.begin() + 8, digest.begin());
}

// Turns the recorded path into an absolute or base-joined one and, if nothing lies there, looks
// for the file where a moved tree would have put it. The recorded place is accepted on existence
// alone, while every other candidate must match size and digest. With must_be_present false no
// search is made, but record.path is still resolved.
bool locate_receipt_file(const fs::path& base, const fs::path& received, std::span<const std::uint8_t> digest,
                         bool must_be_present, Ax25CompletedFile& record) {
  fs::path p = record.path;
  if (!p.empty() && !p.is_absolute()) p = base / p;
  p = p.lexically_normal();
  record.path = p;
  if (exists_quiet(p)) return true;
  if (!must_be_present) return false;

  const fs::path file_name = p.filename();
  if (file_name.empty() || file_name == "." || file_name == "..") return false;

  std::vector<fs::path> elements;
  for (const fs::path& element : p.relative_path()) {
    if (element.empty() || element == "." || element == "..") continue;
    elements.push_back(element);
  }
  std::vector<fs::path> candidates;
  const std::size_t n = elements.size();
  // Tries the last 4, 3 and 2 path elements under base and up to three of its parents, longest
  // suffix first. If /old/store/inbox/f.bin was recorded and base is now /new/store, the suffix
  // store/inbox/f.bin under the parent /new gives /new/store/inbox/f.bin. With fewer than two
  // elements the loop doesn't run and only the bare file name is tried below.
  for (std::size_t k = std::min<std::size_t>(n, 4); k >= 2; --k) {
    fs::path suffix;
    for (std::size_t i = n - k; i < n; ++i) suffix /= elements[i];
    fs::path folder = base;
    for (int level = 0; level < 4 && !folder.empty(); ++level) {
      candidates.push_back(folder / suffix);
      const fs::path parent = folder.parent_path();
      // The parent of a root is the root itself; without this stop the same candidates would be
      // listed again.
      if (parent == folder) break;
      folder = parent;
    }
  }
  if (!received.empty()) candidates.push_back(received / file_name);
  candidates.push_back(base / file_name);

  for (const fs::path& candidate : candidates) {
    const fs::path normal = candidate.lexically_normal();
    if (normal == p) continue;
    if (is_completed_object(normal, record.size, digest)) {
      record.path = normal;
      return true;
    }
  }
  return false;
}

// Makes an advertised name usable as one path component and keeps it from passing for one of the
// store's own working files. For instance "log.part" becomes "log.part.bin". The comparison is
// done in lower case so that "LOG.PART" is caught as well.
std::string sanitize_filename(std::string_view name) {
  std::string safe = sanitize_path_component(name, "tandrel-file.bin", kComponentLimit);
  const std::string lower = lower_ascii(safe);
  const bool looks_like_ours = lower.find(".tdndone") != std::string::npos ||
                               lower.find(".tdnstate") != std::string::npos || ends_with(lower, ".part") ||
                               ends_with(lower, ".part.tmp");
  if (!looks_like_ours) return safe;
  // Makes room for ".bin" within the limit: a 126-byte name is cut to 124, giving 128 again.
  // Trailing dots go next, so that the result doesn't contain "..bin".
  if (safe.size() + 4 > kComponentLimit) safe.resize(kComponentLimit - 4);
  while (!safe.empty() && safe.back() == '.') safe.pop_back();
  return safe + ".bin";
}

bool is_free(const fs::path& folder, const fs::path& candidate) {
  if (!is_contained_component_path(folder, candidate, kComponentLimit)) return false;
  std::error_code ec;
  // symlink_status doesn't follow links, so a dangling link counts as taken. A missing entry may
  // be reported through `ec` or through the file type, and both mean free; any other error, such
  // as denied access, counts as taken.
  const fs::file_status status = fs::symlink_status(candidate, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory;
  return status.type() == fs::file_type::not_found;
}

// Returns the plain name if it is free, else the first free one of "-1" to "-99" placed before the
// extension, as in photo-1.jpg. An allowance of 0 permits only the plain name. Nothing is created
// or reserved here.
std::optional<fs::path> first_free(const fs::path& folder, const std::string& name, int allowance) {
  const fs::path plain = folder / name;
  if (is_free(folder, plain)) return plain;
  if (allowance == 0) return std::nullopt;
  const fs::path as_path(name);
  const std::string stem = as_path.stem().string();
  const std::string extension = as_path.extension().string();
  for (int i = 1; i <= 99; ++i) {
    std::string suffix = "-";
    suffix += std::to_string(i);
    std::string numbered_stem = stem;
    if (numbered_stem.size() + suffix.size() + extension.size() > kComponentLimit) {
      const std::size_t fixed = suffix.size() + extension.size();
      // Only the stem is shortened, so number and extension survive. With "-1" and ".bin" taking 6
      // bytes, the stem is cut to 122.
      numbered_stem.resize(fixed > kComponentLimit - 1 ? 0 : kComponentLimit - fixed);
    }
    const fs::path candidate = folder / (numbered_stem + suffix + extension);
    if (is_free(folder, candidate)) return candidate;
  }
  return std::nullopt;
}

std::uint64_t next_random() {
  // One generator per thread needs no lock. The clock is mixed into the seed because random_device
  // may be deterministic on some platforms.
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    const auto ticks = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return std::mt19937_64((static_cast<std::uint64_t>(device()) << 32 | device()) ^ ticks);
  }();
  return generator();
}

// Falls back in three steps: the advertised name with its numbered variants, then the transfer key
// with the same extension, then the key with random digits, 15 times at most. Each name passes
// through sanitize_filename again, because key and extension together may exceed the limit.
std::optional<fs::path> unique_in(const fs::path& folder, std::string_view advertised, const std::string& key) {
  const std::string base = sanitize_filename(advertised);
  if (auto found = first_free(folder, base, 99)) return found;
  const std::string extension = fs::path(base).extension().string();
  if (auto found = first_free(folder, sanitize_filename(key + extension), 0)) return found;
  for (int attempt = 0; attempt < 15; ++attempt) {
    char digits[17];
    // A 64-bit value prints as 8 to 16 hex digits, so 17 bytes hold the longest one and its
    // terminator.
    std::snprintf(digits, sizeof digits, "%08llx", static_cast<unsigned long long>(next_random()));
    if (auto found = first_free(folder, sanitize_filename(key + "-" + digits + extension), 0)) return found;
  }
  return std::nullopt;
}

// Must join and normalize as locate_receipt_file does, since lookup_completed compares the two
// results to see whether the file was found elsewhere.
fs::path resolved(const fs::path& recorded, const fs::path& folder) {
  if (recorded.is_absolute()) return recorded.lexically_normal();
  return (folder / recorded).lexically_normal();
}

}  // namespace

fs::path FileSystemAx25TransferStore::completed_directory_for(const Ax25FileManifest& manifest) const {
  if (directory_for_) {
    fs::path chosen = directory_for_(manifest);
    if (!chosen.empty()) return chosen;
  }
  if (!received_directory_.empty()) return received_directory_;
  return directory_;
}

fs::path FileSystemAx25TransferStore::receipt_path(std::string_view sender, std::uint32_t transfer_id,
                                                   std::span<const std::uint8_t> sha256) const {
  return directory_ / (transfer_key(sender, transfer_id, sha256) + ".tdndone");
}

fs::path FileSystemAx25TransferStore::existing_receipt_path(std::string_view sender, std::uint32_t transfer_id,
                                                            std::span<const std::uint8_t> sha256) const {
  const fs::path r = receipt_path(sender, transfer_id, sha256);
  // A lone ".tmp" counts as a receipt, because a crash between writing and renaming leaves just
  // that and lookup_completed can finish the rename. If neither folder has one, the path in the
  // current directory is returned and the caller's read fails.
  if (exists_quiet(r) || exists_quiet(with_suffix(r, ".tmp"))) return r;
  if (!legacy_directory_.empty()) {
    const fs::path l = legacy_directory_ / r.filename();
    if (exists_quiet(l) || exists_quiet(with_suffix(l, ".tmp"))) return l;
  }
  return r;
}

// Checks that all blocks are held, verifies the part file's size and hash, then moves it to its
// final name and writes the receipt. Resume state is dropped only once the receipt is in place, so
// earlier failures leave it for another attempt. After a failed directory sync `completed` is
// already filled although the result is false.
bool FileSystemAx25TransferStore::finalize(const Ax25FileManifest& manifest, Ax25CompletedFile& completed) {
  last_error_ = Ax25TransferStoreError::none;
  const std::string k = key(manifest);

  Ax25ResumeState state;
  if (auto it = cache_.find(k); it != cache_.end()) {
    // Outstanding blocks have to reach stable storage first; otherwise a receipt could outlive a
    // crash that the file's data did not.
    if (it->second.unsaved_blocks != 0 && !checkpoint(manifest, it->second)) {
      return fail(Ax25TransferStoreError::storage);
    }
    state = it->second.state;
  } else if (!load_state(manifest, state)) {
    return fail(Ax25TransferStoreError::storage);
  }
  // all_of is true for an empty range, so an empty state must be tested separately or it would
  // pass as complete.
  if (state.held.empty() || !std::all_of(state.held.begin(), state.held.end(), [](bool b) { return b; })) {
    return fail(Ax25TransferStoreError::incomplete);
  }

  const fs::path part = part_path(manifest);
  {
    // The stream lives in its own block so that it is closed before the part file is moved;
    // Windows can refuse to rename an open file.
    std::ifstream in(part, std::ios::binary);
    if (!in) return fail(Ax25TransferStoreError::storage);
    Sha256 hash;
    std::uint64_t count = 0;
    std::array<char, kHashPiece> piece{};
    while (in) {
      in.read(piece.data(), piece.size());
      if (in.bad()) return fail(Ax25TransferStoreError::storage);
      const auto got = static_cast<std::size_t>(in.gcount());
      hash.update({reinterpret_cast<const std::uint8_t*>(piece.data()), got});
      count += got;
    }
    if (!in.eof()) return fail(Ax25TransferStoreError::storage);
    if (count != manifest.size) return fail(Ax25TransferStoreError::storage);
    if (hash.finish() != manifest.sha256) return fail(Ax25TransferStoreError::hash_mismatch);
  }

  const fs::path folder = completed_directory_for(manifest);
  if (!fs_.create_directories(folder)) return fail(Ax25TransferStoreError::storage);
  const std::optional<fs::path> target = unique_in(folder, manifest.name, k);
  if (!target) return fail(Ax25TransferStoreError::storage);

  Ax25CompletedFile record;
  record.name = target->filename().string();
  record.media_type = manifest.media_type;
  record.path = *target;
  record.size = manifest.size;

  const fs::path receipt = receipt_path(manifest.sender, manifest.transfer_id, manifest.sha256);
  const fs::path temporary = with_suffix(receipt, ".tmp");
  std::vector<std::uint8_t> bytes;
  // Encoding comes before the move, so a receipt over the size limits fails while the part file is
  // still in its place.
  if (!encode_receipt(record, 0, bytes, directory_)) return fail(Ax25TransferStoreError::receipt);

  Ax25DurableFs::Move move;
  if (!fs_.place(part, *target, move)) return fail(Ax25TransferStoreError::storage);
  if (!fs_.write_file(temporary, bytes) || !fs_.rename_replacing(temporary, receipt)) {
    fs_.undo(move);
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return fail(Ax25TransferStoreError::receipt);
  }
  const bool synced = fs_.sync_directory(directory_);
  fs_.remove(state_path(manifest));
  cache_.erase(k);
  completed = record;
  if (!synced) return fail(Ax25TransferStoreError::receipt);
  // A copied source is given up only after the receipt's directory is synced; until then it
  // remains as the second copy.
  if (move.copied) fs_.retire_source(move);
  return true;
}

// Finds the receipt, decodes it and locates its file. Though const, it may write to disk: it
// completes an interrupted receipt rename and updates a receipt whose file has moved. A consumed
// receipt still succeeds when its file is gone, so a caller can't take `completed.path` as
// existing.
bool FileSystemAx25TransferStore::lookup_completed(std::string_view sender, std::uint32_t transfer_id,
                                                   std::span<const std::uint8_t> sha256,
                                                   Ax25CompletedFile& completed) const {
  if (sha256.size() < 8) return false;
  const fs::path r = existing_receipt_path(sender, transfer_id, sha256);
  const fs::path t = with_suffix(r, ".tmp");
  const bool read_temporary = !exists_quiet(r) && exists_quiet(t);
  const fs::path read_from = read_temporary ? t : r;
  const fs::path folder = directory_of(r);

  std::vector<std::uint8_t> bytes;
  if (!read_small_file(read_from, bytes, kReceiptReadLimit) || bytes.size() < 4) return false;
  const auto finish_temporary = [&] {
    if (!fs_.rename_replacing(t, r)) return false;
    return fs_.sync_directory(folder);
  };

  Ax25CompletedFile record;
  if (std::string_view(reinterpret_cast<const char*>(bytes.data()), 4) == "TDD1") {
    if (!decode_old_receipt(bytes, record)) return false;
    if (!locate_receipt_file(folder, received_directory_, sha256, true, record)) return false;
    if (read_temporary && !finish_temporary()) return false;
    completed = record;
    return true;
  }

  std::uint8_t flags = 0;
  if (!decode_receipt(bytes, record, flags)) return false;
  const bool consumed = (flags & kConsumedFlag) != 0;
  const fs::path recorded = record.path;
  const bool located = locate_receipt_file(folder, received_directory_, sha256, !consumed, record);
  if (!consumed && !located) return false;
  if (located && !read_temporary) {
    if (resolved(recorded, folder) != record.path) {
      std::vector<std::uint8_t> rewritten;
      // The result is ignored on purpose of this step being optional: the file has been found
      // either way, and with the old receipt still there the next lookup simply searches again.
      if (encode_receipt(record, flags, rewritten, folder)) replace_receipt(fs_, r, rewritten);
    }
  } else if (read_temporary && !finish_temporary()) {
    return false;
  }
  completed = record;
  return true;
}

// Marks the receipt first and deletes the file second. A crash in between leaves a consumed
// receipt with a leftover file, which a repeated call removes. In the other order the receipt
// would promise a file that is gone.
bool FileSystemAx25TransferStore::mark_consumed(std::string_view sender, std::uint32_t transfer_id,
                                                std::span<const std::uint8_t> sha256) {
  if (sha256.size() < 8) return false;
  const fs::path r = existing_receipt_path(sender, transfer_id, sha256);
  std::vector<std::uint8_t> bytes;
  if (!read_small_file(r, bytes, kReceiptReadLimit)) return false;
  Ax25CompletedFile record;
  std::uint8_t flags = 0;
  if (!decode_receipt(bytes, record, flags)) return false;
  const bool already = (flags & kConsumedFlag) != 0;
  const fs::path folder = directory_of(r);
  const bool located = locate_receipt_file(folder, received_directory_, sha256, !already, record);
  if (!already) {
    std::vector<std::uint8_t> marked;
    if (!encode_receipt(record, static_cast<std::uint8_t>(flags | kConsumedFlag), marked, folder)) return false;
    if (replace_receipt(fs_, r, marked) != ReceiptWrite::replaced) return false;
  }
  // Only the received file itself is deleted: whatever now lies at the
  // recorded path may be another file the operator put there.
  if (located && is_completed_object(record.path, record.size, sha256)) {
    // A failed delete doesn't change the result, because the consumed mark is what counts from
    // here on.
    if (fs_.remove(record.path)) fs_.sync_directory(directory_of(record.path));
  }
  return true;
}

// Moves the file first and then rewrites the receipt to match, undoing the move if the receipt
// stays old. Consumed receipts are refused. If the file already lies in `destination`, nothing is
// moved and the receipt is left alone.
bool FileSystemAx25TransferStore::relocate_completed(std::string_view sender, std::uint32_t transfer_id,
                                                     std::span<const std::uint8_t> sha256,
                                                     const fs::path& destination, Ax25CompletedFile& completed) {
  if (sha256.size() < 8 || destination.empty()) return false;
  const fs::path r = existing_receipt_path(sender, transfer_id, sha256);
  std::vector<std::uint8_t> bytes;
  if (!read_small_file(r, bytes, kReceiptReadLimit)) return false;
  Ax25CompletedFile found;
  std::uint8_t flags = 0;
  if (!decode_receipt(bytes, found, flags) || (flags & kConsumedFlag) != 0) return false;
  const fs::path folder = directory_of(r);
  if (!locate_receipt_file(folder, received_directory_, sha256, true, found)) return false;
  if (!fs_.create_directories(destination)) return false;

  std::error_code ec;
  const bool same_folder = fs::equivalent(directory_of(found.path), destination, ec);
  if (!ec && same_folder) {
    completed = found;
    return true;
  }
  std::string k = r.filename().string();
  // Cuts the 8 characters of ".tdndone", leaving the transfer key that unique_in uses for its
  // fallback names.
  if (ends_with(k, ".tdndone")) k.resize(k.size() - 8);
  const std::optional<fs::path> target = unique_in(destination, found.name, k);
  if (!target) return false;
  Ax25DurableFs::Move move;
  if (!fs_.place(found.path, *target, move)) return false;
  found.path = *target;
  found.name = target->filename().string();
  std::vector<std::uint8_t> rewritten;
  if (!encode_receipt(found, flags, rewritten, folder)) {
    fs_.undo(move);
    return false;
  }
  switch (replace_receipt(fs_, r, rewritten)) {
    case ReceiptWrite::not_replaced:
      fs_.undo(move);
      return false;
    case ReceiptWrite::unsynced:
      // No undo here: the receipt already names the new place, and moving the file back would
      // leave it pointing at nothing. The call still reports failure and `completed` stays
      // untouched.
      return false;
    case ReceiptWrite::replaced:
      break;
  }
  fs_.retire_source(move);
  completed = found;
  return true;
}

}  // namespace tandrel::transport::ax25
