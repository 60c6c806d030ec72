#!/usr/bin/env bash
# Installs the build and the test dependencies (test tools, both sound servers: for a build machine or
# CI), builds the program and its tests, and runs the whole suite: under ASan+UBSan, under TSan, then
# in the normal build (whose CTest summary ends the output).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
jobs=$(nproc)
for variant in asan tsan release; do
  echo "=== build: $variant"
  if [ "$variant" = release ]; then
    scripts/build.sh "$variant"
  else
    scripts/build.sh "$variant" -DSONVELLE_BUILD_BENCH=OFF
  fi
done
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
for variant in asan tsan release; do
  echo "=== tests: $variant"
  scripts/ctest-isolated.sh "build-$variant" -j "$jobs" --timeout 600
done
