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
for b in "$BUILD"/bench/bench_*; do
  if [ -f "$b" ] && [ -x "$b" ]; then "$b" "$@"; fi
done
