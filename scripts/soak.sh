#!/usr/bin/env bash
# The streaming soak: stamped audio from a player on a private sound server through the capture
# engine, the ring and the HTTP server (port 8989, loopback only) to a client of /as.wav; every byte
# the client receives is checked against the ring, and RSS is sampled every 10 s.
#
#   scripts/soak.sh [minutes=60] [pulseaudio|pipewire|both=pulseaudio] [build dir=build-release]
#
# Builds bench/soak/stream_soak in the build dir when it is missing (configure the dir first, e.g.
# scripts/build.sh release). Runs as root: the run gets its own network namespace (unshare -n, only
# loopback up) and its own sound server (scripts/soundserver.sh run), both gone when it ends.
# Prints the program's figures; exit status 0 when every stream was exact.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-60}
servers=${2:-pulseaudio}
build=${3:-build-release}
[ "$servers" = both ] && servers="pulseaudio pipewire"
[ "$(id -u)" = 0 ] || { echo "soak: run as root (it makes a network namespace)" >&2; exit 2; }
program="$build/bench/soak/stream_soak"
[ -x "$program" ] || cmake --build "$build" -j2 --target stream_soak
seconds=$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 }')

status=0
for server in $servers; do
  echo "== $server, $minutes min, $(date -u '+%F %T') UTC"
  unshare -n bash -c 'ip link set lo up && exec scripts/soundserver.sh run "$1" -- "$2" "$3" 60' \
    soak "$server" "$program" "$seconds" || status=1
done
exit $status
