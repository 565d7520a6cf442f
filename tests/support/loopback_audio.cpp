/*
 * Connects two or more audio streams in memory, so that what one side writes reaches the receive
 * queues of the others. The pair and its LoopbackEnd streams share one LoopbackState under a
 * single mutex. Audio moves only when a test calls advance, which empties the transmit queues,
 * mixes them per listener, filters, adds noise and fills the receive queues. Opening a side again
 * retires its earlier stream, whose writes and controls then have no effect.
 */
#include "tests/support/loopback_audio.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "tests/support/gaussian_noise.h"

namespace keldrin::test {

// Held by shared_ptr from the pair and from each stream, so a stream may outlive the pair that
// opened it.
struct LoopbackState {
  // open refills this struct by position, so a field added, removed or moved here must be matched
  // in its initializer list there.
  struct Side {
    std::deque<float> rx;
    std::deque<float> tx;
    bool running = false;
    bool has_output = true;
    bool transmitting = false;
    // Raised by discard_tx; a write that still carries the old number is refused, so audio meant
    // for before the discard cannot slip in after it.
    std::uint64_t generation = 1;
    std::uint64_t played = 0;
    std::uint64_t callbacks = 0;
    // Counts everything heard, including samples dropped because the receive queue was full.
    std::uint64_t captured = 0;
    std::uint64_t opened = 0;
    std::uint64_t live = 0;  // id of the newest stream of the side
    bool output_stalled = false;
    double output_latency_s = 0.02;
    // Empty until set_hears is first called; a talker beyond its end is heard.
    std::vector<bool> deaf_to;  // by talker: out of range
    double deemphasis_hz = 0.0;
    double deemphasis_state = 0.0;
    int deemphasis_stages = 1;
    double deemphasis_state2 = 0.0;
    // Playback resting or waking: it says it is not ready. Kept across a
    // reopen, as the test set it.
    bool wake_held = false;
    // Whether the last turn asked for playback.
    bool output_asked = false;
  };
  std::mutex mutex;
  std::uint32_t rate = 48000;
  double noise = 0.0;
  // One generator serves all sides, so the order in which they draw decides which noise each one
  // gets.
  GaussianNoise unit_noise{0, 1.0};  // scaled by `noise`
  std::vector<Side> sides;
  // Side index by number; any number wraps onto the sides there are.
  Side& side(int n) { return sides[static_cast<std::size_t>(n) % sides.size()]; }
  // Limit of each queue: 262144 samples, about 5.5 s at 48 kHz.
  static constexpr std::uint64_t kCapacity = 1u << 18;
};

namespace {

class LoopbackEnd final : public tandrel::platform::IDuplexAudioStream {
 private:
  // True only for the newest stream of the side. Call it with the mutex held.
  bool live() const { return state_->sides[side_].live == id_; }
  LoopbackState::Side& self() { return state_->sides[side_]; }
  template <typename F>
  void with(F f) {
    // f runs under the lock, and the mutex is not recursive, so f must not call other methods of
    // the stream. On a retired stream f is skipped.
    std::lock_guard lock(state_->mutex);
    if (live()) f(self());
  }
  template <typename F>
  auto read(F f) const {
    // There is no live check here: a retired stream reads the state of the one that replaced it.
    std::lock_guard lock(state_->mutex);
    return f(state_->sides[side_]);
  }

 public:
  LoopbackEnd(std::shared_ptr<LoopbackState> state, std::size_t side, std::uint64_t id)
      : state_(std::move(state)), side_(side), id_(id) {}
  ~LoopbackEnd() override {
    std::lock_guard lock(state_->mutex);
    // When a side is reopened before the old stream is destroyed, the old destructor must not stop
    // the new stream.
    if (live()) self().running = false;
  }

  void start() override { with([](auto& s) { s.running = true; }); }
  void stop() override { with([](auto& s) { s.running = false; }); }
  void abort() override { with([](auto& s) { s.running = false; }); }
  bool running() const override { return read([](auto& s) { return s.running; }); }
  std::uint32_t sample_rate_hz() const override { return state_->rate; }
  bool has_output() const override { return read([](auto& s) { return s.has_output; }); }
  double output_latency_seconds() const override {
    std::lock_guard lock(state_->mutex);
    return state_->sides[side_].output_latency_s;
  }
  std::uint64_t output_callback_count() const override { return read([](auto& s) { return s.callbacks; }); }
  std::uint64_t read_rx(float* destination, std::uint64_t n) override {
    std::lock_guard lock(state_->mutex);
    if (!live() || destination == nullptr) return 0;
    auto& rx = self().rx;
    // Hands out the oldest samples first, and fewer than asked for when the queue runs short; it
    // does not wait.
    const std::uint64_t take = std::min<std::uint64_t>(n, rx.size());
    std::copy_n(rx.begin(), take, destination);
    rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(take));
    return take;
  }
  std::uint64_t rx_backlog() const override { return read([](auto& s) { return std::uint64_t(s.rx.size()); }); }
  // The far end's audio is in the ring the moment it is written.
  std::uint64_t rx_in_flight() const override { return 0; }
  std::uint64_t drain_rx_backlog(std::uint64_t keep) override {
    std::lock_guard lock(state_->mutex);
    if (!live()) return 0;
    auto& rx = self().rx;
    if (rx.size() <= keep) return 0;
    // The oldest samples go and the newest stay: a backlog of 1000 with keep 200 drops 800.
    const std::uint64_t dropped = rx.size() - keep;
    rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(dropped));
    return dropped;
  }
  std::uint64_t discard_rx() override { return drain_rx_backlog(0); }
  std::uint64_t tx_generation() const override { return read([](auto& s) { return s.generation; }); }
  std::uint64_t tx_capacity() const override { return LoopbackState::kCapacity; }
  std::uint64_t tx_backlog() const override { return read([](auto& s) { return std::uint64_t(s.tx.size()); }); }
  std::uint64_t unplayed_output_samples() const override { return tx_backlog(); }
  std::uint64_t write_tx(const float* source, std::uint64_t n, std::uint64_t generation) override {
    std::lock_guard lock(state_->mutex);
    if (!live() || source == nullptr) return 0;
    auto& s = self();
    if (!s.has_output || generation != s.generation) return 0;
    const std::uint64_t room = LoopbackState::kCapacity - std::min<std::uint64_t>(s.tx.size(), LoopbackState::kCapacity);
    // A nearly full queue takes just the front part of the block, and the return value tells the
    // caller how much was accepted.
    const std::uint64_t put = std::min(room, n);
    s.tx.insert(s.tx.end(), source, source + put);
    return put;
  }
  std::uint64_t discard_tx() override {
    std::lock_guard lock(state_->mutex);
    if (!live()) return 0;
    auto& s = self();
    const std::uint64_t n = s.tx.size();
    s.tx.clear();
    ++s.generation;
    return n;
  }
  void set_transmitting(bool on) override { with([on](auto& s) { s.transmitting = on; }); }
  // The pair's playback never rests of itself; a test may hold it waking.
  void service_output(bool needed, std::chrono::steady_clock::time_point) override {
    with([needed](auto& s) { s.output_asked = needed; });
  }
  bool output_ready(std::chrono::steady_clock::time_point) const override {
    return read([](auto& s) { return !s.wake_held; });
  }
  tandrel::platform::AudioStreamHealth health() const override {
    std::lock_guard lock(state_->mutex);
    tandrel::platform::AudioStreamHealth h;
    const auto& s = state_->sides[side_];
    // Unlike running(), this reports false for a retired stream even while its successor runs.
    h.running = live() && s.running;
    h.sample_rate_hz = state_->rate;
    h.has_output = s.has_output;
    h.captured_samples = s.captured;
    return h;
  }
  void reset_health() override {}

 private:
  std::shared_ptr<LoopbackState> state_;
  std::size_t side_;
  std::uint64_t id_;
};

}  // namespace

LoopbackAudioPair::LoopbackAudioPair(std::uint32_t rate_hz, double noise_rms, std::uint32_t seed, int sides)
    : state_(std::make_shared<LoopbackState>()) {
  // Fewer than two sides are raised to two, which also keeps the modulo in side() from dividing by
  // zero.
  state_->sides.resize(static_cast<std::size_t>(std::max(2, sides)));
  state_->rate = rate_hz;
  state_->noise = noise_rms;
  state_->unit_noise = GaussianNoise(seed, 1.0);
}

LoopbackAudioPair::~LoopbackAudioPair() = default;

std::unique_ptr<tandrel::platform::IDuplexAudioStream> LoopbackAudioPair::open(int side, bool with_output) {
  std::lock_guard lock(state_->mutex);
  auto& s = state_->side(side);
  // A fresh stream starts stopped, with empty queues, generation 1, cleared filter memory and no
  // stall. The play count, latency, hearing, de-emphasis and wake settings carry over. The raised
  // open count doubles as the stream's id, so ids start at 1 and do not repeat within a side. The
  // right side is built in full before s is overwritten, so it reads the old values.
  s = LoopbackState::Side{{}, {}, false, with_output, false, 1, s.played, 0, 0, s.opened + 1, s.opened + 1, false,
                          s.output_latency_s, s.deaf_to, s.deemphasis_hz, 0.0, s.deemphasis_stages, 0.0,
                          s.wake_held, false};
  return std::make_unique<LoopbackEnd>(state_, static_cast<std::size_t>(side) % state_->sides.size(), s.live);
}

void LoopbackAudioPair::advance(std::chrono::steady_clock::duration d) {
  // Fractions of a sample are cut off and not carried over: 10 microseconds at 48 kHz is 0.48 of a
  // sample and moves no audio.
  const auto samples = static_cast<std::uint64_t>(
      std::chrono::duration<double>(d).count() * static_cast<double>(state_->rate));
  std::lock_guard lock(state_->mutex);
  const std::size_t count = state_->sides.size();
  // What each side plays in this stretch: its queued audio, then silence.
  std::vector<std::vector<float>> played(count);
  // Everything played is gathered before anyone listens, so each receiver mixes the same stretch
  // whatever its turn.
  for (std::size_t from = 0; from < count; ++from) {
    auto& a = state_->sides[from];
    // A stopped or stalled side is silent and keeps its queued audio for a later call.
    if (!a.running || a.output_stalled) continue;
    const auto n = std::min<std::uint64_t>(samples, a.tx.size());
    played[from].assign(a.tx.begin(), a.tx.begin() + static_cast<std::ptrdiff_t>(n));
    a.tx.erase(a.tx.begin(), a.tx.begin() + static_cast<std::ptrdiff_t>(n));
    a.played += n;
  }
  // Receivers in the order 1, 2, ..., 0: two sides draw their noise as the
  // back-to-back pair always did. Each receiver's stretch is summed talker
  // by talker in one buffer and queued at once (the same sums, in the same
  // order, as sample by sample): the simulated air is pumped for minutes of
  // audio in the on-air tests, and this loop ran once a sample.
  std::vector<float> heard;
  for (std::size_t k = 1; k <= count; ++k) {
    const std::size_t to = k % count;
    auto& b = state_->sides[to];
    // A stopped side hears nothing and draws no noise, which changes the noise that the sides
    // after it receive.
    if (!b.running) continue;
    heard.assign(samples, 0.0f);
    for (std::size_t from = 0; from < count; ++from) {
      const bool deaf = from < b.deaf_to.size() && b.deaf_to[from];
      if (from == to || deaf) continue;
      const std::vector<float>& talk = played[from];
      for (std::size_t i = 0; i < talk.size(); ++i) heard[i] += talk[i];
    }
    // A one-pole low-pass whose gain brings 1000 Hz back to about unity: a corner of 500 Hz gives
    // ratio 2 and gain 2.236. Lower tones come out louder, higher ones quieter. The state persists
    // between calls, so stretches join without a step.
    if (b.deemphasis_hz > 0.0) {
      const double rate = static_cast<double>(state_->rate);
      const double alpha = 1.0 - std::exp(-2.0 * 3.141592653589793 * b.deemphasis_hz / rate);
      const double ratio = 1000.0 / b.deemphasis_hz;
      const double gain = std::sqrt(1.0 + ratio * ratio);
      for (float& v : heard) {
        b.deemphasis_state += alpha * (static_cast<double>(v) - b.deemphasis_state);
        double y = gain * b.deemphasis_state;
        if (b.deemphasis_stages > 1) {
          b.deemphasis_state2 += alpha * (y - b.deemphasis_state2);
          y = gain * b.deemphasis_state2;
        }
        v = static_cast<float>(y);
      }
    }
    // Every sample draws its noise, queued or not.
    if (state_->noise > 0.0) {
      // Added after the de-emphasis, so the filter does not shape the noise.
      for (float& v : heard) v += static_cast<float>(state_->noise * state_->unit_noise.next());
    }
    const std::uint64_t room = b.rx.size() < LoopbackState::kCapacity ? LoopbackState::kCapacity - b.rx.size() : 0;
    // When the queue lacks room, the end of the new stretch is lost and the audio already queued
    // is kept.
    b.rx.insert(b.rx.end(), heard.begin(), heard.begin() + static_cast<std::ptrdiff_t>(std::min(samples, room)));
    b.captured += samples;
    // One callback per call, however long the stretch; a stalled output shows as a count that
    // stands still.
    if (!b.output_stalled) ++b.callbacks;
  }
}

void LoopbackAudioPair::set_hears(int listener, int talker, bool hears) {
  std::lock_guard lock(state_->mutex);
  auto& deaf = state_->side(listener).deaf_to;
  const std::size_t from = static_cast<std::size_t>(talker) % state_->sides.size();
  // Growing the list keeps earlier settings. The rule works one way: the talker may still hear
  // this listener.
  deaf.resize(state_->sides.size(), false);
  deaf[from] = !hears;
}

void LoopbackAudioPair::set_deemphasis(int listener, double corner_hz, int stages) {
  std::lock_guard lock(state_->mutex);
  state_->side(listener).deemphasis_hz = corner_hz > 0.0 ? corner_hz : 0.0;
  // Any count above one means two stages, and anything lower means one.
  state_->side(listener).deemphasis_stages = stages > 1 ? 2 : 1;
}

void LoopbackAudioPair::set_output_latency(int side, double seconds) {
  std::lock_guard lock(state_->mutex);
  state_->side(side).output_latency_s = seconds;
}

void LoopbackAudioPair::stall_output(int side, bool stalled) {
  std::lock_guard lock(state_->mutex);
  state_->side(side).output_stalled = stalled;
}

void LoopbackAudioPair::hold_output_wake(int side, bool held) {
  std::lock_guard lock(state_->mutex);
  state_->side(side).wake_held = held;
}

bool LoopbackAudioPair::output_asked(int side) const {
  std::lock_guard lock(state_->mutex);
  // Holds the request from the side's latest service_output call, and false again after a reopen.
  return state_->side(side).output_asked;
}

std::uint64_t LoopbackAudioPair::played(int side) const {
  std::lock_guard lock(state_->mutex);
  // Covers all streams the side has had, and counts queued audio only, not the silence after it.
  return state_->side(side).played;
}

std::uint64_t LoopbackAudioPair::opened(int side) const {
  std::lock_guard lock(state_->mutex);
  return state_->side(side).opened;
}

}  // namespace keldrin::test
