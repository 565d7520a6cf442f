#include "core/audio/resampler.h"

#include <cmath>
#include <numbers>
#include <numeric>
#include <stdexcept>

namespace tandrel::platform {
namespace {

constexpr double kBeta = 10.0;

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
  const std::uint32_t g = std::gcd(input_rate_hz, output_rate_hz);
  denominator_ = output_rate_hz / g;
  step_ = input_rate_hz / g;
  cutoff_ = std::min(ratio_, 1.0) * 0.95 * 0.5;
  const double o = 2.0 * cutoff_;
  half_width_ = 16.0 / o;
  table_step_ = half_width_ / static_cast<double>(kTablePoints);
  const double i0_beta = bessel_i0(kBeta);
  table_.resize(kTablePoints + 2);
  for (std::size_t j = 0; j <= kTablePoints; ++j) {
    table_[j] = kernel(static_cast<double>(j) * table_step_, o, half_width_, i0_beta);
  }
  table_[kTablePoints + 1] = 0.0;
}

void StreamingResampler::process(const float* input, std::size_t n, std::vector<float>& output) {
  if (input_rate_hz_ == output_rate_hz_) {
    output.insert(output.end(), input, input + n);
    return;
  }
  history_.insert(history_.end(), input, input + n);
  const auto avail = static_cast<std::int64_t>(history_.size());
  double f = 0.0;
  for (;;) {
    f = static_cast<double>(position_) / static_cast<double>(denominator_);
    if (f + half_width_ > static_cast<double>(avail - 1)) break;
    const auto first = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::ceil(f - half_width_)));
    const auto last = static_cast<std::int64_t>(std::floor(f + half_width_));
    double sum = 0.0;
    if (first < avail && last >= first) {
      const std::int64_t end = std::min(last, avail - 1);
      for (std::int64_t k = first; k <= end; ++k) {
        const double u = std::abs(f - static_cast<double>(k)) / table_step_;
        const auto i = static_cast<std::size_t>(u);
        if (i + 1 < table_.size()) {
          const double value = table_[i] + (table_[i + 1] - table_[i]) * (u - static_cast<double>(i));
          sum += value * history_[static_cast<std::size_t>(k)];
        }
      }
    }
    output.push_back(static_cast<float>(sum));
    position_ += step_;
  }
  const double slack = f - half_width_ - 2.0;
  if (slack >= 1.0) {
    const auto d = static_cast<std::int64_t>(std::trunc(slack));
    if (d >= 1 && d <= avail) {
      history_.erase(history_.begin(), history_.begin() + d);
      consumed_ += d;
      position_ -= d * denominator_;
    }
  }
}

void StreamingResampler::reset() {
  history_.clear();
  position_ = 0;
  consumed_ = 0;
}

void StreamingResampler::reserve_input_samples(std::size_t n) {
  history_.reserve(n + static_cast<std::size_t>(std::ceil(2.0 * half_width_)) + 4);
}

void StreamingResampler::seed_stream_position_for_test(std::int64_t position) {
  history_.clear();
  position_ = 0;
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
