#include "core/audio/goertzel_bank.h"

#include <algorithm>

namespace tandrel::platform {

// Where the processor has four-wide registers the same loop runs on them:
// without fused multiply-adds each step rounds as the two-wide one does.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KELDRIN_GOERTZEL_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KELDRIN_GOERTZEL_CLONES
#endif

KELDRIN_GOERTZEL_CLONES void goertzel_powers(const double* x, std::size_t n, const double* coefficients, std::size_t bins, double* powers) {
  // Twenty-four frequencies' recurrences share each pass over the samples:
  // the loads are shared, and twelve independent two-wide chains hide the
  // latency of each step (eight frequencies left the adders waiting on it,
  // half again as long for the live spectrum). Each frequency's arithmetic is
  // the same in any grouping, so the powers do not depend on it.
  constexpr std::size_t kLanes = 24;
  for (std::size_t first = 0; first < bins; first += kLanes) {
    const std::size_t lanes = std::min(kLanes, bins - first);
    double c[kLanes] = {};
    double s1[kLanes] = {};
    double s2[kLanes] = {};
    for (std::size_t k = 0; k < lanes; ++k) c[k] = coefficients[first + k];
    for (std::size_t j = 0; j < n; ++j) {
      const double v = x[j];
      for (std::size_t k = 0; k < kLanes; ++k) {
        const double s0 = v + c[k] * s1[k] - s2[k];
        s2[k] = s1[k];
        s1[k] = s0;
      }
    }
    for (std::size_t k = 0; k < lanes; ++k)
      powers[first + k] = std::max(0.0, s1[k] * s1[k] + s2[k] * s2[k] - c[k] * s1[k] * s2[k]);
  }
}

}  // namespace tandrel::platform
