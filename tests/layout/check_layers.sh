#!/usr/bin/env bash
# Checks the direction of the includes between the layers and that the headers of ui/ and platform/
# include each other in no circle:
#   platform/ (with platform/dialog/) includes nothing of the program or the tests;
#   ui/ includes nothing of app/;
#   the headers of ui/ and platform/ include each other in no loop, and the units (a .cpp with its
#   header) of ui/, the dialog framework and the UPnP service neither (tsort finds the loops).
# Usage: check_layers.sh SOURCE_DIR
set -euo pipefail
cd "$1"
status=0

# file -> the project headers it includes ("dir/name.h" forms only).
includes() {
  sed -n 's/^#include "\([a-z_]*\/[^"]*\)".*/\1/p' "$1"
}

forbid() {  # folder regex-of-forbidden-prefixes
  local folder=$1 forbidden=$2 f inc
  while IFS= read -r f; do
    while IFS= read -r inc; do
      if [[ "$inc" =~ ^($forbidden)/ ]]; then
        echo "FAIL: $f includes $inc" >&2
        status=1
      fi
    done < <(includes "$f")
  done < <(find "$folder" -name '*.h' -o -name '*.cpp')
}

forbid platform 'app|ui|capture|http|upnp|tests|bench|fuzz'
forbid ui 'app|tests|bench'

# loops NAME FOLDERS...: tsort's loops in the include graph of FOLDERS. With NAME "units" a .cpp and
# its header are one node (menu.cpp including dialog_ex.h while dialog_ex.h includes menu.h is a
# loop), with NAME "headers" only headers count.
loops() {
  local kind=$1
  shift
  local edges
  edges=$(mktemp)
  local f node inc
  while IFS= read -r f; do
    node=$f
    [ "$kind" = units ] && node=${f%.*}
    while IFS= read -r inc; do
      for folder in "$@"; do
        if [[ "$inc" == "$folder"/* ]]; then
          if [ "$kind" = units ]; then echo "$node ${inc%.*}"; else echo "$node $inc"; fi
        fi
      done
    done < <(includes "$f")
  done < <(if [ "$kind" = units ]; then find "$@" -name '*.h' -o -name '*.cpp'; else find "$@" -name '*.h'; fi) |
    awk '$1 != $2' >"$edges"
  if ! tsort "$edges" >/dev/null 2>"$edges.err"; then
    echo "FAIL: the includes of $* go round in a circle ($kind):" >&2
    sed 's/^tsort: //' "$edges.err" >&2
    status=1
  fi
  rm -f "$edges" "$edges.err"
}

loops headers ui platform
loops units ui platform/dialog
loops units platform/upnp

[ "$status" -eq 0 ] && echo ok
exit "$status"
