#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tandrel::platform {

// A muted or idle sound card sends digital silence for hours. Once a
// receiver has heard enough of it to hold nothing but silence and has let go
// of every reception, more of it changes nothing it would hear next:
// analysing it is all cost. This counts the silence heard in a row and says
// when a block may be passed instead of heard. Its one caller is the
// receiver's thread; passed() may be read from any.
class SilenceRest {
 public:
  explicit SilenceRest(std::uint32_t seconds_before_rest) : seconds_before_rest_(seconds_before_rest) {}

  // Whether the block (every sample zero, of either sign, at `rate_hz`) may
  // be passed: enough silence heard just before it and `at_rest()` true,
  // asked only then. A block not passed is counted as heard.
  template <class AtRest>
  bool passes(const float* samples, std::size_t count, std::uint32_t rate_hz, AtRest&& at_rest) {
    if (!std::all_of(samples, samples + count, [](float x) { return x == 0.0f; })) {
      heard_ = 0;
      return false;
    }
    if (heard_ >= std::uint64_t{seconds_before_rest_} * rate_hz && at_rest()) {
      passed_.store(passed_.load(std::memory_order_relaxed) + count, std::memory_order_relaxed);
      return true;
    }
    heard_ += count;
    return false;
  }
  // A gap or a restart: what was heard before no longer counts.
  void restart() { heard_ = 0; }
  // Samples passed so far.
  std::uint64_t passed() const { return passed_.load(std::memory_order_relaxed); }

 private:
  std::uint32_t seconds_before_rest_;
  std::uint64_t heard_ = 0;
  std::atomic<std::uint64_t> passed_{0};
};

}  // namespace tandrel::platform
