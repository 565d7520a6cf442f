#pragma once

#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/station/conversation.h"

namespace tandrel::desktop {

// The columns the upsert writes, in its order: every column of table
// messages but deleted_at. Also the set a file's columns are checked
// against when its schema version is stamped.
inline constexpr std::array<std::string_view, 62> kHistoryColumnsOlderBuildsWrite = {
    "id", "source", "dest", "body", "incoming", "slot", "ts_ms", "delivery", "snr", "command", "filename",
    "relay_via", "relayed_from", "assurance", "assurance_flags", "mode", "rx_seconds", "transport_kind",
    "application_profile", "client_request_id", "ax_session_id", "ax_object_id", "ax_delivery_mode",
    "ax_delivery_state", "ax_presentation", "ax_fragment_count", "ax_fragments", "ax_acknowledged_units",
    "ax_total_units", "ax_retries", "ax_failure_reason", "partial", "gap_before", "repaired", "fec_recovered",
    "mime_type", "local_file_path", "ax_file_size", "delivery_detail", "ax_action_status",
    "ax_reference_object_id", "ax_via", "role", "relay_progress", "end_to_end", "carried_evidence",
    "delivered_evidence", "carried_at_ms", "delivered_at_ms", "relay_heard_at_ms", "automatic", "crc_valid",
    "crc16_verified", "recovered_framing", "physical_profile", "snr_above_range", "crc16_present",
    "file_rate_bps", "group_thread", "snr_present", "ax_retries_known", "link_quality"};

// The message history of one profile ("history.sqlite"): every chat message,
// request, answer and receipt row, with read marks and a soft-deletion bin.
// GUI thread only; a WalCheckpointer copies the log back from its own thread.
class HistoryStore {
 public:
  struct Binned {
    SlotMessage row;
    std::int64_t deletedAtMs = 0;
  };

  // Opens or creates the file; the outcome is read from available().
  explicit HistoryStore(const QString& path);
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // False when the driver is missing, the file cannot be opened or made
  // into a history, or it was written by a newer build; every operation that
  // touches the file then does nothing.
  bool available() const;
  // Why the file is not usable, in words for the operator; empty while it is.
  QString unavailableReason() const;
  // Whether a checkpoint thread runs for the file (only in WAL mode).
  bool checkpointing() const;
  // The connection name registered with Qt Sql.
  QString connectionName() const;

  // Inserts or replaces the rows in one transaction; a binned row stays binned.
  bool upsert(const std::vector<SlotMessage>& rows);
  static void testFailWrites(bool fail);

  // The live rows as loadAll reads them, still in the slices they were
  // read in: a caller that keeps each row elsewhere takes them one by one
  // instead of having them moved into one list first.
  class LoadedRows {
   public:
    std::size_t size() const { return size_; }
    // Hands every row to `take`, oldest first (loadAll's order), once; it may
    // move from it. A slice's rows are freed as soon as they are taken.
    void takeEach(const std::function<void(SlotMessage&)>& take);
    // Every row in takeEach's order, for a caller that reads them on threads
    // of its own before it takes them; good until takeEach runs or this goes.
    std::vector<SlotMessage*> inOrder();

   private:
    friend class HistoryStore;
    std::vector<std::vector<SlotMessage>> parts_;
    // Empty while the slices in turn are already oldest first; else
    // (slice, row) of each row in order.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> order_;
    std::size_t size_ = 0;
  };

  std::vector<SlotMessage> loadAll() const;
  LoadedRows loadAllRows() const;
  // Sets from how many rows on loadAll reads its slices in parallel (tests).
  static void testLoadSlicesFrom(std::size_t rows);
  std::vector<Binned> loadDeleted() const;

  const std::set<std::string>& readIds() const;
  void markRead(const std::string& id);
  void markUnread(const std::string& id);

  const std::set<std::string>& deletedIds() const;
  bool remove(const std::string& id);
  bool restore(const std::string& id);
  bool purge(const std::string& id);
  bool purgeAll();
  bool purgeExpired(int days);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tandrel::desktop
