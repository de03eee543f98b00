#!/usr/bin/env bash
# A private PostgreSQL cluster for the tests. It is made with initdb in its own
# folder, listens on its own port and socket folder and reads no system
# configuration, so the system's database service (if any) is never touched.
#
#   scripts/postgresql-test-server.sh          start (or reuse) the server and print
#                                              export ORDEX_TEST_PGSQL=127.0.0.1:PORT:ordex:ordex
#   scripts/postgresql-test-server.sh stop     stop it
#   scripts/postgresql-test-server.sh status   exit 0 when it answers on the port
#
# Run as root, the cluster belongs to the postgres system user (the server
# refuses to run as root). The cluster compares and sorts text by code point
# (locale C, UTF-8), as the other kinds' test servers do.
# Environment: ORDEX_PGSQL_DIR (default /tmp/ordex-postgresql), ORDEX_PGSQL_PORT
# (default 5433). Progress goes to standard error; only the export line goes to
# standard output, so  eval "$(scripts/postgresql-test-server.sh)"  works.
set -euo pipefail

DIR=${ORDEX_PGSQL_DIR:-/tmp/ordex-postgresql}
PORT=${ORDEX_PGSQL_PORT:-5433}
DATADIR=$DIR/data
LOG=$DIR/postgres.log
MARKER=$DIR/.ordex-test-postgresql
TEST_USER=ordex
TEST_PASSWORD=ordex
WAIT_SECONDS=60

say() { echo "postgresql-test-server: $*" >&2; }
die() { say "$*"; exit 1; }

BINDIR=
for dir in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r); do
  if [ -x "$dir/initdb" ] && [ -x "$dir/pg_ctl" ]; then BINDIR=$dir; break; fi
done
if [ -z "$BINDIR" ] && command -v pg_ctl >/dev/null 2>&1; then BINDIR=$(dirname "$(command -v pg_ctl)"); fi
[ -n "$BINDIR" ] || die "initdb/pg_ctl not found (install postgresql)"
command -v psql >/dev/null 2>&1 || [ -x "$BINDIR/psql" ] || die "psql not found (install postgresql-client)"
PSQL=$(command -v psql || echo "$BINDIR/psql")

# The cluster's owner: the postgres system user when run as root, else the caller.
RUN_AS=()
if [ "$(id -u)" -eq 0 ]; then
  id postgres >/dev/null 2>&1 || die "run as root, but there is no postgres system user"
  RUN_AS=(runuser -u postgres --)
fi
as_owner() { "${RUN_AS[@]}" "$@"; }

answers_tcp() {
  PGPASSWORD=$TEST_PASSWORD PGCONNECT_TIMEOUT=2 "$PSQL" -X -q -w -h 127.0.0.1 -p "$PORT" -U "$TEST_USER" \
    -d postgres -c 'SELECT 1' >/dev/null 2>&1
}
running() { [ -f "$DATADIR/postmaster.pid" ] && as_owner "$BINDIR/pg_ctl" -D "$DATADIR" status >/dev/null 2>&1; }
print_export() { echo "export ORDEX_TEST_PGSQL=127.0.0.1:$PORT:$TEST_USER:$TEST_PASSWORD"; }

stop_server() {
  if ! running; then
    say "not running"
    return 0
  fi
  say "stopping"
  as_owner "$BINDIR/pg_ctl" -D "$DATADIR" -m fast -t "$WAIT_SECONDS" -w stop >/dev/null \
    || die "the server did not stop within ${WAIT_SECONDS}s"
  say "stopped"
}

case "${1:-start}" in
  stop) stop_server; exit 0 ;;
  status) answers_tcp; exit ;;
  start) ;;
  *) die "usage: $0 [start|stop|status]" ;;
esac

# Reuse a server that already answers on the port with the test account.
if answers_tcp; then
  say "already running on port $PORT"
  print_export
  exit 0
fi
if running; then
  die "a server runs from $DIR but does not answer on port $PORT; run '$0 stop' first"
fi

# Fresh cluster. Only a folder made by this script is ever removed.
if [ -e "$DIR" ]; then
  if [ -f "$MARKER" ]; then
    rm -rf -- "$DIR"
  elif [ -n "$(ls -A -- "$DIR")" ]; then
    die "$DIR exists and was not made by this script; set ORDEX_PGSQL_DIR to another folder"
  fi
fi
mkdir -p "$DIR"
touch "$MARKER"
if [ "${#RUN_AS[@]}" -gt 0 ]; then chown postgres: "$DIR"; fi

say "creating the cluster $DATADIR"
PWFILE=$DIR/.pw
(umask 077; echo "$TEST_PASSWORD" >"$PWFILE")
if [ "${#RUN_AS[@]}" -gt 0 ]; then chown postgres: "$PWFILE"; fi
# The test account is the cluster's superuser: it creates and drops a database per test.
as_owner "$BINDIR/initdb" -D "$DATADIR" -U "$TEST_USER" --pwfile="$PWFILE" --auth=scram-sha-256 \
  --encoding=UTF8 --locale=C --no-sync >"$DIR/initdb.log" 2>&1 \
  || { rm -f "$PWFILE"; tail -n 20 "$DIR/initdb.log" >&2; die "initdb failed (log: $DIR/initdb.log)"; }
rm -f "$PWFILE"

say "starting on 127.0.0.1:$PORT"
# Durability is not needed for test data: no fsync, small shared memory.
as_owner "$BINDIR/pg_ctl" -D "$DATADIR" -l "$LOG" -w -t "$WAIT_SECONDS" \
  -o "-c listen_addresses=127.0.0.1 -p $PORT -c unix_socket_directories='$DIR' -c fsync=off \
      -c synchronous_commit=off -c full_page_writes=off -c shared_buffers=32MB -c max_connections=200" \
  start >/dev/null \
  || { tail -n 20 "$LOG" >&2; die "the server did not start within ${WAIT_SECONDS}s (log: $LOG)"; }

answers_tcp || die "the server runs but does not accept the test account on port $PORT"
say "ready"
print_export
