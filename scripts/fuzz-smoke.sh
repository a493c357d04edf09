#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (or reuses a build that has them) and runs each
# briefly over its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${FUZZ_BUILD_DIR:-build/fuzz}
SECONDS_EACH=${FUZZ_SECONDS:-10}
ARTIFACTS=$(realpath -m "${FUZZ_ARTIFACTS:-$BUILD/artifacts}")
# A build that already has the libFuzzer targets (the test build) is reused as it is.
if ! grep -qs '^KELVO_FUZZ:BOOL=ON' "$BUILD/CMakeCache.txt"; then
  launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELVO_TESTS=OFF \
    -DKELVO_FUZZ=ON "${launcher[@]}" >/dev/null
fi
targets=$(cmake --build "$BUILD" --target help | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\):.*/\1/p' | grep -v -e _autogen -e '^fuzz_replay_' -e '^fuzz_harness_' || true)
[ -n "$targets" ] || { echo "no fuzz targets"; exit 0; }
# shellcheck disable=SC2086
cmake --build "$BUILD" -j "${JOBS:-$(nproc)}" --target $targets
shopt -s nullglob
for target in "$BUILD"/fuzz/fuzz_*; do
  [ -f "$target" ] && [ -x "$target" ] || continue
  name=$(basename "$target")
  case "$name" in fuzz_replay_*) continue ;; esac
  corpus="fuzz/corpus/${name#fuzz_}"
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  echo "fuzz smoke: $name (${SECONDS_EACH}s)"
  # The plain scheduler: the default entropic one weighs every input by its features as the seed
  # corpus loads, which took 30 to 80 s at 10 to 15 runs a second for the property-stream
  # targets; with it off the corpus loads in a few seconds and the rest of the run fuzzes.
  # New inputs go to the throw-away copy, so the corpus in the tree (regression inputs included)
  # stays as it is; a crashing input is kept under $ARTIFACTS to be added to it.
  mkdir -p "$ARTIFACTS"
  "$target" -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 -max_len=65536 -entropic=0 \
    -artifact_prefix="$ARTIFACTS/$name-" "$work" 2>&1 | tail -n 2
  rm -rf "$work"
done
