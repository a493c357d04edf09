#!/usr/bin/env bash
# Installs what is needed, builds the program in release mode and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
BUILD=${BUILD_DIR:-build/release}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVO_TESTS=OFF
cmake --build "$BUILD" -j "$(nproc)" --target KelvoRIVIzoServerConfig
exec "$BUILD/app-server-config/KelvoRIVIzoServerConfig" "$@"
