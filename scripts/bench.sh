#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs them all; each prints its ratio to the reference.
# BENCH_RUNS (default 3) runs of each program, the whole set once per pass; BENCH_RUNS_<program>
# (e.g. BENCH_RUNS_bench_raster_growth=2) sets one program's runs. BENCH_PROGRAMS (names, space
# separated) runs those programs only and replaces only their rows of the table. BENCH_RESUME=1
# keeps the runs of the last invocation and only adds runs up to those counts. BENCH_JOBS limits
# the build's parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
BUILD=${BUILD_DIR:-build/bench}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVO_TESTS=OFF -DKELVO_BENCH=ON
cmake --build "$BUILD" -j "${BENCH_JOBS:-$(nproc)}"
export QT_QPA_PLATFORM=offscreen
# The ODBC rows over SQLite name the driver as the tests do.
export KELVO_ODBC_SQLITE_DRIVER=${KELVO_ODBC_SQLITE_DRIVER:-SQLite3}
# The engine benchmarks read a private PostgreSQL cluster (skipped without one).
if [ "${KELVO_SKIP_PG:-0}" != 1 ] && PG_DIR=$(mktemp -d) && trap './scripts/pg-cluster.sh stop "$PG_DIR"' EXIT &&
  PG_ENV=$(./scripts/pg-cluster.sh start "$PG_DIR"); then
  eval "$PG_ENV"
fi
RUNS=${BENCH_RUNS:-3}
programs=()
for b in "$BUILD"/bench/bench_*; do
  name=$(basename "$b")
  if [ -f "$b" ] && [ -x "$b" ] && { [ -z "${BENCH_PROGRAMS:-}" ] || [[ " $BENCH_PROGRAMS " == *" $name "* ]]; }; then
    programs+=("$b")
  fi
done
runsOf() {
  local var="BENCH_RUNS_$1"
  echo "${!var:-$RUNS}"
}
most=0
for b in "${programs[@]}"; do
  n=$(runsOf "$(basename "$b")")
  [ "$n" -gt "$most" ] && most=$n
done
# Each run's output and its load at start and end are kept beside the build for the table.
LOGS="$BUILD/bench-logs"
[ "${BENCH_RESUME:-0}" = 1 ] || rm -rf "$LOGS"
mkdir -p "$LOGS"
touch "$LOGS/runs.tsv"
load() { cut -d' ' -f1 /proc/loadavg; }
runsDone() { awk -F'\t' -v p="$1" '$1 == p' "$LOGS/runs.tsv" | wc -l; }
for ((pass = 1; pass <= most; pass++)); do
  for b in "${programs[@]}"; do
    name=$(basename "$b")
    run=$(($(runsDone "$name") + 1))
    [ "$run" -le "$pass" ] && [ "$run" -le "$(runsOf "$name")" ] || continue
    echo "### $name, run $run of $(runsOf "$name"), load $(load)"
    start=$(load)
    began=$(date +%s)
    set +e
    "$b" "$@" | tee "$LOGS/$name.$run.log"
    status=${PIPESTATUS[0]}
    set -e
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$run" "$start" "$(load)" "$(($(date +%s) - began))" \
      "$status" >>"$LOGS/runs.tsv"
  done
done
# Every ratio, growth exponent and goal line the programs print goes into one table in the
# repository (RESULTS, default bench/results.md), so that a change that moves a ratio shows in its
# diff. A run limited by arguments (a filter) leaves the table alone unless RESULTS is set; a run of
# some programs (BENCH_PROGRAMS) replaces only their rows.
RESULTS=${RESULTS:-}
[ $# -eq 0 ] && [ -z "$RESULTS" ] && RESULTS=bench/results.md
if [ -n "$RESULTS" ]; then
  keep=()
  [ -n "${BENCH_PROGRAMS:-}" ] && keep=(--keep-others)
  python3 scripts/bench_table.py "$LOGS" "$RESULTS" "${keep[@]}"
  echo "bench.sh: results written to $RESULTS (runs kept in $LOGS)"
fi
