/*
 * Moves a file as numbered blocks, with a receiver that tracks what it has stored and a sender
 * that decides what to send or ask next. The sender offers the file, then repeats burst, poll and
 * status until every block is acknowledged, and ends with a finish request. Progress travels as a
 * summary: the first missing block and a 32-bit map of the blocks from there on. Round numbers tie
 * each status to its poll, with round 0 kept for the offer reply. Methods act only in the states
 * they expect and otherwise return false or nothing, so late or repeated events do no harm to the
 * state.
 */
#include "core/services/zvk_file_arq.h"

#include <algorithm>

namespace tandrel::transport {

// ---- receiver -------------------------------------------------------------

ZvkFileReceiverArq::ZvkFileReceiverArq(std::uint32_t block_count) : received_(block_count, false) {}

// Moves the cursor as well as reporting, so the search for the first missing block need not
// restart at 0. This holds because received blocks are never unmarked after start.
ZvkFileReceiveSummary ZvkFileReceiverArq::summary(std::uint32_t round) {
  first_missing_cursor_ = zvk_file_first_missing_from(received_, first_missing_cursor_);
  ZvkFileReceiveSummary s;
  s.round = round;
  s.first_missing = first_missing_cursor_;
  s.selective_bitmap = zvk_file_selective_bitmap(received_, s.first_missing);
  return s;
}

// Takes the blocks kept from an earlier attempt, or an empty list for none. Any other size
// mismatch is refused and leaves the receiver idle.
std::optional<ZvkFileReceiveSummary> ZvkFileReceiverArq::start(const std::vector<bool>& held) {
  if (state_ != ZvkFileReceiverState::idle) return std::nullopt;
  if (!held.empty() && held.size() != received_.size()) return std::nullopt;
  if (!held.empty()) received_ = held;
  held_count_ = static_cast<std::uint32_t>(std::count(received_.begin(), received_.end(), true));
  first_missing_cursor_ = 0;
  expected_round_ = 1;
  cached_status_.reset();
  // A transfer with every block already held, or with no blocks at all, skips receiving.
  state_ = all_received() ? ZvkFileReceiverState::all_received : ZvkFileReceiverState::receiving;
  return summary(0);
}

bool ZvkFileReceiverArq::all_received() const { return held_count_ == received_.size(); }

bool ZvkFileReceiverArq::on_block_committed(std::uint32_t index) {
  if (state_ != ZvkFileReceiverState::receiving && state_ != ZvkFileReceiverState::all_received) return false;
  if (index >= received_.size()) return false;
  // A block committed twice is accepted but counted once; all_received compares this count with
  // the block total and would go wrong otherwise.
  if (!received_[index]) {
    received_[index] = true;
    ++held_count_;
  }
  if (all_received()) state_ = ZvkFileReceiverState::all_received;
  return true;
}

// Covers failures while blocks are being stored; those during finalizing come through
// on_finalize_failed.
void ZvkFileReceiverArq::on_storage_failure() {
  if (state_ == ZvkFileReceiverState::receiving || state_ == ZvkFileReceiverState::all_received) {
    state_ = ZvkFileReceiverState::failed;
    failure_result_ = ZvkFileFinishResult::storage_failure;
  }
}

// Rounds must come in sequence: the current one may be repeated, the next one advances, and all
// others get no answer. Failed and aborted receivers still answer, so that the sender learns the
// reason.
std::optional<ZvkFileReceiverArq::StatusAnswer> ZvkFileReceiverArq::on_poll(std::uint32_t round) {
  if (state_ == ZvkFileReceiverState::idle || state_ == ZvkFileReceiverState::finalized ||
      state_ == ZvkFileReceiverState::expired || round == 0) {
    return std::nullopt;
  }
  // A repeated poll always gets the very answer it got the first time.
  if (cached_status_ && cached_status_->second.round == round) return cached_status_;
  if (round != expected_round_) return std::nullopt;
  ZvkFileStatusResult result = ZvkFileStatusResult::receiving;
  if (state_ == ZvkFileReceiverState::failed) result = ZvkFileStatusResult::storage_failure;
  if (state_ == ZvkFileReceiverState::aborted) result = ZvkFileStatusResult::cancelled;
  const ZvkFileReceiveSummary s = summary(round);
  expected_round_ = round + 1;
  // The expected round has just wrapped to 0, which no poll may use, so the session ends here
  // without an answer.
  if (round == 0xFFFFFFFFu) {
    cached_status_.reset();
    state_ = ZvkFileReceiverState::aborted;
    return std::nullopt;
  }
  cached_status_ = StatusAnswer{result, s};
  return cached_status_;
}

// Safe to repeat: the first call with all blocks held starts finalizing, and later calls report
// how that stands.
ZvkFileFinishResult ZvkFileReceiverArq::on_finish() {
  switch (state_) {
    case ZvkFileReceiverState::idle:
      return ZvkFileFinishResult::unknown;
    case ZvkFileReceiverState::receiving:
      return ZvkFileFinishResult::incomplete;
    case ZvkFileReceiverState::all_received:
      state_ = ZvkFileReceiverState::finalizing;
      return ZvkFileFinishResult::finalizing;
    case ZvkFileReceiverState::finalizing:
      return ZvkFileFinishResult::finalizing;
    case ZvkFileReceiverState::finalized:
      return ZvkFileFinishResult::complete;
    case ZvkFileReceiverState::failed:
      return failure_result_;
    case ZvkFileReceiverState::aborted:
    case ZvkFileReceiverState::expired:
      return ZvkFileFinishResult::ended;
  }
  return ZvkFileFinishResult::invalid;
}

bool ZvkFileReceiverArq::on_finalized() {
  if (state_ != ZvkFileReceiverState::finalizing) return false;
  state_ = ZvkFileReceiverState::finalized;
  return true;
}

// Accepts only the two results that describe a failed finalization, because on_finish later
// returns the stored value as its answer.
bool ZvkFileReceiverArq::on_finalize_failed(ZvkFileFinishResult result) {
  if (state_ != ZvkFileReceiverState::finalizing) return false;
  if (result != ZvkFileFinishResult::digest_mismatch && result != ZvkFileFinishResult::storage_failure) return false;
  state_ = ZvkFileReceiverState::failed;
  failure_result_ = result;
  return true;
}

ZvkFileAbortResult ZvkFileReceiverArq::on_abort() {
  switch (state_) {
    case ZvkFileReceiverState::idle:
      return ZvkFileAbortResult::unknown;
    case ZvkFileReceiverState::receiving:
    case ZvkFileReceiverState::all_received:
    case ZvkFileReceiverState::finalizing:
    case ZvkFileReceiverState::failed:
    case ZvkFileReceiverState::aborted:
      // Aborting during finalizing also makes a later on_finalized return false, so the file
      // cannot turn complete afterwards.
      state_ = ZvkFileReceiverState::aborted;
      return ZvkFileAbortResult::aborted;
    case ZvkFileReceiverState::finalized:
      return ZvkFileAbortResult::already_complete;
    case ZvkFileReceiverState::expired:
      return ZvkFileAbortResult::expired;
  }
  return ZvkFileAbortResult::invalid;
}

// Refuses while finalizing, so work in progress is not cut off, and once finalized, so repeated
// finish requests still get complete.
bool ZvkFileReceiverArq::expire() {
  switch (state_) {
    case ZvkFileReceiverState::receiving:
    case ZvkFileReceiverState::all_received:
    case ZvkFileReceiverState::failed:
    case ZvkFileReceiverState::aborted:
      state_ = ZvkFileReceiverState::expired;
      return true;
    default:
      return false;
  }
}

// ---- sender ---------------------------------------------------------------

namespace {

using S = ZvkFileSenderState;
using K = ZvkFileRequestKind;

// The total limit may not be below the quiet one, and at least one retry is required.
bool timing_valid(const ZvkFileRequestTiming& t) {
  return t.quiet_timeout_ms > 0 && t.total_timeout_ms >= t.quiet_timeout_ms && t.retries >= 1;
}

S pending_state_of(K kind) {
  switch (kind) {
    case K::offer: return S::offer_pending;
    case K::poll: return S::poll_pending;
    case K::finish: return S::finish_pending;
    case K::abort: return S::abort_pending;
  }
  return S::offer_pending;
}

// Relies on each request's pending, dispatched and awaiting states having consecutive numbers in
// that order. Inserting or moving a state between them breaks this and the next function without a
// compile error.
S dispatched_state_of(K kind) { return static_cast<S>(static_cast<std::uint8_t>(pending_state_of(kind)) + 1); }
S awaiting_state_of(K kind) { return static_cast<S>(static_cast<std::uint8_t>(pending_state_of(kind)) + 2); }

}  // namespace

ZvkFileSenderArq::ZvkFileSenderArq(ZvkFileArqConfig config)
    : config_(config), acknowledged_(config.block_count, false), send_counts_(config.block_count, 0) {
  // Larger bursts are cut to 16 without complaint, while 0 is rejected as invalid below.
  config_.burst_blocks = std::min<std::uint8_t>(config_.burst_blocks, 16);
  const bool valid = config_.burst_blocks >= 1 && config_.stall_round_limit >= 1 && timing_valid(config_.offer_timing) &&
                     timing_valid(config_.poll_timing) && timing_valid(config_.finish_timing) &&
                     timing_valid(config_.abort_timing);
  // A bad configuration ends in failed at once, and start() then returns false because it needs
  // idle.
  if (!valid) enter_failed(ZvkFileSenderFailureReason::invalid_config);
}

bool ZvkFileSenderArq::start() {
  if (state_ != S::idle) return false;
  state_ = S::offer_pending;
  return true;
}

std::uint32_t ZvkFileSenderArq::first_unacknowledged() const {
  // Continues from the last position, which works because acknowledgments are never withdrawn.
  first_unacked_cursor_ = zvk_file_first_missing_from(acknowledged_, first_unacked_cursor_);
  return first_unacked_cursor_;
}

const ZvkFileRequestTiming& ZvkFileSenderArq::timing_for(ZvkFileRequestKind kind) const {
  switch (kind) {
    case K::offer: return config_.offer_timing;
    case K::poll: return config_.poll_timing;
    case K::finish: return config_.finish_timing;
    case K::abort: return config_.abort_timing;
  }
  return config_.offer_timing;
}

std::optional<ZvkFileRequestKind> ZvkFileSenderArq::pending_request() const {
  switch (state_) {
    case S::offer_pending: return K::offer;
    case S::poll_pending: return K::poll;
    case S::finish_pending: return K::finish;
    case S::abort_pending: return K::abort;
    default: return std::nullopt;
  }
}

// First of three steps for every request: pending until handed over, dispatched until it has been
// sent, then awaiting the reply.
bool ZvkFileSenderArq::on_request_dispatched(ZvkFileRequestKind kind) {
  if (state_ != pending_state_of(kind)) return false;
  state_ = dispatched_state_of(kind);
  return true;
}

bool ZvkFileSenderArq::on_request_transmitted(ZvkFileRequestKind kind, TimePoint sent_at) {
  if (state_ != dispatched_state_of(kind)) return false;
  state_ = awaiting_state_of(kind);
  // The timer starts at the time of sending, so time spent queued is not charged to the peer.
  timer_armed_ = true;
  timer_kind_ = kind;
  timer_started_at_ = sent_at;
  timer_last_service_ = sent_at;
  quiet_elapsed_ms_ = 0;
  total_elapsed_ms_ = 0;
  return true;
}

// A request that could not be sent costs a retry, unlike a withdrawn one. The result is true only
// if it was put back for another attempt.
bool ZvkFileSenderArq::on_request_not_transmitted(ZvkFileRequestKind kind) {
  if (state_ != dispatched_state_of(kind)) return false;
  if (retries_used_ < timing_for(kind).retries) {
    ++retries_used_;
    state_ = pending_state_of(kind);
    return true;
  }
  // An abort that runs out of attempts still ends as aborted rather than failed.
  if (kind == K::abort) {
    enter_abort_unanswered();
  } else {
    enter_failed(ZvkFileSenderFailureReason::peer_silent);
  }
  return false;
}

// Puts the request back without touching the retry count.
bool ZvkFileSenderArq::on_request_withdrawn(ZvkFileRequestKind kind) {
  if (state_ != dispatched_state_of(kind)) return false;
  state_ = pending_state_of(kind);
  return true;
}

bool ZvkFileSenderArq::on_offer_reply(ZvkFileOfferResult result, const ZvkFileReceiveSummary& summary,
                                      bool receiver_ready) {
  if (state_ != S::awaiting_offer_reply) return false;
  if (result == ZvkFileOfferResult::busy || result == ZvkFileOfferResult::busy_elsewhere) {
    // When busy replies count and the offer has 3 retries, three of them lead to a new offer and
    // the fourth fails the transfer. When they do not count, each one resets the budget.
    if (config_.busy_replies_count_as_retries && retries_used_ >= config_.offer_timing.retries) {
      enter_failed(ZvkFileSenderFailureReason::peer_silent);
      return true;
    }
    disarm();
    retries_used_ = config_.busy_replies_count_as_retries ? static_cast<std::uint8_t>(retries_used_ + 1) : 0;
    enter_or_defer_pause(S::offer_pending);
    return true;
  }
  if (result == ZvkFileOfferResult::accepted) {
    // The summary is checked before it is applied, so a bad one cannot mark blocks as
    // acknowledged. Round 0 is what the receiver's start() puts in its summary.
    if (summary.round != 0 || !validate_summary(summary)) {
      enter_resync(ZvkFileResyncReason::summary_rejected);
      return false;
    }
    disarm();
    retries_used_ = 0;
    apply_summary(summary);
    // If the receiver already held every block, this goes straight to the finish request.
    after_progress_report(receiver_ready);
    return true;
  }
  enter_failed(ZvkFileSenderFailureReason::offer_refused);
  return true;
}

std::optional<ZvkFileBurst> ZvkFileSenderArq::build_next_burst() {
  if (state_ != S::sending_data) return std::nullopt;
  const std::uint32_t first = first_unacknowledged();
  // The window is 32 blocks because the summary's bitmap reaches no further. The sum is made in 64
  // bits so that it cannot wrap near the top of the block range.
  const std::uint32_t end =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{first} + 32, config_.block_count));
  ZvkFileBurst burst;
  burst.round = round_;
  // With first = 10, block 12 acknowledged and a burst of 16, this picks 10, 11 and 13 to 26.
  for (std::uint32_t k = first; k < end && burst.blocks.size() < config_.burst_blocks; ++k) {
    if (!acknowledged_[k]) burst.blocks.push_back(k);
  }
  if (burst.blocks.empty()) {
    state_ = S::finish_pending;
    return std::nullopt;
  }
  for (const std::uint32_t k : burst.blocks) {
    if (send_counts_[k] != 0) ++blocks_resent_;
    // The counter stops at 65535 instead of wrapping to 0, which would make a resent block look
    // new.
    if (send_counts_[k] < 65535) ++send_counts_[k];
  }
  progress_check_pending_ = true;
  // Remembered so that on_status can tell whether this burst brought any new acknowledgment.
  acknowledged_at_burst_ = acknowledged_count_;
  blocks_sent_ += burst.blocks.size();
  state_ = S::burst_in_flight;
  return burst;
}

bool ZvkFileSenderArq::on_burst_transmitted() {
  if (state_ != S::burst_in_flight) return false;
  enter_or_defer_pause(S::poll_pending);
  return true;
}

std::optional<std::uint32_t> ZvkFileSenderArq::poll_round() const {
  if (state_ == S::poll_pending || state_ == S::poll_dispatched || state_ == S::awaiting_status) return round_;
  return std::nullopt;
}

bool ZvkFileSenderArq::on_status(ZvkFileStatusResult result, const ZvkFileReceiveSummary& summary) {
  if (state_ != S::awaiting_status) return false;
  // An answer to an earlier round is ignored and the timer keeps running for the right one.
  if (summary.round != round_) return false;
  // Endings are handled before the summary is checked, since they do not use it.
  switch (result) {
    case ZvkFileStatusResult::cancelled:
      enter_failed(ZvkFileSenderFailureReason::receiver_cancelled);
      return true;
    case ZvkFileStatusResult::storage_failure:
      enter_failed(ZvkFileSenderFailureReason::receiver_storage_failed);
      return true;
    case ZvkFileStatusResult::unknown_session:
      enter_resync(ZvkFileResyncReason::session_unknown);
      return true;
    case ZvkFileStatusResult::protocol_violation:
      enter_failed(ZvkFileSenderFailureReason::protocol_violation);
      return true;
    default:
      break;
  }
  if (!validate_summary(summary)) {
    enter_resync(ZvkFileResyncReason::summary_rejected);
    return false;
  }
  disarm();
  retries_used_ = 0;
  apply_summary(summary);
  // The counter fails here rather than wrapping to 0, the number reserved for the offer reply.
  if (round_ == 0xFFFFFFFFu) {
    round_ = 0;
    enter_failed(ZvkFileSenderFailureReason::round_counter_exhausted);
    return false;
  }
  // Advances only after an accepted status, so a retried poll carries the same number and the
  // receiver can repeat its cached answer.
  ++round_;
  if (progress_check_pending_) {
    progress_check_pending_ = false;
    if (acknowledged_count_ == acknowledged_at_burst_) {
      ++rounds_without_progress_;
      // With a limit of 3, the third burst in a row without a newly acknowledged block fails the
      // transfer. Any progress after a burst resets the count.
      if (rounds_without_progress_ >= config_.stall_round_limit) {
        enter_failed(ZvkFileSenderFailureReason::no_progress);
        return true;
      }
    } else {
      rounds_without_progress_ = 0;
    }
  }
  // Any result that reaches this line other than receiving makes the sender wait instead of
  // sending more blocks.
  after_progress_report(result == ZvkFileStatusResult::receiving);
  return true;
}

// Polls a receiver that was not ready. No burst preceded this poll, so it must not count as a
// round without progress.
bool ZvkFileSenderArq::request_ready_probe() {
  if (state_ != S::waiting_for_receiver) return false;
  state_ = S::poll_pending;
  progress_check_pending_ = false;
  return true;
}

bool ZvkFileSenderArq::on_finish_reply(ZvkFileFinishResult result) {
  if (state_ != S::awaiting_finish_reply) return false;
  switch (result) {
    case ZvkFileFinishResult::finalizing:
      // The receiver is still working, so finish is asked again. These replies share the retry
      // budget with timeouts and cannot go on forever.
      if (retries_used_ < config_.finish_timing.retries) {
        disarm();
        ++retries_used_;
        enter_or_defer_pause(S::finish_pending);
      } else {
        enter_failed(ZvkFileSenderFailureReason::peer_silent);
      }
      return true;
    case ZvkFileFinishResult::complete:
      disarm();
      pause_deferred_ = false;
      state_ = S::completed;
      return true;
    case ZvkFileFinishResult::incomplete:
      // The sender believed all blocks were acknowledged, so the two sides disagree and more
      // bursts would not settle it.
      enter_resync(ZvkFileResyncReason::receiver_incomplete);
      return true;
    case ZvkFileFinishResult::digest_mismatch:
      enter_failed(ZvkFileSenderFailureReason::receiver_digest_failed);
      return true;
    case ZvkFileFinishResult::storage_failure:
      enter_failed(ZvkFileSenderFailureReason::receiver_storage_failed);
      return true;
    case ZvkFileFinishResult::unknown:
      enter_resync(ZvkFileResyncReason::session_unknown);
      return true;
    case ZvkFileFinishResult::ended:
      enter_failed(ZvkFileSenderFailureReason::object_unknown);
      return true;
    case ZvkFileFinishResult::invalid:
      enter_failed(ZvkFileSenderFailureReason::protocol_violation);
      return true;
  }
  return false;
}

// Gives the abort a fresh retry budget. Replies to the earlier request are then refused, because
// the state no longer matches.
bool ZvkFileSenderArq::request_abort() {
  if (!active_state()) return false;
  disarm();
  retries_used_ = 0;
  pause_deferred_ = false;
  state_ = S::abort_pending;
  return true;
}

bool ZvkFileSenderArq::on_abort_reply(ZvkFileAbortResult result) {
  if (state_ != S::awaiting_abort_reply) return false;
  disarm();
  pause_deferred_ = false;
  abort_result_ = static_cast<std::uint8_t>(result);
  // If the receiver had already finished, the abort came too late and the transfer counts as
  // completed.
  state_ = result == ZvkFileAbortResult::already_complete ? S::completed : S::aborted;
  return true;
}

bool ZvkFileSenderArq::request_pause() {
  switch (state_) {
    case S::offer_dispatched:
    case S::awaiting_offer_reply:
    case S::poll_dispatched:
    case S::awaiting_status:
    case S::finish_dispatched:
    case S::awaiting_finish_reply:
      // A request is under way, so the pause waits until its reply has been handled; otherwise the
      // reply would arrive in the wrong state and be lost.
      pause_deferred_ = true;
      return true;
    case S::offer_pending:
    case S::sending_data:
    case S::burst_in_flight:
    case S::poll_pending:
    case S::waiting_for_receiver:
    case S::finish_pending:
      // These states owe no reply, so the pause takes effect at once and the current state is kept
      // for resume().
      resume_state_ = state_;
      state_ = S::paused;
      return true;
    default:
      return false;
  }
}

bool ZvkFileSenderArq::resume() {
  // A pause that had not yet taken effect is simply dropped, and the transfer never stops.
  if (pause_deferred_) {
    pause_deferred_ = false;
    return true;
  }
  if (state_ != S::paused) return false;
  state_ = resume_state_;
  resume_state_ = S::idle;
  return true;
}

void ZvkFileSenderArq::service(TimePoint now, bool channel_busy) {
  // Ignoring times at or before the mark keeps the elapsed counts from going backwards.
  if (!timer_armed_ || now <= timer_last_service_) return;
  const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(now - timer_last_service_);
  total_elapsed_ms_ += whole.count();
  // Quiet time excludes a busy channel, while the total keeps counting, so a channel that stays
  // busy still leads to a timeout.
  if (!channel_busy) quiet_elapsed_ms_ += whole.count();
  // Only the whole milliseconds counted move the mark; the remainder is
  // carried into the next call, so frequent calls still add up.
  timer_last_service_ += whole;
}

bool ZvkFileSenderArq::response_timed_out() const {
  if (!timer_armed_) return false;
  const auto& t = timing_for(timer_kind_);
  return quiet_elapsed_ms_ >= t.quiet_timeout_ms || total_elapsed_ms_ >= t.total_timeout_ms;
}

// The result is true only if the request was queued again. With 2 retries a silent peer sees three
// transmissions before the transfer ends.
bool ZvkFileSenderArq::retry_timed_out_request() {
  if (!response_timed_out()) return false;
  const K kind = timer_kind_;
  if (retries_used_ < timing_for(kind).retries) {
    if (state_ != awaiting_state_of(kind)) {
      enter_failed(ZvkFileSenderFailureReason::peer_silent);
      return false;
    }
    disarm();
    ++retries_used_;
    state_ = pending_state_of(kind);
    return true;
  }
  if (state_ == S::awaiting_abort_reply) {
    enter_abort_unanswered();
  } else {
    enter_failed(ZvkFileSenderFailureReason::peer_silent);
  }
  return false;
}

// Accepts a summary only if it fits the block range and everything acknowledged so far.
bool ZvkFileSenderArq::validate_summary(const ZvkFileReceiveSummary& s) const {
  const std::uint32_t m = s.first_missing;
  const std::uint32_t b = s.selective_bitmap;
  if (m > config_.block_count) return false;
  // A first missing block below the cursor would mean the receiver had lost blocks it once
  // reported.
  if (m < first_unacknowledged()) return false;
  if (m == config_.block_count) return b == 0;
  // Bit 0 stands for the first missing block itself, so it can never be set.
  if (b & 1u) return false;
  for (std::uint32_t j = 0; j < 32; ++j) {
    const std::uint64_t k = std::uint64_t{m} + j;
    const bool bit = (b >> j) & 1u;
    if (k < config_.block_count) {
      // An acknowledged block inside the window must still be reported as held.
      if (acknowledged_[static_cast<std::size_t>(k)] && !bit) return false;
    } else if (bit) {
      // Bits past the end must be clear. With 40 blocks and first_missing 38, bit 1 is block 39
      // and bits 2 to 31 must be 0.
      return false;
    }
  }
  return true;
}

// Counts a block only the first time, because the progress check compares totals and repeats would
// pass for progress.
void ZvkFileSenderArq::mark_acknowledged(std::uint32_t index) {
  if (!acknowledged_[index]) {
    acknowledged_[index] = true;
    ++acknowledged_count_;
  }
}

// With first_missing 5 and bitmap 0b110, blocks 0 to 4, 6 and 7 become acknowledged and 5 stays
// open.
void ZvkFileSenderArq::apply_summary(const ZvkFileReceiveSummary& s) {
  const std::uint32_t m = std::min(s.first_missing, config_.block_count);
  // Blocks below the cursor are already acknowledged.
  for (std::uint32_t k = std::min(first_unacknowledged(), m); k < m; ++k) mark_acknowledged(k);
  for (std::uint32_t j = 0; j < 32; ++j) {
    const std::uint64_t k = std::uint64_t{s.first_missing} + j;
    if (k < config_.block_count && ((s.selective_bitmap >> j) & 1u)) mark_acknowledged(static_cast<std::uint32_t>(k));
  }
}

void ZvkFileSenderArq::after_progress_report(bool receiver_ready) {
  if (all_acknowledged()) {
    enter_or_defer_pause(S::finish_pending);
  } else {
    enter_or_defer_pause(receiver_ready ? S::sending_data : S::waiting_for_receiver);
  }
}

void ZvkFileSenderArq::enter_failed(ZvkFileSenderFailureReason reason) {
  disarm();
  pause_deferred_ = false;
  failure_reason_ = reason;
  state_ = S::failed;
}

// Ends this run without calling it failed: the two sides no longer agree on the session or its
// blocks, and the stored reason says why.
void ZvkFileSenderArq::enter_resync(ZvkFileResyncReason reason) {
  disarm();
  pause_deferred_ = false;
  resync_reason_ = reason;
  state_ = S::resync_needed;
}

// Ends in the same state as an answered abort; the flag is what tells the two apart.
void ZvkFileSenderArq::enter_abort_unanswered() {
  disarm();
  pause_deferred_ = false;
  abort_unanswered_ = true;
  state_ = S::aborted;
}

// Where a deferred pause takes effect: the next state is stored for resume() instead of being
// entered.
void ZvkFileSenderArq::enter_or_defer_pause(ZvkFileSenderState next) {
  if (pause_deferred_) {
    pause_deferred_ = false;
    resume_state_ = next;
    state_ = S::paused;
  } else {
    state_ = next;
  }
}

bool ZvkFileSenderArq::active_state() const {
  const auto v = static_cast<std::uint8_t>(state_);
  // The test goes by the numbers of the states, so reordering them changes which ones can be
  // aborted.
  return (v >= 1 && v <= 12) || state_ == S::paused;
}

// Must run whenever a wait ends, or service() would go on adding time and a stale timeout could
// hit a later state.
void ZvkFileSenderArq::disarm() {
  timer_armed_ = false;
  timer_started_at_ = {};
  timer_last_service_ = {};
  quiet_elapsed_ms_ = 0;
  total_elapsed_ms_ = 0;
}

}  // namespace tandrel::transport
