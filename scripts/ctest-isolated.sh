#!/usr/bin/env bash
# Runs CTest for one build directory inside a private network namespace: only loopback, no route
# out, so no test can reach a real network. Tests build further namespaces from inside it.
# Usage: scripts/ctest-isolated.sh BUILD_DIR [ctest args...]
set -euo pipefail
dir=$1
shift
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo -E)
fi
exec "${sudo_cmd[@]}" unshare --net --mount -- bash -c '
  set -e
  ip link set lo up
  mount -t tmpfs tmpfs /run/netns 2>/dev/null || { mkdir -p /run/netns && mount -t tmpfs tmpfs /run/netns; }
  cd "$0" && exec ctest --output-on-failure "$@"' "$dir" "$@"
