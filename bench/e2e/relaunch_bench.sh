#!/usr/bin/env bash
# How long the program takes to quit, and what a copy started again at once gets, on the rig of
# scripts/e2e (network namespaces, a private sound server, the real program, gmediarender):
#
#   bench/e2e/relaunch_bench.sh pulseaudio|pipewire build-release/app/sonvelle [RUNS [GAP]]
#
# While a tone streams to gmediarender, the program gets SIGTERM and a new copy is started GAP
# seconds later (default 0.5), RUNS times (default 5). Each run prints: the time from SIGTERM to the
# old copy's exit, and from the new copy's start until it listens on port 8989, until the speakers
# are turned down again, and until half a second of new audio is decoded at the renderer. After the
# last run the last copy is ended too and the speakers must be at the user's volume. Then p50, min
# and max of each. It fails when a quit took more than 2 s, or a new copy did not turn the
# speakers down, listen on the port or play within 30 s.
set -uo pipefail

runs=${3:-5}
gap=${4:-0.5}
keep=${SONVELLE_E2E_KEEP:-}
# shellcheck source=../../scripts/e2e/common.sh
source "$(dirname "$0")/../../scripts/e2e/common.sh" "$@"

listening() { ip netns exec "$NS_PC" ss -Hltn "( sport = :8989 )" 2>/dev/null | grep -q LISTEN; }

setup_network
start_sound_server
in_pc pactl set-sink-volume ci_sink 52429 || fail "cannot set the sink volume"  # 80 %
volume_before=$(sink_volume)
start_renderer
start_program
start_action_log
wait_for 20 sink_volume_is 0 || fail "the sink did not go to the lowest step"
wait_for 40 action_count_above GetVolume 0 || fail "the renderer was never made current"
play_tone $((runs * 40 + 60)) 1000
wait_for 20 played_above 256000 || fail "the renderer does not play the tone"
log "$kind: renderer playing"

: >"$T/relaunches"
for ((i = 1; i <= runs; i++)); do
  start=$(played_bytes)
  wait_for 30 played_above $((start + 2 * 128000)) || fail "run $i: the renderer does not play before the quit"
  old_pid=$program_pid
  t_term=$(now_ms)
  kill -TERM "$old_pid"
  # Watched every 10 ms from the signal on, while the new copy is started GAP seconds after it.
  t_exit="" t_start=""
  start_at=$(awk -v t="$t_term" -v g="$gap" 'BEGIN { printf "%d", t + g * 1000 }')
  while [ -z "$t_start" ] || [ -z "$t_exit" ]; do
    now=$(now_ms)
    [ -z "$t_exit" ] && ! alive "$old_pid" && t_exit=$now
    if [ -z "$t_start" ] && [ "$now" -ge "$start_at" ]; then
      # A new copy, its stderr in a log of its own; the old one may still be ending.
      ip netns exec "$NS_PC" env "${pc_env[@]}" "$program" >"$T/program-$i.log" 2>&1 &
      program_pid=$!
      t_start=$(now_ms)
    fi
    [ $((now - t_term)) -lt 15000 ] || fail "run $i: the old copy did not end within 15 s of SIGTERM"
    sleep 0.01
  done
  wait "$old_pid"
  code=$?
  [ $code -eq 0 ] || fail "run $i: the old copy ended with exit code $code"
  quit_ms=$((t_exit - t_term))
  start=$(played_bytes)
  t_listen=""
  relaunched() {
    [ -n "$t_listen" ] || { listening && t_listen=$(now_ms); }
    [ -n "$t_listen" ] && grep -q "turned the speakers" "$T/program-$i.log" && sink_volume_is 0 &&
      played_above $((start + 64000))
  }
  wait_for 30 relaunched || fail "run $i: the new copy did not listen, turn the speakers down and play within 30 s ($(tr '\n' '|' <"$T/program-$i.log"))"
  t_audio=$(now_ms)
  sink_volume_is 0 || fail "run $i: the speakers are at $(sink_volume) while the new copy runs"
  echo "$quit_ms $((t_listen - t_start)) $((t_audio - t_start))" >>"$T/relaunches"
  log "run $i: quit $quit_ms ms; new copy: listening $((t_listen - t_start)) ms, 0.5 s of audio decoded $((t_audio - t_start)) ms after its start"
done
stop_tone
sigterm_program
[ "$sigterm_code" -eq 0 ] || fail "the last copy ended with exit code $sigterm_code"
log "last copy: quit $sigterm_ms ms"
wait_for 5 sink_volume_is "$volume_before" || fail "sink volume $(sink_volume) after the last copy, was $volume_before"
pass "the speakers are back at $volume_before"

echo "== $kind, $runs quits with a new copy $gap s after SIGTERM (ms: p50 min max)"
names=("SIGTERM to exit" "new copy's start to listening on 8989" "new copy's start to 0.5 s of audio decoded")
for column in 1 2 3; do
  awk -v c="$column" '{ print $c }' "$T/relaunches" | sort -n | awk -v n="${names[$((column - 1))]}" '
    { v[NR] = $1 }
    END { printf "%s: p50 %d, min %d, max %d\n", n, v[int((NR + 1) / 2)], v[1], v[NR] }'
done
awk '$1 > 2000 { bad = 1 } END { exit bad }' "$T/relaunches" || fail "a quit took more than 2 s"
finished=1
