/*
 * Audio enters through detectSample, which measures the channel level and passes samples to
 * storeSample while a capture is open. finishCapture then queues a small Hx48ClosedCapture record
 * naming a buffer, and the decode step reads that buffer and gives it back by clearing its in_use
 * flag. Results leave through the status, frames and attempts queues. Plain detector fields belong
 * to the worker thread, while the atomics, the queues and diagnostics_mutex carry what crosses to
 * other threads. The generation number ties events and captures to the reset period they came
 * from, so stale ones can be told apart.
 */
#pragma once

// The private state of Hx48Modem, shared by its transmit and receive files.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "core/hx48/hx48_fixed_queue.h"
#include "core/hx48/hx48_modem.h"

namespace tandrel::hx48 {

inline constexpr std::size_t kHx48CaptureBuffers = 6;
inline constexpr std::size_t kHx48CaptureSamples = 720000;  // 15 s
inline constexpr std::size_t kHx48PreRollSamples = 24000;   // 0.5 s

// The record holds a buffer index, not audio, so in_use[buffer] must stay true until the decoder
// is done. written includes the pre-roll, and start is the stream index of the first pre-roll
// sample: start 76000 with pre_roll 24000 means the detector opened at sample 100000.
struct Hx48ClosedCapture {
  std::size_t buffer = 0;
  std::size_t written = 0;
  std::uint64_t start = 0;
  std::uint32_t pre_roll = 0;
  double noise_floor_at_open = 0.0;
  Hx48CaptureCloseReason close_reason = Hx48CaptureCloseReason::signal_release;
  std::uint64_t generation = 0;
};

// Diagnostics travel with the frame so that poll_frame_event can publish the set that belongs to
// the frame it returns.
struct Hx48QueuedFrame {
  FrameEvent event;
  Hx48Diagnostics diagnostics;
};

struct Hx48Modem::Impl {
  explicit Impl(const ModemConfig& c);

  ModemConfig config;
  // Read by the decode thread; written by reconfigure.
  std::atomic<bool> adaptive_enabled{true};
  std::atomic<std::uint8_t> acquisition{0};

  // Transmit (worker thread).
  std::vector<float> tx;
  std::size_t tx_position = 0;
  bool tx_started = false;
  std::uint64_t tx_expected_index = 0;

  // Capture buffers and their claims.
  std::vector<std::vector<float>> captures;
  std::array<std::atomic<bool>, kHx48CaptureBuffers> in_use{};
  std::array<bool, kHx48CaptureBuffers> held_for_test{};

  // Carrier detector (worker thread).
  double power = 1e-8;
  double noise_floor = 0.002;
  bool calibrated = false;
  double cal_sum = 0.0;
  std::size_t cal_count = 0;
  std::vector<double> cal_means;
  double signal_level = 0.0;
  bool busy_tail = false;
  double tail_threshold = 0.0;
  std::size_t tail_quiet = 0;
  std::size_t tail_total = 0;
  // While this is set no capture can open; it clears after 7200 quiet samples in a row.
  bool hold_off = false;
  std::size_t hold_quiet = 0;
  std::size_t open_count = 0;
  std::size_t close_count = 0;
  bool position_known = false;
  std::uint64_t expected_position = 0;
  std::vector<float> pre_roll;
  std::size_t pre_roll_write = 0;
  std::size_t pre_roll_fill = 0;
  bool capture_open = false;
  Hx48ClosedCapture open;

  std::atomic<bool> channel_busy{false};
  std::atomic<bool> packet_signal_active{false};
  std::atomic<double> dcd_threshold{0.0};

  FixedQueue<Hx48ClosedCapture, 5> closed;
  FixedQueue<ModemEvent, 32> status;
  FixedQueue<Hx48QueuedFrame, 16> frames;
  FixedQueue<Hx48ReceiveAttempt, 16> attempts;

  std::atomic<std::uint64_t> generation{1};
  std::atomic<std::uint64_t> generation_at_reset{1};
  std::atomic<std::uint64_t> sequence{0};
  // Unlike sequence, this keeps its value through a reset until the next event is numbered.
  std::atomic<std::uint64_t> last_sequence{0};

  // Statistics slots.
  std::atomic<std::uint64_t> frames_delivered{0};
  std::atomic<std::uint64_t> bodies_rejected{0};
  // Counts captures refused for want of a buffer, closed captures that found their queue full, and
  // good frames that found the frame queue full.
  std::atomic<std::uint64_t> receptions_lost{0};
  std::atomic<std::uint64_t> rejected_drops{0};
  std::atomic<std::uint64_t> status_drops{0};
  std::atomic<std::uint64_t> rx_discontinuities{0};
  std::atomic<std::uint64_t> transmit_discontinuities{0};
  std::atomic<std::uint64_t> wrong_rate_blocks{0};

  // Receive counters.
  std::atomic<std::uint64_t> decode_attempts{0};
  std::atomic<std::uint64_t> acquisition_failures{0};
  std::atomic<std::uint64_t> header_crc_failures{0};
  std::atomic<std::uint64_t> geometry_rejections{0};
  std::atomic<std::uint64_t> body_crc_failures{0};
  std::atomic<std::uint64_t> oversize_rejections{0};
  std::atomic<std::uint64_t> receive_frames_delivered{0};
  std::atomic<std::uint64_t> adaptive_fallback_successes{0};
  std::atomic<std::uint64_t> capture_slot_conflicts{0};
  std::atomic<std::uint64_t> capture_buffer_high_water{0};
  std::atomic<std::uint64_t> decode_jobs_dropped{0};
  std::atomic<std::uint64_t> decode_queue_depth{0};
  std::atomic<std::uint64_t> decode_queue_high_water{0};
  std::atomic<std::uint64_t> decodes_in_progress{0};
  std::atomic<std::uint64_t> dropped_attempt_records{0};

  mutable std::mutex diagnostics_mutex;
  Hx48Diagnostics latest_diagnostics;

  bool transmitIdle() const { return tx_position >= tx.size(); }
  std::uint64_t nextSequence();
  void pushStatus(ModemEventType type, bool state, AudioFaultReason fault);
  void setChannelBusy(bool busy);
  void startBusyTail(double threshold);
  void endBusyTail();
  void finishCapture(Hx48CaptureCloseReason reason);
  void openCapture(std::uint64_t position, double rms, double threshold);
  void detectSample(float x, std::uint64_t position, double margin);
  void storeSample(float x, double rms);
  void resetReceive();
  bool claimBuffer(std::size_t& index);
};

void hx48_raise_to(std::atomic<std::uint64_t>& mark, std::uint64_t value);

}  // namespace tandrel::hx48
