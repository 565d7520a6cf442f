#!/usr/bin/env bash
# How far a header reaches, read from a built tree's dependency log
# (`ninja -t deps`): the objects that are compiled again when it changes,
# split into the program's (the pages' among them) and the tests', and the
# core headers each page object compiles against.
#
#   scripts/header_reach.sh [-C build/dev] HEADER...   objects rebuilt per header
#   scripts/header_reach.sh [-C build/dev] --pages      core headers per page object
#   scripts/header_reach.sh [-C build/dev] --pages PATTERN
#                                   the page objects whose core headers match PATTERN
#
# HEADER is a path from the repository's root (core/fsq/fsq_engine.h). The
# tree must be built: an object not compiled yet has no dependencies logged.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=build/dev
if [[ ${1:-} == -C ]]; then
  build=$2
  shift 2
fi
if [[ $# -eq 0 ]]; then
  sed -n '2,12s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"
  exit 2
fi
[[ -f $build/build.ninja ]] || { echo "header_reach: no ninja build in $build" >&2; exit 1; }

# One line per object and dependency: "object<TAB>header", the header's path
# from the repository's root (system headers dropped).
deps() {
  ninja -C "$build" -t deps | awk -v root="$(pwd)/" '
    /^[^ ].*: #deps/ { object = $1; sub(/:$/, "", object); next }
    /^    / { path = $1
              sub(/^(\.\.\/)+/, "", path)
              if (index(path, root) == 1) path = substr(path, length(root) + 1)
              if (path ~ /^(core|desktop)\//) print object "\t" path }'
}

kind_of() {  # an object's share: tests, pages or program
  awk -F'\t' '{ kind = $1 ~ /(^|\/)tests\/CMakeFiles\// ? "tests" \
                     : $1 ~ /keldrin_desktop\.dir\/pages\// ? "pages" : "program"
               print kind "\t" $0 }'
}

if [[ $1 == --pages ]]; then
  pattern=${2:-}
  deps | kind_of | awk -F'\t' -v pattern="$pattern" '
    $1 == "pages" && $3 ~ /^core\// { count[$2]++; if (pattern != "" && $3 ~ pattern) hit[$2] = hit[$2] " " $3 }
    END {
      for (o in count) {
        if (pattern == "") printf "%4d %s\n", count[o], o
        else if (o in hit) printf "%s:%s\n", o, hit[o]
      }
    }' | sort -k1,1nr -k2
  exit 0
fi

all=$(deps | kind_of)
printf '%-48s %8s %8s %8s %8s\n' header objects program pages tests
for header in "$@"; do
  awk -F'\t' -v header="$header" '
    $3 == header { seen[$2] = $1 }
    END {
      for (o in seen) { n++; by[seen[o]]++ }
      printf "%-48s %8d %8d %8d %8d\n", header, n, by["program"] + by["pages"], by["pages"], by["tests"]
    }' <<<"$all"
done
echo "(program counts the pages' objects too)"
