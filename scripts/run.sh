#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh run

jobs="${KELDRIN_JOBS:-$(nproc)}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# Paths relative to the checkout, so a clone in another folder reuses the cache.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=true
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELDRIN_BUILD_TESTS=OFF -DKELDRIN_UNITY_BUILD=ON
cmake --build build/release -j "$jobs"

program="build/release/desktop/keldrin"
if [ ! -x "$program" ]; then
  echo "Keldrin: the libraries are built; the desktop program is not built yet."
  exit 0
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ "${QT_QPA_PLATFORM:-}" = "" ]; then
  # No desktop session: run in a virtual X server so the program still starts.
  exec xvfb-run -a "$program" "$@"
fi
exec "$program" "$@"
