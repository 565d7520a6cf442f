#include "core/audio/goertzel_bank.h"

#include <algorithm>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KELDRIN_GOERTZEL_X86 1
#endif

namespace tandrel::platform {

namespace {

// The body of the grouped loop, compiled into each form below.
[[gnu::always_inline]] inline void grouped_powers(const double* x, std::size_t n, const double* coefficients,
                                                  std::size_t bins, double* powers) {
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

// Where the processor has four-wide registers the same loop runs on them:
// without fused multiply-adds each step rounds as the two-wide one does. The
// form is chosen at the call, not by the loader: a loader-time choice runs
// before a sanitizer's runtime is up, and crashed instrumented builds.
#if defined(KELDRIN_GOERTZEL_X86)
__attribute__((target("avx2"))) void grouped_powers_four_wide(const double* x, std::size_t n,
                                                              const double* coefficients, std::size_t bins,
                                                              double* powers) {
  grouped_powers(x, n, coefficients, bins, powers);
}

bool has_four_wide_registers() {
  static const bool wide = __builtin_cpu_supports("avx2") != 0;
  return wide;
}
#endif

void goertzel_powers_grouped(const double* x, std::size_t n, const double* coefficients, std::size_t bins,
                             double* powers) {
#if defined(KELDRIN_GOERTZEL_X86)
  if (has_four_wide_registers()) {
    grouped_powers_four_wide(x, n, coefficients, bins, powers);
    return;
  }
#endif
  grouped_powers(x, n, coefficients, bins, powers);
}

#if defined(KELDRIN_GOERTZEL_X86)
// Sixty-four frequencies a pass in eight-wide registers: a step's chain
// (multiply, add, subtract) is about twelve cycles long, and eight chains
// of eight keep both adders busy through it, where the four-wide loop's six
// chains of four leave them waiting. The multiply, the add and the subtract
// are each their own instruction, as in the loop above (where the four-wide
// registers have no fused form), so every power is the same to the bit; the
// frequencies past the last whole group go there.
constexpr std::size_t kWideLanes = 64;
constexpr std::size_t kWideChains = kWideLanes / 8;

// The powers from the last two values, out of the wide function: there a
// compiler could fuse their multiplies and adds, and round them otherwise.
[[gnu::noinline]] void wide_group_powers(const double* s1, const double* s2, const double* c, double* powers) {
  for (std::size_t k = 0; k < kWideLanes; ++k) powers[k] = std::max(0.0, s1[k] * s1[k] + s2[k] * s2[k] - c[k] * s1[k] * s2[k]);
}

__attribute__((target("avx512f"))) void goertzel_powers_wide(const double* x, std::size_t n,
                                                             const double* coefficients, std::size_t groups,
                                                             double* powers) {
  for (std::size_t g = 0; g < groups; ++g) {
    const double* cg = coefficients + g * kWideLanes;
    __m512d c[kWideChains];
    __m512d s1[kWideChains];
    __m512d s2[kWideChains];
    for (std::size_t k = 0; k < kWideChains; ++k) {
      c[k] = _mm512_loadu_pd(cg + 8 * k);
      s1[k] = _mm512_setzero_pd();
      s2[k] = _mm512_setzero_pd();
    }
    for (std::size_t j = 0; j < n; ++j) {
      const __m512d v = _mm512_set1_pd(x[j]);
      for (std::size_t k = 0; k < kWideChains; ++k) {
        __m512d product = _mm512_mul_pd(c[k], s1[k]);
        // The product rounded on its own: left to itself the compiler fuses
        // the multiply into the add, which rounds once and changes the bits.
        asm("" : "+v"(product));
        const __m512d s0 = _mm512_sub_pd(_mm512_add_pd(v, product), s2[k]);
        s2[k] = s1[k];
        s1[k] = s0;
      }
    }
    alignas(64) double a[kWideLanes];
    alignas(64) double b[kWideLanes];
    for (std::size_t k = 0; k < kWideChains; ++k) {
      _mm512_store_pd(a + 8 * k, s1[k]);
      _mm512_store_pd(b + 8 * k, s2[k]);
    }
    wide_group_powers(a, b, cg, powers + g * kWideLanes);
  }
}

bool has_wide_registers() {
  static const bool wide = __builtin_cpu_supports("avx512f") != 0;
  return wide;
}
#endif

}  // namespace

void goertzel_powers(const double* x, std::size_t n, const double* coefficients, std::size_t bins, double* powers) {
  std::size_t done = 0;
#if defined(KELDRIN_GOERTZEL_X86)
  if (has_wide_registers() && bins >= kWideLanes) {
    const std::size_t groups = bins / kWideLanes;
    goertzel_powers_wide(x, n, coefficients, groups, powers);
    done = groups * kWideLanes;
  }
#endif
  if (done < bins) goertzel_powers_grouped(x, n, coefficients + done, bins - done, powers + done);
}

}  // namespace tandrel::platform
