#!/usr/bin/env bash
# House rules that a compiler does not check, run as ctest entries:
#   check-conventions.sh renames   no file is renamed into place outside the platform's file save
#   check-conventions.sh format    the sources follow .clang-format
#   check-conventions.sh sqlite    only the platform's SQLite wrapper uses SQLite's C interface
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
renames)
  # A rename elsewhere skips what the file save keeps (links, mode, owner, locks, hard links).
  hits=$(git ls-files -- 'Source/*.cpp' 'Source/*.h' 'app-server-config/*.cpp' 'app-server-config/*.h' |
    grep -v '^Source/Platform/FileSave\.' |
    xargs grep -nE '(^|[^A-Za-z_])(std::|::)?rename(at2?)?[[:space:]]*\(|QFile::rename|\.rename\(|filesystem::rename' |
    grep -vE '^[^:]+:[0-9]+:[[:space:]]*//' || true)
  if [ -n "$hits" ]; then
    echo "rename outside Source/Platform/FileSave.cpp (save through TSaveFileStream or SaveBackupCopy):"
    echo "$hits"
    exit 1
  fi
  echo "no rename outside the file save"
  ;;
sqlite)
  # One wrapper keeps the checks, the error mapping and the statement and transaction scopes
  # alike for every store (registry hives, depots, the data sets' row reader).
  hits=$(git ls-files -- 'Source/*.cpp' 'Source/*.h' 'app-server-config/*.cpp' 'app-server-config/*.h' |
    grep -v '^Source/Platform/SqliteDb\.cpp$' |
    xargs grep -nE '#[[:space:]]*include[[:space:]]*<sqlite3\.h>|(^|[^A-Za-z_])sqlite3_[a-z_0-9]+[[:space:]]*\(' |
    grep -vE '^[^:]+:[0-9]+:[[:space:]]*//' || true)
  if [ -n "$hits" ]; then
    echo "SQLite's C interface outside Source/Platform/SqliteDb.cpp (use TSqliteDb, TSqliteStatement):"
    echo "$hits"
    exit 1
  fi
  echo "SQLite used only through its wrapper"
  ;;
format)
  command -v clang-format >/dev/null || { echo "clang-format not installed: skipped"; exit 0; }
  files=$(git ls-files -- '*.cpp' '*.h' | grep -v '^tools/')
  report=$(mktemp)
  trap 'rm -f "$report"' EXIT
  # shellcheck disable=SC2086
  if ! clang-format --dry-run --Werror $files 2>"$report"; then
    head -n 40 "$report"
    echo "run: git ls-files '*.cpp' '*.h' | grep -v '^tools/' | xargs clang-format -i"
    exit 1
  fi
  echo "sources follow .clang-format"
  ;;
*)
  echo "usage: $0 renames|format|sqlite" >&2
  exit 2
  ;;
esac
