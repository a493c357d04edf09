#!/usr/bin/env bash
# The header check over a small tree of headers: Top.h is parsed after the precompiled Big.h, and
# Leaf.h after the precompiled Base.h; Leaf.h includes Base.h only and uses std::map, which Big.h
# brings in but Leaf.h never includes. Leaf.h alone must fail, and nothing else; once it includes <map>, all pass,
# and a second run compiles nothing again.
set -euo pipefail
script="$1"
cxx="$2"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/src" "$dir/build/headersclean/Fix"
cat >"$dir/src/Base.h" <<'H'
#pragma once
#include <string>
inline std::string baseName() { return "base"; }
H
cat >"$dir/src/Big.h" <<'H'
#pragma once
#include "Base.h"
#include <map>
inline std::map<std::string, int> bigTable() { return {{baseName(), 1}}; }
H
cat >"$dir/src/Top.h" <<'H'
#pragma once
#include "Big.h"
inline int topCount() { return static_cast<int>(bigTable().size()); }
H
cat >"$dir/src/Leaf.h" <<'H'
#pragma once
#include "Base.h"
inline std::map<int, std::string> leafTable() { return {{1, baseName()}}; }
H
entries=()
for h in Base Big Top Leaf; do
  unit="$dir/build/headersclean/Fix/$h.cpp"
  printf '#include "%s.h"\n' "$h" >"$unit"
  entries+=("{\"directory\": \"$dir/build\", \"file\": \"$unit\", \"command\": \"$cxx -I$dir/src -std=c++20 -g -fsanitize=address -o $h.o -c $unit\"}")
done
(IFS=,; printf '[%s]\n' "${entries[*]}") >"$dir/build/compile_commands.json"

if python3 "$script" "$dir/build" --jobs 2 >"$dir/log" 2>&1; then
  cat "$dir/log"
  echo "the check passed a header that misses an include" >&2
  exit 1
fi
if ! grep -q '^headers-clean: 4 headers, 4 compiled, 0 unchanged, 1 failed: Fix/Leaf.h$' "$dir/log"; then
  cat "$dir/log"
  echo "the check did not fail Leaf.h alone" >&2
  exit 1
fi
# Top.h was parsed after the precompiled Big.h.
[ -f "$dir/build/headersclean-check/Fix/Big.pch" ] || { echo "Big.h was not precompiled for Top.h" >&2; exit 1; }

sed -i 's|#include "Base.h"|#include "Base.h"\n#include <map>|' "$dir/src/Leaf.h"
python3 "$script" "$dir/build" --jobs 2 >"$dir/log" 2>&1 || { cat "$dir/log"; exit 1; }
grep -q '^headers-clean: 4 headers, 1 compiled, 3 unchanged, 0 failed$' "$dir/log" || { cat "$dir/log"; exit 1; }
python3 "$script" "$dir/build" --jobs 2 >"$dir/log" 2>&1 || { cat "$dir/log"; exit 1; }
grep -q '^headers-clean: 4 headers, 0 compiled, 4 unchanged, 0 failed$' "$dir/log" || { cat "$dir/log"; exit 1; }
