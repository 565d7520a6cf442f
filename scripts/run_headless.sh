#!/usr/bin/env bash
# run_headless.sh PROGRAM [ARG]...: runs PROGRAM in a virtual X server, for
# a machine with no desktop session (scripts/run.sh starts it so there), and
# exits with its status.
#
# Ctrl+C reaching xvfb-run makes it stop its server at once, while the
# program is still closing, whose close then ends on "The X11 connection
# broke" with its history and radio not closed; SIGTERM ends xvfb-run alone
# and leaves the program running unseen. So xvfb-run runs as a job of its
# own, which neither reaches: this script passes them to the program, which
# closes as from its close button, and the server stops after it.
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: $0 PROGRAM [ARG]..." >&2; exit 2; }
pid_file=$(mktemp)
trap 'rm -f "$pid_file"' EXIT
set -m
xvfb-run -a bash -c 'echo $$ > "$0"; exec "$@"' "$pid_file" "$@" &
screen_job=$!
set +m

pass_signal() {
  local pid
  pid=$(cat "$pid_file" 2> /dev/null || true)
  if [ -n "$pid" ]; then
    kill -"$1" "$pid" 2> /dev/null || true
  else
    # Not started yet: nothing to close, the job ends as it is.
    kill -"$1" -- -"$screen_job" 2> /dev/null || true
  fi
}
trap 'pass_signal INT' INT
trap 'pass_signal TERM' TERM

# A signal ends a wait early; the job's own end ends the loop, and bash
# keeps its status for the last wait.
while kill -0 "$screen_job" 2> /dev/null; do
  wait "$screen_job" || true
done
status=0
wait "$screen_job" || status=$?
exit "$status"
