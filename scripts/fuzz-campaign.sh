#!/usr/bin/env bash
# Runs a fuzzing campaign over the parsers of outside input (the network's, the config file) and
# grows the kept corpus.
#
# Usage: scripts/fuzz-campaign.sh [--runs N] [--seconds S] [--parallel P] [--no-build] [target...]
#   --runs N       executions per target (default 1000000)
#   --seconds S    time limit per target; with --runs too, whichever comes first ends the run
#   --parallel P   targets fuzzed at the same time (default 1; one core each)
#   --no-build     use the fuzz programs already in the build folder
#   target         ssdp_answer description soap_reply scpd sink_protocol_info config_file (default: all)
# Environment: FUZZ_BUILD_DIR (default build-fuzz), FUZZ_WORK_DIR (scratch; default a new temp folder).
#
# Each target runs under ASan+UBSan with its seeds from fuzz/corpus/<target>/; new inputs go to a
# scratch folder, and a smallest set of them that adds coverage is merged into fuzz/corpus/<target>/
# (-set_cover_merge=1: like -merge=1, but picks fewer inputs for the same coverage).
# Crash, leak, timeout and out-of-memory inputs stay in the scratch folder and are never merged.
# Prints per target: executions, exec/s, time, corpus files before/after, findings.
# Exits 1 if any target had a finding, 2 on a usage or build error.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

runs=1000000
seconds=""
parallel=1
build=1
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --parallel) parallel=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    -h|--help) sed -n '2,18p' "$0"; exit 0 ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
all_targets=(ssdp_answer description soap_reply scpd sink_protocol_info config_file)
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")

# The longest input worth trying per kind: an SSDP datagram is read into 8 KiB; SOAP replies are
# short; descriptions and service descriptions are the larger XML documents; a renderer's Sink
# list is a few KiB; a config file is a few lines (its parser takes each line on its own, so longer
# files find nothing new).
max_len_of() {
  case "$1" in
    ssdp_answer) echo 8192 ;;
    soap_reply) echo 8192 ;;
    config_file) echo 4096 ;;
    description|scpd) echo 16384 ;;
    sink_protocol_info) echo 8192 ;;
    *) echo "unknown target: $1" >&2; return 1 ;;
  esac
}
for t in "${targets[@]}"; do max_len_of "$t" >/dev/null || exit 2; done

build_dir=${FUZZ_BUILD_DIR:-$root/build-fuzz}
if [ "$build" -eq 1 ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build_dir" -G Ninja -DSONVELLE_FUZZ=ON \
    -DSONVELLE_BUILD_TESTS=OFF -DSONVELLE_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null \
    || exit 2
  cmake --build "$build_dir" -j 2 --target "${targets[@]/#/fuzz_}" >/dev/null || exit 2
fi

work=${FUZZ_WORK_DIR:-$(mktemp -d /tmp/sonvelle-fuzz.XXXXXX)}
mkdir -p "$work"
echo "scratch folder: $work"

count_files() { find "$1" -maxdepth 1 -type f | wc -l; }

# Runs one target and writes its summary line to $work/<target>/summary.
run_target() {
  local t=$1 max_len dir corpus before after start end status execs rate findings
  max_len=$(max_len_of "$t")
  dir=$work/$t
  corpus=$root/fuzz/corpus/$t
  mkdir -p "$dir/new" "$dir/artifacts" "$corpus"
  before=$(count_files "$corpus")
  local limits=(-runs="$runs")
  [ -z "$seconds" ] || limits+=(-max_total_time="$seconds")
  start=$(date +%s)
  status=0
  nice -n 10 "$build_dir/fuzz/fuzz_$t" "${limits[@]}" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/artifacts/" "$dir/new" "$corpus" >"$dir/fuzz.log" 2>&1 \
    || status=$?
  end=$(date +%s)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/fuzz.log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/fuzz.log" | tail -1)
  # Merge what the run found into the kept corpus: only inputs that add coverage go in.
  if ! nice -n 10 "$build_dir/fuzz/fuzz_$t" -set_cover_merge=1 -max_len="$max_len" -timeout=10 \
    -rss_limit_mb=2048 "$corpus" "$dir/new" >"$dir/merge.log" 2>&1 && [ "$status" -eq 0 ]; then
    status=3
  fi
  after=$(count_files "$corpus")
  findings=$(find "$dir/artifacts" -maxdepth 1 -type f \
    \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  if [ "$findings" -eq 0 ] && [ "$status" -ne 0 ]; then
    findings="?(exit $status, see $dir/fuzz.log)"
  fi
  printf '%-12s %12s %8s %7s %7s %7s  %s\n' "$t" "${execs:-?}" "${rate:-?}" "$((end - start))" \
    "$before" "$after" "$findings" >"$dir/summary"
}

pids=()
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do
    wait -n || true
  done
  echo "fuzzing $t ..."
  run_target "$t" &
  pids+=($!)
done
wait

printf '%-12s %12s %8s %7s %7s %7s  %s\n' target executions exec/s time_s before after findings
failed=0
for t in "${targets[@]}"; do
  if [ -f "$work/$t/summary" ]; then
    cat "$work/$t/summary"
    findings=$(awk '{print $7}' "$work/$t/summary")
    [ "$findings" = 0 ] || failed=1
  else
    printf '%-12s did not finish (see %s)\n' "$t" "$work/$t"
    failed=1
  fi
done
if [ "$failed" -ne 0 ]; then
  echo "findings are in $work/<target>/artifacts/"
  exit 1
fi
