#pragma once

// Goertzel powers of many frequencies over one block of samples: the live
// spectrum's kernel. It sits with the other signal kernels so that builds
// that optimise little still run it in a fraction of the spectrum's tick.

#include <cstddef>

namespace tandrel::platform {

// For each i < bins: the Goertzel recursion s[j] = x[j] + c[i] s[j-1] - s[j-2]
// over x[0..n), and powers[i] = max(0, s[n-1]^2 + s[n-2]^2 - c[i] s[n-1] s[n-2]).
// c[i] is 2 cos(2 pi f / rate) of the frequency wanted.
void goertzel_powers(const double* x, std::size_t n, const double* coefficients, std::size_t bins, double* powers);

}  // namespace tandrel::platform
