#pragma once

// Marks a signal-processing kernel that the fuzzing build leaves without
// coverage hooks. Its comparisons are loop bounds and thresholds on sample
// arithmetic, which tell the fuzzer nothing, while a hook call per sample
// made the sanitizer builds' tests spend most of their time in these loops.
// The sanitizers themselves still check every access.
#if defined(__clang__)
#define KELDRIN_NO_FUZZ_COVERAGE __attribute__((no_sanitize("coverage")))
#else
#define KELDRIN_NO_FUZZ_COVERAGE
#endif
