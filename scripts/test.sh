#!/usr/bin/env bash
# Installs what is missing, builds everything with sanitizers, runs the fuzz
# targets briefly and then every test. The ctest summary is the last output.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh

jobs="${KELDRIN_JOBS:-$(nproc)}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# Paths relative to the checkout, so a clone in another folder reuses the cache.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=true
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"

cmake -S . -B build/ci -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELDRIN_WERROR=ON -DKELDRIN_SANITIZE=ON -DKELDRIN_BUILD_BENCH=ON
cmake --build build/ci -j "$jobs"

# libFuzzer targets, built with clang; each runs for a bounded time.
if compgen -G "fuzz/*.cpp" > /dev/null; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELDRIN_FUZZ=ON -DKELDRIN_WERROR=ON
  cmake --build build/fuzz -j "$jobs"
  bash scripts/run_fuzzers.sh build/fuzz "${KELDRIN_FUZZ_SECONDS:-10}" "$jobs"
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir build/ci --output-on-failure -j "$jobs" --timeout 600
