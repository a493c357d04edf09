#!/usr/bin/env bash
# A private PostgreSQL cluster for the tests, on a Unix socket in a folder of its own.
#   pg-cluster.sh start DIR   prints the variables the tests read (eval the output)
#   pg-cluster.sh stop DIR    stops the cluster and removes DIR
# Run as root, the server runs as the unprivileged user kelvo-pg (made when missing).
set -euo pipefail
cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }

bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)
[ -n "$bindir" ] && [ -x "$bindir/initdb" ] || { echo "pg-cluster: PostgreSQL server not installed" >&2; exit 1; }

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u kelvo-pg -- "$@"
  else
    "$@"
  fi
}

case "$cmd" in
start)
  mkdir -p "$dir"
  if [ "$(id -u)" -eq 0 ]; then
    id -u kelvo-pg >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin kelvo-pg
    chown kelvo-pg "$dir"
  fi
  chmod 755 "$dir"
  as_owner mkdir -p "$dir/socket"
  as_owner "$bindir/initdb" -D "$dir/data" -U kelvo -A trust -E UTF8 --locale=C --no-sync >"$dir/initdb.log" 2>&1 ||
    { cat "$dir/initdb.log" >&2; exit 1; }
  as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-k $dir/socket -c listen_addresses= -c fsync=off -p 5432" start >/dev/null ||
    { cat "$dir/server.log" >&2; exit 1; }
  as_owner "$bindir/createdb" -h "$dir/socket" -p 5432 -U kelvo kelvo_test
  echo "export KELVO_PG_HOST='$dir/socket' KELVO_PG_PORT=5432 KELVO_PG_DB=kelvo_test KELVO_PG_USER=kelvo"
  if grep -q '^\[PostgreSQL Unicode\]' /etc/odbcinst.ini 2>/dev/null; then
    echo "export KELVO_ODBC_PG='Driver={PostgreSQL Unicode};Servername=$dir/socket;Port=5432;Database=kelvo_test;Username=kelvo'"
  fi
  ;;
stop)
  if [ -d "$dir/data" ]; then
    as_owner "$bindir/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
  ;;
*)
  echo "usage: $0 start|stop DIR" >&2
  exit 2
  ;;
esac
