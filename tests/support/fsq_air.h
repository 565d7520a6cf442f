#pragma once

// Several FsqEngines on one simulated audio channel. Every 20 ms turn each
// engine's transmit audio (at the sound card's rate) is summed, white noise
// is added, and the result is every engine's captured audio. Time is
// simulated, so minutes of airtime run in seconds. The sound card plays
// instantly: the output backlog is reported as 0 after every write, unless a
// station's card is told to stop taking samples.

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "core/fsq/fsq_engine.h"
#include "tests/support/gaussian_noise.h"
#include "tests/support/temp_dir.h"

namespace keldrin::test {

class FsqAir {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr auto kTurn = std::chrono::milliseconds(20);

  struct Station {
    tandrel::FsqEngine* engine = nullptr;
    std::vector<tandrel::SlotAction> actions;  // everything poll_action gave
    bool card_stalled = false;  // the sound card stops taking samples
    std::uint64_t stalled_backlog = 0;
    std::uint64_t samples_sent = 0;
    bool record = false;  // keep what the station sent in `sent`
    std::vector<float> sent;
  };

  // snr_db: signal power against the noise power in a 3000 Hz band, with the
  // signal taken at reference_rms (the RMS level an FSQ engine transmits at
  // full gain); measured_snr_db() reports what the stations really sent.
  explicit FsqAir(double snr_db, std::uint32_t rate = 48000, std::uint32_t seed = 7, double reference_rms = 0.5)
      : rate_(rate), noise_(seed, sigma_for(snr_db, rate, reference_rms)) {
    now = std::chrono::steady_clock::now();
  }

  Station& add(tandrel::FsqEngine& engine) {
    stations_.push_back(Station{&engine, {}, false, 0, 0, false, {}});
    return stations_.back();
  }

  Station& station(std::size_t i) { return stations_[i]; }

  // One pump turn for every station, as the hub runs it: captured audio in,
  // tick, transmit audio out with the backlog after every write, actions.
  void turn() {
    const std::size_t n = static_cast<std::size_t>(rate_ / 50);
    air_.assign(n, 0.0f);
    out_.resize(n);
    for (Station& s : stations_) {
      tandrel::FsqEngine& e = *s.engine;
      e.push_rx_audio(captured_.empty() ? air_.data() : captured_.data(), n, now);
      e.tick(now);
      std::size_t filled = 0;
      while (e.transmitting() && filled < n && !s.card_stalled) {
        const std::size_t got = e.pull_tx_audio(out_.data(), n - filled, now);
        e.set_tx_output_backlog(0, now);
        if (got == 0) break;
        for (std::size_t i = 0; i < got; ++i) {
          air_[filled + i] += out_[i];
          signal_power_ += static_cast<double>(out_[i]) * out_[i];
        }
        signal_samples_ += got;
        if (s.record) s.sent.insert(s.sent.end(), out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(got));
        filled += got;
        s.samples_sent += got;
      }
      if (s.card_stalled && e.transmitting()) e.set_tx_output_backlog(s.stalled_backlog, now);
      while (auto a = e.poll_action()) s.actions.push_back(std::move(*a));
    }
    // What the stations hear at the next turn: this turn's air plus noise.
    captured_.assign(air_.begin(), air_.begin() + static_cast<std::ptrdiff_t>(n));
    noise_.add_to(captured_);
    now += kTurn;
  }

  // Runs turns until the test holds or the simulated time runs out; true when it held.
  bool run_until(const std::function<bool()>& done, std::chrono::seconds most) {
    const TimePoint end = now + most;
    while (now < end) {
      if (done()) return true;
      turn();
    }
    return done();
  }

  void run_for(std::chrono::milliseconds span) {
    const TimePoint end = now + span;
    while (now < end) turn();
  }

  // Signal power of the samples the stations sent, against the noise in 3000 Hz.
  double measured_snr_db() const {
    if (signal_samples_ == 0) return 0.0;
    const double signal = signal_power_ / static_cast<double>(signal_samples_);
    const double noise_in_band = noise_.sigma() * noise_.sigma() * 3000.0 / (static_cast<double>(rate_) / 2.0);
    return 10.0 * std::log10(signal / noise_in_band);
  }

  TimePoint now;

 private:
  static double sigma_for(double snr_db, std::uint32_t rate, double reference_rms) {
    const double noise_in_band = reference_rms * reference_rms / std::pow(10.0, snr_db / 10.0);
    return std::sqrt(noise_in_band * (static_cast<double>(rate) / 2.0) / 3000.0);
  }

  std::uint32_t rate_;
  GaussianNoise noise_;
  std::deque<Station> stations_;  // a deque keeps handed-out references valid
  std::vector<float> air_;
  std::vector<float> out_;
  std::vector<float> captured_;
  double signal_power_ = 0.0;
  std::uint64_t signal_samples_ = 0;
};

// A station for the air tests: its store in `dir`, one head per slot, and
// the hub's hold-off, long enough for the other station's post-roll to end
// before this one keys up.
inline tandrel::FsqEngineOptions fsq_station(const std::string& call, const TempDir& dir,
                                             tandrel::FsqMode mode = tandrel::FsqMode::fsq42) {
  tandrel::FsqEngineOptions o;
  o.callsign = call;
  o.store_root = dir / call;
  tandrel::apply_fsq_mode(o, mode);
  o.head_plan = tandrel::HeadPlanOptions{false, false, false, 0};
  o.holdoff_min_ms = 750;
  o.holdoff_max_ms = 1200;
  return o;
}

inline tandrel::SendRequest fsq_chat(const std::string& to, const std::string& text) {
  tandrel::SendRequest r;
  r.destination = to;
  r.text = text;
  return r;
}

// Whether the engine's conversation shows this message received.
inline bool fsq_has_incoming(const tandrel::FsqEngine& e, const std::string& from, const std::string& body) {
  for (const auto& m : e.snapshot().messages) {
    if (m.message.incoming && m.message.source.value_or("") == from && m.message.body == body) return true;
  }
  return false;
}

// Two stations, k1abc and w2xyz, on one channel, a second of noise heard.
struct FsqPair {
  explicit FsqPair(double snr_db, tandrel::FsqMode mode = tandrel::FsqMode::fsq42)
      : dir("fsq-engine-pair"), a(fsq_station("k1abc", dir, mode)), b(fsq_station("w2xyz", dir, mode)), air(snr_db) {
    air.add(a);
    air.add(b);
    air.run_for(std::chrono::seconds(1));
  }

  TempDir dir;
  tandrel::FsqEngine a;
  tandrel::FsqEngine b;
  FsqAir air;
};

}  // namespace keldrin::test
