#pragma once

#include <cstddef>
#include <vector>

namespace tandrel::native {

namespace detail {
// The idle-statistics probes (Goertzel) over count samples: probe i's states
// s1[i] and s2[i] run on by s0 = coefficients[i] * s1 - s2 + x, sample by
// sample. The plain and AVX2 forms give the same bits.
using RxEqProbeBlockFn = void (*)(const double* x, std::size_t count, const double* coefficients, double* s1,
                                  double* s2, std::size_t probes);
void rx_eq_probe_block_plain(const double* x, std::size_t count, const double* coefficients, double* s1, double* s2,
                             std::size_t probes);
RxEqProbeBlockFn rx_eq_probe_block_choice();

// The second largest of two or more scores, as sorting them would place it
// second from the top: a branch's 90th percentile over a full history of
// twelve.
double rx_eq_q90(const std::vector<double>& scores);
}  // namespace detail

}  // namespace tandrel::native
