#include "core/hx48/hx48_frame_sync.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <deque>
#include <mutex>
#include <numeric>

#include "core/hx48/hx48_modem.h"
#include "core/hx48/hx48_preamble_equalizer.h"
#include "core/hx48/hx48_tilt.h"

namespace tandrel::hx48 {
namespace {

constexpr std::uint64_t kFsRate = 48000;
constexpr std::uint64_t kFsStep = 20;             // coarse scan stride
constexpr std::uint64_t kFsReadySpan = 9280;      // robust preamble + sync
constexpr std::uint64_t kFsNormalSpan = 5440;     // normal preamble + sync
constexpr std::uint64_t kFsChunk = 48000;         // positions' span per copy
constexpr std::uint64_t kFsRunGapClose = 80;      // four positions below the threshold
constexpr std::uint64_t kFsRunLead = 64;          // refinement copy before the peak
constexpr std::uint64_t kFsRunTail = 9408;        // and after it
constexpr std::uint64_t kFsHeaderPreRoll = 2400;  // header copy before the preamble
constexpr std::uint64_t kFsHeaderTail = 5692;     // header copy after the header start
constexpr std::size_t kFsProbes = 24;

struct FsTemplates {
  std::vector<int> shared_preamble;
  std::vector<std::size_t> probe_points;
  std::vector<int> normal_sequence;
  std::vector<std::size_t> normal_all;
  std::vector<int> robust_sequence;
  std::vector<std::size_t> robust_all;
};

const FsTemplates& fs_templates() {
  static const FsTemplates t = [] {
    FsTemplates r;
    // The robust preamble begins with the normal one, so one template finds both.
    r.shared_preamble = detail::digit_symbols(kNormalPreamble);
    for (std::size_t k = 0; k < kFsProbes; ++k) r.probe_points.push_back(k * 47 / 23);
    r.normal_sequence = detail::training_pattern(Hx48AcquisitionProfile::normal);
    r.robust_sequence = detail::training_pattern(Hx48AcquisitionProfile::robust);
    r.normal_all.resize(r.normal_sequence.size());
    std::iota(r.normal_all.begin(), r.normal_all.end(), std::size_t{0});
    r.robust_all.resize(r.robust_sequence.size());
    std::iota(r.robust_all.begin(), r.robust_all.end(), std::size_t{0});
    return r;
  }();
  return t;
}

// Time first (13 starts 4 samples apart), then 20 Hz steps, then 4 Hz steps;
// a later hypothesis replaces the best only when strictly better.
double fs_refine(const std::vector<float>& s, const std::vector<int>& seq, const std::vector<std::size_t>& all,
                 std::int64_t x, double& time, double& frequency) {
  const auto score = [&](double t, double df) {
    return detail::pattern_score(s.data(), s.size(), seq, all, t, df, seq.size());
  };
  double best = 0.0;
  bool any = false;
  time = static_cast<double>(x);
  for (std::int64_t o = -24; o <= 24; o += 4) {
    const std::int64_t t0 = x + o;
    if (t0 < 0) continue;
    const double v = score(static_cast<double>(t0), 0.0);
    if (!any || v > best) {
      best = v;
      time = static_cast<double>(t0);
      any = true;
    }
  }
  if (!any) best = score(time, 0.0);
  frequency = 0.0;
  for (int df = -120; df <= 120; df += 20) {
    const double v = score(time, df);
    if (v > best) {
      best = v;
      frequency = df;
    }
  }
  const double coarse = frequency;
  for (int k = -5; k <= 5; ++k) {
    const double df = coarse + 4.0 * k;
    const double v = score(time, df);
    if (v > best) {
      best = v;
      frequency = df;
    }
  }
  return best;
}

std::uint64_t fs_elapsed_us(std::chrono::steady_clock::time_point t0) {
  const auto d = std::chrono::steady_clock::now() - t0;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::microseconds>(d).count()));
}

double fs_seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

namespace detail {

std::size_t frame_sync_latency_bin(std::uint64_t us) {
  return std::min<std::size_t>(31, static_cast<std::size_t>(std::bit_width(us)));
}

std::uint64_t frame_sync_percentile(const std::array<std::uint64_t, 32>& bins, double q) {
  std::uint64_t total = 0;
  for (const auto b : bins) total += b;
  if (total == 0) return 0;
  const auto target = static_cast<std::uint64_t>(std::floor(q * static_cast<double>(total)));
  std::uint64_t sum = 0;
  for (std::size_t k = 0; k < bins.size(); ++k) {
    sum += bins[k];
    if (sum >= target) return k == 0 ? 0 : std::uint64_t{1} << (k - 1);
  }
  return 0;
}

double frame_sync_refine(const std::vector<float>& samples, bool robust, std::int64_t x, double& time,
                         double& frequency) {
  const auto& t = fs_templates();
  return robust ? fs_refine(samples, t.robust_sequence, t.robust_all, x, time, frequency)
                : fs_refine(samples, t.normal_sequence, t.normal_all, x, time, frequency);
}

}  // namespace detail

struct Hx48FrameSync::Impl {
  double min_candidate_score;
  double coarse_threshold;
  std::uint64_t capacity;
  std::vector<float> ring;

  mutable std::mutex mutex;
  std::uint64_t retained_start = 0;
  std::uint64_t written_end = 0;
  std::uint64_t expected_next = 0;
  bool has_stream = false;

  std::uint64_t cursor = 0;
  // The coarse scan's copy of the audio it reads and its purities: a window
  // one scan call worked out is read again by the next call's positions, so
  // each call takes over the last one's (both grids' storage kept).
  std::vector<float> scan_chunk;
  detail::PurityGrid scan_grid{nullptr, 0, kFsStep};
  detail::PurityGrid scan_next{nullptr, 0, kFsStep};
  std::uint64_t scan_grid_first = 0;
  bool scan_grid_valid = false;
  bool run_open = false;
  double run_best = 0.0;
  std::uint64_t run_peak = 0;
  std::uint64_t run_gap = 0;

  std::deque<Hx48FrameCandidate> candidate_log;
  std::deque<Hx48FrameCandidate> header_queue;
  std::deque<Hx48RecoveryRecord> record_log;
  std::deque<Hx48RecoveryRecord> scheduling_queue;
  std::deque<Hx48FrameSync::OccupiedSpan> spans;
  std::deque<Hx48FrameSync::PrimaryDelivery> primaries;
  std::deque<Hx48RecoveryJob> outstanding;
  std::deque<Hx48RecoveryJob> pending;
  std::deque<Hx48RecoveryDelivery> deliveries;

  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::vector<std::uint64_t> coarse_histogram = std::vector<std::uint64_t>(101, 0);
  std::array<std::uint64_t, 32> scan_latency{};
  std::array<std::uint64_t, 32> header_latency{};
  std::array<std::uint64_t, 32> body_latency{};
  Hx48FrameSyncStats st;

  Impl(double min_score, std::uint64_t seconds, double threshold)
      : min_candidate_score(min_score),
        coarse_threshold(threshold),
        capacity(std::max<std::uint64_t>(seconds, 1) * kFsRate),
        ring(capacity, 0.0f) {}

  float slot(std::uint64_t index) const { return ring[index % capacity]; }

  // In at most two runs of the ring, not a division per sample.
  void copy_out(std::uint64_t first, std::uint64_t count, std::vector<float>& out) const {
    out.resize(count);
    std::uint64_t done = 0;
    while (done < count) {
      const std::uint64_t at = (first + done) % capacity;
      const std::uint64_t run = std::min(count - done, capacity - at);
      std::copy_n(ring.begin() + static_cast<std::ptrdiff_t>(at), run, out.begin() + static_cast<std::ptrdiff_t>(done));
      done += run;
    }
  }

  void note_backlog() {
    st.backlog_samples = written_end >= cursor ? written_end - cursor : 0;
    st.max_backlog_samples = std::max(st.max_backlog_samples, st.backlog_samples);
  }

  void end_run() {
    run_open = false;
    run_best = 0.0;
    run_gap = 0;
  }

  void clear_stream() {
    generation->fetch_add(1);
    std::fill(ring.begin(), ring.end(), 0.0f);
    retained_start = written_end = expected_next = 0;
    has_stream = false;
    cursor = 0;
    forget_scan();
    run_peak = 0;
    spans.clear();
    primaries.clear();
    outstanding.clear();
    pending.clear();
    deliveries.clear();
    st.backlog_samples = 0;
    st.body_queue_depth = 0;
  }

  // What the scan found and had not finished: its run, its candidates and
  // the queues behind them.
  void forget_scan() {
    scan_grid_valid = false;
    end_run();
    candidate_log.clear();
    header_queue.clear();
    record_log.clear();
    scheduling_queue.clear();
    st.header_queue_depth = 0;
    st.scheduling_queue_depth = 0;
  }

  void push(const float* samples, std::uint64_t count, std::uint64_t first_index) {
    if (has_stream && first_index < expected_next) {
      ++st.stream_restarts;
      clear_stream();
    } else if (has_stream && first_index > expected_next) {
      ++st.stream_restarts;
      move_past_gap(first_index);
    }
    if (!has_stream) {
      cursor = retained_start = first_index;
      has_stream = true;
    }
    for (std::uint64_t i = 0; i < count; ++i) ring[(first_index + i) % capacity] = samples[i];
    written_end = expected_next = first_index + count;
    if (written_end - retained_start > capacity) retained_start = written_end - capacity;
    st.audio_samples += count;
    note_backlog();
  }

  void move_past_gap(std::uint64_t first_index) {
    // Frames whose audio is complete are still queued; the rest of what
    // was found before the gap cannot be finished. The ring stays.
    schedule_bodies(0);
    cursor = retained_start = first_index;
    forget_scan();
  }

  void close_run() {
    const std::uint64_t start = run_peak >= kFsRunLead ? run_peak - kFsRunLead : 0;
    if (start < retained_start) {
      end_run();
      return;
    }
    const std::uint64_t window_end = std::max(run_peak, kFsRunLead) + kFsRunTail;
    if (written_end < window_end) return;  // tried again on a later quiet position
    ++st.runs_closed;
    const std::uint64_t peak = run_peak;
    end_run();
    std::vector<float> copy;
    copy_out(start, window_end - start, copy);
    const auto& t = fs_templates();
    const auto x = static_cast<std::int64_t>(peak - start);
    double normal_time = 0.0;
    double normal_df = 0.0;
    double robust_time = 0.0;
    double robust_df = 0.0;
    const double normal = fs_refine(copy, t.normal_sequence, t.normal_all, x, normal_time, normal_df);
    const double robust = fs_refine(copy, t.robust_sequence, t.robust_all, x, robust_time, robust_df);
    const double best = std::max(normal, robust);
    if (min_candidate_score > best) return;
    const bool robust_won = robust > normal;
    Hx48FrameCandidate c;
    c.start = start + static_cast<std::uint64_t>(std::llround(robust_won ? robust_time : normal_time));
    c.frequency_offset_hz = robust_won ? robust_df : normal_df;
    c.score = best;
    c.robust = robust_won;
    c.normal_score = normal;
    c.robust_score = robust;
    if (candidate_log.size() < kHx48CandidateLogLimit) {
      candidate_log.push_back(c);
      ++st.candidates;
    } else {
      ++st.candidates_unlogged;
    }
    if (header_queue.size() < kHx48HeaderQueueLimit) {
      header_queue.push_back(c);
    } else {
      ++st.header_queue_drops;
    }
  }

  std::uint64_t scan() {
    const auto t0 = std::chrono::steady_clock::now();
    std::uint64_t positions = 0;
    bool over_budget = false;
    if (has_stream && cursor < retained_start) {
      st.ring_overrun_positions += (retained_start - cursor) / kFsStep;
      cursor = retained_start;
      end_run();
    }
    const auto& t = fs_templates();
    while (has_stream && !over_budget && written_end >= kFsReadySpan && cursor <= written_end - kFsReadySpan) {
      const std::uint64_t first = cursor;
      const std::uint64_t last = std::min(first + kFsChunk, written_end - kFsReadySpan);
      copy_out(first, last + kFsReadySpan + 1 - first, scan_chunk);
      scan_next.reset(scan_chunk.data(), scan_chunk.size());
      // The ring's samples at an index never change while it is retained
      // (a restart or a gap drops the grid), and the grid holds only
      // windows it read, all written and retained.
      if (scan_grid_valid && first >= scan_grid_first && (first - scan_grid_first) % kFsStep == 0)
        scan_next.take_over(scan_grid, static_cast<std::size_t>((first - scan_grid_first) / kFsStep));
      std::swap(scan_grid, scan_next);
      scan_grid_first = first;
      scan_grid_valid = true;
      detail::PurityGrid& grid = scan_grid;
      for (std::uint64_t h = first; h <= last; h += kFsStep) {
        const double score = grid.score(t.shared_preamble, t.probe_points, (h - first) / kFsStep, kFsProbes);
        const auto bin = std::clamp<long>(std::lround(100.0 * score), 0, 100);
        ++coarse_histogram[static_cast<std::size_t>(bin)];
        if (score >= coarse_threshold) {
          // Equal scores keep the earlier peak.
          if (!run_open || score > run_best) {
            run_peak = h;
            run_best = score;
          }
          run_open = true;
          run_gap = 0;
        } else if (run_open) {
          run_gap += kFsStep;
          if (run_gap >= kFsRunGapClose) close_run();
        }
        cursor = h + kFsStep;
        if (++positions >= kHx48ScanBudgetPositions) {
          over_budget = true;
          break;
        }
      }
    }
    if (over_budget) ++st.scan_calls_over_budget;
    st.positions_scanned += positions;
    note_backlog();
    st.scan_seconds += fs_seconds_since(t0);
    count_scan_call(fs_elapsed_us(t0), positions);
    return positions;
  }

  void count_scan_call(std::uint64_t us, std::uint64_t positions) {
    ++st.scan_calls;
    st.max_scan_call_us = std::max(st.max_scan_call_us, us);
    st.max_positions_per_call = std::max(st.max_positions_per_call, positions);
    ++scan_latency[detail::frame_sync_latency_bin(us)];
  }

  void addDelivery(Hx48RecoveryDelivery d) {
    if (deliveries.size() < kHx48DeliveryLimit) deliveries.push_back(std::move(d));
  }

  // The synchroniser's lock held.
  std::uint64_t schedule_bodies(std::uint64_t margin) {
    std::uint64_t queued = 0;
    while (!scheduling_queue.empty()) {
      const Hx48RecoveryRecord& r = scheduling_queue.front();
      const std::uint64_t k = r.start;
      const std::uint64_t h = k >= 256 ? k - 256 : 0;
      if (h < retained_start) {
        ++st.candidates_lost;
        scheduling_queue.pop_front();
        continue;
      }
      if (written_end < r.body_end + margin + 2400) break;
      const auto inside = std::find_if(spans.begin(), spans.end(), [&](const Hx48FrameSync::OccupiedSpan& sp) {
        return sp.start + 240 < k && k < sp.body_end;
      });
      if (inside != spans.end()) {
        Hx48RecoveryDelivery d;
        const bool strong = r.score >= 0.9;
        d.kind = strong ? Hx48RecoveryDelivery::kCollisionCandidate : Hx48RecoveryDelivery::kSuppressedInPayload;
        ++(strong ? st.collision_candidates : st.suppressed_in_payload);
        d.job_id = k;
        d.generation = generation->load();
        d.body_start = r.body_start;
        d.body_end = r.body_end;
        d.mode = r.mode;
        d.fec = r.fec;
        d.length = r.length;
        d.score = r.score;
        addDelivery(std::move(d));
        scheduling_queue.pop_front();
        continue;
      }
      std::uint64_t z = std::max(retained_start, k >= 24000 ? k - 24000 : 0);
      for (const auto& sp : spans) {
        if (sp.body_end <= k) z = std::max(z, sp.body_end + 2400);
      }
      spans.push_back({k, r.body_end});
      while (spans.size() > kHx48OccupiedSpanLimit) spans.pop_front();
      if (pending.size() >= kHx48PendingJobLimit) {
        ++st.bodies_dropped;
        scheduling_queue.pop_front();
        continue;
      }
      Hx48RecoveryJob j;
      j.id = k;
      j.span_start = h;
      copy_out(h, r.body_end + 2400 - h, j.samples);
      if (z < h) copy_out(z, h - z, j.pre_context);
      j.phase_budget_ms = 4000;
      j.budget_ms = 20000;
      j.phase_soft_enabled = false;
      j.phase_soft_budget_ms = 0;
      j.enqueued_at = std::chrono::steady_clock::now();
      j.generation = generation->load();
      j.generation_counter = generation;
      j.score = r.score;
      j.frequency_offset_hz = r.frequency_offset_hz;
      j.robust = r.robust;
      j.mode = r.mode;
      j.fec = r.fec;
      j.length = r.length;
      j.header_start = r.header_start;
      j.body_start = r.body_start;
      j.body_end = r.body_end;
      if (outstanding.size() >= kHx48OutstandingJobLimit) {
        outstanding.pop_front();
        ++st.outstanding_jobs_dropped;
      }
      outstanding.push_back(j);
      pending.push_back(std::move(j));
      ++st.bodies_queued;
      ++queued;
      scheduling_queue.pop_front();
    }
    st.body_queue_depth = pending.size();
    st.max_body_queue_depth = std::max<std::uint64_t>(st.max_body_queue_depth, pending.size());
    st.scheduling_queue_depth = scheduling_queue.size();
    return queued;
  }

  void submit(const Hx48RecoveryResult& res) {
    if (res.generation != generation->load()) {
      ++st.stale_results_discarded;
      return;
    }
    ++st.bodies_completed;
    if (res.recovered) ++st.bodies_recovered;
    Hx48RecoveryDelivery d;
    const auto job = std::find_if(outstanding.begin(), outstanding.end(),
                                  [&](const Hx48RecoveryJob& j) { return j.id == res.job_id; });
    if (job != outstanding.end()) {
      d.body_start = job->body_start;
      d.body_end = job->body_end;
      d.mode = job->mode;
      d.fec = job->fec;
      d.length = job->length;
      d.score = job->score;
      outstanding.erase(job);
    }
    if (!res.recovered) {
      d.kind = Hx48RecoveryDelivery::kNotRecovered;
    } else {
      const bool dup = std::any_of(primaries.begin(), primaries.end(), [&](const Hx48FrameSync::PrimaryDelivery& p) {
        if (p.payload_hash == 0 || p.payload_hash != res.payload_hash) return false;
        if (p.body_end == 0) return d.body_start < p.end_sample && p.first_sample < d.body_end;
        const std::uint64_t gap = d.body_end > p.body_end ? d.body_end - p.body_end : p.body_end - d.body_end;
        return gap <= 240;
      });
      d.kind = dup ? Hx48RecoveryDelivery::kDuplicateOfPrimary : Hx48RecoveryDelivery::kRecovered;
      ++(dup ? st.duplicates_of_primary : st.recovery_deliveries);
      ++st.recovered_results;
    }
    d.job_id = res.job_id;
    d.generation = res.generation;
    d.payload_hash = res.payload_hash;
    d.payload_length = res.payload_length;
    d.payload = res.payload;
    d.slope_db_per_octave = res.slope_db_per_octave;
    d.clock_ppm = res.clock_ppm;
    d.timing_score = res.timing_score;
    d.timing_retry_count = res.timing_retry_count;
    d.phase_recovered = res.phase_recovered;
    d.preamble_eq_recovered = res.preamble_eq_recovered;
    d.preamble_eq_fit = res.preamble_eq_fit;
    d.phase_attempts = res.phase_attempts;
    d.phase_hypotheses_max = res.phase_hypotheses_max;
    d.phase_sample_offset = res.phase_sample_offset;
    d.phase_residual_cfo_hz = res.phase_residual_cfo_hz;
    d.energy_evidence = res.energy_evidence;
    d.phase_evidence = res.phase_evidence;
    d.equalizer_evidence = res.equalizer_evidence;
    d.equalized_phase_evidence = res.equalized_phase_evidence;
    d.measured = res.measured;
    d.frame_start = res.frame_start;
    d.measured_body_end = res.measured_body_end;
    d.measured_frequency_offset_hz = res.measured_frequency_offset_hz;
    d.snr_measured = res.snr_measured;
    d.snr = res.snr;
    addDelivery(std::move(d));

    st.body_job_seconds += res.run_seconds;
    st.body_queue_wait_seconds_total += res.queue_wait_seconds;
    st.max_body_queue_wait_seconds = std::max(st.max_body_queue_wait_seconds, res.queue_wait_seconds);
    const auto us = static_cast<std::uint64_t>(std::max(0.0, res.run_seconds * 1e6));
    st.max_body_job_us = std::max(st.max_body_job_us, us);
    ++body_latency[detail::frame_sync_latency_bin(us)];
    st.trellis_edges += res.phase_branch_evaluations;
    st.trellis_budget_exhausted += res.phase_soft_tries_exhausted ? 1 : 0;
    st.trellis_resource_limited += res.phase_soft_limit_reached ? 1 : 0;
    st.phase_soft_deadlines += res.phase_soft_deadline_exhausted ? 1 : 0;
    st.phase_fallback_deadlines += res.phase_fallback_deadline_exhausted ? 1 : 0;
    st.equalized_phase_deadlines += res.equalized_phase_deadline_exhausted ? 1 : 0;
    st.energy_bank_deadlines += res.energy_bank_deadline_exhausted ? 1 : 0;
    if (res.phase_soft_attempted) {
      ++st.phase_soft_attempts;
      st.phase_soft_recovered += res.phase_recovered ? 1 : 0;
    }
    st.max_phase_soft_us =
        std::max(st.max_phase_soft_us, static_cast<std::uint64_t>(std::max(0.0, res.phase_stage_seconds * 1e6)));
    st.trellis_attempts += res.phase_attempts;
    st.trellis_recovered += res.phase_recovered ? 1 : 0;
    st.trellis_max_hyps = std::max<std::uint64_t>(st.trellis_max_hyps, res.phase_hypotheses_max);
    st.preamble_eq_attempts += res.preamble_eq_attempted ? 1 : 0;
    st.preamble_eq_recovered += res.preamble_eq_recovered ? 1 : 0;
  }

  std::uint64_t jobs_pending() const {
    std::uint64_t n = 0;
    for (const auto& j : outstanding) {
      const bool delivered = std::any_of(primaries.begin(), primaries.end(), [&](const Hx48FrameSync::PrimaryDelivery& p) {
        if (p.body_end == 0) return false;
        const std::uint64_t gap = j.body_end > p.body_end ? j.body_end - p.body_end : p.body_end - j.body_end;
        return gap <= 240 && p.mode == j.mode && p.fec == j.fec && p.length == j.length;
      });
      if (!delivered) ++n;
    }
    return n;
  }

  // False while the header's audio has not all arrived.
  bool try_header(const Hx48FrameCandidate& c, Hx48RecoveryRecord& r) {
    r.start = c.start;
    r.score = c.score;
    r.normal_score = c.normal_score;
    r.robust_score = c.robust_score;
    r.frequency_offset_hz = c.frequency_offset_hz;
    r.robust = c.robust;
    r.header_start = c.start + (c.robust ? kFsReadySpan : kFsNormalSpan);
    const std::uint64_t span_start = c.start >= kFsHeaderPreRoll ? c.start - kFsHeaderPreRoll : 0;
    if (span_start < retained_start) {
      r.status = kHx48RecoveryAudioGone;
      return true;
    }
    const std::uint64_t span_end = r.header_start + kFsHeaderTail;
    if (written_end < span_end) return false;
    std::vector<float> raw;
    copy_out(span_start, span_end - span_start, raw);
    Acq acq;
    acq.found = true;
    acq.start = static_cast<double>(c.start - span_start);
    acq.frequency_offset_hz = c.frequency_offset_hz;
    acq.score = c.score;
    acq.profile = c.robust ? Hx48AcquisitionProfile::robust : Hx48AcquisitionProfile::normal;
    r.attempted = true;

    // A length of 4 or less carries no payload; the modem refuses it too.
    const auto usable = [](const detail::Header& h) { return h.valid && h.length > 4; };
    const detail::Header plain = detail::decode_header(raw.data(), raw.size(), acq);
    r.plain_decoded = usable(plain);

    struct Kept {
      detail::Header header;
      double slope;
    };
    std::vector<Kept> kept;
    std::vector<float> tilted;
    const auto audio_for = [&](double slope) -> const std::vector<float>& {
      if (slope == 0.0) return raw;
      tilted = detail::apply_fir(raw.data(), raw.size(), slope);
      return tilted;
    };
    for (const double slope : kAdaptiveSlopes) {
      ++r.attempts;
      const auto& a = audio_for(slope);
      const detail::Header h = slope == 0.0 ? plain : detail::decode_header(a.data(), a.size(), acq);
      if (usable(h)) {
        kept.push_back({h, slope});
        break;
      }
    }
    if (kept.empty()) {
      static constexpr std::array<int, 4> kNudges{-8, -4, 4, 8};
      for (const double slope : kAdaptiveSlopes) {
        const auto& a = audio_for(slope);
        bool found = false;
        for (const int dt : kNudges) {
          for (const int df : kNudges) {
            Acq nudged = acq;
            nudged.start += dt;
            nudged.frequency_offset_hz += df;
            ++r.attempts;
            const detail::Header h = detail::decode_header(a.data(), a.size(), nudged);
            if (usable(h)) {
              kept.push_back({h, slope});
              found = true;
              break;
            }
          }
          if (found) break;
        }
      }
    }
    if (kept.empty()) {
      r.status = kHx48RecoveryNoHeader;
      return true;
    }
    const Kept& first = kept.front();
    r.decoded = true;
    r.conflict = std::any_of(kept.begin(), kept.end(), [&](const Kept& k) {
      return k.header.mode != first.header.mode || k.header.fec != first.header.fec ||
             k.header.length != first.header.length;
    });
    r.mode = static_cast<std::uint8_t>(first.header.mode);
    r.fec = static_cast<std::uint8_t>(first.header.fec);
    r.length = first.header.length;
    r.slope_db_per_octave = first.slope;
    r.body_start = span_start + static_cast<std::uint64_t>(std::llround(std::max(0.0, first.header.body_start)));
    const std::size_t bits = detail::transmitted_bits(8u * r.length, first.header.fec);
    r.body_end = r.body_start + detail::section_samples((bits + 1) / 2, mode_profile(first.header.mode).baud);
    r.status = kHx48RecoveryHeaderValid;
    return true;
  }

  std::uint64_t headers() {
    const auto t0 = std::chrono::steady_clock::now();
    std::uint64_t finished = 0;
    while (!header_queue.empty()) {
      Hx48RecoveryRecord r;
      if (!try_header(header_queue.front(), r)) break;
      header_queue.pop_front();
      ++finished;
      if (r.status == kHx48RecoveryHeaderValid) {
        ++st.headers_valid;
        if (scheduling_queue.size() < kHx48SchedulingQueueLimit) {
          scheduling_queue.push_back(r);
        } else {
          ++st.scheduling_queue_drops;
        }
      } else if (r.status == kHx48RecoveryNoHeader) {
        ++st.headers_failed;
      } else if (r.status == kHx48RecoveryAudioGone) {
        ++st.candidates_lost;
      }
      if (r.conflict) ++st.header_conflicts;
      if (r.plain_decoded) ++st.plain_header_decodes;
      if (record_log.size() < kHx48RecordLogLimit) {
        record_log.push_back(r);
        ++st.records_logged;
      }
    }
    st.header_queue_depth = header_queue.size();
    st.scheduling_queue_depth = scheduling_queue.size();
    ++st.header_calls;
    st.header_seconds += fs_seconds_since(t0);
    const std::uint64_t us = fs_elapsed_us(t0);
    st.max_header_call_us = std::max(st.max_header_call_us, us);
    ++header_latency[detail::frame_sync_latency_bin(us)];
    return finished;
  }
};

Hx48FrameSync::Hx48FrameSync(double min_candidate_score, std::uint64_t retained_seconds, double coarse_threshold)
    : impl_(std::make_unique<Impl>(min_candidate_score, retained_seconds, coarse_threshold)) {}

Hx48FrameSync::~Hx48FrameSync() = default;

void Hx48FrameSync::push_audio(const float* samples, std::uint64_t count, std::uint64_t first_index) {
  if (samples == nullptr && count > 0) return;
  std::lock_guard lock(impl_->mutex);
  impl_->push(samples, count, first_index);
}

void Hx48FrameSync::pass_silence(std::uint64_t count) {
  std::lock_guard lock(impl_->mutex);
  Impl& m = *impl_;
  if (!m.has_stream || count == 0) return;
  m.move_past_gap(m.expected_next + count);
  m.written_end = m.expected_next = m.expected_next + count;
}

std::uint64_t Hx48FrameSync::service_scan() {
  std::lock_guard lock(impl_->mutex);
  return impl_->scan();
}

std::uint64_t Hx48FrameSync::service_headers() {
  std::lock_guard lock(impl_->mutex);
  return impl_->headers();
}

std::uint64_t Hx48FrameSync::service_body_scheduling() {
  std::lock_guard lock(impl_->mutex);
  return impl_->schedule_bodies(24000);
}

std::optional<Hx48RecoveryJob> Hx48FrameSync::poll_recovery_job() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->pending.empty()) return std::nullopt;
  auto j = std::move(impl_->pending.front());
  impl_->pending.pop_front();
  impl_->st.body_queue_depth = impl_->pending.size();
  return j;
}

bool Hx48FrameSync::recovery_job_waiting() const {
  std::lock_guard lock(impl_->mutex);
  return !impl_->pending.empty();
}

void Hx48FrameSync::submit_recovery_result(const Hx48RecoveryResult& result) {
  std::lock_guard lock(impl_->mutex);
  impl_->submit(result);
}

std::optional<Hx48RecoveryDelivery> Hx48FrameSync::poll_recovery_delivery() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->deliveries.empty()) return std::nullopt;
  auto d = std::move(impl_->deliveries.front());
  impl_->deliveries.pop_front();
  return d;
}

bool Hx48FrameSync::publish_recovery_delivery_if_current(
    const Hx48RecoveryDelivery& delivery, const std::function<void(const Hx48RecoveryDelivery&)>& publish) {
  std::lock_guard lock(impl_->mutex);
  if (delivery.generation != impl_->generation->load()) {
    ++impl_->st.stale_results_discarded;
    return false;
  }
  publish(delivery);
  return true;
}

void Hx48FrameSync::note_primary_delivery(std::uint64_t first_sample, std::uint64_t end_sample,
                                          std::uint64_t payload_hash, Hx48Mode mode, Hx48Fec fec,
                                          std::uint16_t length, std::uint64_t body_end) {
  std::lock_guard lock(impl_->mutex);
  impl_->primaries.push_back({first_sample, end_sample, payload_hash, body_end, static_cast<std::uint8_t>(mode),
                              static_cast<std::uint8_t>(fec), length});
  ++impl_->st.primary_deliveries_noted;
  while (impl_->primaries.size() > kHx48PrimaryDeliveryLimit) impl_->primaries.pop_front();
}

std::uint64_t Hx48FrameSync::recovery_jobs_pending() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->jobs_pending();
}

std::optional<Hx48FrameCandidate> Hx48FrameSync::poll_candidate() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->candidate_log.empty()) return std::nullopt;
  auto c = impl_->candidate_log.front();
  impl_->candidate_log.pop_front();
  return c;
}

std::optional<Hx48RecoveryRecord> Hx48FrameSync::poll_recovery_record() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->record_log.empty()) return std::nullopt;
  auto r = impl_->record_log.front();
  impl_->record_log.pop_front();
  return r;
}

Hx48FrameSyncStats Hx48FrameSync::stats() const {
  std::lock_guard lock(impl_->mutex);
  Hx48FrameSyncStats s = impl_->st;
  s.p50_scan_call_us = detail::frame_sync_percentile(impl_->scan_latency, 0.50);
  s.p95_scan_call_us = detail::frame_sync_percentile(impl_->scan_latency, 0.95);
  s.p99_scan_call_us = detail::frame_sync_percentile(impl_->scan_latency, 0.99);
  s.p99_header_call_us = detail::frame_sync_percentile(impl_->header_latency, 0.99);
  s.p99_body_job_us = detail::frame_sync_percentile(impl_->body_latency, 0.99);
  s.recovery_jobs_pending = impl_->jobs_pending();
  return s;
}

std::vector<std::uint64_t> Hx48FrameSync::coarse_score_histogram() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->coarse_histogram;
}

void Hx48FrameSync::reset() {
  std::lock_guard lock(impl_->mutex);
  impl_->clear_stream();
}

void Hx48FrameSync::note_call(std::uint64_t elapsed_us, std::uint64_t positions) {
  std::lock_guard lock(impl_->mutex);
  impl_->count_scan_call(elapsed_us, positions);
}

float Hx48FrameSync::at(std::uint64_t index) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->slot(index);
}

void Hx48FrameSync::copy_span(std::uint64_t first, std::uint64_t count, std::vector<float>& out) const {
  std::lock_guard lock(impl_->mutex);
  impl_->copy_out(first, count, out);
}

std::uint64_t Hx48FrameSync::generation() const { return impl_->generation->load(); }

}  // namespace tandrel::hx48
