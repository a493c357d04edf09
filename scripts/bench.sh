#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs them all; each prints its ratio to the reference.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
BUILD=${BUILD_DIR:-build/bench}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVO_TESTS=OFF -DKELVO_BENCH=ON
cmake --build "$BUILD" -j "$(nproc)"
export QT_QPA_PLATFORM=offscreen
# The engine benchmarks read a private PostgreSQL cluster (skipped without one).
if [ "${KELVO_SKIP_PG:-0}" != 1 ] && PG_DIR=$(mktemp -d) && trap './scripts/pg-cluster.sh stop "$PG_DIR"' EXIT &&
  PG_ENV=$(./scripts/pg-cluster.sh start "$PG_DIR"); then
  eval "$PG_ENV"
fi
# Every ratio, growth exponent and goal line the programs print goes into one table in the
# repository (RESULTS, default bench/results.md), so that a change that moves a ratio shows in its
# diff. A run limited by arguments (a filter) leaves the table alone unless RESULTS is set.
RESULTS=${RESULTS:-}
[ $# -eq 0 ] && [ -z "$RESULTS" ] && RESULTS=bench/results.md
LOG=$(mktemp)
for b in "$BUILD"/bench/bench_*; do
  if [ -f "$b" ] && [ -x "$b" ]; then
    echo "### $(basename "$b")" >>"$LOG"
    "$b" "$@" | tee -a "$LOG"
  fi
done
if [ -n "$RESULTS" ]; then
  {
    echo "# Benchmark results"
    echo
    echo "Written by \`scripts/bench.sh\` on $(date -u +%Y-%m-%d), $(nproc) cores, Release build."
    echo "Each line is as the program printed it: ratios to the outside reference measured in the"
    echo "same run, growth exponents, and the goals the programs state."
    echo
    echo "| program | result |"
    echo "|---|---|"
    # The console reporter colours its lines even into a pipe: the codes go before matching.
    awk '{ gsub(/\033\[[0-9;]*m/, "") }
         /^### /{prog=$2; next}
         /^(cpu )?ratio |^growth |^goals?:|^peak memory|^worst input delay|^ratio$/ {
           gsub(/\|/, "\\|"); print "| " prog " | " $0 " |" }' "$LOG"
  } >"$RESULTS"
  echo "bench.sh: results written to $RESULTS"
fi
rm -f "$LOG"
