#include "core/fsq/fsq_tone_analyzer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>

#include "core/station/no_fuzz_coverage.h"

namespace tandrel::native::detail {
namespace {

constexpr double kTiny = 1e-24;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

double rank_of(std::array<double, FsqToneAnalyzer::kMaxBins>& values, std::size_t count, std::size_t rank) {
  return fsq_value_at_rank(values.data(), count, rank);
}

// A finished hop's sums into the window: each window sum gains the hop's sum
// less the sum of the hop it replaces in the ring, which then holds the new
// one, and the hop's sums start again from zero. The arrays are distinct
// members; said so, the compiler works them a vector at a time instead of
// checking at every hop whether they overlap, which it could not rule out.
void slide_window(double* __restrict acc, double* __restrict ring, double* __restrict window, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    window[k] += acc[k] - ring[k];
    ring[k] = acc[k];
    acc[k] = 0.0;
  }
}

// A block of samples through every bin, as a Goertzel recurrence instead of
// a turning oscillator: per bin and sample one multiply and two additions of
// real numbers (s = x - s2 + 2 cos(w) s1) where the oscillator took four
// multiplies and two additions to turn and two more of each to sum, and a
// shared block's heads two additions each. At the block's end the recurrence
// gives the block's sum against its first sample's phase,
//   sum of x_j e^(-jwj) = step^count (conj(step) s1 - s2),
// and the bin's oscillator (its phase at the block's first sample) turned by
// the block's whole turn (step^count, the leap) makes that the window's
// phase: the sum the oscillator form gives, within rounding. A block's
// recurrence starts from zero, so a hop's sum no longer depends on blocks
// before it beyond the oscillators. Sixteen bins go together (four four-wide
// vectors, the recurrence's chain of a multiply and two additions waiting
// on itself for each), then four, then single bins, the same arithmetic for
// each. No fused multiply-add: neither form enables one, so the plain and
// AVX2 forms give the same bits. Plain pointers keep the sanitizer builds
// free of accessor calls, which they do not inline; named vectors rather
// than arrays keep their -O1 from holding them in memory.
using FsqToneBankV4 = double __attribute__((vector_size(32)));

// By reference: a 32-byte vector passed by value changes the calling
// convention where AVX is off, which the compiler warns of.
[[gnu::always_inline]] inline void fsq_tone_bank_load(FsqToneBankV4& v, const double* p) {
  __builtin_memcpy(&v, p, sizeof v);
}

[[gnu::always_inline]] inline void fsq_tone_bank_store(double* p, const FsqToneBankV4& v) {
  __builtin_memcpy(p, &v, sizeof v);
}

[[gnu::always_inline]] inline void fsq_tone_bank_load(double& v, const double* p) { v = *p; }
[[gnu::always_inline]] inline void fsq_tone_bank_store(double* p, const double& v) { *p = v; }

// One lane of bins (a vector of four, or one bin): its recurrence's
// coefficient and state, and the block's end.
template <class T>
struct FsqToneBankLane {
  T c, s1, s2;
};

template <class T>
[[gnu::always_inline]] inline void fsq_tone_bank_lane_start(FsqToneBankLane<T>& l, const double* step_re) {
  fsq_tone_bank_load(l.c, step_re);
  l.c = l.c + l.c;
  l.s1 = T{};
  l.s2 = T{};
}

// One sample into the lane: the new state goes where the oldest was. The
// sample less the oldest state is taken first, beside the multiply, so that
// each sample waits on a multiply and one addition, not two.
template <class T>
[[gnu::always_inline]] inline void fsq_tone_bank_lane_step(T& older, const T& newer, const T& c, double x) {
  older = (x - older) + c * newer;
}

// The lane's oscillators turned by the block's leap; the turned ones are
// stored and kept for the sums.
template <class T>
[[gnu::always_inline]] inline void fsq_tone_bank_lane_leap(T& nr, T& ni, double* osc_re, double* osc_im,
                                                           const double* leap_re, const double* leap_im) {
  T re, im, lr, li;
  fsq_tone_bank_load(re, osc_re);
  fsq_tone_bank_load(im, osc_im);
  fsq_tone_bank_load(lr, leap_re);
  fsq_tone_bank_load(li, leap_im);
  nr = re * lr - im * li;
  ni = re * li + im * lr;
  fsq_tone_bank_store(osc_re, nr);
  fsq_tone_bank_store(osc_im, ni);
}

// The block's sum of a lane whose recurrence ended at s1 (last) and s2,
// turned by the oscillators after the block (nr, ni), into the window sums.
template <class T>
[[gnu::always_inline]] inline void fsq_tone_bank_lane_sum(const T& s1, const T& s2, const T& nr, const T& ni,
                                                          const double* step_re, const double* step_im,
                                                          double* acc_re, double* acc_im) {
  T sr, si, ar, ai;
  fsq_tone_bank_load(sr, step_re);
  fsq_tone_bank_load(si, step_im);
  const T ur = sr * s1 - s2;
  const T ui = -(si * s1);
  fsq_tone_bank_load(ar, acc_re);
  fsq_tone_bank_load(ai, acc_im);
  ar += nr * ur - ni * ui;
  ai += nr * ui + ni * ur;
  fsq_tone_bank_store(acc_re, ar);
  fsq_tone_bank_store(acc_im, ai);
}

// The recurrence of four lanes over the block, two samples a turn so that
// the states swap places without moves.
template <class T>
[[gnu::always_inline]] inline void fsq_tone_bank_run4(const double* __restrict xs, std::size_t count,
                                                      FsqToneBankLane<T>& a, FsqToneBankLane<T>& b,
                                                      FsqToneBankLane<T>& c, FsqToneBankLane<T>& d) {
  std::size_t j = 0;
  for (; j + 2 <= count; j += 2) {
    const double x0 = xs[j];
    const double x1 = xs[j + 1];
    fsq_tone_bank_lane_step(a.s2, a.s1, a.c, x0);
    fsq_tone_bank_lane_step(b.s2, b.s1, b.c, x0);
    fsq_tone_bank_lane_step(c.s2, c.s1, c.c, x0);
    fsq_tone_bank_lane_step(d.s2, d.s1, d.c, x0);
    fsq_tone_bank_lane_step(a.s1, a.s2, a.c, x1);
    fsq_tone_bank_lane_step(b.s1, b.s2, b.c, x1);
    fsq_tone_bank_lane_step(c.s1, c.s2, c.c, x1);
    fsq_tone_bank_lane_step(d.s1, d.s2, d.c, x1);
  }
  if (j < count) {
    const double x = xs[j];
    fsq_tone_bank_lane_step(a.s2, a.s1, a.c, x);
    fsq_tone_bank_lane_step(b.s2, b.s1, b.c, x);
    fsq_tone_bank_lane_step(c.s2, c.s1, c.c, x);
    fsq_tone_bank_lane_step(d.s2, d.s1, d.c, x);
    std::swap(a.s1, a.s2);
    std::swap(b.s1, b.s2);
    std::swap(c.s1, c.s2);
    std::swap(d.s1, d.s2);
  }
}

template <class T>
[[gnu::always_inline]] inline void fsq_tone_bank_run1(const double* __restrict xs, std::size_t count,
                                                      FsqToneBankLane<T>& a) {
  std::size_t j = 0;
  for (; j + 2 <= count; j += 2) {
    fsq_tone_bank_lane_step(a.s2, a.s1, a.c, xs[j]);
    fsq_tone_bank_lane_step(a.s1, a.s2, a.c, xs[j + 1]);
  }
  if (j < count) {
    fsq_tone_bank_lane_step(a.s2, a.s1, a.c, xs[j]);
    std::swap(a.s1, a.s2);
  }
}

// Bins [k, k + 4 x width of T) of G heads: the oscillators leap once, and
// each head's sums gain its block's sum; heads with the same samples (Same)
// share one recurrence.
template <class T, std::size_t G, bool Same>
[[gnu::always_inline]] inline void fsq_tone_bank_four_lanes(const double* const* xs, std::size_t count,
                                                            std::size_t k, double* osc_re, double* osc_im,
                                                            double* const* acc_re, double* const* acc_im,
                                                            const double* step_re, const double* step_im,
                                                            const double* leap_re, const double* leap_im) {
  constexpr std::size_t w = sizeof(T) / sizeof(double);
  T nr0, ni0, nr1, ni1, nr2, ni2, nr3, ni3;
  fsq_tone_bank_lane_leap(nr0, ni0, osc_re + k, osc_im + k, leap_re + k, leap_im + k);
  fsq_tone_bank_lane_leap(nr1, ni1, osc_re + k + w, osc_im + k + w, leap_re + k + w, leap_im + k + w);
  fsq_tone_bank_lane_leap(nr2, ni2, osc_re + k + 2 * w, osc_im + k + 2 * w, leap_re + k + 2 * w,
                          leap_im + k + 2 * w);
  fsq_tone_bank_lane_leap(nr3, ni3, osc_re + k + 3 * w, osc_im + k + 3 * w, leap_re + k + 3 * w,
                          leap_im + k + 3 * w);
  for (std::size_t h = 0; h < (Same ? 1 : G); ++h) {
    FsqToneBankLane<T> a, b, c, d;
    fsq_tone_bank_lane_start(a, step_re + k);
    fsq_tone_bank_lane_start(b, step_re + k + w);
    fsq_tone_bank_lane_start(c, step_re + k + 2 * w);
    fsq_tone_bank_lane_start(d, step_re + k + 3 * w);
    fsq_tone_bank_run4(xs[h], count, a, b, c, d);
    for (std::size_t into = h; into < (Same ? G : h + 1); ++into) {
      fsq_tone_bank_lane_sum(a.s1, a.s2, nr0, ni0, step_re + k, step_im + k, acc_re[into] + k, acc_im[into] + k);
      fsq_tone_bank_lane_sum(b.s1, b.s2, nr1, ni1, step_re + k + w, step_im + k + w, acc_re[into] + k + w,
                             acc_im[into] + k + w);
      fsq_tone_bank_lane_sum(c.s1, c.s2, nr2, ni2, step_re + k + 2 * w, step_im + k + 2 * w,
                             acc_re[into] + k + 2 * w, acc_im[into] + k + 2 * w);
      fsq_tone_bank_lane_sum(d.s1, d.s2, nr3, ni3, step_re + k + 3 * w, step_im + k + 3 * w,
                             acc_re[into] + k + 3 * w, acc_im[into] + k + 3 * w);
    }
  }
}

template <class T, std::size_t G, bool Same>
[[gnu::always_inline]] inline void fsq_tone_bank_one_lane(const double* const* xs, std::size_t count,
                                                          std::size_t k, double* osc_re, double* osc_im,
                                                          double* const* acc_re, double* const* acc_im,
                                                          const double* step_re, const double* step_im,
                                                          const double* leap_re, const double* leap_im) {
  T nr, ni;
  fsq_tone_bank_lane_leap(nr, ni, osc_re + k, osc_im + k, leap_re + k, leap_im + k);
  for (std::size_t h = 0; h < (Same ? 1 : G); ++h) {
    FsqToneBankLane<T> a;
    fsq_tone_bank_lane_start(a, step_re + k);
    fsq_tone_bank_run1(xs[h], count, a);
    for (std::size_t into = h; into < (Same ? G : h + 1); ++into) {
      fsq_tone_bank_lane_sum(a.s1, a.s2, nr, ni, step_re + k, step_im + k, acc_re[into] + k, acc_im[into] + k);
    }
  }
}

template <std::size_t G, bool Same>
[[gnu::always_inline]] inline void fsq_tone_bank_shared_body(const double* const* xs, std::size_t count,
                                                             double* osc_re, double* osc_im,
                                                             double* const* acc_re, double* const* acc_im,
                                                             const double* step_re, const double* step_im,
                                                             const double* leap_re, const double* leap_im,
                                                             std::size_t n) {
  std::size_t k = 0;
  for (; k + 16 <= n; k += 16) {
    fsq_tone_bank_four_lanes<FsqToneBankV4, G, Same>(xs, count, k, osc_re, osc_im, acc_re, acc_im, step_re,
                                                     step_im, leap_re, leap_im);
  }
  for (; k + 4 <= n; k += 4) {
    fsq_tone_bank_one_lane<FsqToneBankV4, G, Same>(xs, count, k, osc_re, osc_im, acc_re, acc_im, step_re,
                                                   step_im, leap_re, leap_im);
  }
  for (; k < n; ++k) {
    fsq_tone_bank_one_lane<double, G, Same>(xs, count, k, osc_re, osc_im, acc_re, acc_im, step_re, step_im,
                                            leap_re, leap_im);
  }
}

template <bool Same>
[[gnu::always_inline]] inline void fsq_tone_bank_shared_by(const double* const* xs, std::size_t heads,
                                                           std::size_t count, double* osc_re, double* osc_im,
                                                           double* const* acc_re, double* const* acc_im,
                                                           const double* step_re, const double* step_im,
                                                           const double* leap_re, const double* leap_im,
                                                           std::size_t n) {
  switch (heads) {
    case 2:
      fsq_tone_bank_shared_body<2, Same>(xs, count, osc_re, osc_im, acc_re, acc_im, step_re, step_im, leap_re,
                                         leap_im, n);
      break;
    case 3:
      fsq_tone_bank_shared_body<3, Same>(xs, count, osc_re, osc_im, acc_re, acc_im, step_re, step_im, leap_re,
                                         leap_im, n);
      break;
    case 4:
      fsq_tone_bank_shared_body<4, Same>(xs, count, osc_re, osc_im, acc_re, acc_im, step_re, step_im, leap_re,
                                         leap_im, n);
      break;
    default:
      fsq_tone_bank_shared_body<1, true>(xs, count, osc_re, osc_im, acc_re, acc_im, step_re, step_im, leap_re,
                                         leap_im, n);
  }
}

// The shared form for 2 to 4 heads; one head goes through the plain block.
[[gnu::always_inline]] inline void fsq_tone_bank_shared_heads(const double* const* xs, std::size_t heads,
                                                              bool same, std::size_t count, double* osc_re,
                                                              double* osc_im, double* const* acc_re,
                                                              double* const* acc_im, const double* step_re,
                                                              const double* step_im, const double* leap_re,
                                                              const double* leap_im, std::size_t n) {
  if (count == 0) return;
  if (same) {
    fsq_tone_bank_shared_by<true>(xs, heads, count, osc_re, osc_im, acc_re, acc_im, step_re, step_im, leap_re,
                                  leap_im, n);
  } else {
    fsq_tone_bank_shared_by<false>(xs, heads, count, osc_re, osc_im, acc_re, acc_im, step_re, step_im, leap_re,
                                   leap_im, n);
  }
}

[[gnu::always_inline]] inline void fsq_tone_bank_block_body(const double* xs, std::size_t count, double* osc_re,
                                                            double* osc_im, double* acc_re, double* acc_im,
                                                            const double* step_re, const double* step_im,
                                                            const double* leap_re, const double* leap_im,
                                                            std::size_t n) {
  if (count == 0) return;
  fsq_tone_bank_shared_body<1, true>(&xs, count, osc_re, osc_im, &acc_re, &acc_im, step_re, step_im, leap_re,
                                     leap_im, n);
}
}  // namespace

// The value of the given rank (from 0, ascending) among the first `count`
// values: the value std::nth_element places there. Each pass writes every
// value to both ends of the other buffer and moves only the end it belongs
// to, so noise gives no branch to mispredict, where nth_element's swaps
// mispredict about every other comparison. The value at a rank does not
// depend on how it is found, so it is nth_element's to the bit (the powers
// are never NaN; a NaN pivot goes to nth_element). `values` serves as one of
// the two buffers. More than kMaxBins values go to nth_element directly.
// The last few values are not split further: passes over a handful cost a
// mispredicted exit each and leave one or two behind, where counting, for
// each value, those below it and those not above it finds the one whose
// places span the rank by counting comparisons, not branching on them.
double fsq_value_at_rank(double* values, std::size_t count, std::size_t rank) {
  if (count > FsqToneAnalyzer::kMaxBins) {
    std::nth_element(values, values + rank, values + count);
    return values[rank];
  }
  // One value throughout, to the bit (silence: every power is zero), is the
  // value at every rank; one reading pass finds that, where a pass below
  // writes every value twice. Noise leaves this at the second value.
  if (count > 0) {
    const auto first = std::bit_cast<std::uint64_t>(values[0]);
    std::size_t same = 1;
    while (same < count && std::bit_cast<std::uint64_t>(values[same]) == first) ++same;
    if (same == count) return values[0];
  }
  std::array<double, FsqToneAnalyzer::kMaxBins> spare;
  double* const buffers[2] = {values, spare.data()};
  std::size_t in = 0;  // the buffer holding the range left to search
  double* src = values;
  std::size_t n = count;
  // Bad pivots on every pass are not to be expected of powers; the bound keeps
  // the worst case nth_element's.
  const auto median3 = [](double a, double b, double c) {
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
  };
  constexpr std::size_t kCounted = 8;
  for (int pass = 0; pass < 48 && n > kCounted; ++pass) {
    // The median of three spread values; of a longer range the median of
    // three such medians, closer to the range's median, so that the passes
    // over it leave less behind.
    const std::size_t step = n / 8;
    const double pivot = n >= 40 ? median3(median3(src[0], src[step], src[2 * step]),
                                           median3(src[3 * step], src[n / 2], src[5 * step]),
                                           median3(src[6 * step], src[7 * step], src[n - 1]))
                                 : median3(src[0], src[n / 2], src[n - 1]);
    if (std::isnan(pivot)) {
      std::nth_element(src, src + rank, src + n);
      return src[rank];
    }
    double* dst = buffers[1 - in];
    std::size_t less = 0;
    std::size_t top = n - 1;  // where the next greater value goes; the pivot is never greater, so this stays >= 0
    for (std::size_t i = 0; i < n; ++i) {
      const double x = src[i];
      dst[less] = x;
      dst[top] = x;
      less += static_cast<std::size_t>(x < pivot);
      top -= static_cast<std::size_t>(x > pivot);
    }
    const std::size_t greater = n - 1 - top;
    const std::size_t equal = n - less - greater;
    in = 1 - in;
    if (rank < less) {
      src = dst;
      n = less;
    } else if (rank < less + equal) {
      return pivot;
    } else {
      src = dst + top + 1;
      rank -= less + equal;
      n = greater;
    }
  }
  if (n <= kCounted) {
    for (std::size_t i = 0; i < n; ++i) {
      const double x = src[i];
      if (std::isnan(x)) break;
      std::size_t below = 0;
      std::size_t not_above = 0;
      for (std::size_t j = 0; j < n; ++j) {
        below += static_cast<std::size_t>(src[j] < x);
        not_above += static_cast<std::size_t>(src[j] <= x);
      }
      if (below <= rank && rank < not_above) return x;
    }
  }
  std::nth_element(src, src + rank, src + n);
  return src[rank];
}

KELDRIN_NO_FUZZ_COVERAGE void fsq_tone_bank_block_plain(const double* xs, std::size_t count, double* osc_re,
                                                        double* osc_im, double* acc_re, double* acc_im,
                                                        const double* step_re, const double* step_im,
                                                        const double* leap_re, const double* leap_im,
                                                        std::size_t n) {
  fsq_tone_bank_block_body(xs, count, osc_re, osc_im, acc_re, acc_im, step_re, step_im, leap_re, leap_im, n);
}

KELDRIN_NO_FUZZ_COVERAGE void fsq_tone_bank_shared_plain(const double* const* xs, std::size_t heads, bool same,
                                                         std::size_t count, double* osc_re, double* osc_im,
                                                         double* const* acc_re, double* const* acc_im,
                                                         const double* step_re, const double* step_im,
                                                         const double* leap_re, const double* leap_im,
                                                         std::size_t n) {
  fsq_tone_bank_shared_heads(xs, heads, same, count, osc_re, osc_im, acc_re, acc_im, step_re, step_im, leap_re,
                             leap_im, n);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
KELDRIN_NO_FUZZ_COVERAGE __attribute__((target("avx2"))) void fsq_tone_bank_block_avx2(
    const double* xs, std::size_t count, double* osc_re, double* osc_im, double* acc_re, double* acc_im,
    const double* step_re, const double* step_im, const double* leap_re, const double* leap_im, std::size_t n) {
  fsq_tone_bank_block_body(xs, count, osc_re, osc_im, acc_re, acc_im, step_re, step_im, leap_re, leap_im, n);
}

KELDRIN_NO_FUZZ_COVERAGE __attribute__((target("avx2"))) void fsq_tone_bank_shared_avx2(
    const double* const* xs, std::size_t heads, bool same, std::size_t count, double* osc_re, double* osc_im,
    double* const* acc_re, double* const* acc_im, const double* step_re, const double* step_im,
    const double* leap_re, const double* leap_im, std::size_t n) {
  fsq_tone_bank_shared_heads(xs, heads, same, count, osc_re, osc_im, acc_re, acc_im, step_re, step_im, leap_re,
                             leap_im, n);
}

FsqToneBankSharedFn fsq_tone_bank_shared_choice() {
  return __builtin_cpu_supports("avx2") != 0 ? &fsq_tone_bank_shared_avx2 : &fsq_tone_bank_shared_plain;
}

FsqToneBankBlockFn fsq_tone_bank_block_choice() {
  return __builtin_cpu_supports("avx2") != 0 ? &fsq_tone_bank_block_avx2 : &fsq_tone_bank_block_plain;
}

#else
FsqToneBankBlockFn fsq_tone_bank_block_choice() { return &fsq_tone_bank_block_plain; }
FsqToneBankSharedFn fsq_tone_bank_shared_choice() { return &fsq_tone_bank_shared_plain; }
#endif

namespace {

// Three rows of turned window sums for four bins, kept in registers across
// the eight slots; per bin and row the sums gain slot by slot in slot order,
// as the written-out arithmetic does.
[[gnu::always_inline]] inline void fsq_quarter_powers_body(const double* __restrict ring_re,
                                                           const double* __restrict ring_im,
                                                           const double* __restrict turn_cos,
                                                           const double* __restrict turn_sin, std::size_t n,
                                                           float* __restrict out) {
  constexpr std::size_t kStride = FsqToneAnalyzer::kMaxBins;
  constexpr std::size_t kSlots = FsqToneAnalyzer::kRingHops;
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    FsqToneBankV4 re0{}, im0{}, re1{}, im1{}, re2{}, im2{};
    for (std::size_t s = 0; s < kSlots; ++s) {
      FsqToneBankV4 ar, ai;
      fsq_tone_bank_load(ar, ring_re + s * kStride + k);
      fsq_tone_bank_load(ai, ring_im + s * kStride + k);
      const double c0 = turn_cos[s], d0 = turn_sin[s];
      const double c1 = turn_cos[kSlots + s], d1 = turn_sin[kSlots + s];
      const double c2 = turn_cos[2 * kSlots + s], d2 = turn_sin[2 * kSlots + s];
      re0 += ar * c0 - ai * d0;
      im0 += ar * d0 + ai * c0;
      re1 += ar * c1 - ai * d1;
      im1 += ar * d1 + ai * c1;
      re2 += ar * c2 - ai * d2;
      im2 += ar * d2 + ai * c2;
    }
    const FsqToneBankV4 p0 = re0 * re0 + im0 * im0;
    const FsqToneBankV4 p1 = re1 * re1 + im1 * im1;
    const FsqToneBankV4 p2 = re2 * re2 + im2 * im2;
    for (std::size_t j = 0; j < 4; ++j) {
      out[k + j] = static_cast<float>(p0[j]);
      out[kStride + k + j] = static_cast<float>(p1[j]);
      out[2 * kStride + k + j] = static_cast<float>(p2[j]);
    }
  }
  for (; k < n; ++k) {
    for (std::size_t row = 0; row < 3; ++row) {
      double re = 0.0;
      double im = 0.0;
      for (std::size_t s = 0; s < kSlots; ++s) {
        const double c = turn_cos[row * kSlots + s];
        const double d = turn_sin[row * kSlots + s];
        const double ar = ring_re[s * kStride + k];
        const double ai = ring_im[s * kStride + k];
        re += ar * c - ai * d;
        im += ar * d + ai * c;
      }
      out[row * kStride + k] = static_cast<float>(re * re + im * im);
    }
  }
}

}  // namespace

KELDRIN_NO_FUZZ_COVERAGE void fsq_quarter_powers_plain(const double* ring_re, const double* ring_im,
                                                       const double* turn_cos, const double* turn_sin,
                                                       std::size_t n, float* out) {
  fsq_quarter_powers_body(ring_re, ring_im, turn_cos, turn_sin, n, out);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
KELDRIN_NO_FUZZ_COVERAGE __attribute__((target("avx2"))) void fsq_quarter_powers_avx2(
    const double* ring_re, const double* ring_im, const double* turn_cos, const double* turn_sin, std::size_t n,
    float* out) {
  fsq_quarter_powers_body(ring_re, ring_im, turn_cos, turn_sin, n, out);
}

FsqQuarterPowersFn fsq_quarter_powers_choice() {
  return __builtin_cpu_supports("avx2") != 0 ? &fsq_quarter_powers_avx2 : &fsq_quarter_powers_plain;
}
#else
FsqQuarterPowersFn fsq_quarter_powers_choice() { return &fsq_quarter_powers_plain; }
#endif

// Inline: two sections a sample for every head, where a call costs as much as
// the section.
[[gnu::always_inline]] inline double FsqToneAnalyzer::Biquad::run(double x) {
  const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
  x2 = x1;
  x1 = x;
  y2 = y1;
  y1 = y;
  return y;
}

double FsqToneAnalyzer::bin_frequency(std::size_t k, int offset) const {
  return params_.centre_hz +
         (static_cast<double>(k) / 4.0 - params_.guard_tones - 16.0 + offset / 2.0) * params_.spacing_hz;
}

// A sender's tones seldom fall on the bins: half way between two, a window
// as long as an FSQ-2 symbol loses 5 dB of the tone. Each hop's sum, turned by
// the extra frequency at the hop's place in the window, adds up to the
// window's sum at that frequency. The turn within a hop is left out: at half
// a bin on FSQ-2 it spans 0.44 rad and costs under 0.1 dB.
void FsqToneAnalyzer::set_params(const Params& params) {
  params_ = params;
  ring_kept_hops_ = 0;
  hop_turns_.set(params_.spacing_hz, params_.hop_samples, params_.sample_rate);
  const double quarter_turn =
      -kTwoPi * (params_.spacing_hz / 16.0) * static_cast<double>(params_.hop_samples) / params_.sample_rate;
  constexpr double kQuarters[3] = {-1.0, 1.0, 2.0};
  for (std::size_t row = 0; row < 3; ++row) {
    for (std::size_t age = 0; age < kRingHops; ++age) {
      const double turn = quarter_turn * kQuarters[row] * static_cast<double>(age);
      quarter_cos_[row][age] = std::cos(turn);
      quarter_sin_[row][age] = std::sin(turn);
    }
  }
}

KELDRIN_NO_FUZZ_COVERAGE void FsqToneAnalyzer::quarter_bin_powers(
    std::array<float, 3 * kMaxBins>& out) const {
  const std::size_t n = params_.bins;
  if (zero_ring_hops_ >= kRingHops) {
    // Every hop sum in the window is zero, and so is every turned sum.
    for (std::size_t row = 0; row < 3; ++row) std::fill_n(out.begin() + row * kMaxBins, n, 0.0f);
    return;
  }
  quarter_bin_powers_of(ring_re_[0].data(), ring_im_[0].data(), ring_slot_, out);
}

KELDRIN_NO_FUZZ_COVERAGE void FsqToneAnalyzer::quarter_bin_powers_of(
    const double* ring_re, const double* ring_im, std::size_t next_slot,
    std::array<float, 3 * kMaxBins>& out) const {
  // Each slot's turn, by the age of the hop it holds: the slot the next hop
  // fills is the oldest.
  double turn_cos[3 * kRingHops];
  double turn_sin[3 * kRingHops];
  for (std::size_t row = 0; row < 3; ++row) {
    for (std::size_t s = 0; s < kRingHops; ++s) {
      const std::size_t age = (s + kRingHops - next_slot) % kRingHops;
      turn_cos[row * kRingHops + s] = quarter_cos_[row][age];
      turn_sin[row * kRingHops + s] = quarter_sin_[row][age];
    }
  }
  static const FsqQuarterPowersFn quarters = fsq_quarter_powers_choice();
  quarters(ring_re, ring_im, turn_cos, turn_sin, params_.bins, out.data());
}

void FsqQuarterPowerHistory::store(std::uint64_t hop) {
  run_ = run_ > 0 && hop == last_hop_ + 1 ? std::min(run_ + 1, FsqToneAnalyzer::kRingHops) : 1;
  last_hop_ = hop;
  const std::size_t n = analyzer_.params().bins;
  HopSum& sum = sums_[hop % kSums];
  std::copy_n(analyzer_.last_hop_sum_re().begin(), n, sum.re.begin());
  std::copy_n(analyzer_.last_hop_sum_im().begin(), n, sum.im.begin());
  Entry& e = entries_[hop % kHops];
  e.hop = hop;
  e.next_slot = analyzer_.ring_slot();
  e.known =
      analyzer_.window_all_zero() || run_ < FsqToneAnalyzer::kRingHops || !analyzer_.ring_holds_last_hops();
  if (e.known) analyzer_.quarter_bin_powers(e.powers);
}

const FsqQuarterPowerHistory::Powers& FsqQuarterPowerHistory::powers(std::uint64_t hop) const {
  Entry& e = entries_[hop % kHops];
  if (e.known) return e.powers;
  // The hops the window held, laid out in the slots they filled: the slot
  // the next hop fills held the oldest.
  constexpr std::size_t kRing = FsqToneAnalyzer::kRingHops;
  constexpr std::size_t kBins = FsqToneAnalyzer::kMaxBins;
  const std::size_t n = analyzer_.params().bins;
  for (std::size_t s = 0; s < kRing; ++s) {
    const std::size_t age = (s + kRing - e.next_slot) % kRing;
    const HopSum& sum = sums_[(e.hop - (kRing - 1) + age) % kSums];
    std::copy_n(sum.re.begin(), n, ring_re_.begin() + static_cast<std::ptrdiff_t>(s * kBins));
    std::copy_n(sum.im.begin(), n, ring_im_.begin() + static_cast<std::ptrdiff_t>(s * kBins));
  }
  analyzer_.quarter_bin_powers_of(ring_re_.data(), ring_im_.data(), e.next_slot, e.powers);
  e.known = true;
  return e.powers;
}

void FsqToneAnalyzer::window_sums_at_oscillator(std::array<float, kMaxBins>& re,
                                                std::array<float, kMaxBins>& im) const {
  for (std::size_t k = 0; k < params_.bins; ++k) {
    // window x conj(oscillator)
    re[k] = static_cast<float>(window_re_[k] * osc_re_[k] + window_im_[k] * osc_im_[k]);
    im[k] = static_cast<float>(window_im_[k] * osc_re_[k] - window_re_[k] * osc_im_[k]);
  }
}

void FsqHopTurns::set(double spacing_hz, std::uint32_t hop_samples, double sample_rate) {
  spacing_hz_ = spacing_hz;
  hop_samples_ = static_cast<double>(hop_samples);
  sample_rate_ = sample_rate;
  for (Entry& e : entries_) e.used = false;
  next_ = 0;
}

const FsqHopTurns::Turns& FsqHopTurns::of(double tones) {
  // By the offset's bits: -0 and +0 turn by zeros of their own signs.
  const std::uint64_t key = std::bit_cast<std::uint64_t>(tones);
  for (const Entry& e : entries_) {
    if (e.used && e.key == key) return e.turns;
  }
  Entry& e = entries_[next_];
  next_ = (next_ + 1) % kKept;
  e.key = key;
  e.used = true;
  const double turn = -kTwoPi * (tones * spacing_hz_) * hop_samples_ / sample_rate_;
  // The oldest hop's turn is a zero (of the turn's sign), whose cosine is one
  // and whose sine is itself.
  if (!std::isfinite(turn)) {
    for (std::size_t age = 0; age < kAges; ++age) {
      e.turns.cos[age] = std::cos(turn * static_cast<double>(age));
      e.turns.sin[age] = std::sin(turn * static_cast<double>(age));
    }
    return e.turns;
  }
  e.turns.cos[0] = 1.0;
  e.turns.sin[0] = turn * 0.0;
  // The later ages by turning the first's turn on: one cosine and sine an
  // offset, where a listening receiver asks for new offsets every hop (the
  // refined ones are rarely asked for twice), within a few units in the
  // last place of the turns worked out one by one.
  const double c = std::cos(turn);
  const double d = std::sin(turn);
  e.turns.cos[1] = c;
  e.turns.sin[1] = d;
  for (std::size_t age = 2; age < kAges; ++age) {
    const double pc = e.turns.cos[age - 1];
    const double pd = e.turns.sin[age - 1];
    e.turns.cos[age] = pc * c - pd * d;
    e.turns.sin[age] = pc * d + pd * c;
  }
  return e.turns;
}

double FsqToneAnalyzer::power_at_offset(std::size_t k, double tones) const {
  // Each hop's sum turned back by the phase a tone that far above the bin
  // gains from the oldest hop to it, as quarter_bin_powers does for fixed
  // quarters.
  const FsqHopTurns::Turns& turns = hop_turns_.of(tones);
  double re = 0.0;
  double im = 0.0;
  for (std::size_t s = 0; s < kRingHops; ++s) {
    const std::size_t age = (s + kRingHops - ring_slot_) % kRingHops;
    const double c = turns.cos[age];
    const double d = turns.sin[age];
    re += ring_re_[s][k] * c - ring_im_[s][k] * d;
    im += ring_re_[s][k] * d + ring_im_[s][k] * c;
  }
  return re * re + im * im;
}

// A tone's offset from bin k, from the window powers a quarter of the
// window's main lobe either side of the phase advance's reading: the phase
// advance from one hop to the next is pulled towards the bin by the symbols
// either side still in the window (300 ppm fast, 0.05 of a tone above the
// grid, read 0.025), and when noise lifts the bin next to the tone the
// position it gives lies between the two.
double FsqToneAnalyzer::refined_offset(std::size_t k, double fine) const {
  const double lobe_tones = params_.sample_rate / (kRingHops * params_.hop_samples * params_.spacing_hz);
  const double q = 0.25 * lobe_tones;
  const double below = power_at_offset(k, fine - q);
  const double centre = power_at_offset(k, fine);
  const double above = power_at_offset(k, fine + q);
  const double curvature = below - 2.0 * centre + above;
  // A window of one hop's sum (the first after silence or a cleared ring)
  // has the same power at every offset: its curvature is the sums' rounding,
  // which would pick the offset.
  if (!(curvature < -1e-9 * centre)) return fine;
  const double shift = std::clamp(0.5 * (below - above) / curvature, -1.0, 1.0);
  return std::clamp(fine + q * shift, -kFineOffset, kFineOffset);
}

void FsqToneAnalyzer::compute_bank_frequencies() {
  for (Leap& l : leaps_) l.count = 0;
  if (params_.sample_rate <= 0.0) return;
  for (std::size_t k = 0; k < params_.bins; ++k) {
    const double f = bin_frequency(k, bank_offset);
    const double w = kTwoPi * f / params_.sample_rate;
    step_re_[k] = std::cos(w);
    step_im_[k] = -std::sin(w);
    log2_hz_[k] = std::log2(std::max(1.0, f));
  }
}

void FsqToneAnalyzer::clear_detector_window() {
  acc_re_.fill(0.0);
  acc_im_.fill(0.0);
  window_re_.fill(0.0);
  window_im_.fill(0.0);
  for (auto& slot : ring_re_) slot.fill(0.0);
  for (auto& slot : ring_im_) slot.fill(0.0);
  samples_in_hop_ = 0;
  ring_slot_ = 0;
  ring_filled_ = 0;
  zero_ring_hops_ = kRingHops;
  ring_kept_hops_ = 0;
  energy_sum_ = 0.0;
  hop_peak_ = 0.0;
}

void FsqToneAnalyzer::reset_receive_state(bool keep_levels) {
  clear_detector_window();
  band_sum_ = 0.0;
  power_.fill(0.0);
  scratch_.fill(0.0);
  previous_re_.fill(0.0);
  previous_im_.fill(0.0);
  reception_open = false;
  lock_reported = false;
  signal_level = 0.0;
  rx_hops = 0;
  rx_rms2_sum = 0.0;
  rx_band_sum = 0.0;
  idle_band_min = 0.0;
  idle_rms2_at_start = 0.0;
  idle_silent_hops = 0;
  idle_silent_at_start = false;
  idle_band_min_at_start = 0.0;
  symbol_power_sum = 0.0;
  symbol_power_count = 0;

  const double fs = params_.sample_rate;
  band_frame_ = nullptr;  // the filter starts afresh, wherever a frame's stood
  filter_enabled_ = fs / 2.0 > 3200.0;
  high_pass_ = {};
  low_pass_ = {};
  if (filter_enabled_) {
    auto design = [fs](Biquad& q, double corner, bool high) {
      const double w = kTwoPi * corner / fs;
      const double c = std::cos(w);
      const double alpha = std::sin(w) / std::sqrt(2.0);
      const double a0 = 1.0 + alpha;
      if (high) {
        q.b0 = q.b2 = (1.0 + c) / 2.0 / a0;
        q.b1 = -(1.0 + c) / a0;
      } else {
        q.b0 = q.b2 = (1.0 - c) / 2.0 / a0;
        q.b1 = (1.0 - c) / a0;
      }
      q.a1 = -2.0 * c / a0;
      q.a2 = (1.0 - alpha) / a0;
    };
    design(high_pass_, 200.0, true);
    design(low_pass_, 3200.0, false);
  }

  if (busy) {
    busy = false;
    events_.queue_event_raw(ModemEventType::channel_busy, "clear", events_.current_metrics, false);
  }
  afc_offset_tones = 0.0;
  afc_valid = false;
  bank_offset = 0;
  busy_hops = 0;
  clear_hops = 0;
  hop_counter = 0;
  samples_processed = 0;
  const std::uint32_t rate = events_.clock.sample_rate;
  events_.clock = {};
  events_.clock.sample_rate = rate;
  events_.current_metrics = {};
  events_.latched_metrics = {};
  events_.latched_valid = false;
  if (!keep_levels) {
    noise_floor = 0.0;
    squelch_floor = 0.0;
  }
  if (params_.valid && fs > 0.0) {
    osc_re_.fill(1.0);
    osc_im_.fill(0.0);
    samples_since_renorm_ = 0;
    compute_bank_frequencies();
  }
}

void FsqToneAnalyzer::shift_bank_array(std::array<double, kMaxBins>& values, int shift, double fill) const {
  const auto n = static_cast<int>(params_.bins);
  if (shift > 0) {
    for (int i = 0; i < n; ++i) values[static_cast<std::size_t>(i)] = i + shift < n ? values[static_cast<std::size_t>(i + shift)] : fill;
  } else if (shift < 0) {
    for (int i = n - 1; i >= 0; --i) values[static_cast<std::size_t>(i)] = i + shift >= 0 ? values[static_cast<std::size_t>(i + shift)] : fill;
  }
}

bool FsqToneAnalyzer::recentre(int tones, bool diagnostics) {
  if (tones == 0) return false;
  const int next = bank_offset + 2 * tones;
  if (std::abs(next) > kMaxBankOffset) return false;
  if (!(bin_frequency(0, next) > 0.0)) return false;
  if (!(bin_frequency(params_.bins - 1, next) < 0.95 * params_.sample_rate / 2.0)) return false;
  const int shift = 4 * tones;
  shift_bank_array(osc_re_, shift, 1.0);
  shift_bank_array(osc_im_, shift, 0.0);
  shift_bank_array(acc_re_, shift, 0.0);
  shift_bank_array(acc_im_, shift, 0.0);
  shift_bank_array(window_re_, shift, 0.0);
  shift_bank_array(window_im_, shift, 0.0);
  for (auto& slot : ring_re_) shift_bank_array(slot, shift, 0.0);
  zero_ring_hops_ = 0;
  ring_kept_hops_ = 0;
  for (auto& slot : ring_im_) shift_bank_array(slot, shift, 0.0);
  shift_bank_array(previous_re_, shift, 0.0);
  shift_bank_array(previous_im_, shift, 0.0);
  bank_offset = next;
  ++bank_recentres;
  max_bank_offset_hz = std::max(max_bank_offset_hz, std::abs(bank_offset / 2.0 * params_.spacing_hz));
  compute_bank_frequencies();
  if (diagnostics) {
    events_.queue_event_raw(ModemEventType::diagnostic, "FSQ detector bank recentered to follow carrier drift",
                            events_.current_metrics, false);
  }
  return true;
}

void FsqToneAnalyzer::return_to_centre(bool diagnostics) {
  bank_offset = 0;
  compute_bank_frequencies();
  clear_detector_window();
  previous_re_.fill(0.0);
  previous_im_.fill(0.0);
  if (diagnostics) {
    events_.queue_event_raw(ModemEventType::diagnostic, "FSQ detector bank returned to the configured center",
                            events_.current_metrics, false);
  }
}

std::size_t FsqToneAnalyzer::samples_to_boundary() const {
  const std::size_t to_hop = samples_in_hop_ < params_.hop_samples ? params_.hop_samples - samples_in_hop_ : 1;
  const auto to_renorm = static_cast<std::size_t>(kRenormSamples - samples_since_renorm_);
  return std::min(to_hop, to_renorm);
}

KELDRIN_NO_FUZZ_COVERAGE bool FsqToneAnalyzer::add_block_sums(const double* xs, std::size_t count) {
  // The sums and the filters' state live in locals over the block: as
  // members they could be the samples themselves, so each would be stored
  // and loaded again every sample. The arithmetic is the same, in order.
  bool all_zero = true;
  double energy = energy_sum_;
  double band = band_sum_;
  double peak = hop_peak_;
  if (band_frame_ != nullptr) {
    const double* const ys = band_frame_->band_.data() + band_frame_at_;
    band_frame_at_ += count;
    for (std::size_t j = 0; j < count; ++j) {
      const double x = xs[j];
      all_zero = all_zero && x == 0.0;
      energy += x * x;
      band += ys[j] * ys[j];
      peak = std::max(peak, std::abs(x));
    }
  } else {
    Biquad high = high_pass_;
    Biquad low = low_pass_;
    const bool filtered = filter_enabled_;
    for (std::size_t j = 0; j < count; ++j) {
      const double x = xs[j];
      all_zero = all_zero && x == 0.0;
      energy += x * x;
      const double y = filtered ? low.run(high.run(x)) : x;
      band += y * y;
      peak = std::max(peak, std::abs(x));
    }
    high_pass_ = high;
    low_pass_ = low;
  }
  energy_sum_ = energy;
  band_sum_ = band;
  hop_peak_ = peak;
  return all_zero;
}

void FsqToneAnalyzer::join_band_frame(FsqBandFrame& frame, const float* samples, std::size_t count) {
  band_frame_ = nullptr;
  if (!filter_enabled_ || count == 0 || count > FsqBandFrame::kMostSamples) return;
  if (!frame.ready_) {
    frame.high_start_ = high_pass_;
    frame.low_start_ = low_pass_;
    Biquad high = high_pass_;
    Biquad low = low_pass_;
    frame.count_ = count;
    for (std::size_t j = 0; j < count; ++j) frame.band_[j] = low.run(high.run(fsq_receive_sample(samples[j])));
    frame.high_end_ = high;
    frame.low_end_ = low;
    frame.ready_ = true;
  }
  // To the bit, coefficients and all: a zero of the other sign, or another
  // rate's design, is another filter.
  if (frame.count_ == count && std::memcmp(&frame.high_start_, &high_pass_, sizeof high_pass_) == 0 &&
      std::memcmp(&frame.low_start_, &low_pass_, sizeof low_pass_) == 0) {
    band_frame_ = &frame;
    band_frame_at_ = 0;
  }
}

void FsqToneAnalyzer::leave_band_frame() {
  if (band_frame_ == nullptr) return;
  high_pass_ = band_frame_->high_end_;
  low_pass_ = band_frame_->low_end_;
  band_frame_ = nullptr;
}

KELDRIN_NO_FUZZ_COVERAGE void FsqToneAnalyzer::run_bank(const double* xs, std::size_t count, bool all_zero) {
  // Digital silence (a muted or idle sound card) costs the window sums nothing.
  static const FsqToneBankBlockFn bank_block = fsq_tone_bank_block_choice();
  if (all_zero) {
    leap_oscillators(count);
    return;
  }
  const Leap* leap = leap_of(count);
  if (leap == nullptr) return;
  bank_block(xs, count, osc_re_.data(), osc_im_.data(), acc_re_.data(), acc_im_.data(), step_re_.data(),
             step_im_.data(), leap->re.data(), leap->im.data(), params_.bins);
}

// The oscillators' turn over a block of count samples: by the block's whole
// turn at once, not sample by sample. The bins lie evenly, so bin k's turn
// is the first bin's times k times the turn between two bins; the
// oscillators end where the samples' steps would have taken them, within
// rounding. Blocks end at hop boundaries, so a head sees a few lengths over
// and over: the turns of the last few are kept.
const FsqToneAnalyzer::Leap* FsqToneAnalyzer::leap_of(std::size_t count) {
  const std::size_t n = params_.bins;
  if (n == 0 || count == 0 || !(params_.sample_rate > 0.0)) return nullptr;
  for (const Leap& l : leaps_) {
    if (l.count == count) return &l;
  }
  Leap* leap = &leaps_[next_leap_];
  next_leap_ = (next_leap_ + 1) % leaps_.size();
  leap->count = count;
  const double seconds = static_cast<double>(count) / params_.sample_rate;
  const double first = std::remainder(kTwoPi * bin_frequency(0, bank_offset) * seconds, kTwoPi);
  const double rise = std::remainder(kTwoPi * params_.spacing_hz / 4.0 * seconds, kTwoPi);
  double turn_re = std::cos(first);
  double turn_im = -std::sin(first);
  const double rise_re = std::cos(rise);
  const double rise_im = -std::sin(rise);
  for (std::size_t k = 0; k < n; ++k) {
    leap->re[k] = turn_re;
    leap->im[k] = turn_im;
    const double next_re = turn_re * rise_re - turn_im * rise_im;
    turn_im = turn_re * rise_im + turn_im * rise_re;
    turn_re = next_re;
  }
  return leap;
}

// A block of zeros leaves the window sums as they are and turns the
// oscillators alone.
void FsqToneAnalyzer::leap_oscillators(std::size_t count) {
  const Leap* leap = leap_of(count);
  if (leap == nullptr) return;
  for (std::size_t k = 0; k < params_.bins; ++k) {
    const double re = osc_re_[k];
    const double im = osc_im_[k];
    osc_re_[k] = re * leap->re[k] - im * leap->im[k];
    osc_im_[k] = re * leap->im[k] + im * leap->re[k];
  }
}

bool FsqToneAnalyzer::end_block(std::size_t count) {
  samples_since_renorm_ += count;
  if (samples_since_renorm_ >= kRenormSamples) {
    const std::size_t n = params_.bins;
    for (std::size_t k = 0; k < n; ++k) {
      const double magnitude = std::hypot(osc_re_[k], osc_im_[k]);
      if (magnitude > kTiny) {
        osc_re_[k] /= magnitude;
        osc_im_[k] /= magnitude;
      } else {
        osc_re_[k] = 1.0;
        osc_im_[k] = 0.0;
      }
    }
    samples_since_renorm_ = 0;
  }
  samples_processed += count;
  samples_in_hop_ += static_cast<std::uint32_t>(count);
  if (samples_in_hop_ < params_.hop_samples) return false;
  finish_hop();
  return true;
}

void FsqToneAnalyzer::pass_silence(std::size_t count) {
  samples_processed += count;
  if (params_.hop_samples == 0) return;
  const std::uint64_t through = std::uint64_t{samples_in_hop_} + count;
  const std::uint64_t hops = through / params_.hop_samples;
  samples_in_hop_ = static_cast<std::uint32_t>(through % params_.hop_samples);
  if (hops == 0) return;
  // Idle hops of digital silence.
  if (!reception_open && !lock_reported && !busy) idle_silent_hops += hops;
  const auto ring_hops = static_cast<std::size_t>(std::min<std::uint64_t>(hops, kRingHops));
  ring_slot_ = static_cast<std::size_t>((ring_slot_ + hops) % kRingHops);
  ring_filled_ = std::min(ring_filled_ + ring_hops, kRingHops);
  ring_kept_hops_ = std::min(ring_kept_hops_ + ring_hops, kRingHops);
  energy_sum_ = 0.0;
  band_sum_ = 0.0;
  hop_peak_ = 0.0;
  hop_counter += hops;
}

bool FsqToneAnalyzer::process_block(const double* xs, std::size_t count) {
  if (count == 0) return false;
  run_bank(xs, count, add_block_sums(xs, count));
  return end_block(count);
}

bool FsqToneAnalyzer::bank_in_step_with(const FsqToneAnalyzer& other) const {
  const std::size_t n = params_.bins;
  const std::size_t bytes = n * sizeof(double);
  return n == other.params_.bins && std::memcmp(step_re_.data(), other.step_re_.data(), bytes) == 0 &&
         std::memcmp(step_im_.data(), other.step_im_.data(), bytes) == 0 &&
         std::memcmp(osc_re_.data(), other.osc_re_.data(), bytes) == 0 &&
         std::memcmp(osc_im_.data(), other.osc_im_.data(), bytes) == 0;
}

KELDRIN_NO_FUZZ_COVERAGE void FsqToneAnalyzer::process_blocks_together(FsqToneAnalyzer* const* analyzers,
                                                                       const double* const* xs, bool* hop_done,
                                                                       std::size_t heads, std::size_t count) {
  if (count == 0) {
    for (std::size_t h = 0; h < heads; ++h) hop_done[h] = false;
    return;
  }
  static const FsqToneBankSharedFn bank_shared = fsq_tone_bank_shared_choice();
  std::array<bool, kMaxTogether> zero{};
  std::array<bool, kMaxTogether> done{};
  for (std::size_t h = 0; h < heads; ++h) zero[h] = analyzers[h]->add_block_sums(xs[h], count);
  // Each head not yet run leads the heads after it whose banks are in step
  // with its own; heads out of step (a recentred bank, a reset) run alone.
  for (std::size_t lead = 0; lead < heads; ++lead) {
    if (done[lead]) continue;
    FsqToneAnalyzer& leader = *analyzers[lead];
    std::array<std::size_t, kMaxTogether> members{};
    std::size_t count_members = 0;
    members[count_members++] = lead;
    for (std::size_t h = lead + 1; h < heads; ++h) {
      if (!done[h] && analyzers[h]->bank_in_step_with(leader)) members[count_members++] = h;
    }
    // Heads on silence only need the turn; the others' sums gain their samples.
    std::array<const double*, kMaxTogether> member_xs{};
    std::array<double*, kMaxTogether> member_re{};
    std::array<double*, kMaxTogether> member_im{};
    std::size_t summing = 0;
    for (std::size_t m = 0; m < count_members; ++m) {
      FsqToneAnalyzer& a = *analyzers[members[m]];
      if (zero[members[m]]) continue;
      member_xs[summing] = xs[members[m]];
      member_re[summing] = a.acc_re_.data();
      member_im[summing] = a.acc_im_.data();
      ++summing;
    }
    // Heads that condition nothing see the same samples; the products are then
    // taken once for all of them.
    bool same = true;
    for (std::size_t m = 1; m < summing; ++m) {
      same = same && (member_xs[m] == member_xs[0] ||
                      std::memcmp(member_xs[m], member_xs[0], count * sizeof(double)) == 0);
    }
    if (summing == 0) {
      leader.run_bank(xs[lead], count, true);
    } else if (const Leap* leap = leader.leap_of(count); leap != nullptr) {
      bank_shared(member_xs.data(), summing, same, count, leader.osc_re_.data(), leader.osc_im_.data(),
                  member_re.data(), member_im.data(), leader.step_re_.data(), leader.step_im_.data(),
                  leap->re.data(), leap->im.data(), leader.params_.bins);
    }
    for (std::size_t m = 0; m < count_members; ++m) {
      done[members[m]] = true;
      if (members[m] == lead) continue;
      FsqToneAnalyzer& a = *analyzers[members[m]];
      a.osc_re_ = leader.osc_re_;
      a.osc_im_ = leader.osc_im_;
    }
  }
  for (std::size_t h = 0; h < heads; ++h) hop_done[h] = analyzers[h]->end_block(count);
}

void FsqToneAnalyzer::finish_hop() {
  const std::size_t n = params_.bins;
  const std::size_t s = ring_slot_;
  // The first bin that gained anything ends the search: on noise, the first.
  bool zero_hop = true;
  for (std::size_t k = 0; k < n && zero_hop; ++k) zero_hop = acc_re_[k] == 0.0 && acc_im_[k] == 0.0;
  // A zero hop in place of a zero one (silence) leaves every sum as it is:
  // the hop sums are never negative zero (they start at +0, and x - x is +0),
  // so each window sum gains +0 - +0 = +0, and a window sum is never negative
  // zero either.
  const bool unchanged = zero_hop && zero_ring_hops_ >= kRingHops;
  zero_ring_hops_ = zero_hop ? std::min(zero_ring_hops_ + 1, kRingHops) : 0;
  if (!unchanged) {
    slide_window(acc_re_.data(), ring_re_[s].data(), window_re_.data(), n);
    slide_window(acc_im_.data(), ring_im_[s].data(), window_im_.data(), n);
  }
  ring_filled_ = std::min<std::size_t>(ring_filled_ + 1, kRingHops);
  ring_kept_hops_ = std::min<std::size_t>(ring_kept_hops_ + 1, kRingHops);
  ring_slot_ = (s + 1) % kRingHops;
  if (hop_counter % 512 == 511) {
    for (std::size_t k = 0; k < n; ++k) {
      double re = 0.0;
      double im = 0.0;
      for (std::size_t r = 0; r < kRingHops; ++r) {
        re += ring_re_[r][k];
        im += ring_im_[r][k];
      }
      window_re_[k] = re;
      window_im_[k] = im;
    }
  }
  const double hop = params_.hop_samples;
  const double rms = std::sqrt(energy_sum_ / hop);
  const double band_mean_square = band_sum_ / hop;
  const double peak = hop_peak_;
  energy_sum_ = 0.0;
  band_sum_ = 0.0;
  hop_peak_ = 0.0;
  samples_in_hop_ = 0;
  evaluate_hop(rms, peak, band_mean_square);
  ++hop_counter;
}

double FsqToneAnalyzer::phase_offset(std::size_t k) const {
  const double dot = window_re_[k] * previous_re_[k] + window_im_[k] * previous_im_[k];
  const double cross = window_im_[k] * previous_re_[k] - window_re_[k] * previous_im_[k];
  if (!(std::abs(dot) > kTiny || std::abs(cross) > kTiny)) return 0.0;
  return std::atan2(cross, dot) / (kTwoPi * params_.hop_samples / params_.sample_rate) / params_.spacing_hz;
}

std::size_t FsqToneAnalyzer::strongest_bin(std::size_t exclude, bool has_exclude) const {
  std::size_t best = 0;
  double best_power = -1.0;
  for (std::size_t k = 0; k < params_.bins; ++k) {
    if (has_exclude && (k > exclude ? k - exclude : exclude - k) < 4) continue;
    if (power_[k] > best_power) {
      best_power = power_[k];
      best = k;
    }
  }
  return best;
}

// Only a peak near the bank's edge uses the tilt, so it is measured for
// those hops alone, once a hop.
double FsqToneAnalyzer::spectral_tilt() const {
  if (tilt_known_) return tilt_;
  tilt_known_ = true;
  tilt_ = 0.0;
  const std::size_t n = params_.bins;
  if (n < 16) return tilt_;
  const std::size_t h = n / 2;
  const std::size_t m = n - h;
  std::copy(power_.begin(), power_.begin() + static_cast<std::ptrdiff_t>(h), scratch_.begin());
  const double low = std::max(kTiny, rank_of(scratch_, h, h / 2));
  std::copy(power_.begin() + static_cast<std::ptrdiff_t>(h), power_.begin() + static_cast<std::ptrdiff_t>(n),
            scratch_.begin());
  const double high = std::max(kTiny, rank_of(scratch_, m, m / 2));
  const double distance = log2_hz_[h + m / 2] - log2_hz_[n / 4];
  if (distance > 0.001) {
    const double tilt = 10.0 * std::log10(std::max(kTiny, high / low)) / distance;
    tilt_ = std::isfinite(tilt) ? std::clamp(tilt, -24.0, 24.0) : 0.0;
  }
  return tilt_;
}

double FsqToneAnalyzer::local_snr(std::size_t k, double peak_power) const {
  const auto n = static_cast<long>(params_.bins);
  const auto kk = static_cast<long>(k);
  const long right = n - 1 - kk;
  std::size_t count = 0;
  double noise = peak_power;
  if (kk > 8 && right > 8) {
    const long w = std::min({kk, right, 80L});
    for (long d = -w; d <= w; ++d) {
      if (std::abs(d) <= 8) continue;
      scratch_[count++] = power_[static_cast<std::size_t>(kk + d)];
    }
    noise = std::max(kTiny, rank_of(scratch_, count, count / 2));
  } else {
    const double tilt = spectral_tilt();
    const long from = -std::min(kk, 80L);
    const long to = std::min(right, 80L);
    for (long d = from; d <= to; ++d) {
      if (std::abs(d) <= 8) continue;
      const auto i = static_cast<std::size_t>(kk + d);
      // A power is never negative zero, and the correction is a finite
      // positive factor (the tilt is clamped): a zero power stays +0 without
      // it, as every bin does on silence.
      scratch_[count++] =
          power_[i] == 0.0 ? 0.0 : power_[i] * std::pow(10.0, -tilt * (log2_hz_[i] - log2_hz_[k]) / 10.0);
    }
    if (count > 7) noise = std::max(kTiny, rank_of(scratch_, count, count / 2));
  }
  return 10.0 * std::log10(std::max(kTiny, peak_power / noise));
}

bool FsqToneAnalyzer::calibrated_snr(double& snr_db) const {
  if (symbol_power_count < 3 || rx_hops == 0) return false;
  const double s = rx_rms2_sum / static_cast<double>(rx_hops);
  const double n1 = symbol_power_sum / symbol_power_count;
  if (!(s > 0.0) || !(n1 > 0.0)) return false;
  // A frame on a channel that was digital silence before it (a cable or a
  // sound loop with no noise): the noise is zero, and the idle minimum or
  // the band beside the tone held only the frame's own edge or the
  // estimate's misfit, which read as anything from 0 to 12 dB. The figure is
  // above the range, as the other waveforms read such a loop.
  if (idle_silent_at_start) {
    if (!filter_enabled_) return false;
    snr_db = kSnrRangeTopDb + 1.0;
    return true;
  }
  double noise = 0.0;
  if (idle_rms2_at_start > 0.0 && std::max(0.15 * s, 2.0 * idle_rms2_at_start) >= std::max(1e-9 * s, s - n1)) {
    noise = idle_band_min_at_start;
  } else {
    noise = rx_band_sum / static_cast<double>(rx_hops) - n1;
  }
  if (!(noise > 0.0) || !filter_enabled_) return false;
  const double value = 10.0 * std::log10(std::max(kTiny, n1 / noise));
  if (!std::isfinite(value)) return false;
  snr_db = value;
  return true;
}

void FsqToneAnalyzer::evaluate_hop(double rms, double peak, double band_mean_square) {
  const std::size_t n = params_.bins;
  const int a = params_.guard_tones;
  for (std::size_t k = 0; k < n; ++k) power_[k] = window_re_[k] * window_re_[k] + window_im_[k] * window_im_[k];

  std::copy(power_.begin(), power_.begin() + static_cast<std::ptrdiff_t>(n), scratch_.begin());
  const double floor_now = std::max(kTiny, rank_of(scratch_, n, n / 2));
  noise_floor = noise_floor > 0.0 ? noise_floor + 0.02 * (floor_now - noise_floor) : floor_now;

  tilt_known_ = false;

  HopMeasurement& out = measurement_;
  out = {};
  out.hop = hop_counter;
  const std::size_t k1 = strongest_bin(0, false);
  const double p1 = power_[k1];
  const double offset = phase_offset(k1);
  const double fine = refined_offset(k1, std::clamp(offset, -kFineOffset, kFineOffset));
  out.coarse_offset = std::clamp(offset, -3.0, 3.0);
  // The strongest tone away from the first, measured only for a reader
  // that asks for it (the symbol tracker reads it only while synced).
  const std::size_t k2 = second_tone_wanted ? strongest_bin(k1, true) : k1;
  const double p2 = second_tone_wanted && n > 4 ? power_[k2] : 0.0;
  if (p2 > 0.0) {
    out.has_second = true;
    out.position2 = (static_cast<double>(k2) - 4.0 * a) / 4.0 + bank_offset / 2.0;
    const double offset2 = phase_offset(k2);
    const double own2 = power_at_offset(k2, std::clamp(offset2, -kFineOffset, kFineOffset));
    out.power2 = own2;
    out.snr2_db = local_snr(k2, own2);
    out.coarse_offset2 = std::clamp(offset2, -3.0, 3.0);
  }
  previous_re_ = window_re_;
  previous_im_ = window_im_;
  // The tone's power at its own frequency, where its phase advance puts it:
  // the bins lie a quarter of a tone apart, wider than a slow speed's window
  // resolves, so a tone between two bins (a sender off the grid, a sound
  // card's clock) loses up to 5 dB in the nearest bin at FSQ-2, and its
  // plateaus fail the acquisition's strength tests that the same tone on a
  // bin passes.
  const double own1 = power_at_offset(k1, fine);
  const double snr1 = local_snr(k1, own1);
  out.strongest = {(static_cast<double>(k1) - 4.0 * a) / 4.0 + fine + bank_offset / 2.0, own1, snr1};
  out.rms = rms;
  out.peak = peak;
  out.band_mean_square = band_mean_square;
  out.amplitude_low = rms < 1e-8 || (signal_level > 0.0 && rms < 0.2 * signal_level);
  out.present = !out.amplitude_low && ring_filled_ == kRingHops && snr1 >= 6.0;

  const double rms2 = rms * rms;
  if (reception_open || lock_reported) {
    if (rx_hops == 0) {
      idle_rms2_at_start = idle_rms2;
      idle_band_min_at_start = idle_band_min;
      idle_silent_at_start = idle_silent_hops > 0;
    }
    ++rx_hops;
    rx_band_sum += band_mean_square;
    rx_rms2_sum += rms2;
  } else if (!busy) {
    // The idle minimum below keeps no zero, so a channel of digital silence
    // would read the first edge of a frame's tone as its noise.
    if (band_mean_square == 0.0) ++idle_silent_hops;
    idle_band_min = idle_band_min > 0.0 ? std::min(idle_band_min, band_mean_square) : band_mean_square;
    if (!(idle_rms2 > 0.0)) {
      idle_rms2 = rms2;
      idle_rms2_outliers = 0;
    } else if (rms2 < 3.0 * idle_rms2) {
      idle_rms2_outliers = 0;
      idle_rms2 += 0.05 * (rms2 - idle_rms2);
    } else if (++idle_rms2_outliers >= 100) {
      idle_rms2 += 0.02 * (rms2 - idle_rms2);
    }
  }

  SignalMetrics& m = events_.current_metrics;
  double snr = 0.0;
  m.snr_valid = calibrated_snr(snr);
  m.snr_db = m.snr_valid ? snr : 0.0;
  m.peak_over_floor_db = 10.0 * std::log10(std::max(kTiny, p1 / std::max(kTiny, noise_floor)));
  m.noise_floor_db = 10.0 * std::log10(std::max(kTiny, noise_floor));
  m.frequency_offset_hz = afc_valid ? afc_offset_tones * params_.spacing_hz : 0.0;
  m.frequency_offset_valid = false;
  m.mean_confidence =
      events_.confidence_count != 0 ? events_.confidence_sum / static_cast<double>(events_.confidence_count) : 0.0;
  m.rms_level = rms;
  m.peak_level = peak;
  if (out.present && snr1 >= 10.0) {
    events_.latched_metrics = m;
    events_.latched_valid = true;
  }

  squelch_floor = squelch_floor > 0.0
                      ? (rms2 < 3.0 * squelch_floor ? std::max(kTiny, squelch_floor + 0.01 * (rms2 - squelch_floor))
                                                    : squelch_floor)
                      : std::max(kTiny, rms2);
  const double ratio = 10.0 * std::log10(std::max(kTiny, rms2 / std::max(kTiny, squelch_floor)));
  const double threshold = std::max(params_.squelch_db, 6.0);
  if (ratio >= threshold || rms >= 0.01) {
    clear_hops = 0;
    busy_hops = std::min(busy_hops + 1, params_.busy_hops_needed);
    if (!busy && busy_hops >= params_.busy_hops_needed) {
      busy = true;
      events_.queue_event_raw(ModemEventType::channel_busy, "busy", m, false);
    }
  } else {
    busy_hops = 0;
    if (ratio < threshold - 3.0 && rms < 0.005 && busy) {
      clear_hops = std::min(clear_hops + 1, params_.clear_hops_needed);
      if (clear_hops >= params_.clear_hops_needed && !reception_open) {
        busy = false;
        events_.queue_event_raw(ModemEventType::channel_busy, "clear", events_.event_metrics(), false);
      }
    } else {
      clear_hops = 0;
    }
  }
}

}  // namespace tandrel::native::detail
