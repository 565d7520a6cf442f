#pragma once

// Sound-card streams sharing one simulated channel on a simulated clock:
// what one side writes for transmission arrives in every other side's
// receive audio as the clock moves (two sides transmitting at once add up),
// with optional noise. Two sides by default, wired back to back. Time starts
// at the real steady clock and only ever moves on.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "core/audio/duplex_audio_stream.h"

namespace keldrin::test {

// Moved on by the test's thread; read from any thread (a hub's PTT safety
// watchdog keeps time on it).
class SimulatedClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  SimulatedClock() : ticks_(std::chrono::steady_clock::now().time_since_epoch().count()) {}
  time_point now() const { return time_point(time_point::duration(ticks_.load(std::memory_order_acquire))); }
  void advance(std::chrono::steady_clock::duration d) {
    if (d.count() > 0) ticks_.fetch_add(d.count(), std::memory_order_acq_rel);
  }

 private:
  std::atomic<time_point::rep> ticks_;
};

struct LoopbackState;

class LoopbackAudioPair {
 public:
  explicit LoopbackAudioPair(std::uint32_t rate_hz = 48000, double noise_rms = 0.0, std::uint32_t seed = 1,
                             int sides = 2);
  ~LoopbackAudioPair();

  // A stream for one side (0, 1, ...); each side may be taken any number of
  // times (a restarted hub opens a new stream), the newest one of a side is
  // the live one.
  std::unique_ptr<tandrel::platform::IDuplexAudioStream> open(int side, bool with_output = true);

  // Moves the pair's time on: each running side's queued transmit audio (or
  // silence) plays for that long and lands in the other side's receive audio.
  void advance(std::chrono::steady_clock::duration d);

  // Whether `listener` hears what `talker` plays (every side hears every
  // other one at first): two stations out of each other's range.
  void set_hears(int listener, int talker, bool hears);

  // A card whose output stops: while `stalled`, the side plays none of its
  // queued transmit audio (its ring fills and then takes no more) and its
  // output callbacks stop; the capture goes on.
  void stall_output(int side, bool stalled);
  // What `listener` hears goes through a first-order de-emphasis with its
  // corner at `corner_hz`, as a radio's speaker audio gives it: above the
  // corner the highs fall by 6 dB an octave, the gain is 1 at 1 kHz, and the
  // air's noise comes after it. 0 (at first) hears flat. `stages` 2 passes
  // it through the same filter twice, for a path that rolls the highs off
  // further than de-emphasis alone.
  void set_deemphasis(int listener, double corner_hz, int stages = 1);
  // The output latency the side's streams report (20 ms at first).
  void set_output_latency(int side, double seconds);
  // While `held`, the side's playback says it is not ready, as one resting
  // or still waking does; output_asked tells whether the hub's last turn
  // asked for it to run.
  void hold_output_wake(int side, bool held);
  bool output_asked(int side) const;

  std::uint64_t played(int side) const;
  std::uint64_t opened(int side) const;

 private:
  std::shared_ptr<LoopbackState> state_;
};

}  // namespace keldrin::test
