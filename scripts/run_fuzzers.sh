#!/usr/bin/env bash
# Runs every fuzz_* program in a build folder for a bounded time, several at
# once. Fails when any target finds a crash.
set -euo pipefail
build="$1"; seconds="${2:-10}"; jobs="${3:-2}"
corpus_root="$build/corpus"
mkdir -p "$corpus_root"
mapfile -t targets < <(find "$build/fuzz" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x | sort)
if [ ${#targets[@]} -eq 0 ]; then echo "fuzz: no targets"; exit 0; fi
run_one() {
  local target="$1" seconds="$2" corpus_root="$3"
  local name; name="$(basename "$target")"
  mkdir -p "$corpus_root/$name"
  if "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 \
       -artifact_prefix="$corpus_root/$name-" "$corpus_root/$name" > "$corpus_root/$name.log" 2>&1; then
    echo "fuzz: $name ok (${seconds}s)"
  else
    echo "fuzz: $name FAILED"; tail -40 "$corpus_root/$name.log"; return 1
  fi
}
export -f run_one
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$corpus_root"
