#!/usr/bin/env bash
# The fuzz run of the test command: each libFuzzer target mutates its committed corpus for a fixed
# number of runs from a fixed seed, so the same tree gives the same result on every machine and
# under any load. Open-ended fuzzing, which finds new inputs, is scripts/fuzz.sh.
#   FUZZ_RUNS   runs per target after its corpus is loaded (default 2000)
#   FUZZ_SEED   the seed (default 1)
#   FUZZ_ONLY   target names to run (default all)
#   FUZZ_SMOKE_PENDING  targets to leave out while a fault they meet within their runs is being
#               mended (default none; ctest still replays their corpus, scripts/fuzz.sh fuzzes them)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${FUZZ_BUILD_DIR:-build/fuzz}
RUNS=${FUZZ_RUNS:-2000}
SEED=${FUZZ_SEED:-1}
# Qt's hashes take a fixed seed too, so that iteration orders repeat from run to run.
export QT_HASH_SEED=0
PENDING=" ${FUZZ_SMOKE_PENDING:-} "
ARTIFACTS=$(realpath -m "${FUZZ_ARTIFACTS:-$BUILD/artifacts}")
# shellcheck source=scripts/fuzz-build.sh
. scripts/fuzz-build.sh
[ "${#FUZZ_TARGETS[@]}" -gt 0 ] || { echo "no fuzz targets"; exit 0; }
mkdir -p "$ARTIFACTS"
status=0
for target in "${FUZZ_TARGETS[@]}"; do
  name=$(basename "$target")
  corpus="fuzz/corpus/${name#fuzz_}"
  if [[ "$PENDING" == *" ${name#fuzz_} "* ]]; then
    echo "fuzz smoke: $name left out (a known fault is pending)"
    continue
  fi
  work=$(mktemp -d)
  # The seeds go in by a list in name order: libFuzzer orders them by size only, so a folder's
  # own order (which differs between file systems) would change ties and with them the run.
  seeds=()
  [ -d "$corpus" ] && mapfile -t seeds < <(find "$corpus" -maxdepth 1 -type f | LC_ALL=C sort)
  # libFuzzer reads the list as one comma-separated line.
  (IFS=,; printf '%s' "${seeds[*]}") >"$work/seeds"
  mkdir "$work/new"
  runs=$((RUNS + ${#seeds[@]}))
  echo "fuzz smoke: $name (seed $SEED, $runs runs over ${#seeds[@]} seeds)"
  # Runs count the seeds too. The plain scheduler (-entropic=0) does not weigh the seeds as
  # they load, which took tens of seconds for the property-stream targets. The time limit per
  # input only stops a hang; nothing here depends on how fast the machine is. New inputs go to
  # the throw-away folder, so the corpus in the tree stays as it is; a failing input is kept
  # under $ARTIFACTS to be fixed and added to the corpus.
  if ! "$target" -seed="$SEED" -runs="$runs" -rss_limit_mb=2048 -malloc_limit_mb=2048 -max_len=65536 \
    -entropic=0 -timeout=300 -print_final_stats=0 -artifact_prefix="$ARTIFACTS/$name-" \
    -seed_inputs="@$work/seeds" "$work/new" >"$work/log" 2>&1; then
    tail -n 40 "$work/log"
    echo "fuzz smoke: $name FAILED (input kept under $ARTIFACTS)"
    status=1
  else
    # Only the count: a line a target's threads print at exit may come after it.
    grep -E '^Done [0-9]+ runs' "$work/log" | tail -n 1 || true
  fi
  rm -rf "$work"
done
exit "$status"
