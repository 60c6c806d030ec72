#!/usr/bin/env bash
# Starts and stops a private, headless sound server with one null sink, for tests and benchmarks.
#
#   scripts/soundserver.sh start pulseaudio|pipewire DIR [options]   start; prints the environment
#   scripts/soundserver.sh stop DIR                                   stop what `start` started
#   scripts/soundserver.sh run pulseaudio|pipewire [options] -- CMD   start in a fresh directory,
#                                                                     run CMD with the environment,
#                                                                     stop (also on errors/signals)
# Options: --channels N (1..8, default 2), --format s16le|s32le|float32le (default: the server's own),
#          --rate HZ (default: the server's own), --sink NAME (default ci_sink).
#
# Everything lives under DIR: runtime dir, home, config, state, logs and the pid of every process
# started here. `start` prints `export VAR=value` lines (XDG_RUNTIME_DIR, HOME, PULSE_SERVER, ...)
# that point a client at this server and nowhere else. `stop` ends only the processes recorded in
# DIR/pids, by pid: SIGTERM, up to 5 s, then SIGKILL. Exit status 2 when the server binaries are
# missing (callers skip), 1 when the server did not come up (its logs are in DIR).
set -euo pipefail

die() { echo "soundserver: $*" >&2; exit 1; }

usage() {
  sed -n '2,11p' "$0" >&2
  exit 64
}

channel_positions() {  # PipeWire audio.position list and PulseAudio channel_map for N channels
  case "$1" in
    1) echo "MONO mono" ;;
    2) echo "FL,FR front-left,front-right" ;;
    3) echo "FL,FR,FC front-left,front-right,front-center" ;;
    4) echo "FL,FR,RL,RR front-left,front-right,rear-left,rear-right" ;;
    5) echo "FL,FR,FC,RL,RR front-left,front-right,front-center,rear-left,rear-right" ;;
    6) echo "FL,FR,FC,LFE,RL,RR front-left,front-right,front-center,lfe,rear-left,rear-right" ;;
    7) echo "FL,FR,FC,LFE,RC,SL,SR front-left,front-right,front-center,lfe,rear-center,side-left,side-right" ;;
    8) echo "FL,FR,FC,LFE,RL,RR,SL,SR front-left,front-right,front-center,lfe,rear-left,rear-right,side-left,side-right" ;;
    *) die "unsupported channel count $1" ;;
  esac
}

# Records a started process so that `stop` can end it.
remember() { echo "$1 $2" >>"$dir/pids"; }

# Running and not yet a zombie (our daemons are reparented to init, which may reap them late).
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat:0:1}" != Z ]
}

wait_gone() {  # pid, tenths of a second
  local pid=$1 n=$2
  while [ "$n" -gt 0 ] && alive "$pid"; do
    sleep 0.1
    n=$((n - 1))
  done
  ! alive "$pid"
}

stop_server() {
  dir=$1
  [ -f "$dir/pids" ] || return 0
  # Newest first: the PulseAudio front ends before PipeWire, the bus last.
  tac "$dir/pids" | while read -r pid name; do
    if alive "$pid"; then
      kill -TERM "$pid" 2>/dev/null || true
      if ! wait_gone "$pid" 50; then
        echo "soundserver: $name ($pid) ignored SIGTERM, killing" >&2
        kill -KILL "$pid" 2>/dev/null || true
        wait_gone "$pid" 20 || true
      fi
    fi
  done
  rm -f "$dir/pids"
}

env_lines() {
  cat <<EOF
export XDG_RUNTIME_DIR='$dir/run'
export HOME='$dir/home'
export XDG_CONFIG_HOME='$dir/config'
export XDG_STATE_HOME='$dir/state'
export XDG_DATA_HOME='$dir/data'
export DBUS_SESSION_BUS_ADDRESS='unix:path=$dir/run/bus'
export PULSE_SERVER='unix:$dir/run/pulse/native'
export PULSE_RUNTIME_PATH='$dir/run/pulse'
export PIPEWIRE_RUNTIME_DIR='$dir/run'
EOF
}

wait_ready() {  # polls until the sink exists and the server names an existing default (up to 15 s)
  # The default need not be our sink: a client that reconnects first (the program after a server
  # restart) may make its own sink the default before this poll looks, and ours is then never named.
  # But there must be one: PipeWire lists the sink before its session manager picks a default.
  local n=150 sinks default
  while [ $n -gt 0 ]; do
    sinks=$(pactl list short sinks 2>/dev/null | awk '{ print $2 }' || true)
    default=$(pactl get-default-sink 2>/dev/null || true)
    if grep -qx -- "$sink" <<<"$sinks" && [ -n "$default" ] && grep -qx -- "$default" <<<"$sinks"; then
      return 0
    fi
    sleep 0.1
    n=$((n - 1))
  done
  return 1
}

start_pulseaudio() {
  command -v pulseaudio >/dev/null && command -v pactl >/dev/null || exit 2
  local extra=""
  [ -n "$format" ] && extra+=" format=$format"
  [ -n "$rate" ] && extra+=" rate=$rate"
  cat >"$dir/server.pa" <<EOF
load-module module-native-protocol-unix auth-anonymous=1
load-module module-null-sink sink_name=$sink channels=$channels channel_map=$pa_map$extra sink_properties=device.description=CI-Null
set-default-sink $sink
EOF
  # --start daemonises and returns once the daemon is up; the pid file says who it is.
  local locked=()
  [ -n "$no_modules" ] && locked=(--disallow-module-loading=yes)  # clients cannot load modules
  PULSE_SERVER= pulseaudio -n -F "$dir/server.pa" --start --exit-idle-time=-1 --disallow-exit=no "${locked[@]}" \
    --use-pid-file=yes --log-target="file:$dir/pulseaudio.log" 2>>"$dir/pulseaudio.log" ||
    die "pulseaudio did not start (see $dir/pulseaudio.log)"
  local pid
  pid=$(cat "$XDG_RUNTIME_DIR/pulse/pid" 2>/dev/null) || die "no pulseaudio pid file"
  remember "$pid" pulseaudio
  wait_ready || die "pulseaudio: sink $sink not ready (see $dir/pulseaudio.log)"
}

start_pipewire() {
  local b
  for b in pipewire pipewire-pulse wireplumber dbus-daemon pactl; do
    command -v "$b" >/dev/null || exit 2
  done
  local props=""
  [ -n "$rate" ] && props+=" audio.rate = $rate"
  case "$format" in
    s16le) props+=" audio.format = S16LE" ;;
    s32le) props+=" audio.format = S32LE" ;;
    float32le) props+=" audio.format = F32LE" ;;
  esac
  mkdir -p "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d"
  cat >"$XDG_CONFIG_HOME/pipewire/pipewire.conf.d/ci-sink.conf" <<EOF
context.objects = [
  { factory = adapter
    args = {
      factory.name = support.null-audio-sink
      node.name = "$sink"
      node.description = "CI-Null"
      media.class = Audio/Sink
      object.linger = true
      audio.channels = $channels
      audio.position = [ ${pw_pos//,/ } ]
      $props
    }
  }
]
EOF
  # WirePlumber ends at once when the session bus is not there yet (then no default sink is ever
  # chosen and no stream linked): the bus must answer before anything else starts. dbus-daemon
  # prints its address once it listens (the file of an earlier start says nothing).
  rm -f "$dir/dbus.address"
  dbus-daemon --session --address="unix:path=$XDG_RUNTIME_DIR/bus" --nofork --nopidfile \
    --print-address=3 3>"$dir/dbus.address" >"$dir/dbus.log" 2>&1 &
  remember $! dbus-daemon
  local n=100
  while [ ! -s "$dir/dbus.address" ] && [ $n -gt 0 ]; do
    sleep 0.05
    n=$((n - 1))
  done
  [ -s "$dir/dbus.address" ] || die "dbus-daemon did not start (see $dir/dbus.log)"
  pipewire >"$dir/pipewire.log" 2>&1 &
  remember $! pipewire
  n=100
  while [ ! -S "$XDG_RUNTIME_DIR/pipewire-0" ] && [ $n -gt 0 ]; do
    sleep 0.05
    n=$((n - 1))
  done
  wireplumber >"$dir/wireplumber.log" 2>&1 &
  remember $! wireplumber
  pipewire-pulse >"$dir/pipewire-pulse.log" 2>&1 &
  remember $! pipewire-pulse
  wait_ready || die "pipewire: sink $sink not ready (see $dir/*.log)"
}

start_server() {
  kind=$1
  dir=$2
  shift 2
  channels=2 format="" rate="" sink=ci_sink no_modules=""
  while [ $# -gt 0 ]; do
    case "$1" in
      --channels) channels=$2; shift 2 ;;
      --format) format=$2; shift 2 ;;
      --rate) rate=$2; shift 2 ;;
      --sink) sink=$2; shift 2 ;;
      --no-module-loading) no_modules=1; shift ;;
      *) usage ;;
    esac
  done
  case "$format" in ""|s16le|s32le|float32le) ;; *) die "unsupported format $format" ;; esac
  read -r pw_pos pa_map <<<"$(channel_positions "$channels")"
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  mkdir -p -m 700 "$dir/run" "$dir/home" "$dir/config" "$dir/state" "$dir/data"
  : >"$dir/pids"
  eval "$(env_lines)"
  unset PULSE_COOKIE PIPEWIRE_REMOTE
  # A start that fails half-way leaves nothing running.
  trap 'rc=$?; if [ $rc -ne 0 ]; then stop_server "$dir"; fi' EXIT
  case "$kind" in
    pulseaudio) start_pulseaudio ;;
    pipewire) start_pipewire ;;
    *) usage ;;
  esac
  trap - EXIT
  env_lines
}

cmd=${1:-}
shift || true
case "$cmd" in
  start)
    [ $# -ge 2 ] || usage
    start_server "$@"
    ;;
  stop)
    [ $# -eq 1 ] || usage
    stop_server "$1"
    ;;
  run)
    [ $# -ge 1 ] || usage
    kind=$1
    shift
    opts=()
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do
      opts+=("$1")
      shift
    done
    [ "${1:-}" = "--" ] || usage
    shift
    work=$(mktemp -d /tmp/sonvelle-ss.XXXXXX)
    trap 'stop_server "$work"; rm -rf "$work"' EXIT
    trap 'exit 130' INT TERM
    envs=$(start_server "$kind" "$work" "${opts[@]}") || exit $?
    eval "$envs"
    "$@"
    ;;
  *)
    usage
    ;;
esac
