#!/usr/bin/env bash
# End to end: sound played on the PC comes out of a real renderer.
#
#   scripts/e2e/harness.sh pulseaudio|pipewire PATH/TO/sonvelle [--keep]
#
# Stands up, in network namespaces of its own, a "pc" host (a private headless sound server and the
# real program with its dialog offscreen), a "renderer" host (gmediarender writing what it decodes
# to a file) and an "other" host, the three on one bridge. Then checks, from outside the program:
#   - the renderer is found and made current (it is asked for its volume), the sink goes to the
#     lowest step;
#   - a 1 kHz tone played on the PC is fetched from http://PC:8989/as.wav and what the renderer
#     decodes is that tone (frequency and level), while the sink stays at the lowest step;
#   - the tone stops: the renderer receives Stop a few seconds later, and nothing more while silent;
#     the tone starts again: it plays again;
#   - the "other" host cannot open /as.wav, the renderer's host can;
#   - the renderer is killed and started again mid-stream: playback resumes by itself;
#   - SIGTERM ends the program with exit code 0, the sink volume is back, nothing is left behind.
#
# Runs as root inside an isolated network namespace (scripts/ctest-isolated.sh; started elsewhere it
# makes one with unshare). Every wait is bounded; everything it started is ended in a trap. Exit
# status: 0 passed, 1 failed, 77 skipped (tools or rights missing). Figures are printed as
# "E2E-FIGURE name value" lines. With --keep the work folder (logs, decoded audio) is left in /tmp.
set -uo pipefail

kind=${1:-}
program=${2:-}
keep=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

case "$kind" in pulseaudio | pipewire) ;; *) echo "usage: $0 pulseaudio|pipewire PROGRAM [--keep]" >&2; exit 64 ;; esac
[ -x "$program" ] || { echo "e2e: program $program not found" >&2; exit 64; }
program=$(cd "$(dirname "$program")" && pwd)/$(basename "$program")

skip() { echo "e2e: SKIP: $*"; exit 77; }

[ -z "${SONVELLE_E2E_SKIP:-}" ] || skip "$SONVELLE_E2E_SKIP"

[ "$(id -u)" -eq 0 ] || skip "needs root (namespaces)"
for tool in ip ss gmediarender sox paplay pactl curl unshare; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

only_loopback() {
  local n
  n=$(awk -F: 'NR > 2 { gsub(/ /, "", $1); if ($1 != "lo") print $1 }' /proc/self/net/dev | wc -l)
  [ "$n" -eq 0 ]
}
if ! only_loopback; then
  [ -z "${SONVELLE_E2E_UNSHARED:-}" ] || { echo "e2e: not isolated after unshare" >&2; exit 1; }
  # Never on a real network: a private namespace with only loopback, /run/netns private too.
  exec env SONVELLE_E2E_UNSHARED=1 unshare --net --mount -- bash -c '
    ip link set lo up
    mount -t tmpfs tmpfs /run/netns 2>/dev/null || { mkdir -p /run/netns && mount -t tmpfs tmpfs /run/netns; }
    exec "$0" "$@"' "$0" "$@"
fi

# ---------------------------------------------------------------------------------------------
# State and teardown

T=$(mktemp -d /tmp/sonvelle-e2e.XXXXXX)
id="$$$RANDOM"
NS_PC=sv-pc-$id NS_R=sv-r-$id NS_O=sv-o-$id NS_SW=sv-sw-$id
PC_IP=10.77.0.1 R_IP=10.77.0.2 O_IP=10.77.0.3
UDN=5e2e0000-1111-2222-3333-$(printf '%012d' "$id" | tail -c 12)
program_pid="" renderer_pid="" tone_pid="" failed=0 finished=0
started_at=$(date +%s%3N)

now_ms() { date +%s%3N; }
elapsed() { echo "$(( ($(now_ms) - started_at) / 1000 ))s"; }
log() { echo "[$(elapsed)] $*"; }
fail() {
  echo "e2e: FAIL ($kind): $*"
  failed=1
  exit 1
}
pass() { log "ok: $*"; }
figure() { echo "E2E-FIGURE $kind.$1 $2"; }

alive() {  # running and not a zombie
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat:0:1}" != Z ]
}

# SIGTERM, up to $2 tenths of a second, then SIGKILL; reaps our own children.
end_process() {
  local pid=$1 n=${2:-50}
  [ -n "$pid" ] || return 0
  if alive "$pid"; then
    kill -TERM "$pid" 2>/dev/null
    while [ "$n" -gt 0 ] && alive "$pid"; do sleep 0.1; n=$((n - 1)); done
    if alive "$pid"; then
      kill -KILL "$pid" 2>/dev/null
      n=20
      while [ "$n" -gt 0 ] && alive "$pid"; do sleep 0.1; n=$((n - 1)); done
    fi
  fi
  wait "$pid" 2>/dev/null
  return 0
}

teardown() {
  end_process "$tone_pid" 20
  end_process "$program_pid" 150
  end_process "$renderer_pid" 30
  [ -f "$T/ss/pids" ] && "$root/scripts/soundserver.sh" stop "$T/ss" >/dev/null 2>&1
  local ns
  for ns in "$NS_PC" "$NS_R" "$NS_O" "$NS_SW"; do
    ip netns del "$ns" 2>/dev/null
  done
  tone_pid="" program_pid="" renderer_pid=""
}

on_exit() {
  local rc=$?
  trap - EXIT INT TERM
  teardown
  if [ $rc -ne 0 ] || [ "$failed" -ne 0 ]; then
    echo "--- logs ($T)"
    local f
    for f in "$T"/program.log "$T"/renderer*.log "$T"/ss/*.log; do
      [ -s "$f" ] || continue
      echo "--- $f (last lines)"
      tail -n 25 "$f"
    done
  fi
  if [ "$keep" = --keep ] || { [ $rc -ne 0 ] && [ "$finished" -eq 0 ] && [ -n "${SONVELLE_E2E_KEEP_FAILED:-}" ]; }; then
    echo "e2e: work folder kept: $T"
  else
    rm -rf "$T"
  fi
  exit $rc
}
trap on_exit EXIT
trap 'fail "interrupted"' INT TERM

# Waits up to $1 seconds for the command in the remaining arguments to succeed.
wait_for() {
  local limit=$1
  shift
  local deadline=$(( $(now_ms) + limit * 1000 ))
  while [ "$(now_ms)" -lt "$deadline" ]; do
    "$@" && return 0
    sleep 0.05
  done
  "$@"
}

# ---------------------------------------------------------------------------------------------
# The network: a bridge in a switch namespace, one veth per host.

setup_network() {
  ip netns add "$NS_SW" || fail "cannot create namespaces"
  ip -n "$NS_SW" link set lo up
  ip -n "$NS_SW" link add br0 type bridge || fail "no bridge support"
  ip -n "$NS_SW" link set br0 up
  local ns addr port
  for spec in "$NS_PC:$PC_IP:p-pc" "$NS_R:$R_IP:p-r" "$NS_O:$O_IP:p-o"; do
    IFS=: read -r ns addr port <<<"$spec"
    ip netns add "$ns" || fail "cannot create namespace $ns"
    ip -n "$ns" link set lo up
    ip link add eth0 netns "$ns" type veth peer name "$port" netns "$NS_SW" || fail "cannot create veth"
    ip -n "$NS_SW" link set "$port" master br0
    ip -n "$NS_SW" link set "$port" up
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.eth0.disable_ipv6=1
    ip -n "$ns" addr add "$addr/24" dev eth0
    ip -n "$ns" link set eth0 up
    ip -n "$ns" route add 239.0.0.0/8 dev eth0
  done
}

# ---------------------------------------------------------------------------------------------
# The PC: sound server, sink volume, tones, the program.

in_pc() { ip netns exec "$NS_PC" env "${pc_env[@]}" "$@"; }

start_sound_server() {
  local out rc
  out=$(ip netns exec "$NS_PC" "$root/scripts/soundserver.sh" start "$kind" "$T/ss" 2>"$T/ss-start.err")
  rc=$?
  [ $rc -eq 2 ] && skip "$kind is not installed"
  [ $rc -eq 0 ] || { cat "$T/ss-start.err"; fail "$kind did not start"; }
  pc_env=(QT_QPA_PLATFORM=offscreen DISPLAY= WAYLAND_DISPLAY=)
  local line
  while read -r line; do
    line=${line#export }
    line=${line//\'/}
    pc_env+=("$line")
  done <<<"$out"
}

sink_volume() {  # the raw volume of the sink's first channel
  in_pc pactl get-sink-volume ci_sink 2>/dev/null | awk '/Volume:/ { print $3; exit }'
}
sink_volume_is() { [ "$(sink_volume)" = "$1" ]; }

play_tone() {  # seconds, frequency
  local file=$T/tone-$1-$2.wav
  [ -f "$file" ] || sox -q -n -r 48000 -c 2 -b 16 "$file" synth "$1" sine "$2" gain -6 || fail "sox"
  in_pc paplay "$file" >>"$T/paplay.log" 2>&1 &
  tone_pid=$!
}
stop_tone() {
  end_process "$tone_pid" 20
  tone_pid=""
}

start_program() {
  ip netns exec "$NS_PC" env "${pc_env[@]}" "$program" >"$T/program.log" 2>&1 &
  program_pid=$!
}

# ---------------------------------------------------------------------------------------------
# The renderer, and what it says and plays.

renderer_runs=0
start_renderer() {
  renderer_runs=$((renderer_runs + 1))
  ip netns exec "$NS_R" gmediarender -I eth0 -p 49494 -f "E2E Renderer" -u "$UDN" \
    --gstout-audiopipe "audioconvert ! audio/x-raw,format=S16LE,channels=2 ! filesink location=$T/played.raw append=true" \
    --logfile stdout >"$T/renderer$renderer_runs.log" 2>&1 &
  renderer_pid=$!
}

# What the renderer did, one word per line in order, over all its runs, as its log shows it:
# GetVolume (asked for its volume), SetAVTransportURI, Play (went PLAYING), Stop (went STOPPED when
# told to), EndOfStream (went STOPPED because the stream ended).
actions() {
  cat "$T"/renderer*.log 2>/dev/null | awk '
    /cmd_obtain_variable: CurrentVolume/ { print "GetVolume" }
    /gstreamer\] Set uri to / { print "SetAVTransportURI" }
    /gstreamer\] play: End-of-stream/ { eos = 1 }
    /transport\] TransportState: PLAYING/ { print "Play"; eos = 0 }
    /transport\] TransportState: STOPPED/ { print (eos ? "EndOfStream" : "Stop"); eos = 0 }'
}
count_action() { actions | grep -cx "$1"; }
action_count_above() { [ "$(count_action "$1")" -gt "$2" ]; }

played_bytes() { stat -c %s "$T/played.raw" 2>/dev/null || echo 0; }
played_above() { [ "$(played_bytes)" -gt "$1" ]; }

# Connections to the stream port from the renderer, as the PC sees them.
renderer_connected() {
  ip netns exec "$NS_PC" ss -Htn state established "( sport = :8989 )" 2>/dev/null | grep -q "$R_IP:"
}

# Checks that played.raw from byte $1 on, $2 seconds of it, is a ~1 kHz tone at the expected level.
check_tone() {
  local from=$1 seconds=$2 what=$3
  local bytes=$((seconds * 128000))
  from=$(( (from + 3) / 4 * 4 ))
  tail -c +$((from + 1)) "$T/played.raw" | head -c "$bytes" >"$T/segment.raw"
  [ "$(stat -c %s "$T/segment.raw")" -ge "$bytes" ] || fail "$what: only $(stat -c %s "$T/segment.raw") bytes decoded"
  local raw=(-t raw -r 32000 -e signed -b 16 -c 2 "$T/segment.raw")
  local rms freq
  rms=$(sox "${raw[@]}" -n stats 2>&1 | awk '/^RMS lev dB/ { print $4; exit }')
  freq=$(sox "${raw[@]}" -n remix 1 stat 2>&1 | awk '/Rough/ { print $3; exit }')
  log "$what: RMS ${rms} dBFS, frequency ${freq} Hz"
  figure "$what.rms_dbfs" "$rms"
  figure "$what.frequency_hz" "$freq"
  awk -v f="$freq" 'BEGIN { exit !(f >= 950 && f <= 1050) }' || fail "$what: frequency $freq Hz, not ~1000"
  # The tone is played at -6 dBFS peak: -9.0 dBFS RMS.
  awk -v r="$rms" 'BEGIN { exit !(r >= -10.5 && r <= -7.5) }' || fail "$what: RMS $rms dBFS, not ~-9.0"
}

# ---------------------------------------------------------------------------------------------
# The run

log "e2e on $kind in $T"
setup_network
start_sound_server
pass "network and $kind up"

in_pc pactl set-sink-volume ci_sink 60% || fail "cannot set the sink volume"
volume_before=$(sink_volume)
[ -n "$volume_before" ] && [ "$volume_before" -gt 0 ] || fail "cannot read the sink volume"

start_renderer
start_program
t_start=$(now_ms)

wait_for 20 sink_volume_is 0 || fail "sink volume $(sink_volume), not the lowest step (was $volume_before)"
pass "sink volume $volume_before -> 0 while the program runs"

# The dialog reads the volume of the renderer it makes current.
wait_for 40 action_count_above GetVolume 0 || fail "the renderer was never made current (no GetVolume)"
figure found_and_current_s "$(( ($(now_ms) - t_start) ))e-3"
pass "renderer found and made current after $(( ($(now_ms) - t_start) )) ms"

# 1. A tone plays: the renderer is started and fetches the stream.
play_tone 14 1000
t_tone=$(now_ms)
wait_for 15 renderer_connected || fail "the renderer did not open the stream"
t_get=$(now_ms)
figure tone_to_get_ms "$((t_get - t_tone))"
pass "renderer fetches the stream $((t_get - t_tone)) ms after the tone started"
actions | grep -qx SetAVTransportURI || fail "no SetAVTransportURI"
grep -q "http://$PC_IP:8989/as.wav" "$T"/renderer1.log || fail "the renderer was not given http://$PC_IP:8989/as.wav"
action_count_above Play 0 || fail "no Play"

start_bytes=$(played_bytes)
wait_for 20 played_above $((start_bytes + 6 * 128000)) || fail "the renderer decodes too little ($(played_bytes) bytes)"
sink_volume_is 0 || fail "sink volume $(sink_volume) while playing"
check_tone $((start_bytes + 128000)) 4 tone1
pass "the renderer plays the tone; the sink stays at 0"

# 2. The tone ends: Stop a few seconds later, then nothing while silent.
wait "$tone_pid" 2>/dev/null
tone_pid=""
t_silent=$(now_ms)
stops=$(count_action Stop)
plays=$(count_action Play)
wait_for 20 action_count_above Stop "$stops" || fail "no Stop within 20 s after the tone ended"
t_stop=$(now_ms)
figure silence_to_stop_ms "$((t_stop - t_silent))"
[ $((t_stop - t_silent)) -ge 2500 ] || fail "Stop came $((t_stop - t_silent)) ms after the tone, before 3 s of silence"
pass "Stop $((t_stop - t_silent)) ms after the tone ended"
stops=$(count_action Stop)
plays=$(count_action Play)
sleep 4
[ "$(count_action Play)" -eq "$plays" ] || fail "Play while silent"
[ "$(count_action Stop)" -eq "$stops" ] || fail "more than one Stop while silent"
renderer_connected && fail "the renderer still takes the stream while silent"
pass "nothing sent while silent"

# 3. The tone again: it plays again.
play_tone 60 1000
t_tone=$(now_ms)
wait_for 15 action_count_above Play "$plays" || fail "no Play when the tone started again"
wait_for 15 renderer_connected || fail "the renderer did not open the stream again"
figure tone_to_get_again_ms "$(( $(now_ms) - t_tone ))"
start_bytes=$(played_bytes)
wait_for 20 played_above $((start_bytes + 5 * 128000)) || fail "the renderer decodes too little the second time"
check_tone $((start_bytes + 128000)) 3 tone2
pass "the tone plays again"

# 4. The renderer is killed and started again: playback resumes without touching the program.
kill -KILL "$renderer_pid" 2>/dev/null
wait "$renderer_pid" 2>/dev/null
renderer_pid=""
sleep 1
start_renderer
t_restart=$(now_ms)
start_bytes=$(played_bytes)
wait_for 60 played_above $((start_bytes + 64000)) || fail "playback did not resume after the renderer restarted"
t_resumed=$(( $(now_ms) - t_restart ))
wait_for 20 played_above $((start_bytes + 5 * 128000)) || fail "playback stalled after resuming"
figure renderer_restart_to_resume_ms "$t_resumed"
start_bytes=$(played_bytes)
wait_for 20 played_above $((start_bytes + 4 * 128000)) || fail "playback stalled after resuming"
check_tone "$start_bytes" 3 resumed
sink_volume_is 0 || fail "sink volume $(sink_volume) while playing"
pass "playback resumed about $t_resumed ms after the renderer restarted"

# 5. Access: only the renderer's host is admitted. A second client that leaves clears the one stream
# flag and the program then restarts the server for the renderer, so this comes last while
# streaming, and a try that meets the server in a restart (connection refused) is made again.
fetch_from() {  # namespace, output file: curl's exit status (an endless body ends by time-out)
  ip netns exec "$1" curl -s -m 2 -o "$2" "http://$PC_IP:8989/as.wav"
}
own_ok() { [ "$(head -c 4 "$T/own.wav" 2>/dev/null)" = RIFF ] && [ "$(stat -c %s "$T/own.wav")" -gt 1000 ]; }
for try in 1 2 3 4 5 6 7 8; do
  fetch_from "$NS_R" "$T/own.wav"
  rc_own=$?
  own_ok && break
  sleep 1
done
own_ok || fail "the renderer's host cannot open /as.wav (curl exit $rc_own)"
for try in 1 2 3 4 5 6 7 8; do
  fetch_from "$NS_O" "$T/other.wav"
  rc_other=$?
  [ $rc_other -ne 7 ] && break
  sleep 1
done
[ -s "$T/other.wav" ] && fail "the other host received stream bytes"
# Accepted by the kernel, then closed unanswered by the server: empty reply (52) or reset (56).
[ $rc_other -eq 52 ] || [ $rc_other -eq 56 ] || fail "the other host's request ended with curl exit $rc_other, not a refusal"
pass "other host refused (curl exit $rc_other), renderer's host served $(stat -c %s "$T/own.wav") bytes"

stop_tone

# 6. SIGTERM: exit code 0, volume back, nothing left.
t_term=$(now_ms)
kill -TERM "$program_pid"
n=300
while [ $n -gt 0 ] && alive "$program_pid"; do sleep 0.1; n=$((n - 1)); done
alive "$program_pid" && fail "the program did not end within 30 s of SIGTERM"
wait "$program_pid"
code=$?
program_pid=""
figure sigterm_to_exit_ms "$(( $(now_ms) - t_term ))"
[ $code -eq 0 ] || fail "the program ended with exit code $code"
[ "$(sink_volume)" = "$volume_before" ] || fail "sink volume $(sink_volume) after the end, was $volume_before"
in_pc pactl list short sinks | grep -q sonvelle_ && fail "a sink of the program is left behind"
in_pc pactl list short modules | grep -q sonvelle_ && fail "a module of the program is left behind"
pass "SIGTERM: exit code 0 after $(( $(now_ms) - t_term )) ms, sink volume back at $volume_before"

pids_before_teardown="$renderer_pid $(cat "$T/ss/pids" 2>/dev/null | awk '{ print $1 }')"
teardown
for pid in $pids_before_teardown; do
  alive "$pid" && fail "process $pid is left behind"
done
for ns in "$NS_PC" "$NS_R" "$NS_O" "$NS_SW"; do
  ip netns list | grep -qw "$ns" && fail "namespace $ns is left behind"
done
pass "nothing left behind"
finished=1
log "PASS ($kind) in $(elapsed)"
