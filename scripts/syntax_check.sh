#!/usr/bin/env bash
# Compiles, syntax only, every source of the given targets in a configured
# build folder: the compiler's front end and so its warnings, without the
# code generation and links that a build whose programs never run pays for.
# moc's generated sources are made first. Every source is checked on every
# run, whatever objects the folder holds from an earlier full build: an
# object's presence says nothing of the source it was built from.
#
#   syntax_check.sh <build folder> <jobs> <target>...
set -euo pipefail
build="$1"; jobs="$2"; shift 2
ninja -C "$build" -t inputs "$@" > "$build/syntax-check-inputs.txt"
# Generated sources (moc's and rcc's) are made by their own commands alone:
# through ninja they would wait for the libraries the target links.
grep -E '\.(cpp|cxx)$' "$build/syntax-check-inputs.txt" | grep -v '/Unity/' | while read -r source; do
  [ -e "$build/$source" ] || [ -e "$source" ] && continue
  ninja -C "$build" -t commands -s "$source"
done | sort -u > "$build/syntax-check-generate.sh"
(cd "$build" && bash -e syntax-check-generate.sh > syntax-check-generate.log 2>&1) ||
  { cat "$build/syntax-check-generate.log"; exit 1; }
python3 - "$(cd "$build" && pwd)" "$jobs" "$build/syntax-check-inputs.txt" <<'PY'
import concurrent.futures, json, os, shlex, subprocess, sys
build, jobs, inputs = sys.argv[1], int(sys.argv[2]), sys.argv[3]
wanted = {line.strip() for line in open(inputs) if line.strip()}
checks = []
for entry in json.load(open(os.path.join(build, "compile_commands.json"))):
    args = shlex.split(entry["command"])
    if "-o" not in args:
        continue
    out = args[args.index("-o") + 1]
    if out not in wanted:
        continue
    cmd, skip = [], False
    for a in args:
        if skip:
            skip = False
        elif a in ("-o", "-MT", "-MF"):
            skip = True
        elif a == "-MD":
            continue
        elif a == "-c":
            cmd.append("-fsyntax-only")
        else:
            cmd.append(a)
    checks.append((out, entry["directory"], cmd))

def check(item):
    out, directory, cmd = item
    run = subprocess.run(cmd, cwd=directory, capture_output=True, text=True)
    return out, run.returncode, run.stdout + run.stderr

failed = 0
with concurrent.futures.ThreadPoolExecutor(max(1, jobs)) as pool:
    for out, code, text in pool.map(check, checks):
        if code != 0 or text.strip():
            print(f"-- {out}\n{text}", end="")
        failed += code != 0
print(f"syntax check: {len(checks)} sources, {failed} failed")
sys.exit(1 if failed else 0)
PY
