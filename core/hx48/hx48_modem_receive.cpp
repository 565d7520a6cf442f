// The HX48 modem's receive side: the carrier detector that records each
// burst into a capture buffer (worker thread), and the decode step that turns
// a closed capture into a frame event, a receive attempt and diagnostics
// (decode thread).

#include <algorithm>
#include <cmath>

#include "core/audio/flush_denormals.h"
#include "core/hx48/hx48_modem_impl.h"
#include "core/hx48/hx48_snr.h"
#include "core/hx48/hx48_tilt.h"

namespace tandrel::hx48 {
namespace {

constexpr double kRxPowerWeight = 1.0 / 480.0;  // 10 ms
constexpr std::size_t kRxOpenDelay = 240;       // 5 ms
constexpr std::size_t kRxQuietSamples = 7200;   // 150 ms
constexpr std::size_t kRxBusyTailLimit = 2160000;  // 45 s
// Ten windows of 720 samples make calibration last 150 ms, and no capture can open before it ends.
// detectSample takes sorted entries 4 and 5 as the middle, which holds only for ten windows.
constexpr std::size_t kRxCalWindow = 720;
constexpr std::size_t kRxCalWindows = 10;
constexpr double kRxOtherProfileBelow = 0.9;

Hx48AcquisitionProfile rx_other_profile(Hx48AcquisitionProfile p) {
  return p == Hx48AcquisitionProfile::robust ? Hx48AcquisitionProfile::normal : Hx48AcquisitionProfile::robust;
}

}  // namespace

// A failed compare_exchange_weak reloads seen, so the loop ends once another thread has raised the
// mark far enough. With mark 3 and value 5, a rival store of 6 ends it and the 6 stays.
void hx48_raise_to(std::atomic<std::uint64_t>& mark, std::uint64_t value) {
  std::uint64_t seen = mark.load();
  while (value > seen && !mark.compare_exchange_weak(seen, value)) {
  }
}

// Each byte is XORed in before the multiply, and the product wraps at 64 bits. A null pointer or
// zero size gives the starting constant, and bytes past kHx48MaxPayload do not count.
std::uint64_t hx48_payload_hash(const std::uint8_t* data, std::size_t size) {
  std::uint64_t h = 0x14650fb0739d0383ull;
  const std::size_t n = data == nullptr ? 0 : std::min<std::size_t>(size, kHx48MaxPayload);
  for (std::size_t i = 0; i < n; ++i) {
    h ^= data[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

const char* receive_outcome_word(Hx48ReceiveOutcome outcome) {
  switch (outcome) {
    case Hx48ReceiveOutcome::acquisition_failed: return "acquisition_failed";
    case Hx48ReceiveOutcome::header_crc_failed: return "header_crc_failed";
    case Hx48ReceiveOutcome::geometry_rejected: return "geometry_rejected";
    case Hx48ReceiveOutcome::body_crc_failed: return "body_crc_failed";
    case Hx48ReceiveOutcome::oversize_rejected: return "oversize_rejected";
    case Hx48ReceiveOutcome::received: return "received";
  }
  return "unknown";
}

const char* capture_close_reason_word(Hx48CaptureCloseReason reason) {
  switch (reason) {
    case Hx48CaptureCloseReason::signal_release: return "signal_release";
    case Hx48CaptureCloseReason::capture_full: return "capture_full";
    case Hx48CaptureCloseReason::stream_discontinuity: return "stream_discontinuity";
  }
  return "unknown";
}

// Status events and frame events draw from this one counter, so their numbers interleave. The
// first number after a reset is 1.
std::uint64_t Hx48Modem::Impl::nextSequence() {
  const std::uint64_t s = sequence.fetch_add(1) + 1;
  last_sequence.store(s);
  return s;
}

// The event takes its number before the push, so an event lost to a full queue leaves a gap in the
// sequence that a reader can see.
void Hx48Modem::Impl::pushStatus(ModemEventType type, bool state, AudioFaultReason fault) {
  ModemEvent e;
  e.type = type;
  e.state = state;
  e.fault = fault;
  e.sequence = nextSequence();
  e.generation = generation.load();
  if (!status.push(std::move(e))) status_drops.fetch_add(1);
}

void Hx48Modem::Impl::setChannelBusy(bool busy) {
  if (channel_busy.exchange(busy) != busy) pushStatus(ModemEventType::channel_busy, busy, AudioFaultReason::None);
}

void Hx48Modem::Impl::startBusyTail(double threshold) {
  busy_tail = true;
  tail_threshold = threshold;
  tail_quiet = 0;
  tail_total = 0;
}

// The busy state falls back to capture_open because a tail can run out while a new capture is
// open, and the channel must then still read as busy.
void Hx48Modem::Impl::endBusyTail() {
  busy_tail = false;
  tail_quiet = 0;
  tail_total = 0;
  setChannelBusy(capture_open);
}

// Swapping false to true in one step means two claimants cannot get the same buffer. When all six
// are taken, index is left alone and the result is false.
bool Hx48Modem::Impl::claimBuffer(std::size_t& index) {
  bool got = false;
  for (std::size_t i = 0; i < kHx48CaptureBuffers && !got; ++i) {
    bool expected = false;
    if (in_use[i].compare_exchange_strong(expected, true)) {
      index = i;
      got = true;
    }
  }
  std::uint64_t taken = 0;
  for (const auto& flag : in_use) taken += flag.load() ? 1 : 0;
  hx48_raise_to(capture_buffer_high_water, taken);
  return got;
}

// Does nothing unless a capture is open. The buffer passes to the decoder when the push succeeds;
// on a full queue it is freed here and the reception counts as lost.
void Hx48Modem::Impl::finishCapture(Hx48CaptureCloseReason reason) {
  if (!capture_open) return;
  open.close_reason = reason;
  open.generation = generation.load();
  // The depth goes up before the push because the decoder may pop and subtract at once. Adding
  // afterwards could let the unsigned count wrap below zero for a moment.
  const std::uint64_t depth = decode_queue_depth.fetch_add(1) + 1;
  if (closed.push(open)) {
    hx48_raise_to(decode_queue_high_water, depth);
  } else {
    decode_queue_depth.fetch_sub(1);
    decode_jobs_dropped.fetch_add(1);
    receptions_lost.fetch_add(1);
    in_use[open.buffer].store(false);
  }
  capture_open = false;
  if (packet_signal_active.load()) pushStatus(ModemEventType::reception_ended, false, AudioFaultReason::None);
  // A caller that wants the channel to stay busy must call startBusyTail before finishCapture,
  // because the busy state is taken from busy_tail here.
  setChannelBusy(busy_tail);
  packet_signal_active.store(false);
  open_count = 0;
  close_count = 0;
  noise_floor = std::max(noise_floor, std::sqrt(std::max(power, 1e-12)));
}

void Hx48Modem::Impl::storeSample(float x, double rms) {
  auto& buf = captures[open.buffer];
  // A sample that arrives with 720000 already written is not stored. The busy tail starts before
  // finishCapture so that no idle event appears in between, and hold_off keeps the rest of the
  // same burst from opening a new capture.
  if (open.written >= kHx48CaptureSamples) {
    startBusyTail(std::max(0.2 * signal_level, 2.0 * noise_floor));
    finishCapture(Hx48CaptureCloseReason::capture_full);
    hold_off = true;
    hold_quiet = 0;
    return;
  }
  buf[open.written++] = x;
  // With signal_level 0.1 and noise_floor 0.002 the choices are 0.02 and 0.004, so the capture
  // closes after 7200 samples in a row with rms below 0.02. One louder sample restarts the count,
  // which carries the capture over short fades.
  const double close_threshold = std::max(0.2 * signal_level, 2.0 * noise_floor);
  if (rms < close_threshold) {
    if (++close_count >= kRxQuietSamples) finishCapture(Hx48CaptureCloseReason::signal_release);
  } else {
    close_count = 0;
    // The level falls ten times faster than it rises, and it is frozen while rms is below the
    // closing threshold. Without that freeze the silence after a burst would drag the threshold
    // down with it.
    signal_level += (rms - signal_level) * (rms > signal_level ? 1.0 / 24000.0 : 1.0 / 2400.0);
  }
}

// Copies the pre-roll ahead of the live audio so that the burst's onset, heard before the detector
// opened, is kept. The current sample is left for detectSample to store.
void Hx48Modem::Impl::openCapture(std::uint64_t position, double rms, double threshold) {
  std::size_t index = 0;
  if (!claimBuffer(index)) {
    // The decoder is behind: show the channel busy and wait for quiet, so
    // one long transmission is not counted as many.
    capture_slot_conflicts.fetch_add(1);
    receptions_lost.fetch_add(1);
    startBusyTail(std::max(0.5 * threshold, 2.0 * noise_floor));
    hold_off = true;
    hold_quiet = 0;
    open_count = 0;
    setChannelBusy(true);
    return;
  }
  capture_open = true;
  open = Hx48ClosedCapture{};
  open.buffer = index;
  const std::size_t n = pre_roll_fill;
  open.pre_roll = static_cast<std::uint32_t>(n);
  // The pre-roll ends just before position, so buf[0] is stream sample position - n: 100000 -
  // 24000 gives 76000. The test stops an unsigned wrap near the start of a stream.
  open.start = position >= n ? position - n : 0;
  open.noise_floor_at_open = noise_floor;
  auto& buf = captures[index];
  // Adding the ring size first keeps the unsigned value from wrapping. With a full ring and
  // pre_roll_write 100, oldest is 100; with 500 samples in and pre_roll_write 500, it is 0.
  const std::size_t oldest = (pre_roll_write + kHx48PreRollSamples - n) % kHx48PreRollSamples;
  for (std::size_t i = 0; i < n; ++i) buf[i] = pre_roll[(oldest + i) % kHx48PreRollSamples];
  open.written = n;
  packet_signal_active.store(true);
  close_count = 0;
  signal_level = std::min(1.5 * threshold, rms);
  setChannelBusy(true);
  pushStatus(ModemEventType::reception_started, true, AudioFaultReason::None);
}

void Hx48Modem::Impl::detectSample(float x, std::uint64_t position, double margin) {
  power += (static_cast<double>(x) * x - power) * kRxPowerWeight;
  const double rms = std::sqrt(std::max(power, 1e-14));

  if (busy_tail) {
    if (rms < tail_threshold) {
      ++tail_quiet;
    } else {
      tail_quiet = 0;
    }
    ++tail_total;
    if (tail_quiet >= kRxQuietSamples) {
      endBusyTail();
    } else if (tail_total >= kRxBusyTailLimit) {
      // A channel "busy" for 45 s resets the floor.
      if (!capture_open) noise_floor = std::max(noise_floor, rms);
      endBusyTail();
    }
  }

  if (capture_open) {
    storeSample(x, rms);
  } else if (!calibrated) {
    cal_sum += rms;
    if (++cal_count == kRxCalWindow) {
      cal_means.push_back(cal_sum / kRxCalWindow);
      cal_sum = 0.0;
      cal_count = 0;
      if (cal_means.size() == kRxCalWindows) {
        std::sort(cal_means.begin(), cal_means.end());
        // Takes the median of the ten sorted means, halfway between the fifth and sixth, so a
        // short burst in a few windows hardly moves the floor. The lower bound keeps a silent
        // input from giving a zero floor.
        noise_floor = std::max(0.0001, 0.5 * (cal_means[4] + cal_means[5]));
        calibrated = true;
      }
    }
  } else {
    // margin is an amplitude ratio, so noise_floor 0.002 and margin 1 give 0.006. The result is at
    // least 0.001 however quiet the channel.
    const double threshold = std::max(0.001, 3.0 * noise_floor * margin);
    // Levels at or above 1.8 times the floor are left out, so a strong signal cannot pull the
    // floor up. Each update closes one ten-thousandth of the difference.
    if (1.8 * noise_floor > rms) noise_floor = 0.9999 * noise_floor + 0.0001 * rms;
    if (hold_off) {
      if (rms < std::max(0.5 * threshold, 2.0 * noise_floor)) {
        if (++hold_quiet >= kRxQuietSamples) {
          hold_off = false;
          hold_quiet = 0;
          open_count = 0;
        }
      } else {
        hold_quiet = 0;
      }
    } else {
      open_count = rms > threshold ? open_count + 1 : 0;
      if (open_count == kRxOpenDelay) {
        openCapture(position, rms, threshold);
        if (capture_open) storeSample(x, rms);
      }
    }
  }

  // Written last, so openCapture finds only earlier samples in the ring and the current one is not
  // stored twice. The ring also fills during a capture, so the next pre-roll can reach back into
  // the previous burst.
  pre_roll[pre_roll_write] = x;
  pre_roll_write = (pre_roll_write + 1) % kHx48PreRollSamples;
  pre_roll_fill = std::min(pre_roll_fill + 1, kHx48PreRollSamples);
}

// Starts a new generation and puts the detector back to uncalibrated. Flags are stored directly,
// not through setChannelBusy, so no status events are queued. Items still in the status and frames
// queues stay there, and the poll methods drop them because their generation is old.
void Hx48Modem::Impl::resetReceive() {
  generation_at_reset.store(generation.fetch_add(1) + 1);
  sequence.store(0);
  hold_off = false;
  hold_quiet = 0;
  busy_tail = false;
  tail_quiet = 0;
  tail_total = 0;
  tail_threshold = 0.0;
  open_count = 0;
  close_count = 0;
  channel_busy.store(false);
  packet_signal_active.store(false);
  dcd_threshold.store(0.0);
  signal_level = 0.0;
  calibrated = false;
  cal_sum = 0.0;
  cal_count = 0;
  cal_means.clear();
  position_known = false;
  pre_roll_write = 0;
  pre_roll_fill = 0;
  power = 1e-8;
  noise_floor = 0.002;
  while (const auto c = closed.pop()) {
    decode_queue_depth.fetch_sub(1);
    in_use[c->buffer].store(false);
  }
  if (capture_open) in_use[open.buffer].store(false);
  capture_open = false;
}

void Hx48Modem::reset_receive() { impl_->resetReceive(); }

// Advances the expected index without touching the level, calibration or pre-roll. After a call
// with 48000 and 480, a block that starts at 48480 counts as continuous.
void Hx48Modem::pass_silence(std::uint64_t first_sample_index, std::size_t count) {
  auto& m = *impl_;
  m.expected_position = first_sample_index + count;
  m.position_known = true;
}

void Hx48Modem::process_receive_audio(AudioFrameView audio) {
  const platform::FlushDenormals flush;
  auto& m = *impl_;
  // Refused blocks leave expected_position as it was, so the next block at the right rate counts
  // as a discontinuity if a position was known and the index has moved on.
  if (audio.sample_rate_hz != kHx48SampleRate) {
    // Reported once in the modem's life; later refusals are only counted.
    if (m.wrong_rate_blocks.fetch_add(1) == 0) {
      m.pushStatus(ModemEventType::receive_discontinuity, false, AudioFaultReason::SampleRateMismatch);
    }
    return;
  }
  if (m.position_known && audio.first_sample_index != m.expected_position) {
    m.rx_discontinuities.fetch_add(1);
    m.pushStatus(ModemEventType::receive_discontinuity, false, AudioFaultReason::SampleIndexDiscontinuity);
    if (m.capture_open) {
      m.startBusyTail(std::max(0.2 * m.signal_level, 2.0 * m.noise_floor));
      m.finishCapture(Hx48CaptureCloseReason::stream_discontinuity);
      m.hold_off = true;
      m.hold_quiet = 0;
    }
    m.open_count = 0;
    // Audio from before the gap must not end up in the pre-roll of a later capture, since
    // openCapture works out start as if the pre-roll were contiguous.
    m.pre_roll_fill = 0;
    m.pre_roll_write = 0;
  }
  m.expected_position = audio.first_sample_index + audio.count;
  m.position_known = true;
  const double margin = std::pow(10.0, m.config.hx48_dcd_open_margin_db / 20.0);
  if (audio.samples != nullptr) {
    for (std::size_t i = 0; i < audio.count; ++i) m.detectSample(audio.samples[i], audio.first_sample_index + i, margin);
  }
  // Publishes the threshold for other threads, reading 0 until calibration is done. The formula is
  // the one in detectSample, and the two have to change together.
  m.dcd_threshold.store(m.calibrated ? std::max(0.001, 3.0 * m.noise_floor * margin) : 0.0);
}

std::optional<ModemEvent> Hx48Modem::poll_event() {
  while (auto e = impl_->status.pop()) {
    if (e->generation == impl_->generation.load()) return e;
  }
  return std::nullopt;
}

std::optional<FrameEvent> Hx48Modem::poll_frame_event() {
  while (auto f = impl_->frames.pop()) {
    if (f->event.epoch != impl_->generation.load()) continue;
    {
      const std::lock_guard lock(impl_->diagnostics_mutex);
      impl_->latest_diagnostics = f->diagnostics;
    }
    return std::move(f->event);
  }
  return std::nullopt;
}

// Each slot is loaded on its own, so the numbers may not belong to one instant. A good frame is
// counted before it is queued, so one that finds the queue full shows in both frames_decoded and
// frame_queue_drops.
ModemRuntimeStats Hx48Modem::runtime_stats() const {
  const auto& m = *impl_;
  ModemRuntimeStats s;
  s.frames_decoded = m.frames_delivered.load();
  s.captures_rejected = m.bodies_rejected.load();
  s.frame_queue_drops = m.receptions_lost.load();
  s.rejected_queue_drops = m.rejected_drops.load();
  s.event_queue_drops = m.status_drops.load();
  s.receive_discontinuities = m.rx_discontinuities.load();
  s.transmit_discontinuities = m.transmit_discontinuities.load();
  s.sample_rate_mismatches = m.wrong_rate_blocks.load();
  s.epoch = m.generation_at_reset.load();
  s.last_sequence = m.last_sequence.load();
  s.channel_busy = m.channel_busy.load();
  s.packet_signal_active = m.packet_signal_active.load();
  return s;
}

bool Hx48Modem::channel_busy() const { return impl_->channel_busy.load(); }
bool Hx48Modem::packet_signal_active() const { return impl_->packet_signal_active.load(); }
double Hx48Modem::dcd_open_threshold() const { return impl_->dcd_threshold.load(); }

// Attempts are returned whatever their generation, so a caller has to compare event_generation
// itself to spot ones from before a reset.
std::optional<Hx48ReceiveAttempt> Hx48Modem::poll_receive_attempt() { return impl_->attempts.pop(); }

Hx48Diagnostics Hx48Modem::latest_hx48_diagnostics() const {
  const std::lock_guard lock(impl_->diagnostics_mutex);
  return impl_->latest_diagnostics;
}

Hx48ReceiveCounters Hx48Modem::hx48_receive_counters() const {
  const auto& m = *impl_;
  Hx48ReceiveCounters c;
  c.decode_attempts = m.decode_attempts.load();
  c.acquisition_failures = m.acquisition_failures.load();
  c.header_crc_failures = m.header_crc_failures.load();
  c.geometry_rejections = m.geometry_rejections.load();
  c.body_crc_failures = m.body_crc_failures.load();
  c.oversize_rejections = m.oversize_rejections.load();
  c.frames_delivered = m.receive_frames_delivered.load();
  c.adaptive_fallback_successes = m.adaptive_fallback_successes.load();
  c.capture_slot_conflicts = m.capture_slot_conflicts.load();
  c.capture_buffer_high_water = m.capture_buffer_high_water.load();
  c.decode_jobs_dropped = m.decode_jobs_dropped.load();
  c.decode_queue_depth = m.decode_queue_depth.load();
  c.decode_queue_high_water = m.decode_queue_high_water.load();
  c.decodes_in_progress = m.decodes_in_progress.load();
  c.dropped_attempt_records = m.dropped_attempt_records.load();
  return c;
}

// Claims the buffers that are free and marks them. Those already taken by a capture or a decode
// stay unmarked, so the release leaves them with their holder.
std::size_t Hx48Modem::hold_capture_buffers_for_test() {
  auto& m = *impl_;
  std::size_t n = 0;
  for (std::size_t i = 0; i < kHx48CaptureBuffers; ++i) {
    bool expected = false;
    if (m.in_use[i].compare_exchange_strong(expected, true)) {
      m.held_for_test[i] = true;
      ++n;
    }
  }
  std::uint64_t taken = 0;
  for (const auto& flag : m.in_use) taken += flag.load() ? 1 : 0;
  hx48_raise_to(m.capture_buffer_high_water, taken);
  return n;
}

void Hx48Modem::release_capture_buffers_for_test() {
  auto& m = *impl_;
  for (std::size_t i = 0; i < kHx48CaptureBuffers; ++i) {
    if (m.held_for_test[i]) m.in_use[i].store(false);
    m.held_for_test[i] = false;
  }
}

namespace {

struct RxBranch {
  double slope = 0.0;
  Acq acq;
  std::vector<float> audio;
};

struct RxBest {
  Hx48ReceiveOutcome reach = Hx48ReceiveOutcome::acquisition_failed;
  double frame_end = 0.0;
  FrameEvent event;
  Hx48Diagnostics diagnostics;
  Acq acq;
  double slope = 0.0;
};

// Releases the capture and the in-decode count however the decode ends.
struct RxCaptureGuard {
  std::atomic<bool>& flag;
  std::atomic<std::uint64_t>& in_progress;
  ~RxCaptureGuard() {
    flag.store(false);
    in_progress.fetch_sub(1);
  }
};

}  // namespace

// Decodes at most one closed capture per call and returns 1 if it did or 0 if none was waiting, so
// a caller can loop until 0. A decoded capture yields one attempt record; a frame event is queued
// only when body decoding was reached.
int Hx48Modem::service_receive_decode() {
  auto& m = *impl_;
  const auto capture = m.closed.pop();
  if (!capture) return 0;
  m.decode_queue_depth.fetch_sub(1);
  m.decodes_in_progress.fetch_add(1);
  // The worker cannot refill the buffer until this guard clears the flag, so raw is valid for the
  // rest of the function and no longer.
  const RxCaptureGuard guard{m.in_use[capture->buffer], m.decodes_in_progress};
  const std::uint64_t attempt_number = m.decode_attempts.fetch_add(1) + 1;
  const float* raw = m.captures[capture->buffer].data();
  const std::size_t count = capture->written;
  const bool adaptive = m.adaptive_enabled.load();
  const auto configured = static_cast<Hx48AcquisitionProfile>(m.acquisition.load() == 1 ? 1 : 0);

  std::vector<RxBranch> branches;
  for (const double slope : kAdaptiveSlopes) {
    if (!adaptive && slope != 0.0) continue;
    RxBranch b;
    b.slope = slope;
    b.audio = detail::apply_fir(raw, count, slope);
    b.acq = acquire_with_profile(b.audio.data(), count, configured);
    // A score under 0.9 leads to a second search with the other profile. The configured one wins
    // ties: 0.7 against 0.7 keeps it, 0.7 against 0.8 does not.
    if (b.acq.score < kRxOtherProfileBelow) {
      const Acq other = acquire_with_profile(b.audio.data(), count, rx_other_profile(configured));
      if (other.score > b.acq.score) b.acq = other;
    }
    branches.push_back(std::move(b));
  }
  std::stable_sort(branches.begin(), branches.end(),
                   [](const RxBranch& a, const RxBranch& b) { return a.acq.score > b.acq.score; });
  std::array<Hx48BranchSummary, kMaxReceiveBranches> summaries{};
  for (std::size_t i = 0; i < branches.size() && i < kMaxReceiveBranches; ++i) {
    summaries[i].slope_db_per_octave = branches[i].slope;
    summaries[i].acquisition_score = branches[i].acq.score;
    summaries[i].frequency_offset_hz = branches[i].acq.frequency_offset_hz;
    summaries[i].acquisition_found = branches[i].acq.found;
  }

  RxBest best;
  if (!branches.empty()) {
    // Seeds the report from the top branch, so a capture in which nothing was acquired still shows
    // its best score, slope and offset.
    best.diagnostics.acquisition_found = branches[0].acq.found;
    best.diagnostics.acquisition_score = branches[0].acq.score;
    best.diagnostics.selected_rx_emphasis_db_per_octave = branches[0].slope;
    best.diagnostics.frequency_offset_hz = branches[0].acq.frequency_offset_hz;
    best.slope = branches[0].slope;
  }
  std::uint32_t attempted = 0;
  for (std::size_t i = 0; i < branches.size(); ++i) {
    const RxBranch& b = branches[i];
    if (!b.acq.found) continue;
    ++attempted;
    auto& summary = summaries[i];
    summary.attempted = true;
    FrameEvent event;
    event.kind = FrameEvent::kRejectedCapture;
    Hx48Diagnostics diag;
    diag.acquisition_found = true;
    diag.acquisition_score = b.acq.score;
    diag.selected_rx_emphasis_db_per_octave = b.slope;
    diag.frequency_offset_hz = b.acq.frequency_offset_hz;
    Hx48ReceiveOutcome reach = Hx48ReceiveOutcome::header_crc_failed;
    double frame_end = 0.0;
    const auto header = detail::decode_header(b.audio.data(), count, b.acq);
    diag.header_crc_valid = header.valid;
    if (header.valid) {
      diag.decoded_mode = static_cast<std::uint8_t>(header.mode);
      diag.decoded_fec = static_cast<std::uint8_t>(header.fec);
      diag.advertised_body_bytes = header.length;
      // Two bits go into a symbol and an odd bit takes a whole one: 1001 bits make 501 symbols. At
      // 48000 samples per second and, say, 2400 baud, that is 20 samples each, so the body would
      // end 10020 samples after body_start.
      const std::size_t symbols = (detail::transmitted_bits(8u * header.length, header.fec) + 1) / 2;
      frame_end = std::max(0.0, header.body_start + static_cast<double>(symbols) * kHx48SampleRate /
                                                        mode_profile(header.mode).baud);
      // A header that declares no payload is refused here like a frame
      // longer than the capture.
      if (frame_end > static_cast<double>(kHx48CaptureSamples) || header.length <= 4) {
        diag.geometry_refused = true;
        reach = Hx48ReceiveOutcome::geometry_rejected;
      } else {
        // The length limit above is the whole buffer, not count, so a frame that runs past the
        // recorded samples still reaches this call.
        const auto body = detail::decode_body(b.audio.data(), count, header, b.acq, nullptr);
        diag.body_crc_valid = body.crc_ok;
        diag.decoded_body_bytes = static_cast<std::uint16_t>(body.bytes.size());
        diag.clock_ppm = body.clock_ppm;
        diag.timing_score = body.score;
        diag.timing_retry_count = body.failed_attempts;
        reach = Hx48ReceiveOutcome::body_crc_failed;
        if (body.crc_ok) {
          // The declared length includes four bytes beyond the payload, so length 260 means 256
          // payload bytes. The geometry test has ruled out 4 and below, so this cannot wrap.
          const std::size_t payload = header.length - 4u;
          event.body_valid = true;
          event.hx48_profile = std::make_pair(static_cast<std::uint8_t>(header.mode), static_cast<std::uint8_t>(header.fec));
          event.modem_sample = capture->start + static_cast<std::uint64_t>(frame_end);
          event.declared_length = static_cast<std::uint16_t>(std::min<std::size_t>(payload, 65535));
          if (payload > kHx48MaxPayload) {
            event.oversize = true;
            reach = Hx48ReceiveOutcome::oversize_rejected;
          } else {
            std::copy_n(body.bytes.begin(), payload, event.frame.bytes.begin());
            event.frame.length = static_cast<std::uint16_t>(payload);
            event.kind = FrameEvent::kFrame;
            diag.delivery_supported = true;
            m.frames_delivered.fetch_add(1);
            reach = Hx48ReceiveOutcome::received;
          }
        }
      }
    }
    summary.reach = reach;
    summary.header_crc_valid = diag.header_crc_valid;
    summary.geometry_refused = diag.geometry_refused;
    summary.body_crc_valid = diag.body_crc_valid;
    // Equal reach keeps the earlier, higher-ranked branch.
    if (reach > best.reach) {
      best.reach = reach;
      best.frame_end = frame_end;
      best.event = event;
      best.diagnostics = diag;
      best.acq = b.acq;
      best.slope = b.slope;
    }
    // Both outcomes mean the body CRC held, so the remaining slopes are not tried.
    if (reach == Hx48ReceiveOutcome::oversize_rejected || reach == Hx48ReceiveOutcome::received) break;
  }
  best.diagnostics.branches_attempted = attempted;
  const bool body_decoded = best.reach >= Hx48ReceiveOutcome::body_crc_failed;
  if (body_decoded && best.event.kind == FrameEvent::kRejectedCapture) m.bodies_rejected.fetch_add(1);

  switch (best.reach) {
    case Hx48ReceiveOutcome::acquisition_failed: m.acquisition_failures.fetch_add(1); break;
    case Hx48ReceiveOutcome::header_crc_failed: m.header_crc_failures.fetch_add(1); break;
    case Hx48ReceiveOutcome::geometry_rejected: m.geometry_rejections.fetch_add(1); break;
    case Hx48ReceiveOutcome::body_crc_failed: m.body_crc_failures.fetch_add(1); break;
    case Hx48ReceiveOutcome::oversize_rejected: m.oversize_rejections.fetch_add(1); break;
    case Hx48ReceiveOutcome::received: m.receive_frames_delivered.fetch_add(1); break;
  }
  // With branches ranked A then B, this counts when A was acquired but failed and B was received.
  // If A was not acquired, attempted is 1 and nothing is counted.
  if (best.reach == Hx48ReceiveOutcome::received && attempted > 1 && !branches.empty() &&
      best.slope != branches[0].slope) {
    m.adaptive_fallback_successes.fetch_add(1);
    best.diagnostics.adaptive_fallback_used = true;
  }

  Hx48ReceiveAttempt at;
  at.source = Hx48ReceiveAttempt::kPrimaryCapture;
  at.event_generation = capture->generation;
  at.attempt = attempt_number;
  at.outcome = best.reach;
  at.adaptive_rx_equalization_enabled = adaptive;
  at.acquisition_profile = configured;
  at.modem_start_sample = capture->start;
  // Positions are stream indexes and the end is exclusive: start 76000, pre_roll 24000 and written
  // 96000 give open 100000 and end 172000.
  at.modem_open_sample = capture->start + capture->pre_roll;
  at.modem_end_sample = capture->start + capture->written;
  at.samples = static_cast<std::uint32_t>(capture->written);
  at.pre_roll_samples = capture->pre_roll;
  at.close_reason = capture->close_reason;
  at.noise_floor_at_open = capture->noise_floor_at_open;
  double sum = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    sum += static_cast<double>(raw[i]) * raw[i];
    at.peak = std::max(at.peak, static_cast<double>(std::abs(raw[i])));
  }
  at.rms = count == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(count));
  at.branch_count = static_cast<std::uint32_t>(std::min(branches.size(), kMaxReceiveBranches));
  at.branches = summaries;
  if (best.reach > Hx48ReceiveOutcome::acquisition_failed) {
    // On the audio as received: the untilted branch is the capture delayed
    // by the filters' group delay, the others lie within a few samples.
    const double start = best.acq.start - (best.slope == 0.0 ? static_cast<double>(kTiltDelay) : 0.0);
    const FrameTilt tilt = measure_frame_tilt(raw, count, start, best.acq.frequency_offset_hz, best.acq.profile);
    at.tilt_valid = tilt.valid;
    at.tilt_db_per_octave = tilt.db_per_octave;
  }

  if (body_decoded) {
    FrameEvent& e = best.event;
    if (e.kind == FrameEvent::kFrame) {
      at.delivered_end_sample = e.modem_sample;
      at.payload_hash = hx48_payload_hash(e.frame.bytes.data(), e.frame.length);
    }
    e.sequence = m.nextSequence();
    best.diagnostics.frame_event_sequence = e.sequence;
    // Uses the generation stamped at close, not the current one, so a reset during the decode
    // makes poll_frame_event drop this event.
    e.epoch = capture->generation;
    e.metrics.frequency_offset_hz = best.acq.frequency_offset_hz;
    e.metrics.frequency_offset_valid = true;
    e.acquisition_score = best.acq.score;
    const auto start = static_cast<std::int64_t>(best.acq.start);
    if (static_cast<double>(start) < best.frame_end) {
      const auto snr = estimate_hx48_snr(std::span<const float>(raw, count), start,
                                         static_cast<std::int64_t>(best.frame_end), kHx48SampleRate);
      e.span_start_sample = capture->start + static_cast<std::uint64_t>(std::llround(best.acq.start));
      e.span_end_sample = capture->start + static_cast<std::uint64_t>(best.frame_end);
      e.span_sample_rate_hz = kHx48SampleRate;
      if (snr.valid) {
        e.metrics.snr_valid = true;
        e.metrics.snr_db = snr.snr_db;
        // The test keeps a zero noise power out of log10, which would give minus infinity.
        e.metrics.noise_floor_db = snr.noise_power > 0.0 ? 10.0 * std::log10(snr.noise_power) : 0.0;
        at.snr_valid = true;
        at.snr_db = e.metrics.snr_db;
        at.noise_floor_db = e.metrics.noise_floor_db;
      } else {
        e.snr_above_range = snr_above_range(snr.status);
      }
    }
    // Decides which counter a full queue adds to: a good frame is a lost reception, a rejected one
    // is a rejected drop.
    const bool delivered = e.kind == FrameEvent::kFrame;
    if (!m.frames.push(Hx48QueuedFrame{e, best.diagnostics})) {
      (delivered ? m.receptions_lost : m.rejected_drops).fetch_add(1);
    }
  }
  at.diagnostics = best.diagnostics;
  if (!m.attempts.push(at)) m.dropped_attempt_records.fetch_add(1);
  {
    const std::lock_guard lock(m.diagnostics_mutex);
    m.latest_diagnostics = best.diagnostics;
  }
  return 1;
}

}  // namespace tandrel::hx48
