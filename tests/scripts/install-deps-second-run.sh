#!/usr/bin/env bash
# A second run of the install script, after every package is in place, must install nothing and
# not even refresh the package lists: every name it checks must be a package that can be
# installed, not a virtual one that dpkg never reports as installed.
set -euo pipefail
script="$1"
shim=$(mktemp -d)
trap 'rm -rf "$shim"' EXIT
for tool in apt-get sudo; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\nexit 0\n' "$tool" "$shim" >"$shim/$tool"
  chmod +x "$shim/$tool"
done
PATH="$shim:$PATH" "$script"
if [ -s "$shim/calls" ]; then
  echo "the install script still calls the package manager:" >&2
  cat "$shim/calls" >&2
  for p in $(sed -n '/^PKGS=(/,/^)/p' "$script" | sed '1d;$d'); do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "  not installed: $p" >&2
  done
  exit 1
fi
