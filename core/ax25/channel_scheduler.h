#pragma once

// Decides which queued frame goes out next and when: priority classes with a
// fairness rule, p-persistent channel access with a clear-channel wait and a
// slot time (unless the link does its own channel access), one frame at a
// time to the link, and every frame's fate reported by its owner's token.
// Takes no lock: its owner calls it from one thread at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/ax25/frame_link.h"
#include "core/ax25/packet_buffer.h"

namespace tandrel::link::ax25 {

struct ChannelAccessTiming {
  // Wait before the next persistence draw after a draw that said "wait".
  std::chrono::milliseconds slot_time{100};
  // How long the channel must have been found clear before the first draw.
  std::chrono::milliseconds clear_wait{0};
  // Probability of sending at a draw, 0..1.
  float persistence = 0.25f;
};

struct ChannelSchedulerConfig {
  ChannelAccessTiming direct;           // frames without digipeaters
  ChannelAccessTiming via_digipeaters;  // frames through one or more digipeaters
  std::uint64_t max_queued_frames = 64;
  // 0: a seed is derived from the random device, the clock, the thread and the scheduler.
  std::uint64_t random_seed = 0;
  // Frames of one class sent in a row before a less urgent class gets a turn.
  std::uint8_t fairness_limit = 4;
};

// A smaller value is more urgent.
using FramePriority = std::uint8_t;

struct ScheduledFrame {
  PacketBuffer frame;  // without check sequence
  FramePriority priority = 0;
  // 0 selects the direct timing; 255 stands for "more than 254".
  std::uint8_t digipeater_count = 0;
  std::uint64_t token = 0;
};

struct ChannelSchedulerStats {
  std::uint64_t queued = 0;
  std::uint64_t transmitted = 0;
  std::uint64_t busy_deferrals = 0;
  std::uint64_t persistence_deferrals = 0;
  std::uint64_t fairness_promotions = 0;
  std::uint64_t cancelled = 0;
  std::uint64_t dropped = 0;
};

class Ax25ChannelScheduler {
 public:
  // The link outlives the scheduler.
  Ax25ChannelScheduler(IAx25FrameLink& link, ChannelSchedulerConfig config);
  ~Ax25ChannelScheduler();
  Ax25ChannelScheduler(const Ax25ChannelScheduler&) = delete;
  Ax25ChannelScheduler& operator=(const Ax25ChannelScheduler&) = delete;

  bool enqueue(ScheduledFrame frame);
  // One scheduling step.
  void service(std::chrono::steady_clock::time_point now);
  bool cancel_token(std::uint64_t token);
  // The radio runtime gave up a keyed frame: its token, unless it was withdrawn.
  std::optional<std::uint64_t> abandon_in_flight();

  std::optional<std::uint64_t> poll_transmitted_token();
  std::optional<std::uint64_t> poll_failed_token();
  std::optional<std::uint64_t> poll_cancelled_on_air_token();

  bool token_on_air(std::uint64_t token) const;
  bool empty() const;
  std::size_t queued_frames() const;
  bool frame_in_flight() const;
  std::optional<std::uint64_t> in_flight_token() const;
  bool in_flight_withdrawn() const;
  ChannelSchedulerStats runtime_stats() const;

 private:
  struct Impl;
  float random_unit();
  std::size_t next_frame_index();

  std::unique_ptr<Impl> impl_;
};

}  // namespace tandrel::link::ax25
