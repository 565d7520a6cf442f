#pragma once

#include <cstddef>

namespace tandrel::detail {

// Four Goertzel lanes in one vector. Where the processor has AVX2 it is one
// register, and the three-operand forms need no copies to keep both last
// states; elsewhere it is worked as two halves.
using GoertzelV4 = double __attribute__((vector_size(32)));

constexpr std::size_t kGoertzelLanes = 16;

// Sixteen Goertzel recurrences side by side over count samples, from the
// states s1 and s2 (sixteen each), which they are left in. Each recurrence is
// one dependent chain (a multiply and two additions a sample); sixteen in
// flight keep the multipliers and adders busy where eight waited on the
// chains. Step(s1, s2, c, x) takes four lanes one sample on, with the
// caller's own arithmetic and order, so every lane's states are those of its
// recurrence run alone. Named vectors, not arrays indexed in a loop: an
// optimiser that does not unroll it (the sanitizer builds' -O1) keeps an
// array in memory and checks every access, sample by sample. Wide (twenty
// lanes, a fifth vector) takes a last few recurrences along in the same
// pass, where a pass of their own would cost as much as sixteen.
template <class Step, bool Wide = false>
[[gnu::always_inline]] inline void goertzel_lanes16(const double* __restrict x, std::size_t count,
                                                    const double* __restrict c, double* __restrict s1,
                                                    double* __restrict s2) {
  GoertzelV4 c0, c1, c2, c3, c4{}, a0, a1, a2, a3, a4{}, b0, b1, b2, b3, b4{};
  __builtin_memcpy(&c0, c, sizeof c0);
  __builtin_memcpy(&c1, c + 4, sizeof c1);
  __builtin_memcpy(&c2, c + 8, sizeof c2);
  __builtin_memcpy(&c3, c + 12, sizeof c3);
  __builtin_memcpy(&a0, s1, sizeof a0);
  __builtin_memcpy(&a1, s1 + 4, sizeof a1);
  __builtin_memcpy(&a2, s1 + 8, sizeof a2);
  __builtin_memcpy(&a3, s1 + 12, sizeof a3);
  __builtin_memcpy(&b0, s2, sizeof b0);
  __builtin_memcpy(&b1, s2 + 4, sizeof b1);
  __builtin_memcpy(&b2, s2 + 8, sizeof b2);
  __builtin_memcpy(&b3, s2 + 12, sizeof b3);
  if constexpr (Wide) {
    __builtin_memcpy(&c4, c + 16, sizeof c4);
    __builtin_memcpy(&a4, s1 + 16, sizeof a4);
    __builtin_memcpy(&b4, s2 + 16, sizeof b4);
  }
  for (std::size_t j = 0; j < count; ++j) {
    const double v = x[j];
    Step::run(a0, b0, c0, v);
    Step::run(a1, b1, c1, v);
    Step::run(a2, b2, c2, v);
    Step::run(a3, b3, c3, v);
    if constexpr (Wide) Step::run(a4, b4, c4, v);
  }
  __builtin_memcpy(s1, &a0, sizeof a0);
  __builtin_memcpy(s1 + 4, &a1, sizeof a1);
  __builtin_memcpy(s1 + 8, &a2, sizeof a2);
  __builtin_memcpy(s1 + 12, &a3, sizeof a3);
  __builtin_memcpy(s2, &b0, sizeof b0);
  __builtin_memcpy(s2 + 4, &b1, sizeof b1);
  __builtin_memcpy(s2 + 8, &b2, sizeof b2);
  __builtin_memcpy(s2 + 12, &b3, sizeof b3);
  if constexpr (Wide) {
    __builtin_memcpy(s1 + 16, &a4, sizeof a4);
    __builtin_memcpy(s2 + 16, &b4, sizeof b4);
  }
}

}  // namespace tandrel::detail
