#!/usr/bin/env bash
# Fails when a unity batch of the layouts scripts/test.sh builds on one or two
# jobs does not compile: there the batches are larger (64 files, the desktop
# library's release check 160), so two files that each define a file-local
# name of their own can meet in one batch that never forms on more jobs.
# Every batch of the three layouts is compiled syntax only, through the
# compiler cache; nothing is built or linked.
#
#   check_small_batches.sh <build folder prefix> [<jobs>]
#
# makes <prefix>-ci (clang, the sanitizer build's batches), <prefix>-release
# (gcc, the release check's) and <prefix>-tsan (clang, the ThreadSanitizer
# build's, its targets from tests/tsan_targets.txt). Precompiled headers are
# left out: they hold only outside headers, so they change no batch's names.
set -euo pipefail
prefix="$1"; jobs="${2:-$(nproc)}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

configure() {
  local build="$1"; shift
  mkdir -p "$build"
  cmake -S "$root" -B "$build" -G Ninja -DKELDRIN_WERROR=ON -DKELDRIN_UNITY_BUILD=ON -DKELDRIN_PCH=OFF "$@" \
    > "$build/check-configure.log" 2>&1 || { cat "$build/check-configure.log"; exit 1; }
}
# The project's libraries, programs and tests of a configured folder.
targets_of() {
  ninja -C "$1" -t targets all | sed -nE 's/^(keldrin[a-z0-9_]*): phony$/\1/p' | grep -v -E '_autogen|_pch|_other_files' | sort -u
}
# shellcheck source=scripts/batch_sizes.sh
source "$root/scripts/batch_sizes.sh"
batch_sizes 2
clang=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14)

configure "$prefix-ci" "${clang[@]}" -DKELDRIN_BUILD_BENCH=OFF -DKELDRIN_FUZZ=ON \
  -DKELDRIN_DESKTOP_UNITY_BATCH_SIZE=64 -DKELDRIN_TEST_UNITY_BATCH_SIZE="$test_batch"
configure "$prefix-release" -DCMAKE_BUILD_TYPE=Release -DKELDRIN_BUILD_TESTS=ON -DKELDRIN_BUILD_DESKTOP_TESTS=ON \
  -DKELDRIN_BUILD_BENCH=ON -DKELDRIN_BENCH_ONE_PROGRAM=ON -DKELDRIN_UNITY_BATCH_SIZE="$release_batch" \
  -DKELDRIN_TEST_UNITY_BATCH_SIZE="$release_batch" -DKELDRIN_DESKTOP_UNITY_BATCH_SIZE="$release_desktop_batch"
configure "$prefix-tsan" "${clang[@]}" -DKELDRIN_BUILD_BENCH=OFF -DKELDRIN_TSAN=ON \
  -DKELDRIN_UNITY_BATCH_SIZE="$tsan_batch" -DKELDRIN_TEST_UNITY_BATCH_SIZE="$tsan_test_batch"

tsan_targets=()
if [ -f "$root/tests/tsan_targets.txt" ]; then
  while read -r target _; do
    if [ -n "$target" ] && [[ "$target" != \#* ]]; then tsan_targets+=("$target"); fi
  done < "$root/tests/tsan_targets.txt"
fi

rc=0
# shellcheck disable=SC2046
bash "$root/scripts/syntax_check.sh" "$prefix-ci" "$jobs" $(targets_of "$prefix-ci") || rc=1
# shellcheck disable=SC2046
bash "$root/scripts/syntax_check.sh" "$prefix-release" "$jobs" $(targets_of "$prefix-release") || rc=1
if [ ${#tsan_targets[@]} -gt 0 ]; then
  # The listed tests and the libraries they link (built there from fewer files).
  # shellcheck disable=SC2046
  bash "$root/scripts/syntax_check.sh" "$prefix-tsan" "$jobs" "${tsan_targets[@]}" \
    $(targets_of "$prefix-tsan" | grep -v '^keldrin_tests_') || rc=1
fi
exit "$rc"
