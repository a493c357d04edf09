#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks and the program need.
# Idempotent: apt-get skips what is already installed.
set -euo pipefail
PKGS=(
  cmake ninja-build g++ clang libclang-rt-dev lld pkg-config ccache clang-format
  qt6-base-dev qt6-base-dev-tools libqt6sql6-sqlite libqt6sql6-psql libqt6sql6-odbc unixodbc qt6-svg-dev
  qt6-translations-l10n
  zlib1g-dev libjpeg62-turbo-dev libpng-dev libpugixml-dev libgsf-1-dev libglib2.0-dev
  libtiff-dev libgif-dev libturbojpeg0-dev
  libavahi-client-dev
  libsqlite3-dev python3 python3-olefile
  postgresql odbc-postgresql libsqliteodbc libpq-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libgeos-dev libmuparser-dev
  libproj-dev proj-data
  fonts-dejavu-core fontconfig
  util-linux
  xvfb xauth xdotool
  libshp-dev pxlib-dev
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
