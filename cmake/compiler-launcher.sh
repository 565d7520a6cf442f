#!/bin/sh
# The compiler launcher: ccache, and after each clang precompiled header a
# checksum of what went into it, <header>.pch.sum (ccache reads it instead of
# the header when CCACHE_PCH_EXTSUM is set). The header itself records the
# absolute paths of its build folder, so without the checksum no compilation
# that includes it would be found in the cache from another checkout.
# The checksum covers the compiler, its arguments (with the checkout's path,
# CCACHE_BASEDIR, taken out) and the content of every file the dependency
# file names.
set -eu
# CMake names the header a precompiled header is made of (and that every
# compilation using it includes) by its absolute path, which ccache would
# hash as it stands: name it relative to the build folder instead.
for arg in "$@"; do
  shift
  case "$arg" in
    "$PWD"/*cmake_pch.hxx) arg="${arg#"$PWD"/}" ;;
  esac
  set -- "$@" "$arg"
done
ccache "$@"
pch=""; dep=""; prev=""
for arg in "$@"; do
  case "$prev" in
    -o) pch="$arg" ;;
    -MF) dep="$arg" ;;
  esac
  prev="$arg"
done
case "$pch" in *.pch) ;; *) exit 0 ;; esac
[ -n "$dep" ] && [ -f "$dep" ] || exit 0
root="${CCACHE_BASEDIR:-/nonexistent}"
{
  "$1" --version
  printf '%s\n' "$@" | sed "s|$root|.|g"
  # The dependency file: "target: file file \" lines; its files, in order.
  sed -e 's/\\$//' -e 's/^[^:]*: *//' "$dep" | tr ' ' '\n' | sed '/^$/d' |
    while read -r file; do sha256sum "$file"; done | sed "s|$root|.|g"
} | sha256sum > "$pch.sum.tmp"
mv "$pch.sum.tmp" "$pch.sum"
