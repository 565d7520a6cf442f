#!/usr/bin/env bash
# Installs what is missing, then checks everything CI checks. Each step prints
# its wall and CPU time; a summary of them comes last.
#
#   build/ci             clang, AddressSanitizer + UndefinedBehaviorSanitizer
#                        (undefined behaviour is fatal), warnings as errors:
#                        core library (-O1), desktop library (-O0),
#                        program, tests (their own code at -O0 -g0) and fuzz
#                        targets, the fuzz targets linking the
#                        very objects the tests run
#   build/release-check  gcc, warnings as errors: core library (-O3),
#                        desktop library (-O0), program, benchmarks (their
#                        own code at -O0, all in one program) and the
#                        desktop's tests (these four through gcc's front end
#                        only, never run here) and the core's tests (their
#                        own code at -O0 -g0, each run as one shard)
#   build/tsan           ThreadSanitizer at -O0, only the targets and tests
#                        listed in tests/tsan_targets.txt (skipped when none
#                        are), each target built from only the test files
#                        that hold them
#   build/standalone     configured without batches or precompiled headers,
#                        for the compile commands of the check that each
#                        source file compiles on its own (nothing is built)
#   build/small-batches-{ci,release,tsan}
#                        on more than two jobs: the three builds' layouts
#                        of one or two jobs (larger batches), each batch
#                        compiled syntax only (nothing is built)
# then every fuzz target (KELDRIN_FUZZ_SECONDS each, or by default a share of
# a KELDRIN_FUZZ_BUDGET of 60 s wall for all of them) and every test.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

jobs="${KELDRIN_JOBS:-$(nproc)}"
# shellcheck source=scripts/batch_sizes.sh
source scripts/batch_sizes.sh
batch_sizes "$jobs"
fuzz_seconds="${KELDRIN_FUZZ_SECONDS:-}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# Paths relative to the checkout, so a clone in another folder reuses the cache.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=true
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
# Lets ccache serve compilations that use a precompiled header.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
# Compilations that use a clang precompiled header hash the checksum the
# compiler launcher writes beside it (cmake/compiler-launcher.sh).
export CCACHE_PCH_EXTSUM=true
# Set before anything runs, fuzz targets included.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp}"

summary=()
# step <name> <command>...: runs the command and records its wall time, the
# CPU time (user + sys) of everything it started, and the load average.
step() {
  local name="$1"; shift
  local load; load="$(cut -d' ' -f1 /proc/loadavg)"
  local start; start="$(date +%s.%N)"
  local before; cpu_seconds; before="$cpu"
  echo "== $name"
  local rc=0
  "$@" || rc=$?
  local now; now="$(date +%s.%N)"
  local after; cpu_seconds; after="$cpu"
  summary+=("$(awk -v n="$name" -v w="$now - $start" -v c="$after - $before" -v l="$load" 'BEGIN {
    split(w, a, " - "); split(c, b, " - ");
    printf "%-18s %7.1f s wall %7.1f s cpu  (load %s at start)", n, a[1] - a[2], b[1] - b[2], l }')")
  if [ "$rc" -ne 0 ]; then
    summary+=("$name FAILED (exit status $rc)")
    print_times
    case "$name" in
      tsan-test) print_failures build/tsan ;;
      test) print_failures build/release-check; print_failures build/ci ;;
    esac
    exit "$rc"
  fi
}
# A failed test step's log is long and only its end may be kept where CI
# is read: every failed ctest entry is named again last, with the reason
# ctest gave (a regular expression not matched, say) and the last lines of
# its output, then the failed cases' own lines, bounded.
print_failures() {
  local dir="$1" failed log
  failed="$dir/Testing/Temporary/LastTestsFailed.log"
  log="$dir/Testing/Temporary/LastTest.log"
  [ -f "$failed" ] && [ -f "$log" ] || return 0
  echo "== what failed (from $log)"
  awk -F: 'NR == FNR { sub(/^[0-9]+:/, ""); want[$0] = 1; next }
    /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); keep = (name in want); n = 0; next }
    !keep { next }
    /^Output:$/ { inside = 1; getline; next }
    inside && /^<end of output>$/ { inside = 0; next }
    inside { lines[n++ % 12] = $0; total = n; next }
    /^Test time =/ { time = $0; next }
    /^Test Fail Reason:$/ { getline; reason = $0; next }
    /^Test Failed\.$/ { reason = "exit status, a signal or the time limit (" time ")"; next }
    /^"[^"]*" end time: / {
      printf "-- %s: %s\n", name, reason
      if (++shown > 20) total = 0  # past twenty, the names and reasons only
      for (i = (total > 12 ? total - 12 : 0); i < total; i++) print "   " substr(lines[i % 12], 1, 240)
      keep = 0; reason = ""; total = 0 }' "$failed" "$log"
  grep -a -E '^\[  FAILED  \] [^0-9]' "$log" | sort -u | head -n 10
  grep -a -E -A3 ': Failure$|ERROR: [A-Za-z]+Sanitizer|runtime error:|^WARNING: ThreadSanitizer' "$log" |
    cut -c1-240 | head -n 40
}
print_times() {
  echo "== times (KELDRIN_JOBS=$jobs, $(nproc) cores)"
  printf '%s\n' "${summary[@]}"
}
# cpu=user + sys seconds of this shell's finished children. `times` runs in
# this shell (in a $(...) subshell it would count the subshell's children).
times_file="$(mktemp)"
test_tmp=""
trap 'rm -f "$times_file"; if [ -n "$test_tmp" ]; then rm -rf "$test_tmp"; fi' EXIT
cpu_seconds() {
  times > "$times_file"
  cpu="$(awk 'END { split($1, u, /[ms]/); split($2, s, /[ms]/); printf "%.2f", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$times_file")"
}

step setup bash scripts/setup.sh test

# No include runs up the folders' stack (a second); no source file leans on
# what the unity batches below put before it (scripts/check_standalone.sh:
# the changed files and a slice of the rest, syntax only, a few CPU-minutes).
step layers bash scripts/check_layers.sh
step standalone bash scripts/check_standalone.sh build/standalone "$jobs"
# On one or two jobs the builds below compile larger batches (64 files, the
# release check's desktop library 160) than on more, so two files that each
# define a file-local name of their own can meet only there; on more jobs
# those batches are compiled too, syntax only (about 5 CPU-minutes, less
# from the compiler cache).
if [ "$jobs" -gt 2 ]; then
  step small-batches bash scripts/check_small_batches.sh build/small-batches "$jobs"
fi

# Speed settings shared by the clang builds: unity batches, precompiled
# headers, line tables only (enough for sanitizer reports), and the test
# executables' own code at -O0 (the optimiser is most of what a test file
# costs to compile under a sanitizer; the libraries it tests keep their level)
# without debug information (a tenth of what it costs to compile; a sanitizer
# report still names its functions, and the libraries' frames keep their
# files and lines).
clang_fast=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
            -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
            -DKELDRIN_WERROR=ON -DKELDRIN_UNITY_BUILD=ON -DKELDRIN_PCH=ON -DKELDRIN_BUILD_BENCH=OFF
            "-DKELDRIN_TEST_CODE_FLAGS=-O0 -g0")
# The sanitizer build runs every test, so its libraries are optimised (-O1).
fast=("${clang_fast[@]}"
      "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
# ThreadSanitizer runs a few tests: all of it at -O0, half the compile time,
# in batches of 48 files (64 on one or two jobs, the test executables' too,
# as in build/ci): at -O0 reading the headers is over a third of a batch's
# time, and larger batches read them fewer times.
tsan_fast=("${clang_fast[@]}" -DKELDRIN_UNITY_BATCH_SIZE="$tsan_batch" -DKELDRIN_TEST_UNITY_BATCH_SIZE="$tsan_test_batch"
           "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG")

# A build folder configured by an older script with another compiler cannot
# switch compilers in place; start it afresh.
for dir in build/ci build/tsan; do
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-14$' "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
done
# Four ctest tests per test executable: one process per case would cost
# more to start than most cases take to run.
# The desktop library (Qt glue: its tests spend their time in the core, Qt
# and SQLite) at -O0: about 90 CPU-seconds less to compile, about 30 more
# for the tests; in batches of 64 files (at -O0 most of a batch is the Qt
# code it instantiates and instruments, which fewer batches do fewer times).
# The test executables too on one or two jobs (the engine's, the pages' and
# the AX.25 tests' then one or two batches each: an eighth less to compile,
# as GoogleTest's and Qt's templates are instantiated fewer times); more
# jobs keep 32, so that the largest executables still build side by side.
step ci-configure cmake -S . -B build/ci "${fast[@]}" -DKELDRIN_FUZZ=ON -DKELDRIN_TEST_SHARDS=4 \
  -DKELDRIN_DESKTOP_CODE_FLAGS=-O0 -DKELDRIN_DESKTOP_UNITY_BATCH_SIZE=64 -DKELDRIN_TEST_UNITY_BATCH_SIZE="$test_batch"
step ci-build cmake --build build/ci -j "$jobs"

# On one or two jobs, batches of 64 files, the core's test executables'
# too: fewer batches read the headers (Qt's above all) fewer times, a
# twentieth less to compile than batches of 32. More jobs keep 32, enough
# batches to give each job one. A warning still names its file and line.
# The core's test executables are built here too (their own code at -O0
# -g0) and run once each (one shard): the libraries as gcc optimises them
# and the linker command 1 uses, so a fault of that pairing (exceptions
# that cannot be caught, say) shows. The desktop's tests run in build/ci.
# The desktop library, the program, the benchmarks and the desktop's tests
# are only checked here (none of their code runs), syntax only, below: gcc
# warns of what clang does not (an EXPECT in an unbraced if, a designated
# initializer that leaves a member out), and the sanitizer build is clang's.
# The core, whose tests do run, keeps -O3. The benchmarks are one program
# (keldrin_benchmarks) in batches the size of the others (one or two
# today), so one check reads their headers once or twice, not once a
# benchmark.
# On one or two jobs the desktop library's front-end check reads it in two
# batches of up to 160 files instead of five of 64: most of a batch's check
# is the Qt code its files instantiate, which fewer batches read fewer times
# (a third less; one batch would need file-local names renamed).
step release-configure cmake -S . -B build/release-check -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKELDRIN_WERROR=ON -DKELDRIN_BUILD_TESTS=ON -DKELDRIN_BUILD_DESKTOP_TESTS=ON -DKELDRIN_TEST_SHARDS=1 \
  "-DKELDRIN_TEST_CODE_FLAGS=-O0 -g0" -DKELDRIN_BUILD_BENCH=ON -DKELDRIN_UNITY_BUILD=ON -DKELDRIN_PCH=ON \
  -DKELDRIN_UNITY_BATCH_SIZE="$release_batch" -DKELDRIN_TEST_UNITY_BATCH_SIZE="$release_batch" \
  -DKELDRIN_DESKTOP_UNITY_BATCH_SIZE="$release_desktop_batch" \
  -DKELDRIN_BENCH_CODE_FLAGS=-O0 -DKELDRIN_BENCH_ONE_PROGRAM=ON -DKELDRIN_DESKTOP_CODE_FLAGS=-O0
# The core and its tests are built; the desktop library, the program, the
# benchmarks and the desktop's tests, which nothing here runs, only pass
# gcc's front end with its warnings as errors: code generation was half of
# what they cost, and the sanitizer build links the same sources.
release_targets="$(ninja -C build/release-check -t targets all)"
release_tests="$(sed -nE 's/^(keldrin_tests_core_[a-z0-9_]+): phony$/\1/p' <<< "$release_targets")"
release_desktop_tests="$(sed -nE 's/^(keldrin_tests_desktop_[a-z0-9_]+): phony$/\1/p' <<< "$release_targets")"
# shellcheck disable=SC2086
step release-build cmake --build build/release-check -j "$jobs" --target $release_tests
# (the core's sources, which the step before compiled, are not read again)
# shellcheck disable=SC2086
step release-syntax bash scripts/syntax_check.sh build/release-check "$jobs" keldrin keldrin_benchmarks keldrin_make_history \
  keldrin_file_peer $release_desktop_tests --built $release_tests

# tests/tsan_targets.txt: one "<cmake target> <ctest -R regex>" a line; blank
# lines and lines starting with # are ignored.
tsan_targets=(); tsan_regexes=()
if [ -f tests/tsan_targets.txt ]; then
  while read -r target regex _; do
    if [ -z "$target" ] || [[ "$target" == \#* ]]; then continue; fi
    tsan_targets+=("$target"); tsan_regexes+=("${regex:-.}")
  done < tests/tsan_targets.txt
fi
# The tests' stores sync what they commit (SQLite's fdatasync, the
# settings' and the files' syncs). On a disk the builds share, each sync
# waits tens of milliseconds: the hub's shards spent four fifths of their
# wall waiting so, and on two cores a fifth of the test step's core time
# stood idle. What a test checks survives its process being killed, not the
# machine losing power, so a folder in memory serves as well: the temporary
# folders of the tests and the fuzz targets go to /dev/shm when it is in
# memory (a tmpfs, or the devtmpfs of a chroot that binds only /dev) with
# 2 GiB free (a whole run holds under 50 MB at once), else where TMPDIR
# says, and are removed at the end.
if [ -d /dev/shm ] && [ "$(stat -f -c %T /dev/shm 2>/dev/null)" = tmpfs ] &&
   [ "$(df -Pk /dev/shm 2>/dev/null | awk 'NR == 2 { print $4 }')" -ge $(( 2 * 1024 * 1024 )) ] 2>/dev/null &&
   test_tmp="$(mktemp -d /dev/shm/kt-XXXXXX 2>/dev/null)"; then
  export TMPDIR="$test_tmp"
  echo "== the tests' temporary folders are in $TMPDIR"
else
  test_tmp=""
fi

if [ ${#tsan_targets[@]} -gt 0 ]; then
  step tsan-configure cmake -S . -B build/tsan "${tsan_fast[@]}" -DKELDRIN_TSAN=ON
  step tsan-build cmake --build build/tsan -j "$jobs" --target "${tsan_targets[@]}"
  step tsan-test ctest --test-dir build/tsan -R "$(IFS='|'; echo "${tsan_regexes[*]}")" --no-tests=error \
    --output-on-failure -j "$jobs" --timeout 600
else
  echo "== tsan: no targets listed in tests/tsan_targets.txt"
fi

if compgen -G "fuzz/*.cpp" > /dev/null; then
  step fuzz bash scripts/run_fuzzers.sh build/ci "$fuzz_seconds" "$jobs"
fi

# Twice as many test processes as jobs: a fifth of the tests' time is spent
# waiting (timers, peers, files synced to disk), not computing.
test_jobs=$(( jobs * 2 ))
# The release check's core tests run beside the others, their output kept in
# a file and shown when they fail: alone they left cores idle while their
# longest executable ran, and the others leave gaps while they wait.
step test bash -c 'set -o pipefail
  ctest --test-dir build/release-check -R "^core/" --no-tests=error --output-on-failure \
    -j "$2" --timeout 900 > build/release-check/ctest-summary.log 2>&1 &
  release=$!
  rc=0
  ctest --test-dir build/ci --output-on-failure -j "$1" --timeout 900 2>&1 | tee build/ci/ctest-summary.log || rc=$?
  release_rc=0; wait "$release" || release_rc=$?
  echo "== release-test (build/release-check, beside the tests)"
  if [ "$release_rc" -ne 0 ]; then cat build/release-check/ctest-summary.log; rc=$release_rc
  else grep -E "^[0-9]+% tests passed" build/release-check/ctest-summary.log | tail -n 1; fi
  exit "$rc"' _ "$test_jobs" "$jobs"

print_times
# ctest's own summary closes the output.
grep -E '^[0-9]+% tests passed' build/ci/ctest-summary.log | tail -n 1
