#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tandrel::native {

struct RxEmphasisEvent {
  enum class Kind : std::uint8_t { selected = 0, status = 1 };
  Kind kind = Kind::selected;
  double slope_db_per_octave = 0.0;
  double previous_slope_db_per_octave = 0.0;
  std::optional<double> selected_q90_db;
  std::optional<double> raw_q90_db;
  std::uint64_t windows = 0;
  std::uint64_t guarded_windows = 0;
  bool locked = false;
};

struct RxEqualizerLearningStats {
  std::uint64_t windows = 0;
  std::uint64_t guarded_windows = 0;
  std::uint64_t quiet_windows = 0;
  std::uint64_t tonal_windows = 0;
  std::uint64_t switches = 0;
  std::uint64_t later_switches = 0;
  double mean_window_rms = 0.0;
  bool locked = false;
};

class RxEqFirShare;

// Corrects the audio path's spectral tilt with one of a bank of fixed
// emphasis filters, chosen from the noise spectrum of idle windows.
class AdaptiveRxEqualizer {
 public:
  static constexpr std::size_t kTaps = 97;
  // The emphasis filter runs over chunks of at most this many samples.
  static constexpr std::size_t kFirChunk = 256;
  static constexpr std::size_t kMaxScores = 12;
  static constexpr std::size_t kMaxEvents = 32;

  struct Config {
    double sample_rate_hz = 0.0;
    double band_low_hz = 0.0;
    double band_high_hz = 0.0;
    std::vector<double> probe_frequencies_hz;
    std::uint64_t window_samples = 0;
    std::vector<double> slopes_db_per_octave;
    double quiet_rms = 0.0;
    double guard_seconds = 0.0;
    double lock_seconds = 0.0;
    double initial_slope_db_per_octave = 0.0;
  };

  explicit AdaptiveRxEqualizer(const Config& config);

  double process(double sample) {
    process_block(&sample, 1);
    return sample;
  }
  // count samples in place, exactly as that many process() calls. Equalizers
  // that hear the same samples through the same taps (one slot's heads of one
  // width, on the same branch) may pass one share: a chunk filtered by one is
  // then copied by the next instead of filtered again.
  void process_block(double* samples, std::size_t count, RxEqFirShare* share = nullptr);
  void set_adaptation_allowed(bool allowed);
  void reset();
  void take_events(std::vector<RxEmphasisEvent>& out);

  int latency_samples() const;
  double selected_slope_db_per_octave() const;
  double branch_slope_db_per_octave(std::size_t i) const;
  std::size_t branch_count() const { return branches_.size(); }
  bool initial_slope_matched() const { return initial_slope_matched_; }
  std::optional<double> branch_q90_db(std::size_t i) const;
  std::optional<double> selected_q90_db() const;
  std::optional<double> raw_q90_db() const;
  double branch_gain_db(std::size_t i, double frequency_hz) const;
  RxEqualizerLearningStats learning_stats() const;

 private:
  struct Branch {
    double slope_db_per_octave = 0.0;
    std::vector<double> taps;
    std::vector<double> probe_gains;
    std::vector<double> scores;  // oldest first
  };

  void finish_window();
  void run_selection();
  void queue_event(RxEmphasisEvent::Kind kind, double previous);
  double gain_db(const std::vector<double>& taps, double frequency_hz) const;

  std::vector<Branch> branches_;
  std::vector<double> last_q90_db_;
  std::size_t selected_ = 0;
  bool initial_slope_matched_ = false;
  double sample_rate_ = 0.0;
  std::vector<double> history_;
  std::size_t history_pos_ = 0;
  std::vector<double> coefficients_;
  std::vector<double> s1_;
  std::vector<double> s2_;
  // The current window's samples as they came in, window_count_ of them.
  std::vector<double> window_samples_;
  std::uint64_t window_count_ = 0;
  std::uint64_t window_length_ = 32;
  bool adaptation_allowed_ = true;
  std::size_t candidate_ = 0;
  std::uint32_t confirmations_ = 0;
  double quiet_rms_ = 0.0;
  double window_energy_ = 0.0;
  bool after_quiet_ = false;
  std::uint64_t guard_windows_ = 0;
  std::uint64_t guard_countdown_ = 0;
  bool locked_ = false;
  std::uint64_t lock_samples_ = 0;
  std::uint64_t since_switch_ = 0;
  std::uint64_t windows_ = 0;
  std::uint64_t guarded_windows_ = 0;
  std::uint64_t quiet_windows_ = 0;
  std::uint64_t tonal_windows_ = 0;
  std::uint64_t switches_ = 0;
  std::uint64_t later_switches_ = 0;
  double rms_sum_ = 0.0;
  std::vector<RxEmphasisEvent> events_;
  std::uint64_t scored_since_check_ = 0;
  std::vector<double> probe_powers_;
  // Each window's probe powers shaped by a branch, and the medians' scratch.
  std::vector<double> shaped_;
};

// The last chunk an equalizer's emphasis filter worked out, with all it was
// worked out from (the samples the taps reach and the taps): a chunk's output
// depends on those alone, so another equalizer with the same takes it as it is.
class RxEqFirShare {
 public:
  static constexpr std::size_t kLine = AdaptiveRxEqualizer::kTaps - 1 + AdaptiveRxEqualizer::kFirChunk;

 private:
  friend class AdaptiveRxEqualizer;
  // The kept chunk: its length, the kTaps - 1 + count_ samples its taps
  // reached, its taps and its count_ outputs. Empty until the first chunk is
  // kept, and an empty share matches no chunk.
  std::size_t count_ = 0;
  std::array<double, kLine> line_{};
  std::array<double, AdaptiveRxEqualizer::kTaps> taps_{};
  std::array<double, AdaptiveRxEqualizer::kFirChunk> out_{};
};

// The receive equalizer of the AX1200 sound-card path.
AdaptiveRxEqualizer::Config ax1200_rx_equalizer_config(double sample_rate_hz, double initial_slope);

}  // namespace tandrel::native
