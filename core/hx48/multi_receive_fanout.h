#pragma once

// One capture stream handed to up to three receivers (FSQ, AX1200, HX48) at
// once: one shared absolute sample index, blocks cut to a bounded size, input
// withheld while the station transmits and for a guard after it, and every
// receiver told when the stream breaks. No thread, no lock: every call comes
// from the engine hub's thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/ax25/modem_audio.h"
#include "core/hx48/hx48_fixed_queue.h"
#include "core/hx48/receive_source.h"

namespace tandrel {

class Ax1200RadioRuntime;
class FsqEngine;
class Hx48RadioRuntime;

// One receiver fed by the fan-out.
class IReceiveLane {
 public:
  virtual ~IReceiveLane() = default;
  virtual ReceiveSource source() const = 0;
  // Mono samples at the device rate; the index is that of the first sample in
  // the capture stream, the time that of the end of the piece.
  virtual void push_rx_audio(const float* samples, std::uint64_t count, std::uint64_t first_sample_index,
                             std::chrono::steady_clock::time_point time) = 0;
  // The stream is broken before the next piece.
  virtual void reset_rx_continuity(AudioFaultReason reason) = 0;
};

struct MultiReceiveFanoutOptions {
  std::uint32_t device_sample_rate_hz = 0;
  std::uint64_t maximum_block = 0;
  std::int64_t guard_ms = 0;  // 0 or less: no guard
};

// Bad input the fan-out refused without throwing.
struct MultiReceiveFanoutEvent {
  std::string message;
  std::uint64_t sample_index = 0;  // the capture index when it happened
};

class MultiReceiveFanout {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::size_t kSources = 3;

  // Lanes for the runtimes given (each may be null), owned by the fan-out.
  MultiReceiveFanout(const MultiReceiveFanoutOptions& options, FsqEngine* fsq, Ax1200RadioRuntime* ax1200,
                     Hx48RadioRuntime* hx48);
  // Lanes the caller owns; slot i is source i, null slots are skipped.
  MultiReceiveFanout(const MultiReceiveFanoutOptions& options, const std::array<IReceiveLane*, kSources>& lanes);
  ~MultiReceiveFanout();
  MultiReceiveFanout(const MultiReceiveFanout&) = delete;
  MultiReceiveFanout& operator=(const MultiReceiveFanout&) = delete;

  // One captured block; `time` is the capture time of its last sample. A null
  // block with samples, or one that would overflow the index, is refused and
  // reported through poll_event.
  void push_rx_audio(const float* samples, std::uint64_t count, TimePoint time);
  // The station's own transmission starts or ends; the end releases input
  // after the guard.
  void set_local_transmitting(bool transmitting, TimePoint now);
  // Both directions at once, without a guard.
  void set_local_transmitting(bool transmitting);
  // The station's own audio ends at this capture index; input is delivered
  // again from there plus the guard. Throws std::overflow_error on overflow.
  void end_local_transmission_at(std::uint64_t index);
  // The capture stream broke without losing samples.
  void reset_rx_continuity();
  // That many captured samples were lost and will never be pushed. Throws
  // std::overflow_error on overflow.
  void skip_rx_samples(std::uint64_t count);
  void new_epoch(AudioFaultReason reason);

  std::uint32_t device_sample_rate_hz() const { return options_.device_sample_rate_hz; }
  std::uint64_t sample_index() const { return sample_index_; }
  std::uint64_t epoch() const { return epoch_; }
  bool erased() const { return erased_; }
  bool source_enabled(ReceiveSource source) const;

  std::optional<MultiReceiveFanoutEvent> poll_event();
  std::uint64_t events_dropped() const { return events_dropped_; }

 private:
  void validate_options() const;
  void validate_lanes() const;
  void restart_lanes(AudioFaultReason reason);
  void deliver(const float* samples, std::uint64_t count, std::uint64_t first_index, TimePoint time);
  void report(std::string message);

  MultiReceiveFanoutOptions options_;
  std::array<std::unique_ptr<IReceiveLane>, kSources> owned_;
  std::array<IReceiveLane*, kSources> lanes_{};
  std::uint64_t sample_index_ = 0;
  std::uint64_t epoch_ = 0;
  bool erased_ = false;
  bool release_pending_ = false;
  TimePoint release_at_{};
  bool release_index_set_ = false;
  std::uint64_t release_index_ = 0;
  hx48::FixedQueue<MultiReceiveFanoutEvent, 17> events_;
  std::uint64_t events_dropped_ = 0;
};

}  // namespace tandrel
