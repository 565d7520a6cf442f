#!/usr/bin/env bash
# Runs every fuzz_* program in a build folder for a bounded time, several at
# once. Fails when any target finds a crash.
#
#   run_fuzzers.sh <build folder> [<seconds per target>] [<jobs>]
#
# Without seconds per target the targets share one budget of wall time,
# KELDRIN_FUZZ_BUDGET seconds (default 60) on <jobs> at once, at least one
# second each: the step takes the same wall time however many targets there
# are.
#
# Each target fuzz_<name> starts from the checked-in seeds fuzz/seeds/<name>/
# (read only: libFuzzer writes new inputs to the first corpus folder only,
# which lives in the build folder), with fuzz/dict/<name>.dict when there is
# one and the -max_len (and any further libFuzzer options) given for <name>
# in fuzz/max_len.txt. A unit that runs longer than KELDRIN_FUZZ_UNIT_TIMEOUT
# seconds (default 25) is reported as a hang at once, inside CI's budget.
set -euo pipefail
build="$1"; seconds="${2:-}"; jobs="${3:-2}"
fuzz_src="$(cd "$(dirname "${BASH_SOURCE[0]}")/../fuzz" && pwd)"
corpus_root="$build/corpus"
mkdir -p "$corpus_root"
# A report of undefined behaviour ends the run instead of scrolling past.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
# (links to the one program that holds them all)
mapfile -t targets < <(find "$build/fuzz" -maxdepth 1 \( -type f -o -type l \) -name 'fuzz_*' -perm -u+x | sort)
if [ ${#targets[@]} -eq 0 ]; then echo "fuzz: no targets"; exit 0; fi
if [ -z "$seconds" ]; then
  budget="${KELDRIN_FUZZ_BUDGET:-60}"
  # libFuzzer stops about a second after -max_total_time (it reports "Done
  # ... in 4 second(s)" for 3): the share counts that second.
  # The targets run in rounds of <jobs>, the last one maybe not full: the
  # share is the budget over the rounds, so that 49 targets on 15 jobs (four
  # rounds) keep inside it as 45 (three) do.
  rounds=$(( (${#targets[@]} + jobs - 1) / jobs ))
  seconds=$(( budget / rounds - 1 ))
  if [ "$seconds" -lt 1 ]; then seconds=1; fi
  echo "fuzz: ${#targets[@]} targets, ${seconds} s each (a budget of ${budget} s on ${jobs} jobs)"
fi
run_one() {
  local target="$1" seconds="$2" corpus_root="$3" fuzz_src="$4"
  local name; name="$(basename "$target")"
  local short="${name#fuzz_}"
  local -a extra=() corpora=("$corpus_root/$name")
  mkdir -p "$corpus_root/$name"
  if [ -d "$fuzz_src/seeds/$short" ]; then corpora+=("$fuzz_src/seeds/$short"); fi
  if [ -f "$fuzz_src/dict/$short.dict" ]; then extra+=("-dict=$fuzz_src/dict/$short.dict"); fi
  local max_len more
  max_len="$(awk -v n="$short" '$1 == n { print $2 }' "$fuzz_src/max_len.txt" 2>/dev/null || true)"
  if [ -n "$max_len" ]; then extra+=("-max_len=$max_len"); fi
  more="$(awk -v n="$short" '$1 == n { $1 = ""; $2 = ""; print }' "$fuzz_src/max_len.txt" 2>/dev/null || true)"
  if [ -n "${more// /}" ]; then read -r -a more_options <<< "$more"; extra+=("${more_options[@]}"); fi
  if "$target" -max_total_time="$seconds" -timeout="${KELDRIN_FUZZ_UNIT_TIMEOUT:-25}" -rss_limit_mb=2048 \
       -print_final_stats=0 \
       -artifact_prefix="$corpus_root/$name-" "${extra[@]}" "${corpora[@]}" > "$corpus_root/$name.log" 2>&1; then
    echo "fuzz: $name ok (${seconds}s)"
  else
    echo "fuzz: $name FAILED"; tail -40 "$corpus_root/$name.log"; return 1
  fi
}
export -f run_one
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$corpus_root" "$fuzz_src"
