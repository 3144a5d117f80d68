#!/usr/bin/env bash
# Runs every benchmark program RUNS times as it is, then RUNS times confined to two
# cores beside a busy process (bench/loaded.sh's set-up), keeping each run's JSON in
# DIR, and prints the tables of bench/README.md: bench/runs.sh [DIR] [RUNS]. Build first
# (make bench-build); BENCHDIR, CORES and BENCH_ARGS as for make bench.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-bench-runs}
runs=${2:-3}
dir=${BENCHDIR:-build-bench}
cores=${CORES:-0,1}
mkdir -p "$out"
once() { # tag, then the command prefix; single-threaded JSON rows only as they are
  local tag=$1
  shift
  for b in "$dir"/bench/*Bench; do
    [[ $tag == loaded* && $b == *JsonBench ]] && continue
    "$@" "$b" --benchmark_out="$out/$tag-$(basename "$b").json" --benchmark_out_format=json ${BENCH_ARGS:-} \
      >"$out/$tag-$(basename "$b").txt" 2>&1
  done
}
for i in $(seq "$runs"); do
  echo "run $i of $runs" >&2
  once "quiet$i" env
  taskset -c "$cores" sh -c 'while :; do :; done' &
  busy=$!
  once "loaded$i" taskset -c "$cores"
  kill "$busy"
done
echo "### As it is"
python3 bench/table.py "$out"/quiet*.json
echo "### Two cores ($cores) beside a busy process"
python3 bench/table.py "$out"/loaded*.json
