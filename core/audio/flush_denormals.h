#pragma once

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#define KELDRIN_HAVE_MXCSR 1
#endif

namespace tandrel::platform {

// Within its scope the thread treats denormal numbers as zero. A filter or
// running mean fed digital silence decays into denormals, and each of those
// costs the processor a slow assist per operation: a receiver listening to a
// muted sound card would work harder than on noise. Values that small carry
// no signal, so flushing them changes nothing a receiver hears.
class FlushDenormals {
 public:
  FlushDenormals() {
#ifdef KELDRIN_HAVE_MXCSR
    saved_ = _mm_getcsr();
    _mm_setcsr(saved_ | 0x8040);  // flush-to-zero and denormals-are-zero
#endif
  }
  ~FlushDenormals() {
#ifdef KELDRIN_HAVE_MXCSR
    _mm_setcsr(saved_);
#endif
  }
  FlushDenormals(const FlushDenormals&) = delete;
  FlushDenormals& operator=(const FlushDenormals&) = delete;

 private:
  unsigned saved_ = 0;
};

}  // namespace tandrel::platform
