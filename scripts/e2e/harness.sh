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
#   - the tone stops: the stream ends and the renderer stops a few seconds later, and nothing more while silent;
#     the tone starts again: it plays again;
#   - the "other" host cannot open /as.wav, the renderer's host can;
#   - the renderer is killed and started again mid-stream, on its port, on another and after missing
#     a whole search: playback resumes by itself within 6 s of the program reaching it again;
#   - the PC's address changes mid-stream: playback resumes by itself from the new address;
#   - the captured sink goes away while a tone plays (a headset unplugged), and the sound server is
#     killed and started again: the tone is at the renderer again within 10 s, by itself;
#   - SIGTERM ends the program with exit code 0, the sink volume is back, nothing is left behind.
#
# Runs as root inside an isolated network namespace (scripts/ctest-isolated.sh; started elsewhere it
# makes one with unshare). Every wait is bounded; everything it started is ended in a trap. Exit
# status: 0 passed, 1 failed, 77 skipped (tools or rights missing). Figures are printed as
# "E2E-FIGURE name value" lines. With --keep the work folder (logs, decoded audio) is left in /tmp.
set -uo pipefail

keep=${3:-}
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh" "$@"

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
start_action_log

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

# 1b. A gap of 2 s between two sounds (shorter than the 3 s after which the PC counts as silent):
# the renderer gets no action at all and the second sound plays on the same connection.
wait "$tone_pid" 2>/dev/null
tone_pid=""
t_gap=$(now_ms)
ports_before=$(renderer_ports)
sleep 2
play_tone 6 1000
start_bytes=$(played_bytes)
wait_for 20 played_above $((start_bytes + 3 * 128000)) || fail "the second tone did not play after a 2 s gap"
gap_received=$(received_since "$t_gap" | tr '\n' ' ')
[ -z "$gap_received" ] || fail "a 2 s gap between two sounds got: $gap_received"
[ "$(renderer_ports)" = "$ports_before" ] || fail "the second tone came on another connection ($ports_before -> $(renderer_ports))"
pass "a 2 s gap: no action, the second tone plays on the same connection"

# 2. The tone ends: a few seconds later the program ends the stream cleanly and sends Stop, and the
# renderer stops once: whichever of the two reaches its player first puts it in STOPPED (its log then
# says EndOfStream or Stop; a Stop to a renderer already stopped changes nothing). No GET, and
# nothing more while silent.
wait "$tone_pid" 2>/dev/null
tone_pid=""
t_silent=$(now_ms)
stopped=$(stopped_count)
plays=$(count_action Play)
wait_for 30 stopped_above "$stopped" || fail "the renderer did not stop within 30 s after the tone ended"
t_stop=$(now_ms)
figure silence_to_stop_ms "$((t_stop - t_silent))"
[ $((t_stop - t_silent)) -ge 2500 ] || fail "the renderer stopped $((t_stop - t_silent)) ms after the tone, before 3 s of silence"
pass "the renderer stopped $((t_stop - t_silent)) ms after the tone ended"
sleep 4
[ "$(count_action Play)" -eq "$plays" ] || fail "Play while silent"
renderer_connected && fail "the renderer still takes the stream while silent"
silence_received=$(received_since "$t_silent" | tr '\n' ' ')
case "$silence_received" in
  "Stop " | "EndOfStream " | "EndOfStream Stop ") ;;
  *) fail "after the tone ended the renderer got: $silence_received(it should stop once)" ;;
esac
pass "nothing sent while silent"
print_action_log "$t_start"

# 3. The tone again: it plays again.
play_tone 80 1000
t_tone=$(now_ms)
wait_for 15 action_count_above Play "$plays" || fail "no Play when the tone started again"
wait_for 15 renderer_connected || fail "the renderer did not open the stream again"
figure tone_to_get_again_ms "$(( $(now_ms) - t_tone ))"
start_bytes=$(played_bytes)
wait_for 20 played_above $((start_bytes + 5 * 128000)) || fail "the renderer decodes too little the second time"
check_tone $((start_bytes + 128000)) 3 tone2
pass "the tone plays again"

# 4. The renderer is killed and started again at once, on its port and then on another, and then
# once more after 9 s, so that it misses a whole search (the program searches every 8 s: a 5 s pause
# and a 3 s window), leaves the list and loses the selection: playback resumes without touching the
# program, within 6 s of the program reaching it again.
for restart in same_port:49494:0 new_port:49495:0 missed_search:49494:9; do
  kind_of_return=${restart%%:*} port_and_down=${restart#*:}
  renderer_returns "${port_and_down%:*}" "${port_and_down#*:}"
  figure "renderer_back_${kind_of_return}_to_audio_ms" "$back_ms"
  figure "renderer_back_${kind_of_return}_contact_to_audio_ms" "$contact_ms"
  figure "renderer_back_${kind_of_return}_contact_to_playing_ms" "$playing_contact_ms"
  start_bytes=$(played_bytes)
  wait_for 20 played_above $((start_bytes + 3 * 128000)) || fail "playback stalled after resuming"
  check_tone "$start_bytes" 2 "resumed_${kind_of_return}"
  pass "back (${kind_of_return}): playing $playing_back_ms ms and audio $back_ms ms after it was back, playing $playing_contact_ms ms and audio $contact_ms ms after the program reached it"
done
sink_volume_is 0 || fail "sink volume $(sink_volume) while playing"

# 5. The PC's address changes while streaming (a DHCP renewal to another address): the renderer is
# told the new address and playback resumes by itself.
new_pc_ip=10.77.0.11
ip -n "$NS_PC" addr del "$PC_IP/24" dev eth0 || fail "cannot remove the PC's address"
ip -n "$NS_PC" addr add "$new_pc_ip/24" dev eth0 || fail "cannot give the PC its new address"
PC_IP=$new_pc_ip
t_change=$(now_ms)
connected_to_new_address() {
  ip netns exec "$NS_PC" ss -Htn state established "( sport = :8989 )" 2>/dev/null | grep -q "^.*$new_pc_ip:8989 *$R_IP:"
}
wait_for 40 connected_to_new_address || fail "the renderer did not fetch the stream from the PC's new address"
start_bytes=$(played_bytes)
wait_for 20 played_above $((start_bytes + 64000)) || fail "playback did not resume after the PC's address changed"
t_readdressed=$(( $(now_ms) - t_change ))
figure address_change_to_resume_ms "$t_readdressed"
start_bytes=$(played_bytes)
wait_for 20 played_above $((start_bytes + 4 * 128000)) || fail "playback stalled after the address change"
check_tone "$start_bytes" 3 readdressed
pass "playback resumed about $t_readdressed ms after the PC's address changed"

# 6. Access: only the renderer's host is admitted. A try that meets the server in a restart
# (connection refused) is made again.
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

# 7. The desktop changes under the program. Each figure is the time from the change until one
# second of new audio has been decoded at the renderer (real time: at least 1 s of it is playing).
audio_back_within() {  # limit in s, what: waits for 1 s of new audio at the renderer, checks the tone
  local limit=$1 what=$2 t0 start
  t0=$(now_ms)
  start=$(played_bytes)
  wait_for "$limit" played_above $((start + 128000)) || fail "$what: no audio at the renderer within $limit s"
  local took=$(( $(now_ms) - t0 ))
  figure "${what}_to_audio_ms" "$took"
  wait_for 20 played_above $((start + 3 * 128000)) || fail "$what: playback stalled after resuming"
  check_tone $((start + 128000)) 2 "$what"
  [ "$took" -le 10000 ] || fail "$what: audio back only after $took ms"
  pass "$what: audio at the renderer again after $took ms"
}

# 7a. A second sink (a headset) becomes the default and the tone plays there; then it goes away:
# the capture resumes on the speakers, where the server moves the player.
usb_module=$(in_pc pactl load-module module-null-sink sink_name=usb_sink) || fail "cannot add a second sink"
in_pc pactl set-default-sink usb_sink
play_tone 40 1000
start_bytes=$(played_bytes)
wait_for 30 played_above $((start_bytes + 3 * 128000)) || fail "no audio from the second sink"
in_pc pactl unload-module "$usb_module"
audio_back_within 15 sink_gone
stop_tone

# 7b. The sound server is killed and started again (an update, a restart): the program reconnects
# by itself; a player on the new server is heard at the renderer.
"$root/scripts/soundserver.sh" stop "$T/ss" >/dev/null 2>&1
sleep 1
start_sound_server
play_tone 40 1000
audio_back_within 15 server_restart
stop_tone
# The new server's speakers start at their own default volume; the program restores the one it
# turned down at the end, whatever happened in between.

# 8. SIGTERM: exit code 0, volume back, nothing left.
sigterm_program
code=$sigterm_code
figure sigterm_to_exit_ms "$sigterm_ms"
[ $code -eq 0 ] || fail "the program ended with exit code $code"
[ "$(sink_volume)" = "$volume_before" ] || fail "sink volume $(sink_volume) after the end, was $volume_before"
in_pc pactl list short sinks | grep -q sonvelle_ && fail "a sink of the program is left behind"
in_pc pactl list short modules | grep -q sonvelle_ && fail "a module of the program is left behind"
pass "SIGTERM: exit code 0 after $sigterm_ms ms, sink volume back at $volume_before"

pids_before_teardown="$renderer_pid $(cat "$T/ss/pids" 2>/dev/null | awk '{ print $1 }')"
teardown
for pid in $pids_before_teardown; do
  alive "$pid" && fail "process $pid is left behind"
done
for ns in "$NS_PC" "$NS_R" "$NS_O" "$NS_SW"; do
  ip netns list | grep -qw "$ns" && fail "namespace $ns is left behind"
done
print_action_log "$t_start"
pass "nothing left behind"
finished=1
log "PASS ($kind) in $(elapsed)"
