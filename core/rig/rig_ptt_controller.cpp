/*
 * Turns key and release requests into steps for the rig worker and tracks whether the transmitter
 * is really off. A request raises request_id_, next_work() hands out the step that is due, and
 * note_result() feeds the rig's answer back into the same state, which decides the next step. A
 * tracked release is repeated with growing pauses until it is confirmed, and after too many
 * contradictions the channel falls back to slow reads. Doubt about a release, up to a latched
 * fault, blocks new keying until a confirmation or the operator's word. RigPttController puts the
 * engine's interface on top and leaves all rig traffic to the worker.
 */
#include "core/rig/rig_ptt_controller.h"

#include <algorithm>

namespace tandrel {
namespace {

using std::chrono::milliseconds;
using Lock = std::lock_guard<std::mutex>;

// A key the worker reaches later than this is failed, so a stalled link cannot put the rig on the
// air long after the request: picked up after 2000 ms it is still sent, after 2001 ms it is not.
constexpr milliseconds kKeyMaxWait{2000};
// A release unconfirmed for longer than this makes the line state unknown. From this age on, a
// single contradiction also latches the fault.
constexpr milliseconds kUnknownAfter{3000};
// A confirmed release is read once more after this pause, to catch a rig that goes back to
// transmitting.
constexpr milliseconds kConfirmAfter{1000};
constexpr milliseconds kSlowWatch{2000};
// Contradicting readings and failed confirmation reads share one count; reaching this limit starts
// the slow watch.
constexpr int kContradictionLimit = 3;

std::chrono::steady_clock::time_point now_or(std::optional<std::chrono::steady_clock::time_point> t) {
  return t ? *t : std::chrono::steady_clock::now();
}

}  // namespace

// Replaces whatever was wanted before instead of queueing: steps are derived from the current
// request, so a key released before the worker got to it is never sent, just its release.
std::uint64_t RigPttChannel::request(bool key, std::optional<SteadyTime> at) {
  const SteadyTime now = now_or(at);
  Lock lock(mutex_);
  const bool was_key = key_wanted_;
  ++request_id_;
  key_wanted_ = key;
  requested_at_ = now;
  // Lets decide_locked() notice a link that dropped and came back before the worker looked;
  // link_usable_ alone would seem fine by then.
  request_link_generation_ = link_generation_;
  if (key) confirm_due_ = false;
  // The change from key to release is what restarts the timing. A repeated release keeps the
  // pause, the count and the start time, so calling it again and again cannot put off the unknown
  // state.
  if (!key && was_key) {
    release_started_at_ = now;
    next_attempt_at_ = now;
    backoff_ms_ = 250;
    contradictions_ = 0;
    slow_watch_ = false;
    awaiting_readback_ = false;
  }
  return request_id_;
}

// Starts as if a release had just been asked for and not confirmed. release_tracked_ makes
// release_pending() true although this channel has not keyed anything, and the due time of now
// sends the release as soon as the worker asks.
void RigPttChannel::seed_owed_release(SteadyTime now) {
  Lock lock(mutex_);
  ++request_id_;
  key_wanted_ = false;
  slow_watch_ = false;
  awaiting_readback_ = false;
  release_tracked_ = true;
  observation_ = 0;
  release_started_at_ = requested_at_ = next_attempt_at_ = now;
  backoff_ms_ = 250;
  contradictions_ = 0;
  ptt_error_ = "a release owed by the previous radio session has not been confirmed yet";
}

// Takes the operator's word in place of a reading. Marking the current request as handled and the
// line as released leaves decide_locked() nothing to send.
void RigPttChannel::operator_confirm_released(SteadyTime now) {
  Lock lock(mutex_);
  key_wanted_ = false;
  observation_ = 1;
  fault_latched_ = false;
  ptt_error_.clear();
  contradictions_ = 0;
  slow_watch_ = awaiting_readback_ = confirm_due_ = false;
  handled_id_ = request_id_;
  release_started_at_ = now;
  backoff_ms_ = 250;
  // The channel does not call the rig, so the worker fetches this flag and clears the rig's own
  // possibly-keyed mark.
  operator_confirmed_ = true;
}

bool RigPttChannel::take_operator_confirmation() {
  Lock lock(mutex_);
  return std::exchange(operator_confirmed_, false);
}

bool RigPttChannel::usable() const {
  Lock lock(mutex_);
  return link_usable_;
}

// Being connected is not enough: a fault, a contradiction, the slow watch or a missing readback
// each mean the last release is in doubt, and keying on top of that would hide it.
bool RigPttChannel::ready_to_key() const {
  Lock lock(mutex_);
  return link_usable_ && !fault_latched_ && contradictions_ == 0 && !slow_watch_ && !awaiting_readback_;
}

bool RigPttChannel::key_failed(std::uint64_t id) const {
  Lock lock(mutex_);
  // Ids handed out by request() start at 1, so 0 means no request and must not match a
  // failed_key_id_ that is still 0.
  return id != 0 && id == failed_key_id_;
}

std::uint64_t RigPttChannel::failed_key_id() const {
  Lock lock(mutex_);
  return failed_key_id_;
}

// Before a key was handed out or a release seeded, knowing nothing about the line is no cause for
// concern; release_tracked_ makes that distinction.
bool RigPttChannel::release_unconfirmed_locked() const {
  return fault_latched_ || (release_tracked_ && observation_ != 1);
}

bool RigPttChannel::release_pending() const {
  Lock lock(mutex_);
  return !key_wanted_ && release_unconfirmed_locked();
}

// A fault counts at once, even with a key wanted. Otherwise a release has its 3000 ms to be
// confirmed before the state is called unknown.
bool RigPttChannel::line_state_unknown_locked(SteadyTime now) const {
  if (fault_latched_) return true;
  return !key_wanted_ && release_tracked_ && observation_ != 1 && now - release_started_at_ > kUnknownAfter;
}

bool RigPttChannel::line_state_unknown(std::optional<SteadyTime> at) const {
  const SteadyTime now = now_or(at);
  Lock lock(mutex_);
  return line_state_unknown_locked(now);
}

bool RigPttChannel::fault() const {
  Lock lock(mutex_);
  return fault_latched_;
}

std::uint8_t RigPttChannel::observed() const {
  Lock lock(mutex_);
  return observation_;
}

bool RigPttChannel::watching() const {
  Lock lock(mutex_);
  return slow_watch_;
}

bool RigPttChannel::readback_seen() const {
  Lock lock(mutex_);
  return seen_readback_;
}

std::string RigPttChannel::last_error() const {
  Lock lock(mutex_);
  return ptt_error_.empty() ? link_error_ : ptt_error_;
}

std::string RigPttChannel::description() const {
  Lock lock(mutex_);
  return description_text_;
}

// Changes no channel state, so has_work() can ask the same question that next_work() acts on. A
// wanted key rules out all other steps; after it come the slow watch, a due release and last the
// second look. The work argument is filled for Decision::work, the failure text for
// Decision::fail_key.
RigPttChannel::Decision RigPttChannel::decide_locked(SteadyTime now, Work& work, const char** failure) const {
  if (key_wanted_) {
    // A key is handed out once, and nothing more is due while it is held.
    if (request_id_ == handled_id_) return Decision::none;
    const char* why = nullptr;
    if (!link_usable_) {
      why = "the CAT link was not usable when the key reached the rig thread";
    } else if (request_link_generation_ != link_generation_) {
      why = "the CAT link dropped after the key was asked for";
    } else if (fault_latched_) {
      // Empty but not null: the key must still fail, while next_work() keeps the fault's own
      // message.
      why = "";
    } else if (now - requested_at_ > kKeyMaxWait) {
      why = "the key waited too long for the CAT link and was not sent";
    }
    if (why != nullptr) {
      *failure = why;
      return Decision::fail_key;
    }
    work = Work{Work::key, request_id_};
    return Decision::work;
  }
  // No release commands go out during the watch. It ends with a reading of not transmitting, the
  // operator's word or a fresh release.
  if (slow_watch_) {
    if (now < next_attempt_at_) return Decision::none;
    work = Work{Work::confirmation_read, request_id_};
    return Decision::work;
  }
  // A release is due when it is new or when an earlier one is unconfirmed. While a readback is
  // awaited the command is not repeated, because the pending read decides what comes next.
  if (!awaiting_readback_ && (request_id_ != handled_id_ || release_unconfirmed_locked()) &&
      now >= next_attempt_at_) {
    work = Work{Work::release, request_id_};
    return Decision::work;
  }
  if (confirm_due_ && now >= confirm_at_) {
    work = Work{Work::confirmation_read, request_id_};
    return Decision::work;
  }
  return Decision::none;
}

bool RigPttChannel::has_work(SteadyTime now) const {
  Lock lock(mutex_);
  Work work;
  const char* failure = nullptr;
  return decide_locked(now, work, &failure) != Decision::none;
}

bool RigPttChannel::next_work(SteadyTime now, Work& work) {
  Lock lock(mutex_);
  const char* failure = nullptr;
  switch (decide_locked(now, work, &failure)) {
    case Decision::none: return false;
    case Decision::work:
      // A key on its way may key the rig before its answer comes back: from
      // here on its release is one to confirm, and one owed if the radio
      // stops before the answer.
      if (work.kind == Work::key) release_tracked_ = true;
      return true;
    case Decision::fail_key:
      // Marking the key as handled as well as failed keeps it from being sent when the link
      // returns.
      handled_id_ = failed_key_id_ = request_id_;
      if (!fault_latched_) ptt_error_ = failure;
      return false;
  }
  return false;
}

void RigPttChannel::latch_fault_locked(std::string text) {
  fault_latched_ = true;
  ptt_error_ = std::move(text);
}

// From 250 ms the pauses run 250, 500, 1000, 2000 and then stay at 2000.
void RigPttChannel::double_backoff_locked() {
  backoff_ms_ = std::min<std::int64_t>(backoff_ms_ * 2, kMaxReleaseRetry.count());
}

void RigPttChannel::schedule_locked(SteadyTime now) {
  confirm_at_ = now + milliseconds(backoff_ms_);
  confirm_due_ = true;
  double_backoff_locked();
}

// Callers have already set observation_ and cleared the fault; this ends the retry cycle.
void RigPttChannel::note_confirmed_released_locked(Work work, SteadyTime now) {
  ptt_error_.clear();
  slow_watch_ = awaiting_readback_ = false;
  contradictions_ = 0;
  backoff_ms_ = 250;
  // A newer request may have arrived while the rig was busy. If release 4 is answered after key 5
  // was posted, 5 must stay unhandled or it would never be sent.
  if (work.id == request_id_) handled_id_ = request_id_;
  confirm_due_ = false;
  // The second look is planned after a release command but not after a read, which would otherwise
  // plan further reads without end.
  if (release_tracked_ && work.kind == Work::release) {
    confirm_due_ = true;
    confirm_at_ = now + kConfirmAfter;
  }
}

// Ends a release that had nothing to switch off: whatever the outcome, there is no retry and no
// fault. The max keeps a late answer from moving handled_id_ backwards.
void RigPttChannel::plain_locked(Work work, RigPttOutcome outcome, PttReading reading) {
  handled_id_ = std::max(handled_id_, work.id);
  if (outcome == RigPttOutcome::accepted && reading != PttReading::transmitting) observation_ = 1;
}

// The rig took the release but its reading failed. The command is not repeated yet; a confirmation
// read follows after the current pause.
void RigPttChannel::await_locked(Work work, SteadyTime now) {
  if (work.id == request_id_) handled_id_ = request_id_;
  observation_ = 0;
  awaiting_readback_ = true;
  if (!fault_latched_) ptt_error_ = "waiting for the radio to confirm the last release (its PTT reading did not come back)";
  schedule_locked(now);
}

// With quick answers and a release at 0 ms, contradictions come at about 0, 250 and 750 ms; the
// third latches the fault and starts the watch, with its next read 2000 ms later.
void RigPttChannel::note_contradicted_locked(SteadyTime now) {
  observation_ = 2;
  awaiting_readback_ = confirm_due_ = false;
  ++contradictions_;
  ptt_error_ = "the radio still reports it is transmitting after Keldrin released it";
  if (contradictions_ >= kContradictionLimit || now - release_started_at_ >= kUnknownAfter) fault_latched_ = true;
  if (contradictions_ >= kContradictionLimit) {
    slow_watch_ = true;
    next_attempt_at_ = now + kSlowWatch;
  } else {
    next_attempt_at_ = now + milliseconds(backoff_ms_);
    double_backoff_locked();
  }
}

void RigPttChannel::note_result(Work work, RigPttOutcome outcome, std::optional<bool> reading,
                                const std::string& rig_error, SteadyTime now) {
  // An empty value becomes no_reading rather than reading_failed, so an accepted release counts as
  // confirmed without a reading.
  const PttReading r = !reading ? PttReading::no_reading
                                : (*reading ? PttReading::transmitting : PttReading::not_transmitting);
  note_result(work, outcome, r, rig_error, now);
}

// The mutex is free while the rig is being asked, so the work may belong to an older request than
// the current one.
void RigPttChannel::note_result(Work work, RigPttOutcome outcome, PttReading reading, const std::string& rig_error,
                                SteadyTime now) {
  Lock lock(mutex_);
  // One real reading proves that the rig can report PTT; missing_reading() then treats later gaps
  // as failures.
  if (reading == PttReading::not_transmitting || reading == PttReading::transmitting) seen_readback_ = true;
  const bool accepted = outcome == RigPttOutcome::accepted;
  switch (work.kind) {
    case Work::key: {
      release_tracked_ = true;
      handled_id_ = std::max(handled_id_, work.id);
      // A key accepted without a usable reading is taken as transmitting, which keeps its release
      // under watch.
      if (accepted && reading != PttReading::not_transmitting) {
        observation_ = 2;
        if (!fault_latched_) ptt_error_.clear();
        return;
      }
      failed_key_id_ = work.id;
      if (accepted) {
        observation_ = 1;
        ptt_error_ = "the radio accepted the key but reports it is not transmitting";
      } else if (outcome == RigPttOutcome::refused) {
        ptt_error_ = rig_error.empty() ? "the radio refused the keying command" : rig_error;
      } else {
        // Silence leaves open whether the command reached the rig, unlike a refusal, so the fault
        // is latched.
        observation_ = 0;
        latch_fault_locked((rig_error.empty() ? "the radio did not answer the keying command" : rig_error) +
                           "; the transmitter may be keyed");
      }
      return;
    }
    case Work::release: {
      // With nothing keyed, owed or seen transmitting, a failed release must not raise a fault.
      const bool tracked = release_tracked_ || fault_latched_ || observation_ == 2;
      if (accepted && (reading == PttReading::not_transmitting || reading == PttReading::no_reading)) {
        observation_ = 1;
        fault_latched_ = false;
        note_confirmed_released_locked(work, now);
      } else if (accepted && !tracked) {
        plain_locked(work, outcome, reading);
      } else if (accepted && reading == PttReading::reading_failed) {
        await_locked(work, now);
      } else if (accepted) {
        note_contradicted_locked(now);
      } else if (!tracked) {
        plain_locked(work, outcome, reading);
      } else {
        if (outcome == RigPttOutcome::no_answer) observation_ = 0;
        latch_fault_locked((rig_error.empty() ? "the release was not answered" : rig_error) +
                           "; the transmitter may still be keyed");
        // The latched fault keeps the release unconfirmed, so decide_locked() sends it again after
        // this pause.
        next_attempt_at_ = now + milliseconds(backoff_ms_);
        double_backoff_locked();
      }
      return;
    }
    case Work::confirmation_read: {
      if (accepted && reading == PttReading::not_transmitting) {
        observation_ = 1;
        confirm_due_ = false;
        // A second look that merely agrees changes nothing else; the full confirmation is for a
        // watch, fault or awaited readback that it settles.
        if (!slow_watch_ && !fault_latched_ && !awaiting_readback_) return;
        fault_latched_ = false;
        note_confirmed_released_locked(work, now);
        return;
      }
      if (accepted && reading == PttReading::transmitting) {
        // A key was requested while this read was under way, so a transmitting rig is no
        // contradiction.
        if (key_wanted_) {
          if (slow_watch_) {
            next_attempt_at_ = now + kSlowWatch;
          } else {
            schedule_locked(now);
          }
        } else if (slow_watch_) {
          observation_ = 2;
          next_attempt_at_ = now + kSlowWatch;
        } else if (awaiting_readback_) {
          note_contradicted_locked(now);
        } else {
          observation_ = 2;
          confirm_due_ = false;
          latch_fault_locked(
              "the radio reports it is transmitting again after Keldrin's release was confirmed - if that is your "
              "microphone, this clears when you let go of it");
          // The earlier cycle ended in a confirmation, so a new one begins with fresh counters and
          // a release that is due at once.
          contradictions_ = 0;
          next_attempt_at_ = now;
          backoff_ms_ = 250;
          release_started_at_ = now;
        }
        return;
      }
      if (accepted && reading == PttReading::no_reading) {
        confirm_due_ = false;
        return;
      }
      if (slow_watch_) {
        next_attempt_at_ = now + kSlowWatch;
        return;
      }
      // For a tracked release this makes it unconfirmed again, so decide_locked() repeats the
      // command unless a readback is awaited.
      observation_ = 0;
      if (!awaiting_readback_ || key_wanted_) {
        schedule_locked(now);
        return;
      }
      ++contradictions_;
      const char* text = "the radio has not confirmed the release - its PTT reading keeps failing";
      if (contradictions_ >= kContradictionLimit || now - release_started_at_ >= kUnknownAfter) {
        latch_fault_locked(text);
      } else if (!fault_latched_) {
        ptt_error_ = text;
      }
      // Ending the wait allows the release to be sent again, and at once below the limit, because
      // the pause was already spent before this read.
      awaiting_readback_ = confirm_due_ = false;
      if (contradictions_ >= kContradictionLimit) {
        slow_watch_ = true;
        next_attempt_at_ = now + kSlowWatch;
      } else {
        next_attempt_at_ = now;
      }
      return;
    }
    default: return;
  }
}

void RigPttChannel::note_link(bool up, const std::string& description, const std::string& link_error) {
  const SteadyTime now = std::chrono::steady_clock::now();
  Lock lock(mutex_);
  if (link_usable_ && !up) {
    // Counts drops, so that a key requested before one fails even if the link is back in time.
    ++link_generation_;
    if (key_wanted_) {
      // A key that has already failed keeps its first reason.
      if (request_id_ != failed_key_id_) {
        failed_key_id_ = request_id_;
        if (!fault_latched_) ptt_error_ = "the CAT link dropped while transmitting";
      }
      if (release_tracked_) {
        observation_ = 0;
        latch_fault_locked("the CAT link dropped while transmitting; the transmitter may still be keyed");
      }
    } else if (observation_ != 1) {
      observation_ = 0;
    }
  }
  // A pending release goes out as soon as the link is back instead of sitting out the rest of its
  // pause.
  if (!link_usable_ && up) next_attempt_at_ = now;
  link_usable_ = up;
  if (!description.empty()) description_text_ = description;
  link_error_ = link_error;
}

RigPttController::RigPttController(std::shared_ptr<RigPttChannel> channel) : channel_(std::move(channel)) {}

// True means the request was posted, not that the rig transmits; a later failure shows up through
// key_failed().
bool RigPttController::key() {
  if (!channel_) return false;
  if (!channel_->ready_to_key()) return false;
  keyed_ = true;
  release_unsure_ = false;
  key_request_id_ = channel_->request(true);
  return true;
}

// The release is posted even without a usable link, because the worker can reconnect for it. True
// means that the link is up and no fault is latched, not that the rig has confirmed anything.
bool RigPttController::unkey(UnkeyReason) {
  keyed_ = false;
  if (!channel_) return false;
  channel_->request(false);
  if (!channel_->usable()) {
    release_unsure_ = true;
    return false;
  }
  release_unsure_ = channel_->fault();
  return !release_unsure_;
}

bool RigPttController::line_state_unknown() const {
  if (!channel_) return false;
  // After an unkey() that ended in doubt the state is unknown at once, without the 3000 ms of
  // grace, until the release is no longer pending.
  return channel_->line_state_unknown() || (release_unsure_ && channel_->release_pending());
}

// Sends nothing, since the worker repeats releases by itself; it just reports whether the doubt is
// gone.
bool RigPttController::recover() { return !line_state_unknown(); }

bool RigPttController::key_failed() const {
  return channel_ && keyed_ && key_request_id_ != 0 && channel_->key_failed(key_request_id_);
}

void RigPttController::operator_confirm_released() {
  if (channel_) channel_->operator_confirm_released(std::chrono::steady_clock::now());
  release_unsure_ = false;
  keyed_ = false;
}

std::string RigPttController::describe() const {
  return channel_ ? channel_->description() : "CAT (no rig link)";
}

std::string RigPttController::last_error() const {
  return channel_ ? channel_->last_error() : "no rig link is configured";
}

bool RigPttController::available() const { return channel_ && channel_->ready_to_key(); }

}  // namespace tandrel
