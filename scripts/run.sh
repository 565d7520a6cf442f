#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh run
# Started with sudo, the packages were what needed root: the build and the
# window belong to the user who asked, not to root.
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  exec sudo -u "$SUDO_USER" -H --preserve-env=DISPLAY,WAYLAND_DISPLAY,XAUTHORITY,XDG_RUNTIME_DIR,KELDRIN_JOBS \
    bash "$root/scripts/run.sh" "$@"
fi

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
  exec bash "$root/scripts/run_headless.sh" "$program" "$@"
fi
exec "$program" "$@"
