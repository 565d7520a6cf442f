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
  bool run_open = false;
  double run_best = 0.0;
  std::uint64_t run_peak = 0;
  std::uint64_t run_gap = 0;

  std::deque<Hx48FrameCandidate> candidate_log;
  std::deque<Hx48FrameCandidate> header_queue;
  std::deque<Hx48RecoveryRecord> record_log;
  std::deque<Hx48RecoveryRecord> scheduling_queue;

  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::vector<std::uint64_t> coarse_histogram = std::vector<std::uint64_t>(101, 0);
  std::array<std::uint64_t, 32> scan_latency{};
  std::array<std::uint64_t, 32> header_latency{};
  Hx48FrameSyncStats st;

  Impl(double min_score, std::uint64_t seconds, double threshold)
      : min_candidate_score(min_score),
        coarse_threshold(threshold),
        capacity(std::max<std::uint64_t>(seconds, 1) * kFsRate),
        ring(capacity, 0.0f) {}

  float slot(std::uint64_t index) const { return ring[index % capacity]; }

  void copy_out(std::uint64_t first, std::uint64_t count, std::vector<float>& out) const {
    out.resize(count);
    for (std::uint64_t i = 0; i < count; ++i) out[i] = slot(first + i);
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
    end_run();
    run_peak = 0;
    candidate_log.clear();
    header_queue.clear();
    record_log.clear();
    scheduling_queue.clear();
    st.backlog_samples = 0;
    st.header_queue_depth = 0;
    st.scheduling_queue_depth = 0;
  }

  void push(const float* samples, std::uint64_t count, std::uint64_t first_index) {
    if (has_stream && first_index < expected_next) {
      ++st.stream_restarts;
      clear_stream();
    } else if (has_stream && first_index > expected_next) {
      ++st.stream_restarts;
      // The ring stays, but nothing found before the gap can be finished.
      cursor = retained_start = first_index;
      end_run();
      candidate_log.clear();
      header_queue.clear();
      record_log.clear();
      scheduling_queue.clear();
      st.header_queue_depth = 0;
      st.scheduling_queue_depth = 0;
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
    std::vector<float> chunk;
    while (has_stream && !over_budget && written_end >= kFsReadySpan && cursor <= written_end - kFsReadySpan) {
      const std::uint64_t first = cursor;
      const std::uint64_t last = std::min(first + kFsChunk, written_end - kFsReadySpan);
      copy_out(first, last + kFsReadySpan + 1 - first, chunk);
      for (std::uint64_t h = first; h <= last; h += kFsStep) {
        const double score = detail::pattern_score(chunk.data(), chunk.size(), t.shared_preamble, t.probe_points,
                                                   static_cast<double>(h - first), 0.0, kFsProbes);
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

std::uint64_t Hx48FrameSync::service_scan() {
  std::lock_guard lock(impl_->mutex);
  return impl_->scan();
}

std::uint64_t Hx48FrameSync::service_headers() {
  std::lock_guard lock(impl_->mutex);
  return impl_->headers();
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
