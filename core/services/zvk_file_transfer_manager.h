#pragma once

// The Zvk file-transfer manager: both halves of reliable file transfer over
// one bearer. The host hands it received file messages and the time, takes
// the messages it wants transmitted, reports what became of each, and drains
// its events. It owns no timer or radio, and a thread only when the store's
// writes are to run on one (`store_writer_thread`).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/services/zvk_file_arq.h"
#include "core/services/zvk_file_events.h"
#include "core/services/zvk_file_protocol.h"
#include "core/services/zvk_file_store.h"

namespace tandrel::transport {

class ZvkStoreWriter;

struct ZvkFileTransferManagerConfig {
  std::string own_station;
  ZvkFileManifestLimits limits;
  std::uint8_t burst_limit = 16;
  std::uint32_t stall_round_limit = 24;
  ZvkFileRequestTiming offer_timing{4000, 60000, 8};
  ZvkFileRequestTiming poll_timing{1500, 60000, 8};
  ZvkFileRequestTiming finish_timing{4000, 60000, 8};
  ZvkFileRequestTiming abort_timing{2000, 30000, 8};
  std::int64_t cancel_settle_ms = 0;
  std::int64_t offer_watchdog_ms = 0;
  std::int64_t backoff_min_ms = 250;
  std::int64_t backoff_max_ms = 1500;
  std::int64_t busy_window_ms = 0;
  std::int64_t ready_probe_ms = 2000;
  std::uint32_t resync_limit = 3;
  std::uint8_t data_refusal_limit = 8;
  bool geometry_fallback = true;
  std::uint16_t min_block_size = 32;
  bool accept_incoming = true;
  std::uint64_t max_incoming = 16;
  std::uint64_t max_incoming_per_station = 4;
  std::uint64_t max_incoming_bytes = 67108864;
  std::int64_t ended_retention_min = 10;
  std::int64_t session_lapse_min = 10;
  std::int64_t partial_retention_h = 168;
  std::uint64_t rng_seed = 0x9E3779B97F4A7C15ULL;
  // Store operations on a writer thread of the manager's own, so that the
  // host's thread never waits for the disk; replies that depend on a write
  // go out on a later `service` once the write is on disk. Off: each
  // operation runs inside the call that asks for it.
  bool store_writer_thread = false;
};

// Size of every bounded table of the manager: events, ended transfers kept,
// and the transmit, recalled and reply queues.
inline constexpr std::size_t kZvkFileQueueBound = 256;

enum class ZvkFileTxOutcome : std::uint8_t { transmitted = 0, withdrawn = 1, failed = 2 };

inline constexpr std::uint8_t kZvkActionRequest = 0;
inline constexpr std::uint8_t kZvkActionData = 1;
inline constexpr std::uint8_t kZvkActionResponse = 2;

struct ZvkFileTxAction {
  std::uint64_t intent_id = 0;
  std::string peer;
  ZvkFileMessage message;
  std::uint8_t action_class = 0;
};

struct ZvkFileTransferSnapshot {
  std::uint64_t transfer_id = 0;
  bool outgoing = false;
  bool active = false;
  bool paused = false;
  bool settling = false;
  std::string station;
  std::string file_name;
  std::string local_path;
  std::uint64_t file_size = 0;
  std::uint32_t blocks_done = 0;
  std::uint32_t block_count = 0;
  std::uint32_t blocks_on_air = 0;
  std::uint64_t data_transmitted = 0;
  std::uint64_t repeats_transmitted = 0;
  std::uint32_t session_id = 0;
  std::uint32_t object_id = 0;
  std::uint32_t poll_round = 0;
  std::uint8_t retries = 0;
  std::uint32_t resyncs = 0;
  std::uint8_t offer_attempt = 0;
  std::uint8_t offer_attempts = 0;
  std::optional<std::chrono::steady_clock::time_point> last_activity;
  std::int64_t started_ms = 0;
  bool was_accepted = false;
  bool restart_pending = false;
  std::optional<double> rate;
};

struct ZvkFilePipelineEntry {
  std::uint64_t intent_id = 0;
  std::uint8_t action_class = 0;
  std::uint64_t transfer_id = 0;
  std::uint32_t generation = 0;
  std::uint8_t request_kind = 0;
  std::uint32_t block = 0;
};

struct ZvkFileManagerCounters {
  std::uint64_t offers = 0;
  std::uint64_t repeated_offers = 0;
  std::uint64_t polls = 0;
  std::uint64_t repeated_polls = 0;
  std::uint64_t data_messages = 0;
  std::uint64_t resent_blocks = 0;
  std::uint64_t resyncs = 0;
  std::uint64_t fallbacks = 0;
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
  std::uint64_t stalled = 0;
  std::uint64_t mismatched_replies = 0;
  // What the bounded tables had to drop.
  std::uint64_t events_dropped = 0;
  std::uint64_t responses_dropped = 0;
  std::uint64_t recalled_dropped = 0;
};

struct ZvkFileManagerDiagnostics {
  std::vector<ZvkFilePipelineEntry> in_flight;
  std::vector<ZvkFilePipelineEntry> pending;
  std::vector<std::uint64_t> recalled;
  bool has_active = false;
  std::uint64_t active_transfer_id = 0;
  std::uint8_t active_state = 0;
  bool burst_active = false;
  std::vector<std::uint32_t> burst_queue;
  bool hold_off_armed = false;
  bool ready_probe_armed = false;
  bool timer_armed = false;
  std::uint32_t poll_round = 0;
  std::uint8_t retries = 0;
  std::uint64_t live_outgoing = 0;
  std::uint64_t out_of_order_outcomes = 0;
  std::uint32_t out_of_order_block = 0;
  std::uint32_t out_of_order_front = 0;
  std::uint64_t out_of_order_queue_length = 0;
  ZvkFileManagerCounters counters;
};

class ZvkFileTransferManager {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  ZvkFileTransferManager(ZvkFileTransferManagerConfig config, std::shared_ptr<IZvkTransferStore> store);
  ~ZvkFileTransferManager();
  ZvkFileTransferManager(const ZvkFileTransferManager&) = delete;
  ZvkFileTransferManager& operator=(const ZvkFileTransferManager&) = delete;

  void on_inbound(std::string_view station, const ZvkFileMessage& message, TimePoint now,
                  std::optional<TimePoint> received_at = std::nullopt);
  void service(TimePoint now, bool busy);
  // Whether it holds an outgoing transfer, ended or not: only then does
  // service read `busy`.
  bool has_outgoing() const;
  // With no transfer either way and nothing opening, queued, sent, recalled,
  // told or owed by the store, the latest moment up to which a service pass
  // would change nothing but the pass time it notes (the store's hourly
  // expiry of partial files falls due after it); none while a pass has work.
  std::optional<TimePoint> idle_until() const;
  // What a service pass at `now` that had nothing to do leaves behind.
  void note_idle_pass(TimePoint now);
  void abandon_all();

  bool poll_event(ZvkFileTransferEvent& out);
  std::vector<ZvkFileTransferSnapshot> snapshots() const;
  ZvkFileManagerDiagnostics diagnostics() const;

  std::uint64_t send_file(std::string_view destination, std::shared_ptr<IZvkFileSource> source,
                          const ZvkFileManifest& manifest, std::string* error);
  std::optional<ZvkFileTxAction> poll_tx_action();
  std::vector<ZvkFileTxAction> poll_tx_burst(std::uint64_t most);
  void on_tx_outcome(std::uint64_t intent_id, ZvkFileTxOutcome outcome, TimePoint sent_at,
                     std::optional<TimePoint> on_air_end = std::nullopt);

  // Waits until the store has done every operation asked of it and takes
  // their outcomes (hosts on a simulated clock call it before moving on).
  void settle_store();
  // Store operations asked for whose outcome has not been taken yet.
  std::size_t store_work_outstanding() const;
  // The writer every store operation goes through, for another service that
  // shares the store: its work then keeps one order with the manager's. That
  // service hands it tasks (`submit_task`) and takes no outcome: the
  // manager's own count of the outcomes it is owed decides when it takes.
  ZvkStoreWriter& store_writer();

  std::optional<std::uint64_t> poll_recalled_intent();
  bool awaiting_response() const;
  // When incoming file data last passed its check; none before the first.
  std::optional<TimePoint> last_data_received() const;
  std::optional<std::string> awaiting_response_peer() const;
  bool cancel_transfer(std::uint64_t transfer_id);
  bool pause_transfer(std::uint64_t transfer_id);
  bool resume_transfer(std::uint64_t transfer_id);
  bool stop_outgoing_transfer(std::uint64_t transfer_id, ZvkFileSenderFailureReason reason);

  // Set by the host before `service` while it holds its automatic traffic
  // back; suspends the offer start watchdog.
  bool automatic_traffic_held = false;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What a host keeps to leave its pass over a manager with nothing to do out
// (such a pass would only note its time, see idle_until) until the manager
// is given work or its idle time runs out. Every call of the host that may
// give the manager work takes the manager through `wake`.
class ZvkFileIdleGate {
 public:
  using TimePoint = ZvkFileTransferManager::TimePoint;

  // Whether the pass at `now` runs: then `files` is woken for it (see
  // `wake`); else its time is kept for the manager.
  bool runs(TimePoint now, ZvkFileTransferManager& files);
  // The manager for a call that may give it work: the passes left out are
  // owed their time before anything else happens, and the next pass runs.
  ZvkFileTransferManager& wake(ZvkFileTransferManager& files);
  // After a pass has run and taken its events: whether it left the manager
  // idle, and for how long.
  void passed(const ZvkFileTransferManager& files);
  // Whether the manager is idle: then it has nothing sent or queued and
  // awaits no answer.
  bool idle() const { return idle_; }

 private:
  bool idle_ = false;
  TimePoint until_{};
  std::optional<TimePoint> skipped_;
};

// The SHA-256 of the whole source, read in 64 KiB pieces; false when a read
// fails.
bool zvk_file_source_digest(const IZvkFileSource& source, std::array<std::uint8_t, 32>& digest);

// A fresh non-zero seed for `rng_seed`.
std::uint64_t zvk_file_session_entropy();
// A busy window as long as all offer retries together.
std::int64_t zvk_file_bounded_busy_budget(const ZvkFileTransferManagerConfig& config);

}  // namespace tandrel::transport
