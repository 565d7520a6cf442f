#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tandrel::platform {

// Band-limited streaming rate converter (Kaiser-windowed sinc from a table).
// Its time base is exact for any pair of integer rates and it carries its
// input history across calls, so block boundaries leave no trace.
class StreamingResampler {
 public:
  static constexpr std::size_t kTablePoints = 4096;

  StreamingResampler(std::uint32_t input_rate_hz, std::uint32_t output_rate_hz);

  // Appends the converted samples to `output` (never clears it).
  void process(const float* input, std::size_t n, std::vector<float>& output);
  void reset();
  void reserve_input_samples(std::size_t n);
  void seed_stream_position_for_test(std::int64_t position);
  // Computes every weight from the kernel table instead of the per-phase
  // weights, the reference the looked-up weights are checked against.
  void forget_phase_weights_for_test() { phase_weights_.clear(); }

  std::uint32_t input_rate_hz() const { return input_rate_hz_; }
  std::uint32_t output_rate_hz() const { return output_rate_hz_; }
  double cutoff() const { return cutoff_; }
  double half_width() const { return half_width_; }
  std::int64_t denominator() const { return denominator_; }
  std::int64_t step() const { return step_; }
  std::int64_t consumed() const { return consumed_; }
  std::size_t history_size() const { return history_.size(); }

 private:
  std::uint32_t input_rate_hz_;
  std::uint32_t output_rate_hz_;
  double ratio_ = 1.0;
  double cutoff_ = 0.5;
  double half_width_ = 0.0;
  std::int64_t position_ = 0;
  std::int64_t denominator_ = 1;
  std::int64_t step_ = 1;
  std::int64_t consumed_ = 0;
  std::vector<float> history_;
  // How many samples at the end of history_ are zero (of either sign).
  std::size_t zero_run_ = 0;
  std::vector<double> table_;
  double table_step_ = 0.0;
  // The kernel's weights for each of the `denominator_` output phases, taps
  // from `phase_first_` on (empty when there would be too many): the same
  // weights for every output of a phase, so they are looked up once.
  std::vector<double> phase_weights_;
  std::int64_t phase_first_ = 0;
  std::size_t phase_taps_ = 0;

  double kernel_at(double distance) const;
};

// One-shot conversion of a whole signal with a kernel twice as long.
std::vector<float> resample(const std::vector<float>& input, std::uint32_t input_rate_hz,
                            std::uint32_t output_rate_hz);

}  // namespace tandrel::platform
