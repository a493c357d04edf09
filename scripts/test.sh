#!/usr/bin/env bash
# Installs what is needed, builds everything with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test, then gives each fuzz target a fixed smoke run.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
JOBS=${JOBS:-$(nproc)}
# One clang build serves the tests, the fuzz corpora (replayed as ctest entries) and the short
# fuzz run; clang's UBSan also checks float-to-integer casts.
BUILD=${BUILD_DIR:-build/test-clang}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
fi
# CI runs each test program as one ctest entry; developers get one entry per test.
per_program=OFF
[ "${CI:-}" = true ] && per_program=ON
# Line tables are all the sanitizers' reports need (full debug info cost a fifth of the compile
# time), and lld links the instrumented programs in a third of the time ld takes.
lean=(-DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only)
if command -v ld.lld >/dev/null; then
  lean+=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld)
fi
# Each target's units are compiled in batches (a unity build), which parses the headers they share
# once per batch instead of once per unit.
lean+=(-DKELVO_UNITY_BUILD=ON)
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELVO_SANITIZE=ON \
  -DKELVO_TESTS=ON -DKELVO_FUZZ=ON -DKELVO_TEST_PER_PROGRAM="$per_program" "${launcher[@]}" "${lean[@]}"
cmake --build "$BUILD" -j "$JOBS"
export QT_QPA_PLATFORM=offscreen
# The database tests also run against a private PostgreSQL cluster and over ODBC.
if [ "${KELVO_SKIP_PG:-0}" != 1 ]; then
  PG_DIR=$(mktemp -d)
  trap './scripts/pg-cluster.sh stop "$PG_DIR"' EXIT
  # Its output is taken first: inside eval "$(...)" a failed start would go unnoticed.
  if pg_env=$(./scripts/pg-cluster.sh start "$PG_DIR"); then
    eval "$pg_env"
  elif [ "${CI:-}" = true ]; then
    echo "test.sh: the PostgreSQL cluster did not start" >&2
    exit 1
  else
    echo "test.sh: the PostgreSQL cluster did not start; its engine rows will be skipped" >&2
  fi
fi
if grep -q '^\[SQLite3\]' /etc/odbcinst.ini 2>/dev/null; then
  export KELVO_ODBC_SQLITE_DRIVER=SQLite3
fi
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS"
# The library as a program uses it: the libraries just built installed into a temporary prefix,
# and the map window with a data browser, as the README shows it (the same as examples/mapwindow),
# built against that package (with the same compiler) and run once.
CONSUMER_DIR=$(mktemp -d)
cmake --install "$BUILD" --prefix "$CONSUMER_DIR/prefix" >/dev/null
mkdir "$CONSUMER_DIR/src"
for file in CMakeLists.txt main.cpp; do
  # The fenced block after the marker line <!-- examples/mapwindow/<file> --> in the README.
  awk -v marker="<!-- examples/mapwindow/$file -->" '
    $0 == marker { found = 1; next }
    found == 1 && /^```/ { found = 2; next }
    found == 2 && /^```$/ { exit }
    found == 2 { print }' README.md >"$CONSUMER_DIR/src/$file"
  if ! diff -u "examples/mapwindow/$file" "$CONSUMER_DIR/src/$file"; then
    echo "test.sh: README's $file differs from examples/mapwindow/$file" >&2
    exit 1
  fi
done
consumer_cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
cmake -S "$CONSUMER_DIR/src" -B "$CONSUMER_DIR/build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER="$consumer_cxx" -DCMAKE_PREFIX_PATH="$CONSUMER_DIR/prefix" >/dev/null
cmake --build "$CONSUMER_DIR/build"
ASAN_OPTIONS=detect_leaks=0 "$CONSUMER_DIR/build/mapwindow" --check
rm -rf "$CONSUMER_DIR"
echo "The installed package builds and runs the README's map window with its data browser."
if [ "${KELVO_SKIP_FUZZ:-0}" != 1 ]; then
  FUZZ_BUILD_DIR="$BUILD" ./scripts/fuzz-smoke.sh
fi
