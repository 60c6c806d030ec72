#!/usr/bin/env bash
# Builds the program (release) and packs it into a Debian package in BUILD_DIR/packages/
# (BUILD_DIR is build-release unless SONVELLE_BUILD_DIR names another). Install the package with
#   sudo apt install ./build-release/packages/sonvelle_*.deb
# Usage: scripts/package.sh [extra cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${SONVELLE_BUILD_DIR:-build-release}
scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DSONVELLE_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
# Only what the package holds: the program, its icons and its manual page.
cmake --build "$build" -j "${SONVELLE_JOBS:-$(nproc)}" --target sonvelle sonvelle_icon_files sonvelle_man_page
out=$(cd "$build" && pwd)/packages
rm -rf "$out"
(cd "$build" && cpack --config CPackConfig.cmake -B "$out")
rm -rf "$out/_CPack_Packages"
ls -1 "$out"/*.deb
