// The streaming rate converter between the sound card and the modems, fed
// fuzzed audio in fuzzed blocks between common and odd rates. Checked: the
// number of samples out follows the rates exactly, blocks leave no trace
// (one block and many give the same samples), what comes out is finite and
// bounded by what went in, and the history it keeps stays small.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/audio/resampler.h"

namespace {

// A band-limited kernel rings: a burst at the band edge may come out larger
// than it went in, by at most the sum of the
// magnitudes of its taps, a few times at most.
constexpr float kGain = 4.0f;

std::uint32_t resampler_rate(FuzzedDataProvider& in) {
  static constexpr std::uint32_t kRates[] = {8000, 9600, 11025, 12000, 16000, 22050, 24000, 44100, 48000, 96000};
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) return in.ConsumeIntegralInRange<std::uint32_t>(4000, 100000);
  return kRates[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kRates) - 1)];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tandrel::platform::StreamingResampler;
  FuzzedDataProvider in(data, size);
  const std::uint32_t from = resampler_rate(in);
  const std::uint32_t to = resampler_rate(in);
  const std::size_t block_seed = in.ConsumeIntegralInRange<std::size_t>(1, 700);
  std::vector<float> samples;
  float peak = 0.0f;
  while (in.remaining_bytes() >= 2 && samples.size() < 16384) {
    const float v = static_cast<float>(in.ConsumeIntegral<std::int16_t>()) / 32768.0f;
    peak = std::max(peak, std::fabs(v));
    samples.push_back(v);
  }

  StreamingResampler whole(from, to);
  std::vector<float> one;
  whole.process(samples.data(), samples.size(), one);

  StreamingResampler split(from, to);
  std::vector<float> many;
  std::size_t fed = 0, round = 0;
  while (fed < samples.size()) {
    const std::size_t n = std::min(samples.size() - fed, 1 + (block_seed * (++round)) % 997);
    split.process(samples.data() + fed, n, many);
    fed += n;
    // Only what the kernel still needs is kept, plus the block just given.
    if (static_cast<double>(split.history_size()) > 2.0 * split.half_width() + 8.0 + static_cast<double>(n)) {
      __builtin_trap();
    }
  }

  if (from == to) {
    if (one != samples || many != samples) __builtin_trap();
    return 0;
  }
  // An output at input position j * from / to needs half_width samples after it.
  const double last = static_cast<double>(samples.size()) - 1.0 - whole.half_width();
  const auto expected = last < 0.0 ? 0 : static_cast<std::int64_t>(std::floor(last * to / from)) + 1;
  if (std::llabs(static_cast<std::int64_t>(one.size()) - expected) > 1) __builtin_trap();
  if (many.size() != one.size()) __builtin_trap();
  for (std::size_t i = 0; i < one.size(); ++i) {
    if (!std::isfinite(one[i]) || std::fabs(one[i]) > kGain * peak + 1e-4f) __builtin_trap();
    if (std::fabs(one[i] - many[i]) > 1e-4f * (1.0f + peak)) __builtin_trap();
  }

  // The one-shot converter: a sample count from the rates, finite and bounded.
  const std::vector<float> head(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(samples.size(), 256)));
  const auto shot = tandrel::platform::resample(head, from, to);
  if (head.empty() != shot.empty()) __builtin_trap();
  if (!head.empty()) {
    const double ratio = static_cast<double>(to) / from;
    const auto count = static_cast<std::size_t>(std::trunc(static_cast<double>(head.size() - 1) * ratio)) + 1;
    if (shot.size() != count) __builtin_trap();
  }
  for (float v : shot) {
    if (!std::isfinite(v) || std::fabs(v) > kGain * peak + 1e-4f) __builtin_trap();
  }
  return 0;
}
