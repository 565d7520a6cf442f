/*
 * Carries key and release requests from the keying threads to the rig worker, and the rig's
 * answers back, through one state behind a mutex. The keying side posts with request() and reads
 * the verdicts; the worker takes a step from next_work(), carries it out and returns the result to
 * note_result(), while note_link() reports the link. RigPttController adapts this to the engine's
 * PTT interface.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/rig/ptt_controller.h"

namespace tandrel {

// The difference between the last two matters: an unanswered key latches a fault, a refused one
// does not.
enum class RigPttOutcome : std::uint8_t { accepted = 0, refused = 1, no_answer = 2 };

// The CAT keying channel between the side that keys (GUI thread, safety
// timer) and the rig worker that talks to the rig. Every operation takes
// the one mutex for its whole run and never calls the rig.
class RigPttChannel {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // Copied out from under the lock, so the rig can be asked without holding it; the id tells a
  // late answer from a newer request.
  struct Work {
    enum Kind : std::uint8_t { key = 0, release = 1, confirmation_read = 2 };
    std::uint8_t kind = key;
    std::uint64_t id = 0;
  };
  static constexpr std::chrono::milliseconds kMaxReleaseRetry{2000};

  // The keying side.
  std::uint64_t request(bool key, std::optional<SteadyTime> now = std::nullopt);
  void seed_owed_release(SteadyTime now);
  void operator_confirm_released(SteadyTime now);
  bool usable() const;
  bool ready_to_key() const;
  bool key_failed(std::uint64_t id) const;
  std::uint64_t failed_key_id() const;
  bool release_pending() const;
  bool line_state_unknown(std::optional<SteadyTime> now = std::nullopt) const;
  bool fault() const;
  std::uint8_t observed() const;  // 0 nothing known, 1 released, 2 transmitting
  bool watching() const;
  bool readback_seen() const;
  std::string last_error() const;
  std::string description() const;

  // The rig worker.
  bool has_work(SteadyTime now) const;
  bool next_work(SteadyTime now, Work& work);
  void note_result(Work work, RigPttOutcome outcome, PttReading reading, const std::string& rig_error,
                   SteadyTime now);
  void note_result(Work work, RigPttOutcome outcome, std::optional<bool> reading, const std::string& rig_error,
                   SteadyTime now);
  void note_link(bool up, const std::string& description, const std::string& link_error);
  bool take_operator_confirmation();

 private:
  // has_work() counts fail_key as work, because next_work() has to run to record the failure,
  // although it then returns false.
  enum class Decision { none, work, fail_key };
  // The private methods expect mutex_ to be held. It is not recursive, so they must not call a
  // public method that locks.
  Decision decide_locked(SteadyTime now, Work& work, const char** failure) const;
  bool release_unconfirmed_locked() const;
  bool line_state_unknown_locked(SteadyTime now) const;
  void latch_fault_locked(std::string text);
  void note_contradicted_locked(SteadyTime now);
  void note_confirmed_released_locked(Work work, SteadyTime now);
  void plain_locked(Work work, RigPttOutcome outcome, PttReading reading);
  void await_locked(Work work, SteadyTime now);
  void schedule_locked(SteadyTime now);
  void double_backoff_locked();

  mutable std::mutex mutex_;
  bool key_wanted_ = false;
  std::uint64_t request_id_ = 0;
  // Equal to request_id_ once the current request was dealt with; an unconfirmed release is still
  // repeated after that.
  std::uint64_t handled_id_ = 0;
  std::uint64_t failed_key_id_ = 0;
  SteadyTime requested_at_{};
  SteadyTime release_started_at_{};
  std::int32_t contradictions_ = 0;
  bool slow_watch_ = false;
  bool awaiting_readback_ = false;
  // Never goes back to false, so a rig that reported PTT once is held to it.
  bool seen_readback_ = false;
  bool operator_confirmed_ = false;
  std::uint64_t link_generation_ = 0;
  std::uint64_t request_link_generation_ = 0;
  std::uint8_t observation_ = 0;
  bool fault_latched_ = false;
  // Set when a key is handed out or a release is seeded, and never cleared, so later releases are
  // followed up to their confirmation.
  bool release_tracked_ = false;
  bool link_usable_ = false;
  // Due time of the next release and also of the next slow-watch read.
  SteadyTime next_attempt_at_{};
  std::int64_t backoff_ms_ = 250;
  // Has a meaning only while confirm_due_ is set.
  SteadyTime confirm_at_{};
  bool confirm_due_ = false;
  std::string description_text_ = "CAT (rig control)";
  std::string link_error_;
  std::string ptt_error_;
};

// The PTT controller the engine holds for CAT keying: it only posts
// requests into the channel and reads its state back.
class RigPttController final : public PttController {
 public:
  explicit RigPttController(std::shared_ptr<RigPttChannel> channel);

  bool key() override;
  bool unkey(UnkeyReason reason) override;
  bool keyed() const override { return keyed_; }
  bool line_state_unknown() const override;
  bool recover() override;
  bool key_failed() const override;
  void operator_confirm_released() override;
  std::string describe() const override;
  std::string last_error() const override;
  bool available() const;

 private:
  std::shared_ptr<RigPttChannel> channel_;
  // What was asked for, not what the rig does: it stays true after a failed key until a release or
  // the operator's confirmation.
  bool keyed_ = false;
  std::uint64_t key_request_id_ = 0;
  bool release_unsure_ = false;
};

}  // namespace tandrel
