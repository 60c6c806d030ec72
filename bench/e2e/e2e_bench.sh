#!/usr/bin/env bash
# The end-to-end performance record for one sound server, on the rig of scripts/e2e (network
# namespaces, a private sound server, the real program, gmediarender):
#
#   bench/e2e/e2e_bench.sh pulseaudio|pipewire build-release/app/sonvelle \
#       build-release/bench/e2e/click_latency_bench [SECONDS]
#
# Prints: the program's CPU while idle and while streaming a tone to the renderer, its peak RSS,
# the time from the tone starting to the renderer's GET, THD+N of a 997 Hz tone from the PC's sink
# to the renderer's decoded file; then a click latency run of SECONDS (default 30) with every
# stream side by side: a plain record stream with 10 ms fragments (the floor), the program's
# /as.wav, the sound server's own network streaming (PulseAudio: module-http-protocol-tcp; both:
# module-simple-protocol-tcp) and a GStreamer pipeline pulsesrc ! audioresample ! tcpserversink with
# default and low-latency settings, with the CPU of each serving process over that run.
set -uo pipefail

bench=${3:-}
seconds=${4:-30}
[ -x "$bench" ] || { echo "usage: $0 pulseaudio|pipewire PROGRAM CLICK_LATENCY_BENCH [SECONDS]" >&2; exit 64; }
bench=$(cd "$(dirname "$bench")" && pwd)/$(basename "$bench")
keep=${SONVELLE_E2E_KEEP:-}
# shellcheck source=../../scripts/e2e/common.sh
source "$(dirname "$0")/../../scripts/e2e/common.sh" "$@"
command -v gst-launch-1.0 >/dev/null || skip "gst-launch-1.0 is not installed (gstreamer1.0-tools)"

gst_pids=()
extra_teardown() {
  local pid
  for pid in "${gst_pids[@]}"; do end_process "$pid" 20; done
  gst_pids=()
}

hz=$(getconf CLK_TCK)
cpu_ticks() {  # utime + stime of the processes given
  local pid total=0 f
  for pid in "$@"; do
    f=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    f=${f##*) }
    set -- $f
    total=$((total + ${12} + ${13}))
  done
  echo $total
}
percent() {  # ticks over milliseconds, as % of one core
  awk -v t="$1" -v ms="$2" -v hz="$hz" 'BEGIN { printf "%.2f", 100 * t / hz / (ms / 1000) }'
}
cpu_window() {  # % of one core used by the processes over the next $1 seconds
  local seconds=$1
  shift
  local t0 c0 c1
  t0=$(now_ms)
  c0=$(cpu_ticks "$@")
  sleep "$seconds"
  c1=$(cpu_ticks "$@")
  percent $((c1 - c0)) $(( $(now_ms) - t0 ))
}

setup_network
start_sound_server
in_pc pactl set-sink-volume ci_sink 60% || fail "cannot set the sink volume"
start_renderer
start_program
wait_for 20 sink_volume_is 0 || fail "the sink did not go to the lowest step"
wait_for 40 action_count_above GetVolume 0 || fail "the renderer was never made current"
log "$kind: renderer current"

echo "== $kind"
threads_ticks() {  # "tid comm ticks" for each thread of the program
  local t f
  for t in /proc/"$program_pid"/task/*; do
    f=$(cat "$t/stat" 2>/dev/null) || continue
    local comm=${f#*(}
    comm=${comm%%)*}
    f=${f##*) }
    set -- $f
    echo "${t##*/} ${comm// /_} $((${12} + ${13}))"
  done
}
threads_ticks >"$T/threads0"
echo "program CPU, idle (renderer current, nothing playing, 20 s): $(cpu_window 20 "$program_pid") % of one core"
threads_ticks >"$T/threads1"
echo "  by thread (ticks of 1/$hz s over the 20 s): $(join "$T/threads0" "$T/threads1" |
  awk '{ d = $5 - $3; if (d > 0) printf "%s/%s %d, ", $2, $1, d }')"

# A 997 Hz tone at -1 dBFS, 32-bit, at the sink's own rate: neither the source nor the sound
# server's own resampler adds an error worth counting (PulseAudio's default resampler, taking a
# 48 kHz tone to its 44.1 kHz null sink, would: about -72 dB).
sink_rate=$(in_pc pactl list short sinks | awk '$2 == "ci_sink"' | grep -oE '[0-9]+Hz' | tr -d Hz)
"$bench" tone "$T/tone997.wav" 45 997 -1 "${sink_rate:-48000}" || fail "cannot write the tone"
echo "tone: 997 Hz, -1 dBFS, 32-bit, ${sink_rate:-48000} Hz (the sink's rate)"
ip netns exec "$NS_PC" env "${pc_env[@]}" paplay "$T/tone997.wav" >>"$T/paplay.log" 2>&1 &
tone_pid=$!
t_tone=$(now_ms)
wait_for 15 renderer_connected || fail "the renderer did not open the stream"
echo "tone start -> renderer's GET: $(( $(now_ms) - t_tone )) ms"
sleep 3
start_bytes=$(played_bytes)
echo "program CPU, streaming to the renderer (20 s): $(cpu_window 20 "$program_pid") % of one core"
wait_for 20 played_above $((start_bytes + 12 * 128000)) || fail "the renderer decoded too little"
tail -c +$((start_bytes / 4 * 4 + 1)) "$T/played.raw" | head -c $((10 * 128000)) >"$T/thdn.raw"
echo "THD+N, 997 Hz -1 dBFS, PC sink -> renderer's decoded file (10 s): $("$bench" thdn "$T/thdn.raw" 32000 2 997)"
stop_tone
stops=$(stopped_count)
# Back to "silent, renderer stopped" before the click run (the renderer may log the Stop late).
wait_for 25 stopped_above "$stops" || log "the renderer's log shows no stop within 25 s"

# The click run, everything side by side on the default sink's monitor.
monitor="$(in_pc pactl get-default-sink).monitor"
if [ "$kind" = pulseaudio ]; then
  in_pc pactl load-module module-http-protocol-tcp port=4714 >/dev/null || fail "module-http-protocol-tcp"
fi
in_pc pactl load-module module-simple-protocol-tcp port=4712 record=true playback=false source="$monitor" \
  format=s16le rate=32000 channels=2 >/dev/null || fail "module-simple-protocol-tcp"
caps="audio/x-raw,format=S16LE,rate=32000,channels=2"
ip netns exec "$NS_PC" env "${pc_env[@]}" gst-launch-1.0 -q pulsesrc device="$monitor" ! audioresample ! \
  audioconvert ! "$caps" ! tcpserversink host="$PC_IP" port=5001 >"$T/gst-default.log" 2>&1 &
gst_pids+=($!)
ip netns exec "$NS_PC" env "${pc_env[@]}" gst-launch-1.0 -q pulsesrc device="$monitor" buffer-time=20000 \
  latency-time=5000 ! audioresample quality=0 ! audioconvert ! "$caps" ! \
  tcpserversink host="$PC_IP" port=5002 sync=false >"$T/gst-lowlat.log" 2>&1 &
gst_pids+=($!)
sleep 2
streams=(record:floor-10ms:"$monitor" http:sonvelle:$PC_IP:8989:/as.wav)
[ "$kind" = pulseaudio ] && streams+=(http:pa-http-protocol:$PC_IP:4714:/listen/source/$monitor)
streams+=(tcp:simple-protocol:$PC_IP:4712:32000:2 tcp:gst-default:$PC_IP:5001:32000:2
  tcp:gst-lowlatency:$PC_IP:5002:32000:2)
server_pids=$(awk '$2 != "dbus-daemon" { print $1 }' "$T/ss/pids")
t0=$(now_ms)
c_prog0=$(cpu_ticks "$program_pid") c_g10=$(cpu_ticks "${gst_pids[0]}") c_g20=$(cpu_ticks "${gst_pids[1]}")
c_srv0=$(cpu_ticks $server_pids)
echo "click latency, $seconds s, a click a second written to the default sink with a 10 ms buffer:"
ip netns exec "$NS_R" env "${pc_env[@]}" "$bench" "$seconds" "${streams[@]}"
ms=$(( $(now_ms) - t0 ))
echo "CPU over the click run (% of one core): program $(percent $(( $(cpu_ticks "$program_pid") - c_prog0 )) $ms)," \
  "gst-default $(percent $(( $(cpu_ticks "${gst_pids[0]}") - c_g10 )) $ms)," \
  "gst-lowlatency $(percent $(( $(cpu_ticks "${gst_pids[1]}") - c_g20 )) $ms)," \
  "sound server (all its processes, every stream) $(percent $(( $(cpu_ticks $server_pids) - c_srv0 )) $ms)"
echo "program peak RSS: $(awk '/VmHWM/ { print $2, $3 }' "/proc/$program_pid/status")"
