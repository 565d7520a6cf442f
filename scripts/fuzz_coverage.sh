#!/usr/bin/env bash
# The line coverage a fuzz target's corpus reaches in the files it exists to
# drive: replays the corpus once through the target as built in a
# source-coverage build folder and reports those files' lines.
#
#   fuzz_coverage.sh <coverage build folder> <target> <corpus folder>... -- <source file>...
#
# The build folder is configured like CI's fuzz build with clang's source
# coverage added, e.g.
#   cmake -S . -B build/cov -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
#     -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DKELDRIN_FUZZ=ON \
#     -DKELDRIN_UNITY_BUILD=ON -DKELDRIN_PCH=OFF -DKELDRIN_BUILD_TESTS=OFF \
#     "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -g0 -DNDEBUG -fprofile-instr-generate -fcoverage-mapping" \
#     "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O0 -g0 -DNDEBUG -fprofile-instr-generate -fcoverage-mapping" \
#     -DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate -DKELDRIN_DESKTOP_CODE_FLAGS=-O0
# (precompiled headers off: the kernels' own optimisation flags do not match
# one). Prints llvm-cov's report of the files and a last line
# "<target>: <covered>/<lines> lines (<percent> %)". With
# FUZZ_COVERAGE_FUNCTIONS set (an extended regular expression over the
# functions' demangled names) it prints those functions' lines instead, for a
# target that drives a few functions of a larger file.
set -euo pipefail
build="$1"; target="$2"; shift 2
corpora=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do corpora+=("$1"); shift; done
if [ $# -eq 0 ]; then echo "fuzz_coverage: no source files after --" >&2; exit 2; fi
shift
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
sources=()
for file in "$@"; do sources+=("$root/$file"); done
program="$build/fuzz/fuzz_$target"
profdata="${LLVM_PROFDATA:-llvm-profdata-14}"
cov="${LLVM_COV:-llvm-cov-14}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# One profile per process; the replay is one process (-runs=0 runs each
# input of the corpora once, and adds none).
LLVM_PROFILE_FILE="$work/replay-%p.profraw" ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}" \
  "$program" -runs=0 -timeout=60 -rss_limit_mb=4096 "${corpora[@]}" > "$work/replay.log" 2>&1 ||
  { tail -30 "$work/replay.log"; exit 1; }
"$profdata" merge -sparse "$work"/replay-*.profraw -o "$work/replay.profdata"
if [ -n "${FUZZ_COVERAGE_FUNCTIONS:-}" ]; then
  "$cov" report "$program" -instr-profile="$work/replay.profdata" -show-functions "${sources[@]}" |
    sed 's/^[^ ]*\.cxx://' | c++filt | grep -E "$FUZZ_COVERAGE_FUNCTIONS" |
    awk -v t="$target" '{ name = $0; sub(/  +[0-9].*$/, "", name); n = NF; lines = $(n - 5); missed = $(n - 4);
      printf "%6d %6d  %s\n", lines, missed, name; all += lines; miss += missed }
      END { printf "%s: %d/%d lines of the functions (%.1f %%)\n", t, all - miss, all, all ? 100 * (all - miss) / all : 0 }'
  exit 0
fi
# The whole program's report, its rows picked by name: llvm-cov's own file
# filter misses the signal kernels (core/CMakeLists.txt), which are compiled
# apart and named in the mapping by their relative path.
"$cov" report "$program" -instr-profile="$work/replay.profdata" > "$work/report.txt"
awk -v t="$target" -v want="$*" 'BEGIN { n = split(want, files, " ") }
  NR <= 2 { print; next }
  { for (i = 1; i <= n; i++) {
      f = files[i]
      if ($1 == f || substr($1, length($1) - length(f)) == "/" f) { print; lines += $8; missed += $9; found[i] = 1; break }
  } }
  END { for (i = 1; i <= n; i++) if (!found[i]) printf "%s: not in the program\n", files[i]
        printf "%s: %d/%d lines (%.1f %%)\n", t, lines - missed, lines, lines ? 100 * (lines - missed) / lines : 0 }' \
  "$work/report.txt"
