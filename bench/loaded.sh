#!/usr/bin/env bash
# Every benchmark program of BENCHDIR confined to two cores beside a busy process that
# spins on the same cores, as on a loaded machine. Arguments go to each program.
#   bench/loaded.sh build-bench --benchmark_filter=OneWay     (CORES=2,3 picks others)
set -euo pipefail
dir=${1:-build-bench}
shift || true
cores=${CORES:-0,1}
taskset -c "$cores" sh -c 'while :; do :; done' &
busy=$!
trap 'kill "$busy"' EXIT
for b in "$dir"/bench/*Bench; do
  echo "== $b (cores $cores, beside a busy process)"
  taskset -c "$cores" "$b" "$@"
done
