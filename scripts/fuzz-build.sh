#!/usr/bin/env bash
# Sourced by fuzz-smoke.sh and fuzz.sh: builds the libFuzzer targets with clang in $BUILD (or
# reuses a build that has them) and sets FUZZ_TARGETS to the built programs, in name order.
# The caller may name targets (without the fuzz_ prefix) in FUZZ_ONLY, separated by spaces.
# A build that already has the libFuzzer targets (the test build) is reused as it is.
if ! grep -qs '^KELVO_FUZZ:BOOL=ON' "$BUILD/CMakeCache.txt"; then
  launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELVO_TESTS=OFF \
    -DKELVO_FUZZ=ON "${launcher[@]}" >/dev/null
fi
targets=$(cmake --build "$BUILD" --target help | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\):.*/\1/p' |
  grep -v -e _autogen -e '^fuzz_replay_' -e '^fuzz_harness_' | sort || true)
if [ -n "${FUZZ_ONLY:-}" ]; then
  wanted=""
  for name in $FUZZ_ONLY; do
    grep -qx "fuzz_${name#fuzz_}" <<<"$targets" || { echo "no fuzz target ${name#fuzz_}" >&2; exit 2; }
    wanted+="fuzz_${name#fuzz_} "
  done
  targets=$wanted
fi
FUZZ_TARGETS=()
if [ -n "$targets" ]; then
  # shellcheck disable=SC2086
  cmake --build "$BUILD" -j "${JOBS:-$(nproc)}" --target $targets
  for name in $targets; do
    FUZZ_TARGETS+=("$BUILD/fuzz/$name")
  done
fi
