#!/usr/bin/env bash
# Installs what is needed, builds the program in release mode and starts it.
set -euo pipefail
# A relative registry folder means the folder the user started from, not the repository.
if [ -n "${KELVO_REGISTRY_DIR:-}" ] && [ "${KELVO_REGISTRY_DIR#/}" = "$KELVO_REGISTRY_DIR" ]; then
  export KELVO_REGISTRY_DIR="$PWD/$KELVO_REGISTRY_DIR"
fi
# RUN_SH_SHOW_REGISTRY_DIR=1 only prints the registry folder the program would use.
if [ "${RUN_SH_SHOW_REGISTRY_DIR:-}" = 1 ]; then
  echo "${KELVO_REGISTRY_DIR:-}"
  exit 0
fi
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
BUILD=${BUILD_DIR:-build/release}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVO_TESTS=OFF
cmake --build "$BUILD" -j "$(nproc)" --target KelvoRIVIzoServerConfig
exec "$BUILD/app-server-config/KelvoRIVIzoServerConfig" "$@"
