#!/usr/bin/env bash
# What a large history holds in memory: the real program started, radio off,
# on a private home whose profile holds a copy of a history file, its VmRSS
# read every 5 s once the profile is open; then SIGTERM, and the copy checked
# with sqlite3 against the original (rows, body length sum, sources,
# integrity_check), so that nothing was lost on the way.
#
#   bench/history_rss.sh --program PATH (--history FILE | --rows N --maker PATH)
#                        [--seconds N]
#
# --rows N fills a new history of N rows with keldrin_make_history (--maker)
# first. The figure to compare is the settled RSS, the last samples.

set -u

program=""
history=""
rows=""
maker=""
seconds=60

while [ $# -gt 0 ]; do
  case "$1" in
    --program) program=$2; shift 2 ;;
    --history) history=$2; shift 2 ;;
    --rows) rows=$2; shift 2 ;;
    --maker) maker=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done

if [ -z "$program" ] || [ ! -x "$program" ]; then
  echo "no program: pass --program" >&2
  exit 2
fi
command -v sqlite3 > /dev/null || { echo "sqlite3 is not installed" >&2; exit 2; }

work=$(mktemp -d /tmp/khr-XXXXXX)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2> /dev/null
  wait 2> /dev/null
  [ -n "${KELDRIN_BENCH_KEEP_WORK:-}" ] || rm -rf "$work"
}
# Ctrl+C or SIGTERM ends the run; cleaning up alone would go on measuring.
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ -z "$history" ]; then
  if [ -z "$rows" ] || [ -z "$maker" ] || [ ! -x "$maker" ]; then
    echo "pass --history, or --rows with --maker" >&2
    exit 2
  fi
  history="$work/made.sqlite"
  QT_QPA_PLATFORM=offscreen "$maker" "$history" "$rows" || exit 1
fi

profile="$work/home/.local/share/Keldrin/Keldrin/profiles/home"
mkdir -p "$profile" "$work/home/.config" "$work/run" "$work/docs"
chmod 700 "$work/run"
cp "$history" "$profile/history.sqlite"
printf '[station]\nmycall=N0BNC\nonboarding_version=4\n[updates]\nquestion_answered=true\n' > "$profile/tandrel.ini"
# No sound card: the radio stays off.
printf 'pcm.!default { type hw card 97 }\nctl.!default { type hw card 97 }\n' > "$work/alsa.conf"

env -u DBUS_SESSION_BUS_ADDRESS HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" \
  XDG_CONFIG_HOME="$work/home/.config" XDG_RUNTIME_DIR="$work/run" KELDRIN_TEST_DOCUMENTS="$work/docs" \
  ALSA_CONFIG_PATH="$work/alsa.conf" QT_QPA_PLATFORM=offscreen TZ=UTC "$program" > "$work/log" 2>&1 &
pid=$!
start=$(date +%s)
# Offscreen there is no window to see: the profile is open once the
# program holds its lock, and the history is read in from there.
for _ in $(seq 1 1200); do
  [ -e "$profile/tandrel.lock" ] && break
  kill -0 "$pid" 2> /dev/null || break
  sleep 0.5
done
if ! kill -0 "$pid" 2> /dev/null; then
  echo "the program ended:" >&2
  tail -n 20 "$work/log" >&2
  exit 1
fi
echo "profile open after $(( $(date +%s) - start )) s"
samples=""
for _ in $(seq 1 $(( seconds / 5 ))); do
  sleep 5
  samples="$samples $(awk '/^VmRSS/ {printf "%.0f", $2 / 1024}' "/proc/$pid/status")"
done
echo "VmRSS MB every 5 s:$samples"
kill -TERM "$pid"
wait "$pid"
echo "exit status $?"
pid=""
query='SELECT count(*), sum(length(body)), count(source) FROM messages'
before=$(sqlite3 "$history" "$query")
after=$(sqlite3 "$profile/history.sqlite" "$query")
echo "rows, body length sum, sources: before $before, after $after"
echo "integrity_check: $(sqlite3 "$profile/history.sqlite" 'PRAGMA integrity_check')"
[ "$before" = "$after" ] || { echo "the history changed" >&2; exit 1; }
