#!/usr/bin/env bash
# What the program costs while nothing plays, on the rig of scripts/e2e (network namespaces, a
# private sound server, the real program with its dialog offscreen, gmediarender):
#
#   bench/e2e/idle_cost_bench.sh pulseaudio|pipewire build-release/app/sonvelle [SECONDS]
#
# Prints, for each of three idle states, the program's CPU (% of one core: the run time of all its
# threads from /proc/PID/task/*/schedstat, and utime+stime of the process from /proc/PID/stat, which
# the kernel samples at its clock tick and so overcharges a thread that wakes on the tick) and its
# wake-ups a second (voluntary + involuntary context switches of all its threads,
# /proc/PID/task/*/status) over SECONDS (default 30), with the threads that woke most:
#   1. started with no renderer, nothing ever played (measured from 10 s after the start);
#   2. a renderer current: it played a 3-s tone, was told Stop when the PC fell silent, and stays;
#   3. as 2, with a stream connection of the renderer's host open and idle on /as.wav (a client
#      that keeps asking for data the silent PC does not have).
set -uo pipefail

seconds=${3:-30}
keep=${SONVELLE_E2E_KEEP:-}
# shellcheck source=../../scripts/e2e/common.sh
source "$(dirname "$0")/../../scripts/e2e/common.sh" "$@"

hz=$(getconf CLK_TCK)
client_pid=""
extra_teardown() {
  [ -n "$client_pid" ] && end_process "$client_pid" 20
  client_pid=""
}

process_ticks() {  # utime + stime of the whole program, ended threads included
  local f
  f=$(cat "/proc/$program_pid/stat" 2>/dev/null) || { echo 0; return; }
  f=${f##*) }
  set -- $f
  echo $((${12} + ${13}))
}

thread_switches() {  # "tid comm switches run-time-us" for each thread of the program, sorted by tid
  local t comm v n f
  for t in /proc/"$program_pid"/task/*; do
    comm=$(cat "$t/comm" 2>/dev/null) || continue
    v=$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$t/status" 2>/dev/null)
    n=$(awk '/^nonvoluntary_ctxt_switches/ { print $2 }' "$t/status" 2>/dev/null)
    read -r f _ <"$t/schedstat" 2>/dev/null || continue
    echo "${t##*/} ${comm// /_} $(( ${v:-0} + ${n:-0} )) $((f / 1000))"
  done | sort -k1,1
}

# Measures the program for $seconds and prints one line for the state named by $1.
window() {
  local what=$1 t0 c0 c1 ms
  thread_switches >"$T/switches0"
  t0=$(now_ms)
  c0=$(process_ticks)
  sleep "$seconds"
  c1=$(process_ticks)
  ms=$(( $(now_ms) - t0 ))
  thread_switches >"$T/switches1"
  # Threads started during the window count from 0; threads that ended in it are not counted.
  join -a 2 -e 0 -o 2.1,2.2,1.3,2.3,1.4,2.4 "$T/switches0" "$T/switches1" |
    awk -v ms="$ms" -v what="$what" -v hz="$hz" -v cpu="$(awk -v t=$((c1 - c0)) -v ms="$ms" -v hz="$hz" \
      'BEGIN { printf "%.2f", 100 * t / hz / (ms / 1000) }')" '
      {
        d = $4 - $3; total += d; rate[NR] = d
        run += $6 - $5
        line[NR] = sprintf("%s/%s %.1f (%.3f %%)", $2, $1, d / (ms / 1000), ($6 - $5) / 10 / ms)
      }
      END {
        printf "%s (%.0f s): CPU %.3f %% of one core (run time; %s %% in utime+stime ticks), %.1f wake-ups a second (all threads)\n",
          what, ms / 1000, run / 10 / ms, cpu, total / (ms / 1000)
        n = NR
        for (k = 0; k < 6 && k < n; k++) {
          best = 0
          for (i = 1; i <= n; i++) if (!(i in used) && (best == 0 || rate[i] > rate[best])) best = i
          used[best] = 1
          printf "%s%s", (k ? ", " : "  busiest threads (wake-ups a second, CPU): "), line[best]
        }
        printf "\n"
      }'
}

setup_network
start_sound_server
echo "== $kind, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
start_program
wait_for 20 sink_volume_is 0 || fail "the program did not start (the sink never went to the lowest step)"
sleep 10
window "nothing played, no renderer"

start_renderer
wait_for 40 action_count_above GetVolume 0 || fail "the renderer was never made current"
play_tone 3 1000
wait_for 15 renderer_connected || fail "the renderer did not open the stream"
stops=$(stopped_count)
wait_for 30 stopped_above "$stops" || fail "the renderer did not stop after the tone"
tone_pid=""
sleep 5
window "renderer current and stopped, nothing playing, its stream connection $(renderer_connected && echo open || echo closed)"

ip netns exec "$NS_R" curl -s -o /dev/null "http://$PC_IP:8989/as.wav" &
client_pid=$!
sleep 3
renderer_connected || fail "the idle stream connection did not stay open"
window "renderer current, a stream connection open and idle"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
finished=1
