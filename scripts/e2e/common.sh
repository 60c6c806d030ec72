# The end-to-end rig, sourced by scripts/e2e/harness.sh and bench/e2e/e2e_bench.sh with the sound
# server kind and the program as arguments ($keep = --keep leaves the work folder).
#
# A "pc" host (a private headless sound server, the real program with its dialog offscreen), a
# "renderer" host (gmediarender writing what it decodes to $T/played.raw) and an "other" host, on
# one bridge in a switch namespace; names carry the caller's pid. Runs as root inside an isolated
# network namespace (started elsewhere, the caller is run again under unshare). Every wait is
# bounded; the EXIT trap ends everything started here and removes the namespaces. Exit status 77
# when tools or rights are missing, or SONVELLE_E2E_SKIP says why not to run.

kind=${1:-}
program=${2:-}
keep=${keep:-}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

case "$kind" in pulseaudio | pipewire) ;; *) echo "usage: $0 pulseaudio|pipewire PROGRAM ..." >&2; exit 64 ;; esac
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
  # A caller's own processes first (extra_teardown, when it defines one).
  if declare -F extra_teardown >/dev/null; then extra_teardown; fi
  end_process "$tone_pid" 20
  end_process "${watch_pid:-}" 10
  watch_pid=""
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

# gmediarender 0.1 sometimes aborts on an assertion of its own while it changes transport state
# ("UPnPLastChangeCollector_finish: Assertion `object->open_transactions >= 1' failed"); a renderer
# that died that way is started again, as a user would, at most three times a run, and counted.
renderer_crashes=0
revive_renderer() {
  [ -n "${renderer_pid:-}" ] || return 0
  alive "$renderer_pid" && return 0
  wait "$renderer_pid" 2>/dev/null
  renderer_crashes=$((renderer_crashes + 1))
  log "gmediarender ended by itself: $(grep -h -m1 -E 'Assertion|ERROR' "$T/renderer$renderer_runs.log" | cut -c 1-160)"
  [ "$renderer_crashes" -le 3 ] || fail "gmediarender ended by itself $renderer_crashes times"
  start_renderer
  figure renderer_crashes "$renderer_crashes"
}

# Waits up to $1 seconds for the command in the remaining arguments to succeed.
wait_for() {
  local limit=$1
  shift
  local deadline=$(( $(now_ms) + limit * 1000 ))
  while [ "$(now_ms)" -lt "$deadline" ]; do
    "$@" && return 0
    revive_renderer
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
  local ns addr port host
  for host in "$NS_PC:$PC_IP:p-pc" "$NS_R:$R_IP:p-r" "$NS_O:$O_IP:p-o"; do
    IFS=: read -r ns addr port <<<"$host"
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
  # The PC is on a second network too, which has its default route: the stream URL has to name its
  # address on the renderer's network, not the default route's.
  ip -n "$NS_PC" link add eth1 type veth peer name eth1p || fail "cannot create the second network"
  ip netns exec "$NS_PC" sysctl -qw net.ipv6.conf.eth1.disable_ipv6=1
  ip -n "$NS_PC" addr add 10.78.0.1/24 dev eth1
  ip -n "$NS_PC" link set eth1 up
  ip -n "$NS_PC" link set eth1p up
  ip -n "$NS_PC" route add default via 10.78.0.254 dev eth1 || fail "cannot set the default route"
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
  # Not through in_pc: a function in the background is a subshell, and $! must be paplay itself.
  ip netns exec "$NS_PC" env "${pc_env[@]}" paplay "$file" >>"$T/paplay.log" 2>&1 &
  tone_pid=$!
}
stop_tone() {
  end_process "$tone_pid" 20
  tone_pid=""
}

start_program() {  # [program arguments...]
  ip netns exec "$NS_PC" env "${pc_env[@]}" "$program" "$@" >"$T/program.log" 2>&1 &
  program_pid=$!
}

# ---------------------------------------------------------------------------------------------
# The renderer, and what it says and plays.

renderer_runs=0
# Sends SIGTERM to the program and waits up to 30 s for it to end (fails when it does not); sets
# sigterm_code (its exit status) and sigterm_ms (from the signal to its end).
sigterm_program() {
  local t0 n
  t0=$(now_ms)
  kill -TERM "$program_pid"
  n=300
  while [ $n -gt 0 ] && alive "$program_pid"; do sleep 0.1; n=$((n - 1)); done
  alive "$program_pid" && fail "the program did not end within 30 s of SIGTERM"
  wait "$program_pid"
  sigterm_code=$?
  program_pid=""
  sigterm_ms=$(( $(now_ms) - t0 ))
}

R_PORT=49494  # the renderer's control port; a renderer started again may take another
start_renderer() {
  renderer_runs=$((renderer_runs + 1))
  ip netns exec "$NS_R" gmediarender -I eth0 -p "$R_PORT" -f "E2E Renderer" -u "$UDN" \
    --gstout-audiopipe "audioconvert ! audio/x-raw,format=S16LE,channels=2 ! filesink location=$T/played.raw append=true" \
    --logfile stdout >"$T/renderer$renderer_runs.log" 2>&1 &
  renderer_pid=$!
}

# The program's TCP connections to the renderer's control port $1 (a fetch of the description or a
# SOAP call), open or closed, by the program's port: as either end still lists them (the end that
# closed first keeps its side a while).
pc_sockets_to_renderer() {
  {
    ip netns exec "$NS_PC" ss -Htan "( dport = :$1 )" 2>/dev/null |
      awk -v r="$R_IP:$1" '$5 == r { n = split($4, a, ":"); print a[n] }'
    ip netns exec "$NS_R" ss -Htan "( sport = :$1 )" 2>/dev/null |
      awk -v p="$PC_IP:" 'index($5, p) == 1 { n = split($5, a, ":"); print a[n] }'
  } | sort -u
}

# The renderer is ended by its pid while it plays (SIGKILL: gone without a goodbye, as a crash or a
# power cut does) and, $2 seconds later, started again on control port $1, the same or another.
# Measures until half a second of new audio is decoded at the renderer: back_ms from its start,
# contact_ms from the program's first connection to it (its description fetch after the renderer
# answered a search; on the same port, a start the program was retrying may come first), and the
# same two until it went PLAYING again (playing_back_ms, playing_contact_ms). Fails when it went
# PLAYING beyond 6 s from that contact, or beyond 14 s from its start: a renderer back just after a
# search waits for the next one (the 5 s pause, then the 3 s search window) and then has its 6 s.
# A tone must be playing.
renderer_returns() {
  local port=$1 down=$2 start before t_back
  kill -KILL "$renderer_pid" 2>/dev/null
  wait "$renderer_pid" 2>/dev/null
  renderer_pid=""
  sleep "$down"
  before=$(pc_sockets_to_renderer "$port")
  R_PORT=$port
  start=$(played_bytes)
  start_renderer
  t_back=$(now_ms)
  t_contact=""
  returned_and_plays() {
    if [ -z "$t_contact" ] && [ -n "$(comm -13 <(echo "$before") <(pc_sockets_to_renderer "$port"))" ]; then
      t_contact=$(now_ms)
    fi
    played_above "$1"
  }
  wait_for 30 returned_and_plays $((start + 64000)) || fail "no audio within 30 s of the renderer's return (port $port)"
  local t_play t_playing
  t_play=$(now_ms)
  back_ms=$((t_play - t_back))
  contact_ms=$((t_play - ${t_contact:-$t_play}))
  # When it went PLAYING again (the action log's first Play since its return): what the limits
  # check. The audio figures add the renderer's own pipeline start and the half second decoded.
  t_playing=$(awk -v t="$t_back" '$1 >= t && $2 == "Play" { print $1; exit }' "$T/action_times.log")
  t_playing=${t_playing:-$t_play}
  playing_back_ms=$((t_playing - t_back))
  playing_contact_ms=$((t_playing - ${t_contact:-$t_playing}))
  if [ "$playing_contact_ms" -gt 6000 ] || [ "$playing_back_ms" -gt 14000 ]; then
    log "back at $((t_back - started_at)) ms, first connection at $((${t_contact:-$t_play} - started_at)) ms, playing at $((t_playing - started_at)) ms, audio at $((t_play - started_at)) ms"
    print_action_log "$started_at"
  fi
  [ "$playing_contact_ms" -le 6000 ] || fail "the renderer on port $port played again $playing_contact_ms ms after the program first reached it"
  [ "$playing_back_ms" -le 14000 ] || fail "the renderer on port $port played again $playing_back_ms ms after it was back"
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
# How often the renderer went STOPPED, told to or at the end of the stream. The program ends the
# stream and sends Stop together; whichever reaches the player first stops it.
stopped_count() { echo $(( $(count_action Stop) + $(count_action EndOfStream) )); }
stopped_above() { [ "$(stopped_count)" -gt "$1" ]; }

# Source ports of the renderer's connections to the stream port, as the PC sees them.
renderer_ports() {
  ip netns exec "$NS_PC" ss -Htn state established "( sport = :8989 )" 2>/dev/null |
    awk -v r="$R_IP:" '{ for (i = 1; i <= NF; i++) if (index($i, r) == 1) print substr($i, length(r) + 1) }' | sort -n
}

# Logs what the renderer receives, as it happens, to $T/action_times.log: "<ms> <what>" with the
# time of this clock (now_ms), one line per action (as `actions` names them) and one per new stream
# connection ("GET <port>"). Polls every 0.1 s; runs until teardown ends it.
watch_pid=""
start_action_log() {
  : >"$T/action_times.log"
  (
    seen=0 ports=" "
    while :; do
      n=$(actions | wc -l)
      if [ "$n" -gt "$seen" ]; then
        actions | tail -n +$((seen + 1)) | while read -r a; do echo "$(now_ms) $a"; done >>"$T/action_times.log"
        seen=$n
      fi
      for p in $(renderer_ports); do
        case "$ports" in *" $p "*) ;; *) ports="$ports$p "; echo "$(now_ms) GET $p" >>"$T/action_times.log" ;; esac
      done
      sleep 0.1
    done
  ) &
  watch_pid=$!
}
# What the renderer received since the time $1 (now_ms), without the times.
received_since() { awk -v t="$1" '$1 >= t { $1 = ""; sub(/^ /, ""); print }' "$T/action_times.log"; }
# The whole log, with times in seconds from $1.
print_action_log() {
  log "what the renderer received (s from the start of the program):"
  awk -v t="$1" '{ printf "  %8.2f  %s %s\n", ($1 - t) / 1000, $2, $3 }' "$T/action_times.log"
}
action_count_above() { [ "$(count_action "$1")" -gt "$2" ]; }

played_bytes() { stat -c %s "$T/played.raw" 2>/dev/null || echo 0; }
played_above() { [ "$(played_bytes)" -gt "$1" ]; }

# Connections to the stream port from the renderer, as the PC sees them.
renderer_connected() {
  ip netns exec "$NS_PC" ss -Htn state established "( sport = :8989 )" 2>/dev/null | grep -q "$R_IP:"
}

# Checks that played.raw from byte $1 on, $2 seconds of it, is a ~1 kHz tone at the expected level;
# $4: the rate the renderer decoded at (32000 unless given).
check_tone() {
  local from=$1 seconds=$2 what=$3 rate=${4:-32000}
  local bytes=$((seconds * rate * 4))
  from=$(( (from + 3) / 4 * 4 ))
  tail -c +$((from + 1)) "$T/played.raw" | head -c "$bytes" >"$T/segment.raw"
  [ "$(stat -c %s "$T/segment.raw")" -ge "$bytes" ] || fail "$what: only $(stat -c %s "$T/segment.raw") bytes decoded"
  local raw=(-t raw -r "$rate" -e signed -b 16 -c 2 "$T/segment.raw")
  local rms freq
  if [ -n "${SONVELLE_TONE_CHECK:-}" ]; then
    # Level of most 20 ms blocks and the median period: a gap a busy machine leaves is not a wrong tone.
    read -r rms freq < <("$SONVELLE_TONE_CHECK" "$T/segment.raw" "$rate")
  else
    rms=$(sox "${raw[@]}" -n stats 2>&1 | awk '/^RMS lev dB/ { print $4; exit }')
    freq=$(sox "${raw[@]}" -n remix 1 stat 2>&1 | awk '/Rough/ { print $3; exit }')
  fi
  log "$what: RMS ${rms} dBFS, frequency ${freq} Hz"
  figure "$what.rms_dbfs" "$rms"
  figure "$what.frequency_hz" "$freq"
  awk -v f="$freq" 'BEGIN { exit !(f >= 950 && f <= 1050) }' || fail "$what: frequency $freq Hz, not ~1000"
  # The tone is played at -6 dBFS peak: -9.0 dBFS RMS.
  awk -v r="$rms" 'BEGIN { exit !(r >= -10.5 && r <= -7.5) }' || fail "$what: RMS $rms dBFS, not ~-9.0"
}

