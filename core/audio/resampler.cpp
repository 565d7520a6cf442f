/*
 * Converts float samples between two integer rates by weighting the input with a Kaiser-windowed
 * sinc. The constructor tabulates the kernel and, if it is small enough, a row of weights for each
 * output phase; process appends input to a history, emits the outputs whose taps have all arrived,
 * then drops input that no later output needs. The next output's place is position_ /
 * denominator_, counted from the front of history_, so the two must move together. resample
 * converts a whole signal at once and shares only the kernel function.
 */
#include "core/audio/resampler.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <stdexcept>

#include "core/station/no_fuzz_coverage.h"

namespace tandrel::platform {
namespace {

constexpr double kBeta = 10.0;

// Power series of the modified Bessel function I0: term is (z/2)^k / k! and its square is the k-th
// addend. It stops once an addend is too small to change a double.
double bessel_i0(double z) {
  double sum = 1.0;
  double term = 1.0;
  const double half = z / 2.0;
  for (int k = 1; k < 64; ++k) {
    term *= half / k;
    const double squared = term * term;
    if (squared < 1e-18 * sum) break;
    sum += squared;
  }
  return sum;
}

double sinc(double y) {
  if (y == 0.0) return 1.0;
  return std::sin(std::numbers::pi * y) / (std::numbers::pi * y);
}

// o: twice the cutoff; r: half-width in input samples.
double kernel(double x, double o, double r, double i0_beta) {
  // w falls from 1 at the centre to 0 at the half-width; returning there also keeps the square
  // root from a negative argument.
  const double w = 1.0 - (x / r) * (x / r);
  if (w <= 0.0) return 0.0;
  return o * sinc(o * x) * bessel_i0(kBeta * std::sqrt(w)) / i0_beta;
}

}  // namespace

StreamingResampler::StreamingResampler(std::uint32_t input_rate_hz, std::uint32_t output_rate_hz)
    : input_rate_hz_(input_rate_hz), output_rate_hz_(output_rate_hz) {
  if (input_rate_hz == 0 || output_rate_hz == 0) {
    throw std::invalid_argument("StreamingResampler: sample rates must be non-zero");
  }
  if (input_rate_hz == output_rate_hz) return;
  ratio_ = static_cast<double>(output_rate_hz) / input_rate_hz;
  // Reduced rates keep positions in exact integers: 44100 to 48000 has gcd 300, so denominator_ is
  // 160, step_ is 147 and outputs lie 147/160 of an input sample apart.
  const std::uint32_t g = std::gcd(input_rate_hz, output_rate_hz);
  denominator_ = output_rate_hz / g;
  step_ = input_rate_hz / g;
  // When the output rate is the lower one, the cutoff follows it down to limit aliasing and the
  // kernel widens to match: 48000 to 16000 gives a half-width of about 50.5 input samples, against
  // 16.8 when upsampling.
  cutoff_ = std::min(ratio_, 1.0) * 0.95 * 0.5;
  const double o = 2.0 * cutoff_;
  half_width_ = 16.0 / o;
  table_step_ = half_width_ / static_cast<double>(kTablePoints);
  const double i0_beta = bessel_i0(kBeta);
  table_.resize(kTablePoints + 2);
  for (std::size_t j = 0; j <= kTablePoints; ++j) {
    table_[j] = kernel(static_cast<double>(j) * table_step_, o, half_width_, i0_beta);
  }
  // The extra zero lets kernel_at interpolate from index kTablePoints without reading past the
  // end.
  table_[kTablePoints + 1] = 0.0;
  // Phase p puts its output at p / denominator past an input sample, and its
  // taps at the whole offsets within the half-width of it.
  phase_first_ = static_cast<std::int64_t>(std::ceil(-half_width_));
  // For 16000 to 48000 the half-width is 16.84, so the offsets run from -16 to 17, 34 taps; phase
  // 0 does not reach 17 and gets a zero weight there.
  phase_taps_ = static_cast<std::size_t>(std::floor(1.0 + half_width_) - static_cast<double>(phase_first_)) + 1;
  constexpr std::size_t kMaxPhaseWeights = std::size_t{1} << 20;
  // Rates with a small common divisor have many phases; above this limit the table stays empty and
  // process interpolates from table_ for each tap.
  if (static_cast<std::size_t>(denominator_) * phase_taps_ <= kMaxPhaseWeights) {
    phase_weights_.assign(static_cast<std::size_t>(denominator_) * phase_taps_, 0.0);
    for (std::int64_t p = 0; p < denominator_; ++p) {
      const double frac = static_cast<double>(p) / static_cast<double>(denominator_);
      for (std::size_t j = 0; j < phase_taps_; ++j) {
        const double offset = static_cast<double>(phase_first_ + static_cast<std::int64_t>(j));
        phase_weights_[static_cast<std::size_t>(p) * phase_taps_ + j] = kernel_at(std::abs(frac - offset));
      }
    }
  }
}

// Linear interpolation. The distance must not be negative, because the quotient is converted to an
// unsigned index.
double StreamingResampler::kernel_at(double distance) const {
  const double u = distance / table_step_;
  const auto i = static_cast<std::size_t>(u);
  if (i + 1 >= table_.size()) return 0.0;
  return table_[i] + (table_[i + 1] - table_[i]) * (u - static_cast<double>(i));
}

KELDRIN_NO_FUZZ_COVERAGE void StreamingResampler::process(const float* input, std::size_t n, std::vector<float>& output) {
  if (input_rate_hz_ == output_rate_hz_) {
    output.insert(output.end(), input, input + n);
    return;
  }
  history_.insert(history_.end(), input, input + n);
  std::size_t tail = 0;
  while (tail < n && input[n - 1 - tail] == 0.0f) ++tail;
  // An all-zero block lengthens the run carried over from earlier calls; any other block restarts
  // it at its own trailing zeros.
  zero_run_ = tail == n ? std::min(zero_run_ + n, history_.size()) : tail;
  const auto avail = static_cast<std::int64_t>(history_.size());
  // Where the kernel's taps start inside the zeros that end the history, every
  // product is a zero and the sum is +0: silence resamples to silence without them.
  const auto silent_from = avail - static_cast<std::int64_t>(zero_run_);
  double f = 0.0;
  for (;;) {
    f = static_cast<double>(position_) / static_cast<double>(denominator_);
    // An output waits until its rightmost tap has arrived, so the last outputs of a signal appear
    // only if more input follows.
    if (f + half_width_ > static_cast<double>(avail - 1)) break;
    const auto first = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::ceil(f - half_width_)));
    const auto last = static_cast<std::int64_t>(std::floor(f + half_width_));
    double sum = 0.0;
    if (first < avail && last >= first) {
      const std::int64_t end = std::min(last, avail - 1);
      const std::int64_t whole = position_ / denominator_;
      const std::int64_t phase = position_ % denominator_;
      // Leading taps of the row that fall before first. At position_ 0 with phase_first_ -16,
      // first is clamped to 0 and skip is 16: the absent past counts as silence.
      const std::int64_t skip = first - whole - phase_first_;
      if (!phase_weights_.empty() && skip >= 0 && end - whole - phase_first_ < static_cast<std::int64_t>(phase_taps_)) {
        if (first >= silent_from) {
          output.push_back(0.0f);
          // The continue bypasses the step at the end of the loop, so the position must advance
          // here too.
          position_ += step_;
          continue;
        }
        const double* w = phase_weights_.data() + static_cast<std::size_t>(phase) * phase_taps_ +
                          static_cast<std::size_t>(skip);
        const float* x = history_.data() + first;
        const auto taps = static_cast<std::size_t>(end - first + 1);
        // Four sums side by side: one chain of additions waited on each
        // product in turn, and this loop is most of what resampling costs.
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        std::size_t j = 0;
        for (; j + 4 <= taps; j += 4) {
          s0 += w[j] * x[j];
          s1 += w[j + 1] * x[j + 1];
          s2 += w[j + 2] * x[j + 2];
          s3 += w[j + 3] * x[j + 3];
        }
        for (; j < taps; ++j) s0 += w[j] * x[j];
        sum = (s0 + s1) + (s2 + s3);
      } else {
        for (std::int64_t k = first; k <= end; ++k) {
          sum += kernel_at(std::abs(f - static_cast<double>(k))) * history_[static_cast<std::size_t>(k)];
        }
      }
    }
    output.push_back(static_cast<float>(sum));
    position_ += step_;
  }
  // f is now the first output not yet made, and input well before its leftmost tap can go. With
  // 480 samples from 48000 to 16000, 143 outputs are made, f is 429 and d is 376, which leaves 104
  // samples and position_ 53.
  const double slack = f - half_width_ - 2.0;
  if (slack >= 1.0) {
    const auto d = static_cast<std::int64_t>(std::trunc(slack));
    if (d >= 1 && d <= avail) {
      history_.erase(history_.begin(), history_.begin() + d);
      zero_run_ = std::min(zero_run_, history_.size());
      consumed_ += d;
      // Moving back by the same whole samples keeps the phase exact and the numerator small
      // however long the stream runs.
      position_ -= d * denominator_;
    }
  }
}

void StreamingResampler::reset() {
  history_.clear();
  zero_run_ = 0;
  position_ = 0;
  consumed_ = 0;
}

void StreamingResampler::reserve_input_samples(std::size_t n) {
  // Fewer than 2 * half_width_ + 4 samples remain after a call, so blocks of up to n samples are
  // appended without reallocation.
  history_.reserve(n + static_cast<std::size_t>(std::ceil(2.0 * half_width_)) + 4);
}

void StreamingResampler::seed_stream_position_for_test(std::int64_t position) {
  history_.clear();
  zero_run_ = 0;
  position_ = 0;
  // The conversion never reads consumed_, so the output is the same as after reset.
  consumed_ = std::max<std::int64_t>(position, 0);
}

std::vector<float> resample(const std::vector<float>& input, std::uint32_t input_rate_hz,
                            std::uint32_t output_rate_hz) {
  if (input_rate_hz == 0 || output_rate_hz == 0) {
    throw std::invalid_argument("resample: sample rates must be non-zero");
  }
  if (input_rate_hz == output_rate_hz) return input;
  if (input.empty()) return {};
  const double m = static_cast<double>(output_rate_hz) / input_rate_hz;
  const auto n = static_cast<std::int64_t>(input.size());
  // Index of the last output that still lies within the input: 480 samples from 48000 to 16000
  // give 159, hence 160 outputs.
  const auto count = static_cast<std::int64_t>(std::trunc(static_cast<double>(n - 1) * m));
  const double o = 0.95 * std::min(m, 1.0);
  const double r = 32.0 / o;
  const double i0_beta = bessel_i0(kBeta);
  std::vector<float> result(static_cast<std::size_t>(count + 1));
  for (std::int64_t j = 0; j <= count; ++j) {
    const double c = static_cast<double>(j) / m;
    const auto first = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::ceil(c - r)));
    const auto last = static_cast<std::int64_t>(std::trunc(c + r));
    double sum = 0.0;
    if (first < n && last >= first) {
      // Taps past either end are left out, as if silence surrounded the signal, so the final
      // outputs need no further input.
      const std::int64_t end = std::min(last, n - 1);
      for (std::int64_t k = first; k <= end; ++k) {
        sum += kernel(c - static_cast<double>(k), o, r, i0_beta) * input[static_cast<std::size_t>(k)];
      }
    }
    result[static_cast<std::size_t>(j)] = static_cast<float>(sum);
  }
  return result;
}

}  // namespace tandrel::platform
