#!/usr/bin/env bash
# Installs on Debian (as root, or through sudo) the packages one of the two
# commands needs;
# only what is missing, so a second run does nothing.
#   bash scripts/setup.sh run    what the program needs to build and start
#   bash scripts/setup.sh test   that, plus the test tools and peers
set -euo pipefail
what="${1:-test}"

# Building and starting the program: compilers and build tools, Qt (with its
# Bluetooth module), PortAudio, and the virtual X server it starts under when
# there is no display.
run_packages=(
  g++ cmake ninja-build ccache pkg-config
  qt6-base-dev libqt6sql6-sqlite libsqlite3-dev libgl-dev qt6-connectivity-dev libqt6bluetooth6
  portaudio19-dev
  xvfb xauth
)
# Checking it: clang with its sanitizer and libFuzzer runtimes (and the
# symbolizer their coverage report names functions with), GoogleTest,
# Google Benchmark, the real programs the tests talk to, the tools that
# read what the program writes (the diagnostic bundle), and a sound server
# of the tests' own (PulseAudio with ALSA's plugin for it) for the tests
# whose audio really goes out and comes back in.
test_packages=(
  clang-14 libclang-rt-14-dev lld llvm-14
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  direwolf libhamlib-utils flrig sqlite3
  imagemagick xdotool x11-utils libxcb1-dev
  unzip python3 sox
  pulseaudio pulseaudio-utils libasound2-plugins
)

case "$what" in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: $0 run|test" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

# Root is needed for the packages only: an ordinary user gets them through
# sudo, and everything after runs as that user.
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo > /dev/null 2>&1; then
    echo "setup: missing packages (${missing[*]}); run this script as root, or install sudo" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]} with sudo (root is needed for the packages only)"
  as_root=(sudo)
else
  echo "setup: installing ${missing[*]}"
fi
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
