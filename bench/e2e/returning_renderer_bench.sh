#!/usr/bin/env bash
# How soon a renderer that restarts plays again, on the rig of scripts/e2e (network namespaces, a
# private sound server, the real program, gmediarender):
#
#   bench/e2e/returning_renderer_bench.sh pulseaudio|pipewire build-release/app/sonvelle [RUNS [DOWN]]
#
# While a tone streams to gmediarender, the renderer is ended by its pid and started again DOWN
# seconds later (default 1; 9 makes it miss a whole search and leave the list), RUNS times (default
# 5) on the port it had and RUNS times on a port it never had, in turn.
# Prints each return and then, per kind, p50, min and max of: the time from the renderer's start
# until half a second of new audio is decoded, and the time from the program's first connection to
# it (its description fetch after the search answer, or a retried start on the same port) until then.
set -uo pipefail

runs=${3:-5}
down=${4:-1}
keep=${SONVELLE_E2E_KEEP:-}
# shellcheck source=../../scripts/e2e/common.sh
source "$(dirname "$0")/../../scripts/e2e/common.sh" "$@"

setup_network
start_sound_server
start_renderer
start_program
start_action_log
wait_for 40 action_count_above GetVolume 0 || fail "the renderer was never made current"
play_tone $((runs * 2 * (20 + down) + 60)) 1000
wait_for 20 played_above 256000 || fail "the renderer does not play the tone"
log "$kind: renderer playing"

: >"$T/returns"
next_port=49495
for ((i = 1; i <= runs; i++)); do
  for where in same new; do
    port=$R_PORT
    [ "$where" = new ] && { port=$next_port; next_port=$((next_port + 1)); }
    renderer_returns "$port" "$down"
    echo "$where $back_ms $contact_ms" >>"$T/returns"
    log "run $i, $where port ($port): audio $back_ms ms after it was back, $contact_ms ms after the program reached it"
    start_bytes=$(played_bytes)
    wait_for 20 played_above $((start_bytes + 2 * 128000)) || fail "playback stalled after the return"
  done
done
stop_tone

echo "== $kind, $runs returns each, renderer down $down s (ms: p50 min max)"
for where in same new; do
  for column in 2 3; do
    name=$([ $column = 2 ] && echo "from its start" || echo "from the program's first connection")
    awk -v w="$where" -v c="$column" '$1 == w { print $c }' "$T/returns" | sort -n | awk -v w="$where" -v n="$name" '
      { v[NR] = $1 }
      END { printf "%s port, %s to audio: p50 %d, min %d, max %d\n", w, n, v[int((NR + 1) / 2)], v[1], v[NR] }'
  done
done
finished=1
