#!/usr/bin/env bash
# Installs what building the program needs, builds only the program (no tests, no benchmarks) into
# build-run/ and starts it. Arguments go to the program (try --help).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSONVELLE_BUILD_TESTS=OFF -DSONVELLE_BUILD_BENCH=OFF >/dev/null
cmake --build build-run -j "$(nproc)" --target sonvelle
exec build-run/app/sonvelle "$@"
