#pragma once

// The station mailbox: named notes that other stations write and read with
// the mailbox station actions. Every write carries the identity of its
// request, so a request heard twice is answered as done without being applied
// twice.

#include "core/ax25/durable_fs.h"

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::transport::ax25 {

using Ax25MailboxTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

struct Ax25MailboxEntry {
  std::string name;
  std::string owner;
  std::string text;
  Ax25MailboxTime stored_at{};
};

struct Ax25MailboxTransaction {
  std::string station;
  std::uint32_t session_id = 0;
  std::uint32_t object_id = 0;

  friend auto operator<=>(const Ax25MailboxTransaction&, const Ax25MailboxTransaction&) = default;
  friend bool operator==(const Ax25MailboxTransaction&, const Ax25MailboxTransaction&) = default;
};

struct Ax25MailboxLimits {
  std::uint64_t max_text_bytes = 0;
  std::uint64_t max_entries = 0;
  std::uint64_t max_entries_per_owner = 0;  // 0: no limit
  std::int64_t receipt_retention_seconds = 0;  // 0 or less: no age limit
  std::uint64_t max_receipts = 0;  // 0: no limit
};

enum class Ax25MailboxStatus : std::uint8_t {
  ok = 0,
  not_found = 1,
  too_large = 2,
  quota_exceeded = 3,
  invalid_name = 4,
  storage_failure = 5,
};

class IAx25MailboxStore {
 public:
  virtual ~IAx25MailboxStore() = default;
  virtual Ax25MailboxStatus store(const Ax25MailboxEntry& entry, const Ax25MailboxTransaction& transaction) = 0;
  virtual Ax25MailboxStatus load(std::string_view name, Ax25MailboxEntry& entry) const = 0;
  virtual Ax25MailboxStatus remove(std::string_view name) = 0;
  virtual std::size_t size() const = 0;
  virtual std::vector<Ax25MailboxEntry> list_all() const = 0;
};

// 1 to 64 bytes, none below 0x20 and none 0x7F.
bool is_valid_mailbox_name(std::string_view name);
// Owner and station texts are written unescaped into tab-separated lines, so
// a TAB, CR or LF in them (they come from the air) would forge lines.
bool is_valid_mailbox_field(std::string_view text);

class FileSystemAx25MailboxStore : public IAx25MailboxStore {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  FileSystemAx25MailboxStore(std::filesystem::path root, Ax25MailboxLimits limits, Clock clock = {});

  Ax25MailboxStatus store(const Ax25MailboxEntry& entry, const Ax25MailboxTransaction& transaction) override;
  Ax25MailboxStatus load(std::string_view name, Ax25MailboxEntry& entry) const override;
  Ax25MailboxStatus remove(std::string_view name) override;
  std::size_t size() const override { return records_.size(); }
  std::vector<Ax25MailboxEntry> list_all() const override;

  // Rebuilds the records and receipts from the files; true when usable.
  bool reload();
  void set_filesystem_observer(Ax25FsObserver observer);

 private:
  struct Record {
    std::uint64_t file_number = 0;
    Ax25MailboxEntry entry;
  };
  struct Receipt {
    std::string station;
    std::uint32_t session_id = 0;
    std::uint32_t object_id = 0;
    std::int64_t recorded_at = 0;
  };

  bool rewrite_index(bool* committed) const;
  void compact_receipts(bool force);
  std::int64_t now_epoch() const;
  std::filesystem::path entry_path(std::uint64_t file_number) const;
  bool read_entry_text(const Record& record, std::string& text) const;

  std::filesystem::path root_;
  Ax25DurableFs durable_fs_;
  Ax25MailboxLimits limits_;
  std::map<std::string, Record, std::less<>> records_;
  Clock clock_;
  std::vector<Receipt> receipts_;
  std::uint64_t next_file_number_ = 1;
  bool ready_ = false;
};

}  // namespace tandrel::transport::ax25
