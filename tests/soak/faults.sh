#!/usr/bin/env bash
# Faults while streaming, on the end-to-end rig (scripts/e2e/common.sh: a "pc" host with a private
# sound server and the real program, a "renderer" host with gmediarender, in namespaces of their
# own). Each case brings the program to streaming a tone to the renderer (or, for port-taken, starts
# it with the port held), makes one fault, and reports what the program and the renderer do; every
# case ends with SIGTERM, which must end the program with exit code 0 within 30 s.
#
#   tests/soak/faults.sh pulseaudio|pipewire PATH/TO/sonvelle CASE
#
# CASE: none             no fault: streaming, then SIGTERM (for comparison)
#       server-restart   the sound server is stopped and started again while streaming
#       default-device   a second sink becomes the default playback device while streaming
#       address-change   the pc's address is removed and another one given while streaming
#       port-taken       another program holds port 8989 when the program starts; later it lets go
#
# Lines "FAULT name value" are the observations docs/faults.md is written from. Exit status 0 when
# the program kept running and ended cleanly, 1 when not, 77 when tools or rights are missing.
set -uo pipefail

fault_case=${3:-}
case "$fault_case" in none | server-restart | default-device | address-change | port-taken) ;;
  *) echo "usage: $0 pulseaudio|pipewire PROGRAM server-restart|default-device|address-change|port-taken" >&2; exit 64 ;;
esac
keep=
# shellcheck source=../../scripts/e2e/common.sh
source "$(dirname "$0")/../../scripts/e2e/common.sh" "$@"

note() { echo "FAULT $fault_case.$1 $2"; }
squatter_pid=""
extra_teardown() { end_process "$squatter_pid" 20; squatter_pid=""; }

program_alive_or_fail() { alive "$program_pid" || fail "the program ended by itself ($(tail -n 3 "$T/program.log"))"; }

# Streams through the renderer: current, a tone playing, bytes decoded.
bring_up_streaming() {
  wait_for 40 action_count_above GetVolume 0 || fail "the renderer was never made current"
  play_tone 300 1000
  wait_for 20 renderer_connected || fail "the renderer did not open the stream"
  local start
  start=$(played_bytes)
  wait_for 20 played_above $((start + 3 * 128000)) || fail "the renderer decodes too little"
  pass "streaming to the renderer"
}

# The name of the sink the tone plays to.
sink_of_tone() {
  local index
  index=$(in_pc pactl list short sink-inputs | awk '/paplay|protocol-native/ { print $2; exit }')
  in_pc pactl list short sinks | awk -v i="$index" '$1 == i { print $2 }'
}

# Bytes the renderer decoded over the next $1 seconds.
decoded_over() {
  local before
  before=$(played_bytes)
  sleep "$1"
  echo $(( $(played_bytes) - before ))
}

end_with_sigterm() {
  program_alive_or_fail
  local code
  sigterm_program
  code=$sigterm_code
  note sigterm_exit_code "$code"
  note sigterm_to_exit_ms "$sigterm_ms"
  [ "$code" -eq 0 ] || fail "exit code $code after SIGTERM"
  pass "SIGTERM: exit code 0"
}

log "fault $fault_case on $kind in $T"
setup_network
start_sound_server
in_pc pactl set-sink-volume ci_sink 60% || fail "cannot set the sink volume"
start_renderer

case "$fault_case" in
none)
  start_program
  bring_up_streaming
  ;;
server-restart)
  start_program
  bring_up_streaming
  stops=$(stopped_count)
  stop_tone
  "$root/scripts/soundserver.sh" stop "$T/ss" >/dev/null 2>&1
  sleep 1
  ip netns exec "$NS_PC" "$root/scripts/soundserver.sh" start "$kind" "$T/ss" >/dev/null 2>"$T/ss-restart.err" ||
    fail "the sound server did not come back"
  in_pc pactl set-sink-volume ci_sink 60%
  pass "sound server restarted"
  play_tone 300 1000
  wait_for 20 stopped_above "$stops" && note renderer_stopped yes || note renderer_stopped no
  sleep 5
  program_alive_or_fail
  note decoded_bytes_in_5s_after "$(decoded_over 5)"
  note renderer_connected_after "$(renderer_connected && echo yes || echo no)"
  note sink_volume_after "$(sink_volume)"
  note program_threads "$(ls /proc/"$program_pid"/task | wc -l)"
  note program_cpu_ticks_over_5s "$(a=$(awk '{print $14+$15}' /proc/"$program_pid"/stat); sleep 5; b=$(awk '{print $14+$15}' /proc/"$program_pid"/stat); echo $((b - a)))"
  ;;
default-device)
  start_program
  bring_up_streaming
  # On PulseAudio the program's own sink in front of the speakers is the default: the engine records
  # its monitor. The user picks another device.
  engine_sink=$(in_pc pactl get-default-sink)
  note default_sink_before "$engine_sink"
  in_pc pactl load-module module-null-sink sink_name=other_sink >/dev/null || fail "cannot add a sink"
  in_pc pactl set-default-sink other_sink || fail "cannot change the default sink"
  stops=$(stopped_count)
  stop_tone
  play_tone 300 1000
  sleep 1
  note tone_on_sink "$(sink_of_tone)"
  note default_sink "$(in_pc pactl get-default-sink)"
  wait_for 20 stopped_above "$stops" && note renderer_stopped yes || note renderer_stopped no
  note decoded_bytes_in_5s_after "$(decoded_over 5)"
  program_alive_or_fail
  # Back to the device the engine opened: it still records it, so streaming comes back.
  in_pc pactl set-default-sink "$engine_sink"
  stop_tone
  play_tone 300 1000
  plays=$(count_action Play)
  wait_for 30 action_count_above Play "$plays" && note plays_again_on_old_sink yes || note plays_again_on_old_sink no
  note tone_on_sink_back "$(sink_of_tone)"
  note decoded_bytes_in_5s_back "$(decoded_over 5)"
  ;;
address-change)
  start_program
  bring_up_streaming
  ip -n "$NS_PC" addr del "$PC_IP/24" dev eth0 || fail "cannot remove the address"
  ip -n "$NS_PC" addr add 10.77.0.9/24 dev eth0 || fail "cannot add the new address"
  pass "address $PC_IP replaced by 10.77.0.9"
  sleep 20
  program_alive_or_fail
  note decoded_bytes_in_5s_after "$(decoded_over 5)"
  note renderer_connected_after "$(renderer_connected && echo yes || echo no)"
  note url_given_last "$(grep -ho 'http://[0-9.]*:8989/as.wav' "$T"/renderer*.log | tail -1)"
  note set_uri_count "$(count_action SetAVTransportURI)"
  note listening "$(ip netns exec "$NS_PC" ss -Htln '( sport = :8989 )' | awk '{print $4}' | head -1)"
  # The old address back: the URL the program hands out works again.
  ip -n "$NS_PC" addr add "$PC_IP/24" dev eth0
  ip -n "$NS_PC" route add 239.0.0.0/8 dev eth0 2>/dev/null
  wait_for 40 renderer_connected && note reconnects_with_old_address_back yes || note reconnects_with_old_address_back no
  ;;
port-taken)
  ip netns exec "$NS_PC" python3 -c '
import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 8989)); s.listen(16)
while True: time.sleep(1)' &
  squatter_pid=$!
  wait_for 5 bash -c "ip netns exec '$NS_PC' ss -Htln '( sport = :8989 )' | grep -q 8989" || fail "the squatter did not take the port"
  start_program
  wait_for 40 action_count_above GetVolume 0 || fail "the renderer was never made current"
  pass "program started with port 8989 taken; renderer made current"
  play_tone 300 1000
  sleep 10
  program_alive_or_fail
  note set_uri_count_while_taken "$(count_action SetAVTransportURI)"
  note decoded_bytes_while_taken "$(played_bytes)"
  end_process "$squatter_pid" 20
  squatter_pid=""
  pass "port 8989 released"
  wait_for 30 renderer_connected && note streams_after_release yes || note streams_after_release no
  note decoded_bytes_in_5s_after_release "$(decoded_over 5)"
  ;;
esac

end_with_sigterm
finished=1
log "PASS fault $fault_case ($kind) in $(elapsed)"
