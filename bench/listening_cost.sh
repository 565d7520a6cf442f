#!/usr/bin/env bash
# What a station listening all day costs: the real program (a Release
# build) with a private home, a private PulseAudio server whose null sink it
# hears, the radio started on one waveform or on all three, silence or pink
# noise at -23 dBFS played into the sink it hears. Over a window it reads
# /proc/PID/stat (the process) and /proc/PID/task/PID/schedstat (the window's
# thread, whose id is the process's, to the ns) and prints each as % of one
# core, the RSS at the start and the end of the window and its highest, and
# the pump's turn durations the program logs when it stops. The "sending"
# case listens on all three as "all" does while the station sends on FSQ:
# its presence every minute and a chat to a station that never answers,
# repeated as the chat's retries go, so the turns include those that key
# and transmit. The "arriving" case listens on all three while two far
# stations on the same sound server send to it: the program again on FSQ
# (its presence every minute and a chat) and keldrin_file_peer on HX48 (a
# file every 20 s), so a file arrives on HX48 while FSQ frames are decoded;
# the far stations hear what the program sends, so it answers both (its
# radio is claimed on FM, as an FSQ station answers on HX48 only there).
#
#   bench/listening_cost.sh [--seconds N] [--warmup N] [--program PATH]
#                           [--cases "stopped fsq fsq1 ax1200 hx48 all sending arriving direwolf fldigi floor"]
#                           [--noise "silence pink"] [--rounds N] [--load N] [--perf FILE]
#                           [--peer PATH] [--peer-cpus LIST] [--file-kb N] [--disk N]
#                           [--far "fsq hx48"] [--file-every N] [--unmapped] [--floor PATH]
#
# "fsq1" listens on FSQ on one slot. "direwolf" and "fldigi" measure the two
# programs a station would otherwise listen with, on the same private sound
# server and the same noise: direwolf on one 1200 baud channel at 48000 Hz,
# fldigi on FSQ-3 (set over its XML-RPC port once it runs; its window
# thread is its main thread, as the program's). A peer that is not
# installed is said so and its rows are left out (apt-get install fldigi).
# --rounds N runs every case N times, the cases one after another in each
# round, so that the programs alternate; after the last round a table gives
# each case's mean over the rounds, with every round's figure, and the two
# peers' sum when both ran.
#
# "floor" runs keldrin_timer_floor (--floor names it; found in build/bench
# otherwise): a window of the program's size with the pump's 20 ms timer and
# an empty slot, on the same X server, so its window thread is what the
# timer's wakes alone cost there, the floor under the program's.
#
# --load N runs N busy loops beside the program (2 x the cores doubles the
# machine's load); --perf FILE records the window's thread with perf for
# the window of the last case; --peer names keldrin_file_peer (found in
# build/bench otherwise), --peer-cpus runs the far stations on those cores
# (taskset's list) so they do not share the measured program's, --file-kb
# sizes the file (4); --disk N runs N writers beside it that each write
# 64 MB to a file beside the homes and sync it, over and over, so the
# program's own writes and syncs wait on a busy disk. --far names the far
# stations of "arriving" that run (both by default; "hx48" alone leaves the
# FSQ station's traffic off the HX48 bursts), --file-every N sends a file
# every N s (20; longer than the window sends one). --unmapped takes the
# program's windows off the screen (unmapped, as a window system does with a
# minimised one) after the warm-up's first second, so the window measured
# is one nobody sees.
# Needs pulseaudio, pacat, sox and Xvfb (or KELDRIN_BENCH_QPA=offscreen;
# fldigi needs Xvfb), python3 for fldigi's XML-RPC, and xdotool for
# --unmapped (and, on the X server, to see the "stopped" case's window).

set -u

seconds=60
warmup=15
program=""
cases="stopped fsq ax1200 hx48 all"
noises="silence pink"
load=0
perf_out=""
peer=""
peer_cpus=""
file_kb=4
disk=0
far_stations="fsq hx48"
file_every=20
rounds=1
unmapped=""
floor=""
here=$(cd "$(dirname "$0")/.." && pwd)

while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --warmup) warmup=$2; shift 2 ;;
    --program) program=$2; shift 2 ;;
    --cases) cases=$2; shift 2 ;;
    --noise) noises=$2; shift 2 ;;
    --load) load=$2; shift 2 ;;
    --perf) perf_out=$2; shift 2 ;;
    --peer) peer=$2; shift 2 ;;
    --peer-cpus) peer_cpus=$2; shift 2 ;;
    --file-kb) file_kb=$2; shift 2 ;;
    --disk) disk=$2; shift 2 ;;
    --far) far_stations=$2; shift 2 ;;
    --file-every) file_every=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --unmapped) unmapped=1; shift ;;
    --floor) floor=$2; shift 2 ;;
    -h|--help) sed -n '2,58p' "$0"; exit 0 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done

if [ -z "$program" ]; then
  for p in "$here/build/release/desktop/keldrin" "$here/build/release/bin/keldrin" "$here/build/release/keldrin"; do
    [ -x "$p" ] && program=$p && break
  done
fi
needs_program=0
for c in $cases; do
  case "$c" in direwolf|fldigi|floor) ;; *) needs_program=1 ;; esac
done
if [ "$needs_program" = 1 ] && { [ -z "$program" ] || [ ! -x "$program" ]; }; then
  echo "no program: build the Release keldrin or pass --program" >&2
  exit 2
fi
[ -n "$program" ] || program=keldrin
# The peers that are not here: said once, and their rows left out.
kept_cases=""
for c in $cases; do
  if [ "$c" = direwolf ] && ! command -v direwolf > /dev/null; then
    echo "direwolf is not installed (apt-get install direwolf): its rows are left out" >&2
    continue
  fi
  if [ "$c" = fldigi ] && ! command -v fldigi > /dev/null; then
    echo "fldigi is not installed (apt-get install fldigi): its rows are left out" >&2
    continue
  fi
  if [ "$c" = floor ]; then
    [ -n "$floor" ] || floor="$here/build/bench/bench/keldrin_timer_floor"
    if [ ! -x "$floor" ]; then
      echo "no floor: build keldrin_timer_floor or pass --floor; its rows are left out" >&2
      continue
    fi
  fi
  kept_cases="$kept_cases $c"
done
cases=$kept_cases
case " $cases " in
  *" arriving "*)
    [ -n "$peer" ] || peer="$here/build/bench/bench/keldrin_file_peer"
    [ -x "$peer" ] || { echo "no far station: build keldrin_file_peer or pass --peer" >&2; exit 2; } ;;
esac
for tool in pulseaudio pacat pactl sox; do
  command -v "$tool" > /dev/null || { echo "$tool is not installed" >&2; exit 2; }
done
qpa=${KELDRIN_BENCH_QPA:-xcb}
if [ "$qpa" = xcb ] && ! command -v Xvfb > /dev/null; then qpa=offscreen; fi
case " $cases " in
  *" fldigi "*)
    if ! command -v Xvfb > /dev/null || ! command -v python3 > /dev/null; then
      echo "fldigi needs Xvfb and python3: its rows are left out" >&2
      cases=$(echo "$cases" | sed 's/\bfldigi\b//g')
    fi ;;
esac
peer_x=""
case " $cases " in *" fldigi "*) peer_x=1 ;; esac

work=$(mktemp -d /tmp/klc-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2> /dev/null; done
  # A case cut short: its program, sound server and noise too.
  local left
  left=$(jobs -p)
  [ -z "$left" ] || kill $left 2> /dev/null
  wait 2> /dev/null
  [ -n "${KELDRIN_BENCH_KEEP_WORK:-}" ] || rm -rf "$work"
}
# Ctrl+C or SIGTERM ends the run; cleaning up alone would go on to the next case.
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

hz=$(getconf CLK_TCK)
page_kb=$(( $(getconf PAGESIZE) / 1024 ))

# utime + stime in clock ticks of a /proc stat file (the command may hold
# spaces, so the fields are counted after its closing parenthesis).
ticks() { sed 's/.*) //' "$1" 2> /dev/null | awk '{print $12 + $13}'; }
# A thread's time on a core in ns (schedstat's first field): the window's
# thread at 0.3 % of a core runs 9 clock ticks in 30 s, so counted in ticks
# one either way would move its figure by a tenth. From its ticks where the
# kernel keeps no schedstat, not as a zero.
run_ns() {
  local ns t
  ns=$(awk '{print $1}' "/proc/$1/task/$2/schedstat" 2> /dev/null)
  if [ -z "$ns" ]; then
    t=$(ticks "/proc/$1/task/$2/stat")
    [ -n "$t" ] && ns=$(( t * 1000000000 / hz ))
  fi
  echo "$ns"
}
rss_mb() { awk -v p="$page_kb" '{printf "%.1f", $2 * p / 1024}' "/proc/$1/statm" 2> /dev/null; }

# Pink noise at -23 dBFS RMS, 30 s looped; silence is played as zeros.
noise_raw="$work/pink.raw"
sox -q -n -r 48000 -c 1 -b 16 -e signed -t raw "$work/pink0.raw" synth 30 pinknoise
rms=$(sox -t raw -r 48000 -c 1 -b 16 -e signed "$work/pink0.raw" -n stats 2>&1 | awk '/RMS lev dB/ {print $4}')
gain=$(awk -v r="$rms" 'BEGIN {printf "%.2f", -23 - r}')
sox -q -t raw -r 48000 -c 1 -b 16 -e signed "$work/pink0.raw" -t raw "$noise_raw" gain "$gain"

# Busy loops beside the program.
for _ in $(seq 1 "$load"); do
  (while :; do :; done) &
  pids+=($!)
done

# Writers beside the program, on the file system its homes are on.
for n in $(seq 1 "$disk"); do
  (while :; do dd if=/dev/zero of="$work/disk-$n.bin" bs=1M count=64 conv=fsync status=none; done) &
  pids+=($!)
done

display=""
if [ "$qpa" = xcb ] || [ -n "$peer_x" ]; then
  Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp 3> "$work/display" > /dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  display=":$(head -n 1 "$work/display")"
fi

# The profile keys of each case; every case but "all" listens on its own
# waveform only.
profile_keys() {
  case "$1" in
    stopped|all) ;;
    # Its radio is on FM: on FSQ with no claim the station takes itself to be
    # on HF, where it never answers on HX48, and no file could complete.
    arriving) echo "multi_receive/fsq_radio_on_fm=true" ;;
    sending|far-fsq) echo "station/sounding_min=1" ;;
    far-hx48) printf '%s\n' "radio/provider_id=native.hx48" "radio/technology=2" ;;
    fsq) echo "multi_receive/other_waveforms=off" ;;
    # One slot, as a program that listens on one FSQ channel does.
    fsq1) printf '%s\n' "multi_receive/other_waveforms=off" "radio/plan_mode=0" ;;
    ax1200) printf '%s\n' "multi_receive/other_waveforms=off" "radio/provider_id=native.ax1200" \
      "radio/technology=1" "ax1200/link_kind=0" ;;
    hx48) printf '%s\n' "multi_receive/other_waveforms=off" "radio/provider_id=native.hx48" "radio/technology=2" ;;
  esac
}

# A station's private home under $1: callsign $2, the profile keys of case $3.
station_home() {
  local dir=$1 call=$2 keys=$3
  mkdir -p "$dir/home/.local/share/Keldrin/Keldrin/profiles/home" "$dir/home/.config" "$dir/run" "$dir/pulse" \
    "$dir/docs"
  chmod 700 "$dir/run"
  local ini="$dir/home/.local/share/Keldrin/Keldrin/profiles/home/tandrel.ini"
  {
    echo "[station]"
    echo "mycall=$call"
    echo "onboarding_version=4"
    echo "[updates]"
    echo "question_answered=true"
  } > "$ini"
  local kv section key
  while IFS= read -r kv; do
    [ -n "$kv" ] || continue
    section=${kv%%/*}
    key=${kv#*/}
    printf '[%s]\n%s\n' "$section" "$key" >> "$ini"
  done < <(profile_keys "$keys")
}

# The sound card of the station whose home is under $1: it plays into sink $3
# and hears $4 on the server at socket $2.
station_alsa() {
  cat > "$1/alsa.conf" << EOF
pcm.!default { type asym playback.pcm "keldrin_rig_out" capture.pcm "keldrin_rig_in" }
pcm.keldrin_rig_out { type pulse server "unix:$2" device "$3" }
pcm.keldrin_rig_in { type pulse server "unix:$2" device "$4" }
ctl.!default { type pulse server "unix:$2" }
EOF
}

# Runs a station program (the rest of the arguments) on the home under $1,
# its output to $2, in the place of the shell it is called in (run it with &).
station_run() {
  local dir=$1 log=$2
  shift 2
  exec env -u DBUS_SESSION_BUS_ADDRESS -u QT_QPA_PLATFORM HOME="$dir/home" XDG_DATA_HOME="$dir/home/.local/share" \
    XDG_CONFIG_HOME="$dir/home/.config" XDG_RUNTIME_DIR="$dir/run" KELDRIN_TEST_DOCUMENTS="$dir/docs" \
    ALSA_CONFIG_PATH="$dir/alsa.conf" JACK_NO_START_SERVER=1 DISPLAY="$display" \
    ${KELDRIN_BENCH_QPA:+QT_QPA_PLATFORM=$KELDRIN_BENCH_QPA} \
    "$@" > "$log" 2>&1
}

# direwolf's configuration under $1: one 1200 baud channel on the sound
# card's default device (the private server's sinks), no network ports.
direwolf_conf() {
  cat > "$1/direwolf.conf" << EOF
ADEVICE default
ARATE 48000
ACHANNELS 1
CHANNEL 0
MYCALL N0BNC
MODEM 1200
AGWPORT 0
KISSPORT 0
EOF
}

# fldigi's configuration under $1: PulseAudio at socket $2 (whose default
# source is what the program hears), FSQ at 3 baud, XML-RPC on port $3 of
# the loopback only; everything else as fldigi sets it.
fldigi_conf() {
  mkdir -p "$1/fldigi"
  cat > "$1/fldigi/fldigi_def.xml" << EOF
<FLDIGI_DEFS>
<CONFIRMEXIT>0</CONFIRMEXIT>
<MYCALL>N0BNC</MYCALL>
<AUDIOIO>2</AUDIOIO>
<PULSESERVER>unix:$2</PULSESERVER>
<FSQBAUD>3</FSQBAUD>
<XMLRPC_ADDRESS>127.0.0.1</XMLRPC_ADDRESS>
<XMLRPC_PORT>$3</XMLRPC_PORT>
</FLDIGI_DEFS>
EOF
}

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# True once fldigi at port $1 runs FSQ (asked for when it runs another mode).
fldigi_fsq() {
  python3 - "$1" << 'EOF' 2> /dev/null
import sys, xmlrpc.client
s = xmlrpc.client.ServerProxy("http://127.0.0.1:%s" % sys.argv[1])
if s.modem.get_name() != "FSQ":
    s.modem.set_by_name("FSQ")
sys.exit(0 if s.modem.get_name() == "FSQ" else 1)
EOF
}

# Whether the program $1 (home under $2) has its window up: on the X server
# a visible window of its own; offscreen (or without xdotool) its profile
# open, the lock it holds while it runs.
window_up() {
  if [ "$qpa" = xcb ] && [ -n "$display" ] && command -v xdotool > /dev/null; then
    [ -n "$(DISPLAY="$display" xdotool search --onlyvisible --pid "$1" 2> /dev/null)" ]
  else
    [ -e "$2/home/.local/share/Keldrin/Keldrin/profiles/home/tandrel.lock" ]
  fi
}

# Whether a program hears the sound server at socket $1 (at rate $2 when given).
hears() { PULSE_SERVER="unix:$1" pactl list short source-outputs 2> /dev/null | grep -q "${2:-.}"; }

results="$work/results"
: > "$results"

run_case() {
  local name=$1 noise=$2 round=${3:-1}
  local dir="$work/$name-$noise-$round"
  local log="$work/$name-$noise-$round.log"
  station_home "$dir" N0BNC "$name"

  # The private sound server: the program plays into keldrin_a and hears the
  # monitor of keldrin_b, where the noise goes.
  local socket="$dir/run/native"
  printf 'load-module module-native-protocol-unix auth-anonymous=1 socket=%s\n%s\n%s\n' "$socket" \
    "load-module module-null-sink sink_name=keldrin_a rate=48000 channels=1" \
    "load-module module-null-sink sink_name=keldrin_b rate=48000 channels=1" > "$dir/rig.pa"
  # For the peers, which open the server's defaults.
  printf '%s\n' "set-default-sink keldrin_a" "set-default-source keldrin_b.monitor" >> "$dir/rig.pa"
  HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" PULSE_RUNTIME_PATH="$dir/pulse" DBUS_SESSION_BUS_ADDRESS= \
    pulseaudio -n -F "$dir/rig.pa" --daemonize=no --exit-idle-time=-1 --disallow-exit=1 --use-pid-file=no \
    --log-target=stderr > "$dir/pulse.log" 2>&1 &
  local pulse=$!
  local i
  for i in $(seq 1 200); do
    PULSE_SERVER="unix:$socket" HOME="$dir/home" pactl list short sinks 2> /dev/null | grep -q keldrin_b && break
    sleep 0.1
  done
  station_alsa "$dir" "$socket" keldrin_a keldrin_b.monitor
  # One process plays: killing it ends the noise.
  local player
  if [ "$noise" = pink ]; then
    # sox ends on the broken pipe once pacat is gone.
    sox -q -V0 -t raw -r 48000 -c 1 -b 16 -e signed "$noise_raw" -t raw - repeat 100000 2> /dev/null |
      PULSE_SERVER="unix:$socket" HOME="$dir/home" pacat --playback --device=keldrin_b --rate=48000 --channels=1 \
        --format=s16le --raw > /dev/null 2>&1 &
    player=$!
  else
    PULSE_SERVER="unix:$socket" HOME="$dir/home" pacat --playback --device=keldrin_b --rate=48000 --channels=1 \
      --format=s16le --raw < /dev/zero > /dev/null 2>&1 &
    player=$!
  fi

  local args=()
  [ "$name" = stopped ] || args=(--test-chat N0PEER "")
  [ "$name" = sending ] && args=(--test-chat N0PEER "Listening bench: are you there?")
  [ "$name" = arriving ] && args=(--test-chat N0FSQ "")
  local pid port="" started=""
  case "$name" in
    direwolf)
      direwolf_conf "$dir"
      station_run "$dir" "$log" direwolf -c "$dir/direwolf.conf" -t 0 &
      pid=$! ;;
    floor)
      station_run "$dir" "$log" "$floor" &
      pid=$! ;;
    fldigi)
      port=$(free_port)
      fldigi_conf "$dir" "$socket" "$port"
      station_run "$dir" "$log" fldigi --home-dir "$dir/home/" --config-dir "$dir/fldigi/" \
        --xmlrpc-server-address 127.0.0.1 --xmlrpc-server-port "$port" &
      pid=$! ;;
    *)
      station_run "$dir" "$log" "$program" "${args[@]}" &
      pid=$! ;;
  esac

  # Until the radio runs (or the window is up when it stays stopped; a peer
  # hears the server, fldigi on FSQ at its rate), then the warm-up.
  for i in $(seq 1 600); do
    kill -0 "$pid" 2> /dev/null || break
    case "$name" in
      stopped) window_up "$pid" "$dir" && started=1 ;;
      direwolf) hears "$socket" && started=1 ;;
      floor) grep -q "timer-floor started" "$log" && started=1 ;;
      fldigi) fldigi_fsq "$port" && hears "$socket" 12000Hz && started=1 ;;
      *) grep -q "test-chat started" "$log" && started=1
        grep -q "test-chat FAILED" "$log" && break ;;
    esac
    [ -n "$started" ] && break
    sleep 0.1
  done
  if [ -z "$started" ] || ! kill -0 "$pid" 2> /dev/null; then
    echo "$name $noise: the program did not start listening:" >&2
    tail -n 20 "$log" >&2
    kill "$pid" "$player" "$pulse" 2> /dev/null
    wait "$pid" "$player" "$pulse" 2> /dev/null
    return 1
  fi
  # The far stations, once the program listens: they play where the noise
  # goes and hear what the program plays.
  local far=()
  if [ "$name" = arriving ]; then
    local pin=()
    [ -n "$peer_cpus" ] && pin=(taskset -c "$peer_cpus")
    if [[ " $far_stations " == *" fsq "* ]]; then
      station_home "$dir/far-fsq" N0FSQ far-fsq
      station_alsa "$dir/far-fsq" "$socket" keldrin_b keldrin_a.monitor
      station_run "$dir/far-fsq" "$work/$name-$noise-far-fsq.log" "${pin[@]}" "$program" \
        --test-chat N0BNC "Listening bench: a chat while a file comes in" &
      far+=($!)
    fi
    if [[ " $far_stations " == *" hx48 "* ]]; then
      station_home "$dir/far-hx48" N0HXF far-hx48
      station_alsa "$dir/far-hx48" "$socket" keldrin_b keldrin_a.monitor
      head -c $(( file_kb * 1024 )) /dev/urandom > "$dir/far-hx48/docs/survey.bin"
      station_run "$dir/far-hx48" "$work/$name-$noise-far-hx48.log" "${pin[@]}" "$peer" N0BNC \
        "$dir/far-hx48/docs/survey.bin" "$file_every" &
      far+=($!)
    fi
  fi
  if [ -n "$unmapped" ] && [ -n "$display" ]; then
    sleep 1
    local win
    for win in $(DISPLAY="$display" xdotool search --pid "$pid" 2> /dev/null); do
      DISPLAY="$display" xdotool windowunmap "$win" 2> /dev/null
    done
  fi
  sleep "$warmup"

  local perf_pid="" perf_scope=-t
  [ -n "${KELDRIN_BENCH_PERF_ALL:-}" ] && perf_scope=-p
  if [ -n "$perf_out" ]; then
    perf record ${KELDRIN_BENCH_PERF_ARGS:--F 499} "$perf_scope" "$pid" -o "$perf_out" -- sleep "$seconds" > /dev/null 2>&1 &
    perf_pid=$!
  fi
  local p0 t0 w0 r0 rmax r now tid
  declare -A th0=()
  for tid in $(ls "/proc/$pid/task"); do th0[$tid]=$(ticks "/proc/$pid/task/$tid/stat"); done
  p0=$(ticks "/proc/$pid/stat")
  t0=$(run_ns "$pid" "$pid")
  w0=$(date +%s.%N)
  r0=$(rss_mb "$pid")
  rmax=$r0
  local end=$(( $(date +%s) + seconds ))
  while [ "$(date +%s)" -lt "$end" ] && kill -0 "$pid" 2> /dev/null; do
    sleep 1
    r=$(rss_mb "$pid")
    [ -n "$r" ] && rmax=$(awk -v a="$rmax" -v b="$r" 'BEGIN {print (b > a) ? b : a}')
  done
  local p1 t1 w1 r1
  p1=$(ticks "/proc/$pid/stat")
  t1=$(run_ns "$pid" "$pid")
  w1=$(date +%s.%N)
  r1=$(rss_mb "$pid")
  # The busiest threads of the window, for telling the receivers' workers,
  # the sound card's thread and the window's apart.
  local busiest=""
  if [ -n "${KELDRIN_BENCH_THREADS:-}" ]; then
    busiest=$(for tid in $(ls "/proc/$pid/task"); do
      echo "$(( $(ticks "/proc/$pid/task/$tid/stat") - ${th0[$tid]:-0} )) $(cat "/proc/$pid/task/$tid/comm")/$tid"
    done | sort -rn | head -n 6 | awk -v hz="$hz" -v s="$seconds" '{printf "%s %.1f%%  ", $2, 100 * $1 / hz / s}')
  fi
  # A thread beside the window's that ran over a fifth of a core: its stack,
  # to tell what it is.
  if [ -n "${KELDRIN_BENCH_THREADS:-}" ] && command -v gdb > /dev/null; then
    local busy
    busy=$(for tid in $(ls "/proc/$pid/task"); do
      [ "$tid" = "$pid" ] && continue
      echo "$(( $(ticks "/proc/$pid/task/$tid/stat") - ${th0[$tid]:-0} )) $tid"
    done | sort -rn | awk -v hz="$hz" -v s="$seconds" 'NR == 1 && $1 / hz / s > 0.2 {print $2}')
    if [ -n "$busy" ]; then
      echo "         busy thread $busy:" >&2
      timeout 60 gdb -p "$busy" -batch -ex "bt 25" 2> /dev/null | grep '^#' | head -n 25 | sed 's/^/           /' >&2
    fi
  fi
  [ -n "$perf_pid" ] && wait "$perf_pid"

  local f
  for f in "${far[@]}"; do kill -TERM "$f" 2> /dev/null; done
  kill -TERM "$pid" 2> /dev/null
  # The program closes its stores and its radio; a peer has nothing to keep.
  local grace=300
  case "$name" in direwolf|fldigi|floor) grace=30 ;; esac
  for i in $(seq 1 "$grace"); do kill -0 "$pid" 2> /dev/null || break; sleep 0.1; done
  for f in "${far[@]}"; do kill -KILL "$f" 2> /dev/null; wait "$f" 2> /dev/null; done
  kill -KILL "$pid" 2> /dev/null
  wait "$pid" 2> /dev/null
  kill "$player" "$pulse" 2> /dev/null
  wait "$player" "$pulse" 2> /dev/null

  local turns stalls
  turns=$(grep -o "pump turns since the radio started: .*" "$log" | tail -n 1 | sed 's/.*started: //')
  # One line a stall: the watchdog's account of the same gap begins alike.
  stalls=$(grep -c "pump stalled [0-9]* ms (timer" "$log")
  case "$name" in direwolf|fldigi) turns="none (a peer)" ;; floor) turns="none (the floor)" ;; esac
  awk -v name="$name" -v noise="$noise" -v p0="$p0" -v p1="$p1" -v t0="$t0" -v t1="$t1" -v w0="$w0" -v w1="$w1" \
    -v hz="$hz" -v r0="$r0" -v r1="$r1" -v rmax="$rmax" -v turns="${turns:-no turns logged}" -v stalls="$stalls" \
    -v results="$results" \
    'BEGIN {
      wall = w1 - w0
      cpu = 100 * (p1 - p0) / hz / wall
      window = 100 * (t1 - t0) / 1e9 / wall
      printf "%-8s %-8s process %5.2f %%  window thread %5.2f %%  RSS %s -> %s MB (max %s)  stalls %d  turns: %s\n",
        name, noise, cpu, window, r0, r1, rmax, stalls, turns
      printf "%s %s %.3f %.3f %s %s\n", name, noise, cpu, window, r1, rmax >> results
    }'
  if [ "$name" = arriving ]; then
    local arrived
    arrived=$(grep -h '"incoming":true' "$dir/home/.local/share/Keldrin/Keldrin/profiles/home/zvk_file_history.jsonl" \
      2> /dev/null | grep '"status":"completed"' | grep -o '"id":"[^"]*"' | sort -u | wc -l)
    echo "         far stations: $(cat "$work/$name-$noise-far-hx48.log" 2> /dev/null | grep -c "file-peer sent") files sent," \
      "$arrived arrived; the chat: $(grep -so "test-chat [a-zA-Z]*" "$work/$name-$noise-far-fsq.log" | tail -n 1)"
  fi
  if [ -n "${KELDRIN_BENCH_KEEP:-}" ]; then
    mkdir -p "$KELDRIN_BENCH_KEEP"
    cp "$work/$name-$noise"*.log "$KELDRIN_BENCH_KEEP/"
  fi
  if [ -n "$busiest" ]; then echo "         threads: $busiest"; fi
}

echo "# $(basename "$program"), ${seconds} s windows after ${warmup} s, QPA $qpa, $load busy loops, $disk disk writers," \
  "load $(cut -d ' ' -f 1-3 /proc/loadavg), $(nproc) cores"
status=0
for r in $(seq 1 "$rounds"); do
  [ "$rounds" -gt 1 ] && echo "# round $r of $rounds, load $(cut -d ' ' -f 1-3 /proc/loadavg)"
  for c in $cases; do
    for n in $noises; do
      run_case "$c" "$n" "$r" || status=1
    done
  done
done

# The table: each case's mean over the rounds (every round's figure after
# it), a peer's window thread its main thread's; the peers' sum when both ran.
echo
echo "| program | noise | CPU, % of a core | window thread | RSS MB (end, highest) | rounds |"
echo "|---|---|---|---|---|---|"
awk '
  function label(n) {
    if (n == "direwolf") return "direwolf, one channel, 1200 baud"
    if (n == "fldigi") return "fldigi, FSQ-3"
    if (n == "floor") return "Qt window, a 20 ms timer alone"
    if (n == "all") return "Keldrin, all three waveforms"
    if (n == "fsq") return "Keldrin, FSQ only (every slot)"
    if (n == "fsq1") return "Keldrin, FSQ only, one slot"
    if (n == "ax1200") return "Keldrin, AX1200 only"
    if (n == "hx48") return "Keldrin, HX48 only"
    return "Keldrin, " n
  }
  {
    key = $1 " " $2
    if (!(key in count)) order[++keys] = key
    count[key]++; cpu[key] += $3; win[key] += $4; rss[key] = $5; top[key] = ($6 > top[key]) ? $6 : top[key]
    each[key] = each[key] (count[key] > 1 ? ", " : "") sprintf("%.2f", $3)
  }
  END {
    for (i = 1; i <= keys; i++) {
      k = order[i]; split(k, part, " ")
      w = (part[1] == "direwolf") ? "-" : sprintf("%.2f", win[k] / count[k])
      printf "| %s | %s | %.2f | %s | %s, %s | %s |\n", label(part[1]), part[2], cpu[k] / count[k], w, rss[k], top[k], each[k]
      if (part[1] == "direwolf" || part[1] == "fldigi") {
        peers[part[2]] += cpu[k] / count[k]; peer_rss[part[2]] += rss[k]; peer_n[part[2]]++
      }
    }
    for (n in peer_n)
      if (peer_n[n] == 2) printf "| fldigi + direwolf | %s | %.2f | | %.1f | |\n", n, peers[n], peer_rss[n]
  }' "$results"
exit $status
