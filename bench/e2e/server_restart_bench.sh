#!/usr/bin/env bash
# How soon the renderer hears the PC again after the sound server restarts, on the rig of
# scripts/e2e (network namespaces, a private sound server, the real program, gmediarender):
#
#   bench/e2e/server_restart_bench.sh pulseaudio|pipewire build-release/app/sonvelle [RUNS [DOWN]]
#
# While a tone streams to gmediarender, the sound server is stopped (its player goes with it) and
# started again DOWN seconds later (default 1), RUNS times (default 5); a player starts on the new
# server as soon as it answers. Each run prints, from the server being back (its start script
# returned: the sink is there and a default is named): when the program said it reconnected and
# that its capture resumed, when the renderer went PLAYING again and opened a new stream (only when
# it had stopped: a server down less than the 3 s after which the PC counts as silent leaves the
# renderer on its stream), and when a quarter second and one second of new audio had been decoded
# at the renderer. Then p50, min and max of each over the runs.
set -uo pipefail

runs=${3:-5}
down=${4:-1}
keep=${SONVELLE_E2E_KEEP:-}
# shellcheck source=../../scripts/e2e/common.sh
source "$(dirname "$0")/../../scripts/e2e/common.sh" "$@"

# The program's stderr with the time each line was seen (polled every 50 ms) in $T/program_times.log.
log_watch_pid=""
extra_teardown() {
  end_process "$log_watch_pid" 10
  log_watch_pid=""
}
start_program_log_watch() {
  : >"$T/program_times.log"
  (
    seen=0
    while :; do
      n=$(wc -l <"$T/program.log" 2>/dev/null || echo 0)
      if [ "$n" -gt "$seen" ]; then
        tail -n +$((seen + 1)) "$T/program.log" | head -n $((n - seen)) | while read -r line; do
          echo "$(now_ms) $line"
        done >>"$T/program_times.log"
        seen=$n
      fi
      sleep 0.05
    done
  ) &
  log_watch_pid=$!
}
# The time of the first line of the program's stderr since $1 that matches $2, or nothing.
program_said_since() {
  awk -v t="$1" -v re="$2" '$1 >= t && $0 ~ re { print $1; exit }' "$T/program_times.log"
}
# The time of the first stream connection the renderer opened since $1, or nothing.
get_since() { awk -v t="$1" '$1 >= t && $2 == "GET" { print $1; exit }' "$T/action_times.log"; }
play_since() { awk -v t="$1" '$1 >= t && $2 == "Play" { print $1; exit }' "$T/action_times.log"; }

setup_network
start_sound_server
start_renderer
start_program
start_action_log
start_program_log_watch
wait_for 40 action_count_above GetVolume 0 || fail "the renderer was never made current"
play_tone 600 1000
wait_for 20 played_above 256000 || fail "the renderer does not play the tone"
log "$kind: renderer playing"

: >"$T/restarts"
for ((i = 1; i <= runs; i++)); do
  # Playing steadily before the restart.
  start=$(played_bytes)
  wait_for 30 played_above $((start + 2 * 128000)) || fail "run $i: the renderer does not play before the restart"
  end_process "$tone_pid" 10
  tone_pid=""
  "$root/scripts/soundserver.sh" stop "$T/ss" >/dev/null 2>&1
  t_down=$(now_ms)
  sleep "$down"
  start_sound_server
  t_back=$(now_ms)
  play_tone 600 1000
  start=$(played_bytes)
  wait_for 60 played_above $((start + 32000)) || fail "run $i: no audio within 60 s of the server's return"
  t_quarter=$(now_ms)
  wait_for 30 played_above $((start + 128000)) || fail "run $i: less than a second of audio 90 s after the return"
  t_second=$(now_ms)
  sleep 0.3  # the logs' pollers catch up
  t_reconnect=$(program_said_since "$t_down" "reconnected to the sound server")
  t_resumed=$(program_said_since "$t_down" "capture (resumed on|moved to) sink")
  t_play=$(play_since "$t_back")
  t_get=$(get_since "$t_back")
  rel() { [ -n "$1" ] && echo $(($1 - t_back)) || echo -; }
  echo "$(rel "$t_reconnect") $(rel "$t_resumed") $(rel "$t_play") $(rel "$t_get") $((t_quarter - t_back)) $((t_second - t_back))" >>"$T/restarts"
  log "run $i (ms from the server back, $((t_back - t_down)) ms after it went down): reconnected $(rel "$t_reconnect")," \
    "capture resumed $(rel "$t_resumed"), PLAYING $(rel "$t_play"), stream opened $(rel "$t_get"), 0.25 s decoded" \
    "$((t_quarter - t_back)), 1 s decoded $((t_second - t_back))"
done
stop_tone

echo "== $kind, $runs server restarts, down $down s (ms from the server back: p50 min max)"
names=("program reconnected" "capture resumed" "renderer PLAYING (when it had stopped)" "new stream opened (when it had stopped)"
  "0.25 s of audio decoded" "1 s of audio decoded")
for column in 1 2 3 4 5 6; do
  awk -v c="$column" '$c != "-" { print $c }' "$T/restarts" | sort -n | awk -v n="${names[$((column - 1))]}" '
    { v[NR] = $1 }
    END { if (NR == 0) printf "%s: none\n", n; else printf "%s: p50 %d, min %d, max %d\n", n, v[int((NR + 1) / 2)], v[1], v[NR] }'
done
finished=1
