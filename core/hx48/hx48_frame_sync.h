#pragma once

// A second HX48 frame finder that shares nothing with the modem's carrier
// detector: it keeps the latest audio in a ring, scans every 20th position
// for the shared start of both preambles, refines each detection in time and
// frequency and tries the header, so frames too weak to open the carrier
// detector are still found.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/hx48/hx48_mode.h"
#include "core/hx48/hx48_recovery.h"

namespace tandrel::hx48 {

// One refined detection.
struct Hx48FrameCandidate {
  std::uint64_t start = 0;  // absolute index of the first preamble sample
  double score = 0.0;       // the larger of the two refined scores
  double frequency_offset_hz = 0.0;
  bool robust = false;  // the 96-symbol preamble matched better
  double normal_score = 0.0;
  double robust_score = 0.0;
};

enum Hx48RecoveryStatus : std::uint8_t {
  kHx48RecoveryNotTried = 0,
  kHx48RecoveryHeaderValid = 1,
  kHx48RecoveryNoHeader = 2,
  kHx48RecoveryAudioGone = 4,
};

// The outcome of one header try.
struct Hx48RecoveryRecord {
  std::uint64_t start = 0;
  double score = 0.0;
  double normal_score = 0.0;
  double robust_score = 0.0;
  double frequency_offset_hz = 0.0;
  bool robust = false;
  std::uint8_t status = kHx48RecoveryNotTried;
  bool attempted = false;
  bool decoded = false;
  bool plain_decoded = false;  // the raw audio decoded without any nudge
  bool conflict = false;       // valid decodes disagreed on mode, FEC or length
  double slope_db_per_octave = 0.0;
  std::uint32_t attempts = 0;
  std::uint8_t mode = 0;
  std::uint8_t fec = 0;
  std::uint16_t length = 0;  // body bytes, CRC-32C included
  std::uint64_t header_start = 0;
  std::uint64_t body_start = 0;
  std::uint64_t body_end = 0;  // one past the last body sample
};

struct Hx48FrameSyncStats {
  std::uint64_t audio_samples = 0;
  std::uint64_t positions_scanned = 0;
  std::uint64_t candidates = 0;
  std::uint64_t runs_closed = 0;
  std::uint64_t candidates_unlogged = 0;
  std::uint64_t ring_overrun_positions = 0;
  std::uint64_t stream_restarts = 0;
  double scan_seconds = 0.0;
  std::uint64_t scan_calls = 0;
  std::uint64_t max_scan_call_us = 0;
  std::uint64_t p50_scan_call_us = 0;
  std::uint64_t p95_scan_call_us = 0;
  std::uint64_t p99_scan_call_us = 0;
  std::uint64_t max_positions_per_call = 0;
  std::uint64_t backlog_samples = 0;
  std::uint64_t max_backlog_samples = 0;
  std::uint64_t scan_calls_over_budget = 0;
  std::uint64_t records_logged = 0;
  std::uint64_t headers_valid = 0;
  std::uint64_t headers_failed = 0;
  std::uint64_t candidates_lost = 0;
  std::uint64_t header_conflicts = 0;
  std::uint64_t plain_header_decodes = 0;
  std::uint64_t header_queue_depth = 0;
  double header_seconds = 0.0;
  std::uint64_t header_calls = 0;
  std::uint64_t max_header_call_us = 0;
  std::uint64_t p99_header_call_us = 0;
  // Candidates refused because the header queue was full, and valid headers
  // refused because the scheduling queue was full.
  std::uint64_t header_queue_drops = 0;
  std::uint64_t scheduling_queue_drops = 0;
  std::uint64_t scheduling_queue_depth = 0;
  // Body scheduling and background recovery.
  std::uint64_t bodies_queued = 0;
  std::uint64_t bodies_dropped = 0;
  std::uint64_t body_queue_depth = 0;
  std::uint64_t max_body_queue_depth = 0;
  std::uint64_t recovery_jobs_pending = 0;
  std::uint64_t bodies_completed = 0;
  std::uint64_t bodies_recovered = 0;
  std::uint64_t max_body_job_us = 0;
  std::uint64_t p99_body_job_us = 0;
  double body_job_seconds = 0.0;
  double body_queue_wait_seconds_total = 0.0;
  double max_body_queue_wait_seconds = 0.0;
  std::uint64_t trellis_edges = 0;
  std::uint64_t trellis_budget_exhausted = 0;
  std::uint64_t trellis_resource_limited = 0;
  std::uint64_t phase_soft_deadlines = 0;
  std::uint64_t phase_fallback_deadlines = 0;
  std::uint64_t equalized_phase_deadlines = 0;
  std::uint64_t energy_bank_deadlines = 0;
  std::uint64_t stale_results_discarded = 0;
  std::uint64_t phase_soft_attempts = 0;
  std::uint64_t phase_soft_recovered = 0;
  std::uint64_t max_phase_soft_us = 0;
  std::uint64_t trellis_attempts = 0;
  std::uint64_t trellis_recovered = 0;
  std::uint64_t trellis_max_hyps = 0;
  std::uint64_t preamble_eq_attempts = 0;
  std::uint64_t preamble_eq_recovered = 0;
  std::uint64_t recovered_results = 0;
  std::uint64_t recovery_deliveries = 0;
  std::uint64_t duplicates_of_primary = 0;
  std::uint64_t collision_candidates = 0;
  std::uint64_t suppressed_in_payload = 0;
  std::uint64_t primary_deliveries_noted = 0;
  // Outstanding jobs forgotten because kHx48OutstandingJobLimit were waiting.
  std::uint64_t outstanding_jobs_dropped = 0;
};

inline constexpr std::size_t kHx48CandidateLogLimit = 256;
inline constexpr std::size_t kHx48RecordLogLimit = 512;
// Candidates wait a third of a second for their header audio; a noisy
// channel must not grow these queues without end.
inline constexpr std::size_t kHx48HeaderQueueLimit = 256;
inline constexpr std::size_t kHx48SchedulingQueueLimit = 256;
inline constexpr std::uint64_t kHx48ScanBudgetPositions = 4096;
// Jobs wait only while fewer than this many are pending.
inline constexpr std::size_t kHx48PendingJobLimit = 32;
inline constexpr std::size_t kHx48OccupiedSpanLimit = 256;
inline constexpr std::size_t kHx48PrimaryDeliveryLimit = 256;
inline constexpr std::size_t kHx48DeliveryLimit = 512;
// A job leaves the pending queue for the recovery thread but stays
// outstanding until its result is filed; this many at most, the oldest
// forgotten, so results that never come back cannot grow the list.
inline constexpr std::size_t kHx48OutstandingJobLimit = 64;

class Hx48FrameSync {
 public:
  // A frame that was scheduled.
  struct OccupiedSpan {
    std::uint64_t start = 0;
    std::uint64_t body_end = 0;
  };
  // A frame the modem's own decoder delivered.
  struct PrimaryDelivery {
    std::uint64_t first_sample = 0;
    std::uint64_t end_sample = 0;
    std::uint64_t payload_hash = 0;  // 0: unknown
    std::uint64_t body_end = 0;      // 0: unknown
    std::uint8_t mode = 0;
    std::uint8_t fec = 0;
    std::uint16_t length = 0;
  };

  // A `retained_seconds` of 0 keeps one second.
  Hx48FrameSync(double min_candidate_score, std::uint64_t retained_seconds, double coarse_threshold);
  ~Hx48FrameSync();
  Hx48FrameSync(const Hx48FrameSync&) = delete;
  Hx48FrameSync& operator=(const Hx48FrameSync&) = delete;

  // A block whose first sample has absolute index `first_index`. An index
  // below the expected one clears everything; one above it restarts the scan.
  void push_audio(const float* samples, std::uint64_t count, std::uint64_t first_index);
  // `count` samples of silence passed instead of pushed, with nothing found
  // or queued: the stream goes on past them as past a gap, nothing restarted.
  void pass_silence(std::uint64_t count);
  // Positions scored by this call.
  std::uint64_t service_scan();
  // Candidates whose header try finished.
  std::uint64_t service_headers();
  // Jobs queued for headers whose audio is complete half a second beyond the body.
  std::uint64_t service_body_scheduling();

  std::optional<Hx48RecoveryJob> poll_recovery_job();
  // Whether a job waits for poll_recovery_job.
  bool recovery_job_waiting() const;
  void submit_recovery_result(const Hx48RecoveryResult& result);
  std::optional<Hx48RecoveryDelivery> poll_recovery_delivery();
  // Calls `publish` under the synchroniser's lock when the delivery is of the
  // current stream; otherwise counts it stale. `publish` must not call back.
  bool publish_recovery_delivery_if_current(const Hx48RecoveryDelivery& delivery,
                                            const std::function<void(const Hx48RecoveryDelivery&)>& publish);
  void note_primary_delivery(std::uint64_t first_sample, std::uint64_t end_sample, std::uint64_t payload_hash,
                             Hx48Mode mode, Hx48Fec fec, std::uint16_t length, std::uint64_t body_end);
  // Outstanding jobs the primary decoder has not delivered yet.
  std::uint64_t recovery_jobs_pending() const;

  std::optional<Hx48FrameCandidate> poll_candidate();
  std::optional<Hx48RecoveryRecord> poll_recovery_record();

  Hx48FrameSyncStats stats() const;
  std::vector<std::uint64_t> coarse_score_histogram() const;
  void reset();
  // Counts one scan call measured elsewhere.
  void note_call(std::uint64_t elapsed_us, std::uint64_t positions);
  // Ring contents by absolute index, without a retention check.
  float at(std::uint64_t index) const;
  void copy_span(std::uint64_t first, std::uint64_t count, std::vector<float>& out) const;
  // Bumped by every clear, so work queued before it can be told stale.
  std::uint64_t generation() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace detail {

// Latency bin of a duration: 0 for 0 us, else the bit length of the
// microseconds, capped at 31.
std::size_t frame_sync_latency_bin(std::uint64_t us);
// The qth percentile of a latency histogram as its bin's lower edge.
std::uint64_t frame_sync_percentile(const std::array<std::uint64_t, 32>& bins, double q);
// Refines a detection near `x` against the normal or the robust training
// sequence: 13 starts 4 samples apart, then 20 Hz and 4 Hz frequency steps.
// Returns the best score with its start and offset.
double frame_sync_refine(const std::vector<float>& samples, bool robust, std::int64_t x, double& time,
                         double& frequency);

}  // namespace detail
}  // namespace tandrel::hx48
