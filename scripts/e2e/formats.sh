#!/usr/bin/env bash
# End to end, the stream's formats: sound played on the PC comes out of a real renderer
# (gmediarender, which lists audio/x-flac and audio/* among the formats it takes) when the program
# is asked for FLAC, and when it is asked for 48000 Hz.
#
#   scripts/e2e/formats.sh pulseaudio|pipewire PATH/TO/sonvelle [--keep]
#
# For each choice (--format flac; --rate 48000) the real program runs on the "pc" host of the rig
# (common.sh) against gmediarender on the "renderer" host, and a 1 kHz tone is played on the PC.
# Checks, from outside the program: the renderer is given the form's URL (/as-32000.flac,
# /as-48000.wav), fetches it, and what it decodes, at the form's rate, is the tone (frequency and
# level); SIGTERM ends the program with exit code 0. Figures as "E2E-FIGURE name value" lines.
# Exit status: 0 passed, 1 failed, 77 skipped.
set -uo pipefail

keep=${3:-}
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh" "$@"

log "e2e formats on $kind in $T"
setup_network
start_sound_server
pass "network and $kind up"
start_renderer

# choice name, program arguments, the path the renderer must be given, the rate it decodes at
run_choice() {
  local name=$1 args=$2 path=$3 rate=$4
  local t0 t_tone start_bytes
  # shellcheck disable=SC2086
  start_program $args
  t0=$(now_ms)
  wait_for 40 action_count_above GetVolume "$volumes" || fail "$name: the renderer was never made current"
  play_tone 12 1000
  t_tone=$(now_ms)
  wait_for 15 renderer_connected || fail "$name: the renderer did not open the stream"
  figure "$name.tone_to_get_ms" "$(( $(now_ms) - t_tone ))"
  grep -q "http://$PC_IP:8989$path" "$T"/renderer*.log || fail "$name: the renderer was not given http://$PC_IP:8989$path"
  start_bytes=$(played_bytes)
  wait_for 20 played_above $((start_bytes + 5 * rate * 4)) || fail "$name: the renderer decodes too little ($(played_bytes) bytes)"
  check_tone $((start_bytes + rate * 4)) 3 "$name" "$rate"
  pass "$name: the renderer plays $path and decodes the tone at $rate Hz"
  stop_tone
  sigterm_program
  [ "$sigterm_code" -eq 0 ] || fail "$name: the program ended with exit code $sigterm_code"
  volumes=$(count_action GetVolume)
  log "$name: took $(( $(now_ms) - t0 )) ms"
}

volumes=0
run_choice flac "--format flac" /as-32000.flac 32000
run_choice rate48000 "--rate 48000" /as-48000.wav 48000
grep -q "lists no" "$T/program.log" && fail "the program fell back to another format for a renderer that takes these"

teardown
finished=1
log "PASS ($kind) in $(elapsed)"
