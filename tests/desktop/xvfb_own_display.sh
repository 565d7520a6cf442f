#!/bin/sh
# xvfb_own_display.sh SCREEN COMMAND [ARG]...: runs COMMAND in a virtual X
# server of its own and exits with its status. The server picks a free
# display itself (-displayfd, under the X lock files), so two started at
# once never share one, as two xvfb-run searches for a free number could.
screen="$1"
shift
dir="$(mktemp -d "${TMPDIR:-/tmp}/xvfb-own.XXXXXX")" || exit 70
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp 3>"$dir/display" >"$dir/server.log" 2>&1 &
server=$!
# The server writes its display number once it accepts connections.
while [ ! -s "$dir/display" ]; do
  if ! kill -0 "$server" 2>/dev/null; then
    echo "xvfb_own_display: the X server did not start:" >&2
    cat "$dir/server.log" >&2
    rm -rf "$dir"
    exit 71
  fi
  sleep 0.05
done
display="$(head -n 1 "$dir/display")"
DISPLAY=":$display" "$@"
status=$?
kill "$server" 2>/dev/null
wait "$server" 2>/dev/null
rm -rf "$dir"
exit "$status"
