#!/usr/bin/env bash
# Open-ended fuzzing, for whoever works on a parser: each target (all, or those named as
# arguments without the fuzz_ prefix) fuzzes its committed corpus for FUZZ_SECONDS from a fresh
# seed. Every input that fails is kept under fuzz-findings/<target>/ in the build folder: fix the
# fault, then add the input to fuzz/corpus/<target>/ so the tests replay it from then on.
#   scripts/fuzz.sh                    every target, 60 s each
#   FUZZ_SECONDS=600 scripts/fuzz.sh metafile_player dbase_table
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${FUZZ_BUILD_DIR:-build/fuzz}
SECONDS_EACH=${FUZZ_SECONDS:-60}
FINDINGS=$(realpath -m "${FUZZ_FINDINGS:-$BUILD/fuzz-findings}")
FUZZ_ONLY="${*:-${FUZZ_ONLY:-}}"
# shellcheck source=scripts/fuzz-build.sh
. scripts/fuzz-build.sh
[ "${#FUZZ_TARGETS[@]}" -gt 0 ] || { echo "no fuzz targets"; exit 0; }
found=()
for target in "${FUZZ_TARGETS[@]}"; do
  name=$(basename "$target")
  corpus="fuzz/corpus/${name#fuzz_}"
  out="$FINDINGS/${name#fuzz_}"
  work=$(mktemp -d)
  mkdir -p "$out"
  echo "fuzz: $name (${SECONDS_EACH}s)"
  # New coverage goes to the throw-away folder; the corpus in the tree stays as it is. Each
  # failing input is written and fuzzing goes on (-fork with -ignore_crashes), so one run
  # reports every fault it meets, not only the first.
  args=(-max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 -malloc_limit_mb=2048 -max_len=65536
    -entropic=0 -timeout=30 -artifact_prefix="$out/")
  if [ "${FUZZ_FORK:-1}" = 1 ]; then
    args+=(-fork="${FUZZ_JOBS:-1}" -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1)
  fi
  dirs=("$work")
  [ -d "$corpus" ] && dirs+=("$corpus")
  "$target" "${args[@]}" "${dirs[@]}" 2>&1 | tail -n 3 || true
  rm -rf "$work"
  if compgen -G "$out/*" >/dev/null; then
    found+=("$out")
  else
    rmdir "$out"
  fi
done
if [ "${#found[@]}" -gt 0 ]; then
  echo "Inputs that fail (fix each fault, then add the input to fuzz/corpus/<target>/):"
  for dir in "${found[@]}"; do
    find "$dir" -type f | LC_ALL=C sort | sed "s|^|  |"
  done
  exit 1
fi
echo "fuzz: nothing found"
