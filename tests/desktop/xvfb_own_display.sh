#!/bin/sh
# xvfb_own_display.sh SCREEN COMMAND [ARG]...: runs COMMAND in a virtual X
# server of its own and exits with its status. The server picks a free
# display itself (-displayfd), so two started at once never share one, as
# two xvfb-run searches for a free number could. A server that names its
# display but takes no connections is replaced (three tries), and what a
# server printed is shown on stderr when it failed or ended early.
screen="$1"
shift
dir="$(mktemp -d "${TMPDIR:-/tmp}/xvfb-own.XXXXXX")" || exit 70

# Whether a client gets into the server on $display; yes where xdpyinfo
# is missing and nothing can tell.
client_gets_in() {
  command -v xdpyinfo >/dev/null 2>&1 || return 0
  xdpyinfo -display ":$display" >/dev/null 2>&1
}

# Starts a server; sets $server and $display, or returns 1.
start_server() {
  rm -f "$dir/display"
  Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp 3>"$dir/display" >"$dir/server.log" 2>&1 &
  server=$!
  # The server writes its display number once it accepts connections.
  while [ ! -s "$dir/display" ]; do
    kill -0 "$server" 2>/dev/null || return 1
    sleep 0.05
  done
  display="$(head -n 1 "$dir/display")"
  # Checked from outside as well: a client must get in.
  tries=0
  while [ "$tries" -lt 100 ]; do
    client_gets_in && return 0
    kill -0 "$server" 2>/dev/null || return 1
    tries=$((tries + 1))
    sleep 0.1
  done
  return 1
}

show_log() {
  echo "xvfb_own_display: $1 (display :$display):" >&2
  cat "$dir/server.log" >&2
}

attempt=1
while ! start_server; do
  show_log "the X server did not start or took no connections, try $attempt"
  kill "$server" 2>/dev/null
  wait "$server" 2>/dev/null
  if [ "$attempt" -ge 3 ]; then
    rm -rf "$dir"
    exit 71
  fi
  attempt=$((attempt + 1))
done

DISPLAY=":$display" "$@"
status=$?
if ! kill -0 "$server" 2>/dev/null; then
  show_log "the X server ended during the run"
elif [ "$status" -ne 0 ]; then
  # A run that failed beside a live server: whether a client still gets in,
  # and what listens for the display, tell a refused display from the run's
  # own fault.
  echo "xvfb_own_display: the run ended $status, the server (pid $server) is alive on :$display" >&2
  if ! command -v xdpyinfo >/dev/null 2>&1; then
    :
  elif client_gets_in; then
    echo "xvfb_own_display: a client gets in" >&2
  else
    echo "xvfb_own_display: a client does not get in" >&2
  fi
  command -v ss >/dev/null 2>&1 && ss -xlp 2>/dev/null | grep "X11-unix/X$display " >&2
  ls -li "/tmp/.X11-unix/X$display" >&2 2>&1
  cat "$dir/server.log" >&2
fi
kill "$server" 2>/dev/null
wait "$server" 2>/dev/null
rm -rf "$dir"
exit "$status"
