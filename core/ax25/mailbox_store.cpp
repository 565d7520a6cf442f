/*
 * Keeps named notes on disk: each text in a numbered file under entries, index.tsv to name them,
 * and receipts.tsv for requests already applied. To store a note, a new text file is written, then
 * the index is replaced, which is when the change takes effect, and then the old text is deleted
 * and a receipt appended. records_ and receipts_ mirror the two tables in memory and reload
 * rebuilds them. Names are looked up in records_, but load and list_all take the texts from the
 * files. If the entries directory could not be prepared, store, load and remove answer
 * storage_failure.
 */
#include "core/ax25/mailbox_store.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

namespace tandrel::transport::ax25 {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxNameBytes = 64;
constexpr std::int64_t kNanosPerSecond = 1000000000;

std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Writes a file whole through a temporary so a crash leaves the old or the new
// content. `committed` tells whether the new file took the old one's place.
bool replace_durably(const Ax25DurableFs& fs, const fs::path& file, const std::string& content, bool* committed) {
  // The parameter fs hides the namespace alias, but fs::path still works because a name before ::
  // is looked up only among namespaces and types.
  if (committed != nullptr) *committed = false;
  fs::path temporary = file;
  temporary += ".new";
  if (!fs.write_file(temporary, as_bytes(content))) {
    fs.remove(temporary);
    return false;
  }
  if (!fs.rename_replacing(temporary, file)) {
    fs.remove(temporary);
    return false;
  }
  // From here the new content stands under the file's name. If the directory sync then fails, the
  // result is false with `committed` true: replaced, but perhaps not yet durable.
  if (committed != nullptr) *committed = true;
  return fs.sync_directory(directory_of(file));
}

void mailbox_remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

bool read_whole(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Reads the leading digits and stops at the first other byte, so empty or non-numeric text gives
// 0. A number too large is held at `max` instead of wrapping.
std::uint64_t parse_unsigned(std::string_view text, std::uint64_t max) {
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Compares value * 10 + digit with max without computing it. With max 4294967295 and value
    // 429496729, digit 5 passes and digit 6 returns max.
    if (value > (max - digit) / 10) return max;
    value = value * 10 + digit;
  }
  return value;
}

std::int64_t parse_signed(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  const std::uint64_t magnitude =
      parse_unsigned(text, negative ? std::uint64_t{1} << 63 : std::numeric_limits<std::int64_t>::max());
  if (!negative) return static_cast<std::int64_t>(magnitude);
  // 2^63 does not fit in a positive int64, so it cannot go through the negation below.
  if (magnitude == std::uint64_t{1} << 63) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(magnitude);
}

// Splits one line into its leading TAB-ended fields and the rest: `fields`
// of them must each end with a TAB and at least one byte must follow.
std::optional<std::vector<std::string_view>> split_line(std::string_view line, std::size_t fields) {
  // With 3 fields, "a TAB 7 TAB bob TAB 100" gives a, 7, bob and 100; further TABs stay in the
  // last view. The views point into the caller's text and are valid only as long as it is.
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < fields; ++i) {
    const std::size_t tab = line.find('\t', pos);
    if (tab == std::string_view::npos) return std::nullopt;
    out.push_back(line.substr(pos, tab - pos));
    pos = tab + 1;
  }
  if (pos >= line.size()) return std::nullopt;
  const std::string_view rest = line.substr(pos);
  out.push_back(rest);
  return out;
}

std::string_view up_to_tab(std::string_view text) { return text.substr(0, text.find('\t')); }

template <typename Visit>
void for_each_line(const std::string& content, Visit visit) {
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t end = content.find('\n', pos);
    if (end == std::string::npos) end = content.size();
    visit(std::string_view(content).substr(pos, end - pos));
    pos = end + 1;
  }
}

std::int64_t seconds_of(Ax25MailboxTime time) { return time.time_since_epoch().count() / kNanosPerSecond; }

}  // namespace

bool is_valid_mailbox_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and fall below 0x20; the cast
    // lets UTF-8 names through.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

// TAB and newline separate the fields and lines of both tables, so text containing them would be
// read back wrongly. Empty text is allowed.
bool is_valid_mailbox_field(std::string_view text) { return text.find_first_of("\t\r\n") == std::string_view::npos; }

FileSystemAx25MailboxStore::FileSystemAx25MailboxStore(fs::path root, Ax25MailboxLimits limits, Clock clock)
    : root_(std::move(root)), limits_(limits), clock_(std::move(clock)) {
  std::error_code ec;
  fs::create_directories(root_ / "entries", ec);
  ready_ = !ec && fs::is_directory(root_ / "entries", ec);
  reload();
}

void FileSystemAx25MailboxStore::set_filesystem_observer(Ax25FsObserver observer) {
  durable_fs_.set_observer(std::move(observer));
}

fs::path FileSystemAx25MailboxStore::entry_path(std::uint64_t file_number) const {
  return root_ / "entries" / (std::to_string(file_number) + ".txt");
}

std::int64_t FileSystemAx25MailboxStore::now_epoch() const {
  const auto now = clock_ ? clock_() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() / kNanosPerSecond;
}

bool FileSystemAx25MailboxStore::read_entry_text(const Record& record, std::string& text) const {
  return read_whole(entry_path(record.file_number), text);
}

Ax25MailboxStatus FileSystemAx25MailboxStore::store(const Ax25MailboxEntry& entry,
                                                    const Ax25MailboxTransaction& transaction) {
  if (!ready_) return Ax25MailboxStatus::storage_failure;
  if (!is_valid_mailbox_name(entry.name)) return Ax25MailboxStatus::invalid_name;
  if (!is_valid_mailbox_field(entry.owner) || !is_valid_mailbox_field(transaction.station)) {
    return Ax25MailboxStatus::invalid_name;
  }
  // Station, session and object together identify a request. This comes before the size and quota
  // tests, so a repeated request answers ok without writing again, even if the note has been
  // replaced or removed since, for as long as its receipt is kept.
  const bool applied = std::any_of(receipts_.begin(), receipts_.end(), [&](const Receipt& r) {
    return r.station == transaction.station && r.session_id == transaction.session_id &&
           r.object_id == transaction.object_id;
  });
  if (applied) return Ax25MailboxStatus::ok;
  if (entry.text.size() > limits_.max_text_bytes) return Ax25MailboxStatus::too_large;

  auto existing = records_.find(entry.name);
  // Only a new name is measured against the quotas. A max_entries_per_owner of 0 means no limit
  // per owner, whereas a max_entries of 0 refuses every new name.
  if (existing == records_.end()) {
    if (records_.size() >= limits_.max_entries) return Ax25MailboxStatus::quota_exceeded;
    if (limits_.max_entries_per_owner != 0) {
      const auto owned = std::count_if(records_.begin(), records_.end(),
                                       [&](const auto& item) { return item.second.entry.owner == entry.owner; });
      if (static_cast<std::uint64_t>(owned) >= limits_.max_entries_per_owner) return Ax25MailboxStatus::quota_exceeded;
    }
  }

  // A number a note already has is passed over: after the top of the range
  // (a damaged or hand-edited index names it) the next number would be the
  // same note's, and its file, written with the new text, removed with it.
  std::uint64_t number = next_file_number_;
  // The loop below also passes over 0, which `number` reaches by wrapping past the top of the
  // range, and goes on from 1.
  const auto in_use = [this](std::uint64_t n) {
    return std::any_of(records_.begin(), records_.end(), [n](const auto& item) { return item.second.file_number == n; });
  };
  while (number == 0 || in_use(number)) ++number;
  const fs::path new_file = entry_path(number);
  // The text is written under a fresh number before the index names it, so a crash at this point
  // leaves the old note readable and at most a stray file.
  if (!replace_durably(durable_fs_, new_file, entry.text, nullptr)) {
    mailbox_remove_quietly(new_file);
    return Ax25MailboxStatus::storage_failure;
  }
  next_file_number_ = number + 1;
  std::optional<Record> old;
  if (existing != records_.end()) old = existing->second;
  // rewrite_index writes out records_, so the map has to change first and be put back if the index
  // was not replaced.
  records_[entry.name] = Record{number, entry};

  bool committed = false;
  if (!rewrite_index(&committed)) {
    // Once the new index is in place it names the new file, so the map and that file must stay
    // even though the call reports a failure.
    if (!committed) {
      if (old) {
        records_[entry.name] = *old;
      } else {
        records_.erase(entry.name);
      }
      mailbox_remove_quietly(new_file);
    }
    return Ax25MailboxStatus::storage_failure;
  }
  if (old) mailbox_remove_quietly(entry_path(old->file_number));

  const std::int64_t now = now_epoch();
  const fs::path receipts_file = root_ / "receipts.tsv";
  {
    std::ofstream out(receipts_file, std::ios::binary | std::ios::app);
    if (!out) return Ax25MailboxStatus::storage_failure;
    out << transaction.station << '\t' << transaction.session_id << '\t' << transaction.object_id << '\t' << now
        << '\n';
    out.flush();
    if (!out) return Ax25MailboxStatus::storage_failure;
  }
  // The receipt line is not offered to the observer: an unrecorded receipt
  // only means the same request is applied again with the same result.
  const Ax25DurableFs unobserved;
  if (!unobserved.sync_file(receipts_file)) return Ax25MailboxStatus::storage_failure;
  receipts_.push_back(Receipt{transaction.station, transaction.session_id, transaction.object_id, now});
  compact_receipts(false);
  return Ax25MailboxStatus::ok;
}

Ax25MailboxStatus FileSystemAx25MailboxStore::load(std::string_view name, Ax25MailboxEntry& entry) const {
  if (!ready_) return Ax25MailboxStatus::storage_failure;
  const auto it = records_.find(name);
  if (it == records_.end()) return Ax25MailboxStatus::not_found;
  std::string text;
  if (!read_entry_text(it->second, text)) return Ax25MailboxStatus::storage_failure;
  entry.name = it->second.entry.name;
  entry.owner = it->second.entry.owner;
  entry.stored_at = it->second.entry.stored_at;
  entry.text = std::move(text);
  return Ax25MailboxStatus::ok;
}

Ax25MailboxStatus FileSystemAx25MailboxStore::remove(std::string_view name) {
  if (!ready_) return Ax25MailboxStatus::storage_failure;
  const auto it = records_.find(name);
  if (it == records_.end()) return Ax25MailboxStatus::not_found;
  const Record removed = it->second;
  records_.erase(it);
  bool committed = false;
  // The text file goes after its index line. A crash in between leaves a file nobody names; the
  // other order could leave a line whose text is gone.
  if (rewrite_index(&committed)) {
    mailbox_remove_quietly(entry_path(removed.file_number));
    return Ax25MailboxStatus::ok;
  }
  if (!committed) records_[removed.entry.name] = removed;
  return Ax25MailboxStatus::storage_failure;
}

std::vector<Ax25MailboxEntry> FileSystemAx25MailboxStore::list_all() const {
  std::vector<Ax25MailboxEntry> out;
  if (!ready_) return out;
  out.reserve(records_.size());
  for (const auto& [name, record] : records_) {
    std::string text;
    // A note whose text cannot be read is left out here, while load answers storage_failure for
    // it.
    if (!read_entry_text(record, text)) continue;
    Ax25MailboxEntry entry = record.entry;
    entry.text = std::move(text);
    out.push_back(std::move(entry));
  }
  return out;
}

// Writes one line per note: name, file number, owner, whole seconds. reload expects this order,
// and the tests at the top of store keep separators out of the fields.
bool FileSystemAx25MailboxStore::rewrite_index(bool* committed) const {
  std::string content;
  for (const auto& [name, record] : records_) {
    content += name;
    content += '\t';
    content += std::to_string(record.file_number);
    content += '\t';
    content += record.entry.owner;
    content += '\t';
    content += std::to_string(seconds_of(record.entry.stored_at));
    content += '\n';
  }
  return replace_durably(durable_fs_, root_ / "index.tsv", content, committed);
}

void FileSystemAx25MailboxStore::compact_receipts(bool force) {
  if (!ready_) return;
  const std::int64_t retention = limits_.receipt_retention_seconds;
  const std::uint64_t max = limits_.max_receipts;
  if (retention <= 0 && max == 0) return;
  const std::int64_t now = now_epoch();
  const std::int64_t cutoff = now - retention;
  // An eighth of slack saves rewriting the file at every store. With a maximum of 800, the 901st
  // receipt starts a pass that leaves 800; with a retention of 8000 seconds, the first receipt
  // must be more than 9000 seconds old.
  const bool too_old = retention > 0 && !receipts_.empty() && receipts_.front().recorded_at < cutoff - retention / 8;
  const bool too_many = max > 0 && receipts_.size() > max + max / 8;
  if (!too_old && !too_many && !force) return;

  std::vector<Receipt> kept;
  for (const Receipt& receipt : receipts_) {
    if (retention <= 0 || receipt.recorded_at >= cutoff) kept.push_back(receipt);
  }
  if (max > 0 && kept.size() > max) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(max));

  std::string content;
  for (const Receipt& receipt : kept) {
    content += receipt.station + '\t' + std::to_string(receipt.session_id) + '\t' + std::to_string(receipt.object_id) +
               '\t' + std::to_string(receipt.recorded_at) + '\n';
  }
  // If the file cannot be replaced, the longer list stays in memory and a later call can trim it.
  if (replace_durably(durable_fs_, root_ / "receipts.tsv", content, nullptr)) receipts_ = std::move(kept);
}

bool FileSystemAx25MailboxStore::reload() {
  records_.clear();
  receipts_.clear();
  next_file_number_ = 1;
  if (!ready_) return false;

  std::string index;
  read_whole(root_ / "index.tsv", index);
  for_each_line(index, [this](std::string_view line) {
    const auto fields = split_line(line, 3);
    if (!fields) return;
    const std::string name((*fields)[0]);
    const std::uint64_t number = parse_unsigned((*fields)[1], std::numeric_limits<std::uint64_t>::max());
    // A damaged index may hold any number; the clock spans only about 292 years each way.
    constexpr std::int64_t kLimit =
        std::chrono::duration_cast<std::chrono::seconds>(Ax25MailboxTime::duration::max()).count();
    const std::int64_t seconds = std::clamp(parse_signed(up_to_tab((*fields)[3])), -kLimit, kLimit);
    Ax25MailboxEntry entry;
    entry.name = name;
    entry.owner = std::string((*fields)[2]);
    entry.stored_at = Ax25MailboxTime(std::chrono::seconds(seconds));
    // When a name occurs twice, the later line wins.
    records_[name] = Record{number, std::move(entry)};
    // Kept above the numbers read so far, so that new texts get unused files. Adding 1 to the
    // largest value would wrap to 0, so it is held there and store searches on from it.
    next_file_number_ =
        std::max(next_file_number_, number == std::numeric_limits<std::uint64_t>::max() ? number : number + 1);
  });

  const std::int64_t now = now_epoch();
  bool force = false;
  std::string receipts;
  read_whole(root_ / "receipts.tsv", receipts);
  for_each_line(receipts, [&](std::string_view line) {
    // Two leading fields are enough, so a line that ends after the object number, without a time,
    // is still accepted.
    const auto fields = split_line(line, 2);
    if (!fields) return;
    const std::string_view rest = (*fields)[2];
    const std::size_t tab = rest.find('\t');
    Receipt receipt;
    receipt.station = std::string((*fields)[0]);
    receipt.session_id = static_cast<std::uint32_t>(parse_unsigned((*fields)[1], 0xFFFFFFFFu));
    receipt.object_id = static_cast<std::uint32_t>(parse_unsigned(rest.substr(0, tab), 0xFFFFFFFFu));
    const std::string_view time = tab == std::string_view::npos ? std::string_view() : up_to_tab(rest.substr(tab + 1));
    const std::int64_t recorded = time.empty() ? 0 : parse_signed(time);
    // A receipt without a usable time counts as recorded now. `force` asks for the file to be
    // rewritten with that time, so that its age does not start over at the next reload.
    if (recorded <= 0) {
      receipt.recorded_at = now;
      force = true;
    } else {
      // A time ahead of the clock is pulled back to now; otherwise the receipt would outlast its
      // retention by the difference.
      receipt.recorded_at = std::min(recorded, now);
    }
    receipts_.push_back(std::move(receipt));
  });
  compact_receipts(force);
  return true;
}

}  // namespace tandrel::transport::ax25
