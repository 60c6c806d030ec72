#!/usr/bin/env bash
# Runs a test program on a private X display (Xvfb) with a tray host (trayer) running.
# Exit code 77 (skipped) when Xvfb or trayer is not installed.
# Usage: run_under_xvfb.sh PROGRAM [args...]
set -euo pipefail
if ! command -v xvfb-run >/dev/null || ! command -v trayer >/dev/null; then
  echo "xvfb-run or trayer missing: skipped"
  exit 77
fi
# The X platform brings in D-Bus, whose library keeps some allocations until exit.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$(dirname "$0")/lsan.supp"
inner='
  set -u
  trayer --edge bottom --align right --widthtype request --height 24 --transparent false >/dev/null 2>&1 &
  tray=$!
  trap "kill $tray 2>/dev/null; wait $tray 2>/dev/null" EXIT
  "$@"
'
exec xvfb-run -a -s "-screen 0 640x480x24 -nolisten tcp" bash -c "$inner" run_under_xvfb "$@"
