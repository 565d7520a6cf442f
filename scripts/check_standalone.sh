#!/usr/bin/env bash
# Fails when a source file does not compile on its own: the unity batches
# CI builds in let a file lean on what an earlier file of its batch
# included, and a build without batches (the default, docs/building.md) then
# fails. Warnings fail it too: clang says nothing of an unused file-local
# name in a file its batch includes, and warns of it in the file alone.
#
#   check_standalone.sh <build folder> [<jobs>] [all]
#
# The build folder is configured without batches and without precompiled
# headers (nothing is built in it); a file is checked with its own compile
# command, syntax only. All of them (about a thousand) cost about an hour of
# CPU time, so by default a run checks KELDRIN_STANDALONE_FILES of them
# (default 36, 3 to 4.5 CPU-minutes): first the files that changed (since the
# branch left main, or in the last commit, a merge bringing a branch in),
# then those that include a changed header, then a slice of the others; the
# slices move on with each commit, so what one run leaves out a later one
# checks. "all" checks every file.
set -euo pipefail
build="$1"; jobs="${2:-$(nproc)}"; scope="${3:-}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mkdir -p "$build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DKELDRIN_UNITY_BUILD=OFF -DKELDRIN_PCH=OFF -DKELDRIN_WERROR=ON \
  -DKELDRIN_BUILD_TESTS=ON -DKELDRIN_BUILD_DESKTOP_TESTS=ON -DKELDRIN_BUILD_BENCH=ON -DKELDRIN_FUZZ=ON \
  > "$build/check-configure.log" 2>&1 || { cat "$build/check-configure.log"; exit 1; }

changed=""
revision="$(git -C "$root" rev-parse -q --verify HEAD 2>/dev/null || true)"
if [ -n "$revision" ] && [ "$scope" != all ]; then
  base=""
  for ref in origin/main main; do
    if git -C "$root" rev-parse -q --verify "$ref^{commit}" > /dev/null; then
      fork="$(git -C "$root" merge-base HEAD "$ref" || true)"
      if [ -n "$fork" ] && [ "$fork" != "$revision" ]; then base="$fork"; fi
      break
    fi
  done
  if [ -z "$base" ]; then base="$(git -C "$root" rev-parse -q --verify 'HEAD^1' || true)"; fi
  # (uncommitted changes count too)
  if [ -n "$base" ]; then changed="$(git -C "$root" diff --name-only "$base" -- '*.cpp' '*.h' || true)"; fi
fi

PYTHONDONTWRITEBYTECODE=1 PYTHONPATH="$root/scripts${PYTHONPATH:+:$PYTHONPATH}" python3 - "$root" "$(cd "$build" && pwd)" "$jobs" "$scope" "${KELDRIN_STANDALONE_FILES:-36}" \
  "${revision:-0}" "$changed" <<'EOF'
import json, os, re, sys
from syntax_only import run_checks, syntax_only
root, build, jobs, scope, budget, revision, changed = sys.argv[1:8]
jobs, budget = int(jobs), int(budget)
commands = {}
for entry in json.load(open(os.path.join(build, "compile_commands.json"))):
    path = os.path.realpath(entry["file"])
    # Generated files are left out (moc's and rcc's need the build), but
    # for the fuzz targets' wrappers, which only include a target's source.
    if path.startswith(build + "/") and not path.startswith(build + "/fuzz/entry/"):
        continue
    if path in commands or not path.endswith((".cpp", ".cc", ".c")):
        continue
    commands[path] = (entry["directory"], syntax_only(entry["command"]))

def source_of(path):
    # a fuzz wrapper stands for the target's source it includes
    if path.startswith(build + "/fuzz/entry/"):
        return os.path.join(root, "fuzz", os.path.basename(path))
    return path

files = sorted(commands)
if scope == "all":
    chosen = files
else:
    touched = {os.path.join(root, f) for f in changed.split()}
    headers = [os.path.relpath(h, root) for h in touched if h.endswith(".h")]
    pattern = re.compile(r'#\s*include\s*"(' + "|".join(map(re.escape, headers)) + r')"') if headers else None
    first, includers = [], []
    for f in files:
        source = source_of(f)
        if source in touched:
            first.append(f)
        elif pattern is not None:
            try:
                if pattern.search(open(source, errors="replace").read()):
                    includers.append(f)
            except OSError:
                pass
    # The changed files come first, then those including a changed header
    # (a hub's header has a hundred), then the slice; each pool is taken
    # from a point that moves on with each commit, so a change larger than
    # the budget is covered over the next commits.
    start = int(revision[:8], 16) if revision != "0" else 0
    def slice_of(pool, room):
        return [pool[(start + i) % len(pool)] for i in range(min(max(room, 0), len(pool)))] if pool else []
    chosen = slice_of(first, budget)
    chosen += slice_of(includers, budget - len(chosen))
    taken = set(chosen)
    rest = [f for f in files if f not in taken]
    chosen += slice_of(rest, budget - len(chosen))
    print(f"standalone: {len(chosen)} files: of the {len(first)} changed, the {len(includers)} including a "
          f"changed header, then the other {len(rest)} (KELDRIN_STANDALONE_FILES={budget}; "
          f"'all' checks all {len(files)})", flush=True)

failed = []
for path, rc, output in run_checks([(path, *commands[path]) for path in chosen], jobs):
    if rc != 0:
        failed.append(path)
        print(f"standalone: {os.path.relpath(source_of(path), root)} does not compile on its own without a warning:")
        print("\n".join(output.splitlines()[:12]), flush=True)
print(f"standalone: {len(chosen)} files checked, {len(failed)} do not compile on their own without a warning")
sys.exit(1 if failed else 0)
EOF
