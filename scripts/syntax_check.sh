#!/usr/bin/env bash
# Compiles, syntax only, every source of the given targets in a configured
# build folder: the compiler's front end and so its warnings, without the
# code generation and links that a build whose programs never run pays for.
# moc's generated sources are made first. Every source is checked on every
# run, whatever objects the folder holds from an earlier full build: an
# object's presence says nothing of the source it was built from (the
# compiler cache answers a check whose command and files it has seen pass).
# Sources of the targets named after --built (the core library the given
# targets link, say) are left out: those targets are brought up to date
# here first, so each of their sources has just been compiled, warnings as
# errors, from what it holds now, with the very command its check would
# run (code generation included), and checking it again would read it twice.
#
#   syntax_check.sh <build folder> <jobs> <target>... [--built <target>...]
set -euo pipefail
build="$1"; jobs="$2"; shift 2
targets=(); built=()
while [ $# -gt 0 ]; do
  if [ "$1" = --built ]; then shift; built=("$@"); break; fi
  targets+=("$1"); shift
done
ninja -C "$build" -t inputs "${targets[@]}" > "$build/syntax-check-inputs.txt"
if [ ${#built[@]} -gt 0 ]; then
  ninja -C "$build" -j "$jobs" "${built[@]}" > "$build/syntax-check-built.log" 2>&1 ||
    { cat "$build/syntax-check-built.log"; exit 1; }
  ninja -C "$build" -t inputs "${built[@]}" | sort -u > "$build/syntax-check-built.txt"
  sort -u "$build/syntax-check-inputs.txt" | comm -23 - "$build/syntax-check-built.txt" > "$build/syntax-check-inputs.tmp"
  mv "$build/syntax-check-inputs.tmp" "$build/syntax-check-inputs.txt"
fi
# Generated sources (moc's and rcc's) are made by their own commands alone:
# through ninja they would wait for the libraries the target links. They
# run even where the files exist: a folder whose programs were last built
# long ago holds moc output of headers that have changed since, and the
# generators redo only what is out of date.
made_here="$(cd "$build" && pwd)"
grep -E '\.(cpp|cxx)$' "$build/syntax-check-inputs.txt" | grep -v '/Unity/' | while read -r source; do
  case "$source" in
    "$made_here"/*) ;;
    /*) continue ;;
    *) [ -e "$build/$source" ] || [ ! -e "$source" ] || continue ;;
  esac
  ninja -C "$build" -t commands -s "$source"
done | sort -u > "$build/syntax-check-generate.sh"
(cd "$build" && bash -e syntax-check-generate.sh > syntax-check-generate.log 2>&1) ||
  { cat "$build/syntax-check-generate.log"; exit 1; }
PYTHONDONTWRITEBYTECODE=1 PYTHONPATH="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)${PYTHONPATH:+:$PYTHONPATH}" \
  python3 - "$(cd "$build" && pwd)" "$jobs" "$build/syntax-check-inputs.txt" <<'PY'
import json, os, sys
from syntax_only import object_of, run_checks, syntax_only
build, jobs, inputs = sys.argv[1], int(sys.argv[2]), sys.argv[3]
wanted = {line.strip() for line in open(inputs) if line.strip()}
# A precompiled header holds only outside headers (the standard library's,
# Qt's, GoogleTest's, Google Benchmark's), which every batch using it
# includes and so is checked with, and its donor program is an empty main():
# checking them alone reads those headers once more for nothing.
def checked(out):
    return out in wanted and not out.endswith((".gch", ".pch")) and "/keldrin_pch_" not in out
checks = [(object_of(entry["command"]), entry["directory"], syntax_only(entry["command"]))
          for entry in json.load(open(os.path.join(build, "compile_commands.json")))
          if checked(object_of(entry["command"]))]

failed = 0
for out, code, text in run_checks(checks, jobs):
    if code != 0 or text.strip():
        print(f"-- {out}\n{text}", end="")
    failed += code != 0
print(f"syntax check: {len(checks)} sources, {failed} failed")
sys.exit(1 if failed else 0)
PY
