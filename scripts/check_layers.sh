#!/usr/bin/env bash
# Fails when an include runs up the folders' stack: core/ includes nothing of
# desktop/ and no Qt header; in desktop/, a file includes only its own
# folder and the folders below it:
#   app > pages > widgets > engine > diagnostics > profile, stores, links, rig
# (the last four side by side). A folder's subfolders stand on its floor: the
# pages' folders (one a page, and common) side by side, the engine's and the
# stores' likewise.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
include='^[[:space:]]*#[[:space:]]*include[[:space:]]*'
{
  grep -rnE "$include"'(["<]desktop/|<Q)' core --include='*.h' --include='*.cpp' | sed 's/^/core /' || true
  grep -rnE "$include"'["<]desktop/' desktop --include='*.h' --include='*.cpp' | sed 's/^/desktop /' || true
} | awk '
  BEGIN { split("rig links stores profile diagnostics engine widgets pages app", order, " ")
          for (i in order) level[order[i]] = (i <= 4 ? 1 : i - 3) }
  $1 == "core" { sub(/^core /, ""); print "layers: " $0 " (core/ includes no desktop/ and no Qt header)"; bad = 1; next }
  { sub(/^desktop /, "")
    split($0, where, ":"); split(where[1], parts, "/"); from = parts[2]
    to = $0; sub(/.*["<]desktop\//, "", to); sub(/\/.*/, "", to)
    if (!(from in level) || !(to in level) || level[to] > level[from]) {
      print "layers: " $0 " (" from " includes " to ", above it)"; bad = 1 } }
  END { if (bad) exit 1; print "layers: no include runs up the stack" }'
