#!/usr/bin/env bash
# Installs what is needed, builds everything under AddressSanitizer and UndefinedBehaviorSanitizer,
# runs every test, then gives each fuzz target a short smoke run.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
JOBS=${JOBS:-$(nproc)}
BUILD=${BUILD_DIR:-build/test}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELVO_SANITIZE=ON -DKELVO_TESTS=ON
cmake --build "$BUILD" -j "$JOBS"
export QT_QPA_PLATFORM=offscreen
# The database tests also run against a private PostgreSQL cluster and over ODBC.
if [ "${KELVO_SKIP_PG:-0}" != 1 ]; then
  PG_DIR=$(mktemp -d)
  trap './scripts/pg-cluster.sh stop "$PG_DIR"' EXIT
  eval "$(./scripts/pg-cluster.sh start "$PG_DIR")"
fi
if grep -q '^\[SQLite3\]' /etc/odbcinst.ini 2>/dev/null; then
  export KELVO_ODBC_SQLITE_DRIVER=SQLite3
fi
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS"
# The library as a program uses it: the libraries just built installed into a temporary prefix,
# and the example map window built against that package and run once.
CONSUMER_DIR=$(mktemp -d)
cmake --install "$BUILD" --prefix "$CONSUMER_DIR/prefix" >/dev/null
cmake -S examples/mapwindow -B "$CONSUMER_DIR/build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_PREFIX_PATH="$CONSUMER_DIR/prefix" >/dev/null
cmake --build "$CONSUMER_DIR/build"
ASAN_OPTIONS=detect_leaks=0 "$CONSUMER_DIR/build/mapwindow" --check
rm -rf "$CONSUMER_DIR"
echo "The installed package builds and runs the example map window."
if [ "${KELVO_SKIP_FUZZ:-0}" != 1 ] && command -v clang++ >/dev/null; then
  ./scripts/fuzz-smoke.sh
fi
