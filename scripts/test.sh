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
if [ "${KELVO_SKIP_FUZZ:-0}" != 1 ] && command -v clang++ >/dev/null; then
  ./scripts/fuzz-smoke.sh
fi
