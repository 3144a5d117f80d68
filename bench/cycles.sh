#!/usr/bin/env bash
# Simulated cycles per iteration of ZOKJsonBench rows under callgrind's cache simulation:
# instructions + 10 x L1 misses + 100 x last-level misses, at a fixed iteration count, which
# a loaded machine does not move. bench/cycles.sh [ROW-REGEX]; BENCHDIR as for make bench.
# Prints one line per row: name, iterations, cycles per iteration.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${BENCHDIR:-build-bench}/bench/ZOKJsonBench
filter=${1:-.}
jobs=${JOBS:-4}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
iterations() { # commands, settings, 1 MB document, 50 MB numbers
  case ${1##*/} in 0) echo 2000 ;; 1) echo 40 ;; 2) echo 2 ;; *) echo 1 ;; esac
}
one() {
  local row=$1 n file
  n=$(iterations "$row")
  file=$out/$(echo "$row" | tr '/+' '__').out
  ZOK_BENCH_NO_CHECK=1 ZOK_BENCH_ITERATIONS=$n valgrind --tool=callgrind --cache-sim=yes --collect-atstart=no \
    --callgrind-out-file="$file" "$bin" --benchmark_filter="^${row//+/\\+}/iterations:$n\$" \
    >/dev/null 2>&1
  awk -v row="$row" -v n="$n" '
    /^events:/ { for (i = 2; i <= NF; ++i) col[$i] = i - 1 }
    /^(summary|totals):/ { for (i = 2; i <= NF; ++i) v[i - 1] = $i }
    END {
      l1 = v[col["I1mr"]] + v[col["D1mr"]] + v[col["D1mw"]]
      ll = v[col["ILmr"]] + v[col["DLmr"]] + v[col["DLmw"]]
      printf "%s %d %.0f\n", row, n, (v[col["Ir"]] + 10 * l1 + 100 * ll) / n
    }' "$file"
}
export -f one iterations
export bin out
"$bin" --benchmark_list_tests --benchmark_filter="$filter" | xargs -P "$jobs" -I{} bash -c 'one "$@"' _ {} | sort
