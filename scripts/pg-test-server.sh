#!/usr/bin/env bash
# Starts or stops a throw-away PostgreSQL server for the tests.
#   pg-test-server.sh start   prints the server's URL on stdout
#   pg-test-server.sh stop
set -euo pipefail

PGPORT=${PGTEST_PORT:-54329}
STATE=${PGTEST_STATE:-/tmp/mavrel-pgtest.state}
PGBIN=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)

# As root the tools run as postgres, from / (they may not enter root's own folders; every path
# they are given is absolute).
as_postgres() {
  if [ "$(id -u)" -eq 0 ]; then (cd / && runuser -u postgres -- "$@"); else "$@"; fi
}

stop() {
  if [ -f "$STATE" ]; then
    root=$(cat "$STATE")
    if [ -d "$root/data" ]; then
      as_postgres "$PGBIN/pg_ctl" -D "$root/data" -m fast -w stop >/dev/null 2>&1 || true
    fi
    rm -rf "$root" "$STATE"
  fi
}

start() {
  [ -n "$PGBIN" ] || { echo "pg-test-server: no PostgreSQL binaries found" >&2; exit 1; }
  stop
  root=$(mktemp -d /tmp/pgtest.XXXXXX)
  chmod 755 "$root"
  mkdir -p "$root/data" "$root/sock"
  if [ "$(id -u)" -eq 0 ]; then chown -R postgres:postgres "$root"; fi
  echo "$root" >"$STATE"
  as_postgres "$PGBIN/initdb" -D "$root/data" -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 >"$root/initdb.log" 2>&1 \
    || { cat "$root/initdb.log" >&2; exit 1; }
  as_postgres "$PGBIN/pg_ctl" -D "$root/data" -l "$root/server.log" -w -t 30 \
    -o "-p $PGPORT -k $root/sock -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=300" start >/dev/null \
    || { cat "$root/server.log" >&2; exit 1; }
  echo "postgres://postgres@127.0.0.1:$PGPORT/postgres"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
