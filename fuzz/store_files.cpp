// The station's own store files read back from disk after a crash, a bad
// disk or a hand edit: a transfer's resume state, a completion receipt, the
// mailbox index and the mailbox receipts. The first byte picks the file and
// whether its check value is sealed in (so the fields behind it are read);
// the rest is written as the file's contents, and the store reads it.
//
// Checked: a resumed transfer has one entry per block and still completes
// with the right bytes; reading a receipt twice gives the same record (the
// store may rewrite it in between); the mailbox after a reload lists notes
// that read under their own names, reads the same after a second reload, and
// still stores a new note that survives another reload.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/ax25/crc32c.h"
#include "core/ax25/file_store.h"
#include "core/ax25/mailbox_store.h"
#include "core/ax25/sha256.h"

namespace {

namespace fs = std::filesystem;
using namespace tandrel::transport::ax25;

// One folder per process, in memory where the system has that, gone at exit.
struct StoreRoot {
  fs::path path;
  StoreRoot() {
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    path = base / ("keldrin-fuzz-store-" + std::to_string(::getpid()));
  }
  ~StoreRoot() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const fs::path& store_root() {
  static const StoreRoot root;
  return root.path;
}

void store_write(const fs::path& path, std::span<const std::uint8_t> bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> store_sealed(std::span<const std::uint8_t> bytes, bool seal) {
  std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
  if (!seal) return out;
  const std::uint32_t crc = crc32c(out);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(crc >> shift));
  return out;
}

struct StoreFile {
  std::vector<std::uint8_t> bytes;
  Ax25FileManifest manifest;
};

StoreFile store_file() {
  StoreFile f;
  f.bytes.resize(300);
  for (std::size_t i = 0; i < f.bytes.size(); ++i) f.bytes[i] = static_cast<std::uint8_t>(i * 13 + 1);
  f.manifest.sender = "k1abc";
  f.manifest.session_id = 5;
  f.manifest.transfer_id = 77;
  f.manifest.name = "log.txt";
  f.manifest.media_type = "text/plain";
  f.manifest.size = f.bytes.size();
  f.manifest.block_size = 64;
  f.manifest.block_count = 5;
  f.manifest.sha256 = sha256(f.bytes);
  return f;
}

void check_resume(const fs::path& dir, std::span<const std::uint8_t> contents, bool seal, bool with_part) {
  const StoreFile f = store_file();
  FileSystemAx25TransferStore store(dir / "partial", {dir / "received", {}, {}, 0, 10});
  store_write(store.state_path(f.manifest), store_sealed(contents, seal));
  if (with_part) store_write(store.part_path(f.manifest), std::span(f.bytes).first(128));
  Ax25ResumeState state;
  if (!store.open_receive(f.manifest, state)) return;
  if (state.held.size() != f.manifest.block_count) __builtin_trap();
  // Whatever was held, sending every block again completes the file.
  for (std::uint32_t i = 0; i < f.manifest.block_count; ++i) {
    const std::size_t at = std::size_t{i} * f.manifest.block_size;
    const std::size_t n = std::min<std::size_t>(f.manifest.block_size, f.bytes.size() - at);
    if (!store.write_block(f.manifest, i, std::span(f.bytes).subspan(at, n))) __builtin_trap();
  }
  Ax25CompletedFile done;
  if (!store.finalize(f.manifest, done)) {
    // A resumed part file may hold bytes the state called held: then the digest says no.
    if (store.last_error() != Ax25TransferStoreError::hash_mismatch) __builtin_trap();
    return;
  }
  if (done.size != f.bytes.size()) __builtin_trap();
}

void check_receipt(const fs::path& dir, std::span<const std::uint8_t> contents, bool seal) {
  const StoreFile f = store_file();
  FileSystemAx25TransferStore store(dir / "partial", {dir / "received", {}, {}, 0, 10});
  store_write(dir / "received" / "log.txt", f.bytes);
  store_write(store.receipt_path(f.manifest.sender, f.manifest.transfer_id, f.manifest.sha256),
              store_sealed(contents, seal));
  Ax25CompletedFile first;
  if (!store.lookup_completed(f.manifest.sender, f.manifest.transfer_id, f.manifest.sha256, first)) return;
  Ax25CompletedFile second;
  if (!store.lookup_completed(f.manifest.sender, f.manifest.transfer_id, f.manifest.sha256, second)) __builtin_trap();
  if (first.name != second.name || first.media_type != second.media_type || first.size != second.size ||
      first.path != second.path) {
    __builtin_trap();
  }
}

std::vector<std::pair<std::string, std::string>> mailbox_listing(const FileSystemAx25MailboxStore& store) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : store.list_all()) out.emplace_back(e.name, e.owner);
  std::sort(out.begin(), out.end());
  return out;
}

bool mailbox_names_station(std::span<const std::uint8_t> bytes, std::string_view station) {
  const auto same = [](std::uint8_t a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  };
  return std::search(bytes.begin(), bytes.end(), station.begin(), station.end(), same) != bytes.end();
}

void check_mailbox(const fs::path& dir, std::span<const std::uint8_t> index, std::span<const std::uint8_t> receipts) {
  Ax25MailboxLimits limits;
  limits.max_text_bytes = 200;
  limits.max_entries = 8;
  limits.max_receipts = 16;
  const fs::path root = dir / "mailbox";
  fs::create_directories(root / "entries");
  store_write(root / "index.tsv", index);
  store_write(root / "receipts.tsv", receipts);
  const auto clock = [] { return std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 55); };
  FileSystemAx25MailboxStore store(root, limits, clock);
  if (!store.reload()) return;
  const auto listed = mailbox_listing(store);
  for (const auto& [name, owner] : listed) {
    Ax25MailboxEntry entry;
    const auto status = store.load(name, entry);
    // A listed note either reads or its text file is missing, never a wrong name.
    if (status == Ax25MailboxStatus::ok && (entry.name != name || entry.owner != owner)) __builtin_trap();
  }
  FileSystemAx25MailboxStore again(root, limits, clock);
  if (!again.reload() || mailbox_listing(again) != listed) __builtin_trap();
  const std::size_t before = store.size();
  Ax25MailboxEntry note{"fuzz note", "w2xyz", "written after the reload", {}};
  if (store.store(note, Ax25MailboxTransaction{"w2xyz", 9, 9}) == Ax25MailboxStatus::ok) {
    Ax25MailboxEntry read;
    if (store.load(note.name, read) != Ax25MailboxStatus::ok || read.text != note.text) {
      // A request the receipts already hold is answered as done without
      // being applied again; only receipts naming the writer can hold it,
      // and then nothing may have been added.
      if (!mailbox_names_station(receipts, "w2xyz") || store.size() != before) __builtin_trap();
      return;
    }
    // A write adds one note at most, and never past the limit unless the files already were.
    if (store.size() > before + 1 || store.size() > std::max<std::size_t>(before, limits.max_entries)) __builtin_trap();
    FileSystemAx25MailboxStore after(root, limits, clock);
    if (!after.reload() || after.load(note.name, read) != Ax25MailboxStatus::ok || read.text != note.text) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const fs::path& dir = store_root();
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  const std::uint8_t mode = data[0];
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  const bool seal = (mode & 0x10) != 0;
  switch (mode % 4) {
    case 0:
      check_resume(dir, rest, seal, (mode & 0x20) != 0);
      break;
    case 1:
      check_receipt(dir, rest, seal);
      break;
    default: {
      // The index, then a NUL, then the receipts.
      const auto split = std::find(rest.begin(), rest.end(), std::uint8_t{0});
      const std::span<const std::uint8_t> index(rest.begin(), split);
      const std::span<const std::uint8_t> receipts =
          split == rest.end() ? std::span<const std::uint8_t>{} : std::span<const std::uint8_t>(split + 1, rest.end());
      check_mailbox(dir, index, receipts);
      break;
    }
  }
  return 0;
}
