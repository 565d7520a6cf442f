/*
 * Holds what one end of a transfer knows and decides; the caller supplies the time, the messages
 * and the storage results and carries out what comes back. On the receiving side start comes
 * first, blocks are reported once they are stored, and polls, a finish and an abort are then
 * answered from that state. On the sending side a due request is asked for, reported as
 * dispatched, and then reported as transmitted, not transmitted or withdrawn; a reply or a timeout
 * moves the state on. Both ends count rounds from 1.
 */
#pragma once

// The two protocol state machines of one Zvk file transfer: the receiver's
// (which blocks are held, what a poll, finish or abort is answered) and the
// sender's (which request is due, which blocks go in the next burst, when a
// reply is overdue). Neither does I/O or owns a timer.

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/services/zvk_file_events.h"
#include "core/services/zvk_file_protocol.h"

namespace tandrel::transport {

// The manager queues the store's finalize only if on_finish has left the machine in finalizing, so
// the state is part of the answer and not just bookkeeping.
enum class ZvkFileReceiverState : std::uint8_t {
  idle = 0,
  receiving = 1,
  all_received = 2,
  finalizing = 3,
  finalized = 4,
  failed = 5,
  aborted = 6,
  expired = 7,
};

class ZvkFileReceiverArq {
 public:
  using StatusAnswer = std::pair<ZvkFileStatusResult, ZvkFileReceiveSummary>;

  explicit ZvkFileReceiverArq(std::uint32_t block_count);

  // Must come before the other calls. The manager passes the resumed blocks, or an empty vector if
  // their number does not fit the block count, and refuses the offer when nothing is returned.
  std::optional<ZvkFileReceiveSummary> start(const std::vector<bool>& held);
  bool all_received() const;
  // Meant for a block the store has reported as written, not for one that has merely arrived: what
  // is marked here can be confirmed to the sender.
  bool on_block_committed(std::uint32_t index);
  void on_storage_failure();
  // No value means the poll gets no reply at all; the manager then sends nothing and leaves the
  // sender to its own timeout.
  std::optional<StatusAnswer> on_poll(std::uint32_t round);
  ZvkFileFinishResult on_finish();
  bool on_finalized();
  bool on_finalize_failed(ZvkFileFinishResult result);
  ZvkFileAbortResult on_abort();
  bool expire();

  ZvkFileReceiverState state() const { return state_; }
  const std::vector<bool>& received() const { return received_; }
  std::uint32_t blocks_held() const { return held_count_; }
  // An index past the end reads as not held, so callers may pass an index without checking it
  // first.
  bool is_held(std::uint32_t index) const { return index < received_.size() && received_[index]; }
  std::uint32_t expected_round() const { return expected_round_; }

 private:
  ZvkFileReceiveSummary summary(std::uint32_t round);

  std::vector<bool> received_;
  std::uint32_t held_count_ = 0;
  std::uint32_t first_missing_cursor_ = 0;  // every block below it is held
  ZvkFileReceiverState state_ = ZvkFileReceiverState::idle;
  std::uint32_t expected_round_ = 1;
  std::optional<StatusAnswer> cached_status_;
  ZvkFileFinishResult failure_result_ = ZvkFileFinishResult::storage_failure;
};

enum class ZvkFileRequestKind : std::uint8_t { offer = 0, poll = 1, finish = 2, abort = 3 };

// `retries` counts repeats after the first sending: 3 retries are shown by the manager's snapshot
// as 4 attempts.
struct ZvkFileRequestTiming {
  std::int64_t quiet_timeout_ms = 0;
  std::int64_t total_timeout_ms = 0;
  std::uint8_t retries = 0;
};

struct ZvkFileArqConfig {
  std::uint32_t block_count = 0;
  std::uint8_t burst_blocks = 0;
  std::uint32_t stall_round_limit = 0;
  ZvkFileRequestTiming offer_timing;
  ZvkFileRequestTiming poll_timing;
  ZvkFileRequestTiming finish_timing;
  ZvkFileRequestTiming abort_timing;
  // The manager turns this off when it limits busy replies with its own time window, so that one
  // busy peer is not charged against both limits.
  bool busy_replies_count_as_retries = true;
};

// Offer, poll, finish and abort each have a pending, a dispatched and an awaiting state.
// Dispatched means the request sits in the manager's queues; if it vanishes from them, the manager
// has to report it withdrawn, or the machine would wait for an outcome that cannot come.
enum class ZvkFileSenderState : std::uint8_t {
  idle = 0,
  offer_pending = 1,
  offer_dispatched = 2,
  awaiting_offer_reply = 3,
  sending_data = 4,
  burst_in_flight = 5,
  poll_pending = 6,
  poll_dispatched = 7,
  awaiting_status = 8,
  waiting_for_receiver = 9,
  finish_pending = 10,
  finish_dispatched = 11,
  awaiting_finish_reply = 12,
  abort_pending = 13,
  abort_dispatched = 14,
  awaiting_abort_reply = 15,
  paused = 16,
  resync_needed = 17,
  completed = 18,
  aborted = 19,
  failed = 20,
};

enum class ZvkFileResyncReason : std::uint8_t {
  none = 0,
  session_unknown = 1,
  summary_rejected = 2,
  receiver_incomplete = 3,
};

struct ZvkFileBurst {
  std::uint32_t round = 0;
  std::vector<std::uint32_t> blocks;
};

class ZvkFileSenderArq {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit ZvkFileSenderArq(ZvkFileArqConfig config);

  bool start();
  std::uint32_t first_unacknowledged() const;
  // Also true for a block count of 0, where both sides of the comparison are 0.
  bool all_acknowledged() const { return acknowledged_count_ == config_.block_count; }
  const ZvkFileRequestTiming& timing_for(ZvkFileRequestKind kind) const;
  std::optional<ZvkFileRequestKind> pending_request() const;
  bool on_request_dispatched(ZvkFileRequestKind kind);
  bool on_request_transmitted(ZvkFileRequestKind kind, TimePoint sent_at);
  bool on_request_not_transmitted(ZvkFileRequestKind kind);
  // For a request taken out of the queue before the host pulled it, as opposed to one the host had
  // and could not transmit.
  bool on_request_withdrawn(ZvkFileRequestKind kind);
  bool on_offer_reply(ZvkFileOfferResult result, const ZvkFileReceiveSummary& summary, bool receiver_ready);
  std::optional<ZvkFileBurst> build_next_burst();
  bool on_burst_transmitted();
  std::optional<std::uint32_t> poll_round() const;
  bool on_status(ZvkFileStatusResult result, const ZvkFileReceiveSummary& summary);
  bool request_ready_probe();
  bool on_finish_reply(ZvkFileFinishResult result);
  bool request_abort();
  bool on_abort_reply(ZvkFileAbortResult result);
  bool request_pause();
  bool resume();
  void service(TimePoint now, bool channel_busy);
  bool response_timed_out() const;
  // False means the request is not repeated; the manager then reads the state to see whether the
  // transfer failed, was aborted or needs a new session.
  bool retry_timed_out_request();
  bool validate_summary(const ZvkFileReceiveSummary& summary) const;
  void apply_summary(const ZvkFileReceiveSummary& summary);
  void after_progress_report(bool receiver_ready);
  void enter_failed(ZvkFileSenderFailureReason reason);
  void enter_resync(ZvkFileResyncReason reason);
  void enter_abort_unanswered();
  void enter_or_defer_pause(ZvkFileSenderState next);
  bool active_state() const;

  ZvkFileSenderState state() const { return state_; }
  ZvkFileSenderState resume_state() const { return resume_state_; }
  ZvkFileSenderFailureReason failure_reason() const { return failure_reason_; }
  ZvkFileResyncReason resync_reason() const { return resync_reason_; }
  std::uint8_t abort_result() const { return abort_result_; }
  bool abort_unanswered() const { return abort_unanswered_; }
  // Like the receiver's is_held, this accepts an index beyond the table and answers false.
  bool is_acknowledged(std::uint32_t index) const { return index < acknowledged_.size() && acknowledged_[index]; }
  std::uint32_t acknowledged_count() const { return acknowledged_count_; }
  std::uint16_t send_count(std::uint32_t index) const { return index < send_counts_.size() ? send_counts_[index] : 0; }
  std::uint32_t round() const { return round_; }
  std::uint8_t retries_used() const { return retries_used_; }
  bool pause_deferred() const { return pause_deferred_; }
  std::uint64_t blocks_sent() const { return blocks_sent_; }
  std::uint64_t blocks_resent() const { return blocks_resent_; }
  std::uint32_t rounds_without_progress() const { return rounds_without_progress_; }
  bool timer_armed() const { return timer_armed_; }
  std::int64_t quiet_elapsed_ms() const { return quiet_elapsed_ms_; }
  std::int64_t total_elapsed_ms() const { return total_elapsed_ms_; }
  const ZvkFileArqConfig& config() const { return config_; }

 private:
  void disarm();
  void mark_acknowledged(std::uint32_t index);

  ZvkFileArqConfig config_;
  ZvkFileSenderState state_ = ZvkFileSenderState::idle;
  ZvkFileSenderState resume_state_ = ZvkFileSenderState::idle;
  std::vector<bool> acknowledged_;
  std::vector<std::uint16_t> send_counts_;
  std::uint32_t acknowledged_count_ = 0;
  // Every block below it is acknowledged; acknowledgements never go back, so
  // the first-unacknowledged search resumes here instead of at block 0.
  mutable std::uint32_t first_unacked_cursor_ = 0;
  // Starts at the same number as the receiver's expected_round_, so the first poll meets the round
  // the receiver expects.
  std::uint32_t round_ = 1;
  std::uint8_t retries_used_ = 0;
  bool pause_deferred_ = false;
  bool progress_check_pending_ = false;
  std::uint32_t acknowledged_at_burst_ = 0;
  std::uint32_t rounds_without_progress_ = 0;
  std::uint64_t blocks_sent_ = 0;
  std::uint64_t blocks_resent_ = 0;
  ZvkFileSenderFailureReason failure_reason_ = ZvkFileSenderFailureReason::none;
  // 5 is the number of ZvkFileAbortResult::invalid. The manager takes 0 as a confirmed abort, so
  // the start value must not be 0.
  std::uint8_t abort_result_ = 5;
  bool abort_unanswered_ = false;
  ZvkFileResyncReason resync_reason_ = ZvkFileResyncReason::none;
  bool timer_armed_ = false;
  ZvkFileRequestKind timer_kind_ = ZvkFileRequestKind::offer;
  TimePoint timer_started_at_{};
  TimePoint timer_last_service_{};
  std::int64_t quiet_elapsed_ms_ = 0;
  std::int64_t total_elapsed_ms_ = 0;
};

}  // namespace tandrel::transport
