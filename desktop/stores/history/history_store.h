#pragma once

#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/station/conversation.h"

namespace tandrel::desktop {

class BackgroundWriter;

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
// GUI thread only; a WalCheckpointer copies the log back from its own thread,
// and while the radio runs the background writer commits the upserts.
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
  // A whole copy of the file as this store reads it, rows waiting for the
  // writer committed first, made at `path` (which must not exist): the file
  // made again when its name went from the folder while it was open.
  bool copyTo(const QString& path);

  // Inserts or replaces the rows in one transaction; a binned row stays binned.
  // With a background writer the rows wait for the writer's thread to commit
  // them, on a connection of its own; every call here that reads or changes
  // the file directly commits what waits first. Queued rows are the store's
  // (a failed commit keeps them waiting for the next); a false return leaves
  // the rows with the caller, unmoved.
  bool upsert(const std::vector<SlotMessage>& rows);
  bool upsert(std::vector<SlotMessage>&& rows);
  static void testFailWrites(bool fail);
  // Null commits at once (and commits what waits for the writer it leaves).
  // A file not in write-ahead mode always commits at once.
  void setBackgroundWriter(BackgroundWriter* writer);
  // Commits what waits for the writer on this thread, after the commit the
  // writer has in hand; false when a commit failed.
  bool commitWaiting();
  // commitWaiting for every store open in the program, on the thread they
  // belong to: for tests that read a file from outside.
  static void commitEveryStoreForTest();
  // Upserts since the open whose commit is over, in the order they came.
  std::uint64_t upsertsCommitted() const;
  // Commits of the writer's that failed (their rows waited again).
  std::uint64_t failedCommits() const;
  // The ids of the rows waiting for the writer after its last commit failed:
  // the file does not hold them yet. Empty while its commits succeed.
  std::vector<std::string> idsNotCommitted() const;
  // Whether the writer's last commit failed: idsNotCommitted is empty while
  // this is false, and asking costs no copy.
  bool commitsFailing() const;
  // Whether upserts wait for the writer or its commit is under way: the
  // file does not hold them yet.
  bool writesWaiting() const;

  // The rows of one slice of the table, read on its own thread: each row
  // decoded straight into its node of the slice's map, and the slice's
  // order of reading beside it.
  struct LoadedSlice {
    SlotMessagesById rows;
    std::vector<SlotMessage*> order;
    std::vector<std::int64_t> stamps;
    // An id read twice (the table's key rules it out): the later row is
    // kept, in the first one's place.
    bool repeated = false;
  };

  // The live rows as loadAll reads them, still in the slices they were
  // read in: a caller that keeps each row elsewhere takes them one by one,
  // or has their nodes moved into its map, instead of having them moved
  // into one list first.
  class LoadedRows {
   public:
    std::size_t size() const { return size_; }
    // Hands every row to `take`, oldest first (loadAll's order), once; it may
    // move from it. A slice's rows are freed as soon as they are taken.
    void takeEach(const std::function<void(SlotMessage&)>& take);
    // Every row in takeEach's order, for a caller that reads them on threads
    // of its own before it takes them; good until takeEach runs or this goes,
    // and after moveInto for as long as the map keeps the row.
    std::vector<SlotMessage*> inOrder();
    // Every row in the table's own order, the order the rows were first
    // written in; good until takeEach runs or this goes.
    void visitAsWritten(const std::function<void(const SlotMessage&)>& visit) const;
    // Moves every row's node into `into` (no row is copied or moved) in key
    // order; a key already there takes the loaded row. False when some id
    // came twice, within the rows or with a row `into` held.
    bool moveInto(SlotMessagesById& into);

   private:
    friend class HistoryStore;
    std::vector<LoadedSlice> parts_;
    // Empty while the slices in turn are already oldest first; else
    // (slice, row) of each row in order.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> order_;
    // Nodes a repeated id displaced: rows inOrder named stay alive.
    std::vector<SlotMessagesById::node_type> displaced_;
    std::size_t size_ = 0;
  };

  std::vector<SlotMessage> loadAll() const;
  LoadedRows loadAllRows() const;
  // Sets from how many rows on loadAll reads its slices in parallel (tests).
  static void testLoadSlicesFrom(std::size_t rows);
  std::vector<Binned> loadDeleted() const;
  // One row of the bin, read from the file; none when the id is not binned
  // there.
  std::optional<SlotMessage> loadDeletedRow(const std::string& id) const;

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
