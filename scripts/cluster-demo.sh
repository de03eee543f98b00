#!/usr/bin/env bash
# Two ordexd on one database and one storage folder behind HAProxy, all on
# 127.0.0.1 with free ports.
#
#   scripts/cluster-demo.sh up        create the database, start both servers and
#                                     the balancer; print the export lines below
#   scripts/cluster-demo.sh down      stop everything, drop the database, remove the folder
#   scripts/cluster-demo.sh status    show what runs; exit 0 when all answer
#   scripts/cluster-demo.sh kill  a|b stop one server with SIGKILL
#   scripts/cluster-demo.sh start a|b start one server again
#
# The balancer spreads TCP connections over both servers (roundrobin: one
# connection is one session) and sends HTTP requests that carry a session id
# (header X-Ordex-Session) to the server that issued it: the id is learnt from
# the response that hands it out and matched on later requests. Requests
# without an id go round robin. Stats as CSV: curl "http://127.0.0.1:$ORDEX_CLUSTER_STATS/stats;csv".
#
# Environment:
#   ORDEX_CLUSTER_DIR    folder of the set (default /tmp/ordex-cluster); cluster.env
#                        in it holds the exports, a/ and b/ the servers, haproxy.cfg
#   ORDEX_CLUSTER_DB     mysql (default) or pg
#   ORDEX_CLUSTER_MYSQL  HOST:PORT:USER:PASSWORD of a MariaDB (default $ORDEX_TEST_MYSQL,
#                        else 127.0.0.1:3307:ordex:ordex)
#   ORDEX_CLUSTER_PGSQL  HOST:PORT:USER:PASSWORD of a PostgreSQL (default $ORDEX_TEST_PGSQL,
#                        else 127.0.0.1:5433:ordex:ordex)
#   ORDEX_CLUSTER_FILES  storage folder shared by both servers (default DIR/files)
#   ORDEX_BUILD          folder with ordexd and ordex-initdb (default build/)
#   ORDEX_ADMIN_PASSWORD the administrator's password (default: random, in cluster.env)
# Only the export lines go to standard output: eval "$(scripts/cluster-demo.sh up)".
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
DIR=${ORDEX_CLUSTER_DIR:-/tmp/ordex-cluster}
BUILD=${ORDEX_BUILD:-$ROOT/build}
ENVFILE=$DIR/cluster.env
MARKER=$DIR/.ordex-cluster

say() { echo "cluster-demo: $*" >&2; }
die() { say "$*"; exit 1; }

answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# Sets PORT to a port nobody listens on (and not handed out earlier in this run).
taken=" "
free_port() {
  local port
  while :; do
    port=$((10000 + RANDOM % 22000))  # below the ephemeral range of outgoing connections
    [[ $taken == *" $port "* ]] && continue
    answers "$port" && continue
    ss -Htln "sport = :$port" 2>/dev/null | grep -q . && continue
    taken+="$port "
    PORT=$port
    return
  done
}
pid_alive() { [ -f "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }
stop_pid() {  # pidfile signal
  pid_alive "$1" || return 0
  local pid
  pid=$(cat "$1")
  kill "-$2" "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
}
wait_ports() {
  local port
  for port in "$@"; do
    for _ in $(seq 1 300); do answers "$port" && continue 2; sleep 0.1; done
    return 1
  done
}

start_server() {  # a|b
  local name=$1 tcp http
  # shellcheck disable=SC1090
  source "$ENVFILE"
  if [ "$name" = a ]; then tcp=$ORDEX_CLUSTER_A_TCP; http=$ORDEX_CLUSTER_A_HTTP; else tcp=$ORDEX_CLUSTER_B_TCP; http=$ORDEX_CLUSTER_B_HTTP; fi
  pid_alive "$DIR/$name/ordexd.pid" && die "server $name runs already"
  (cd "$DIR/$name" && exec setsid ./ordexd </dev/null >>server.out 2>>server.log) &
  echo $! >"$DIR/$name/ordexd.pid"
  wait_ports "$tcp" "$http" || { tail -n 20 "$DIR/$name/server.log" >&2; die "server $name does not answer"; }
  say "server $name: tcp $tcp, http $http (pid $(cat "$DIR/$name/ordexd.pid"))"
}

db_drop() {
  # shellcheck disable=SC1090
  source "$ENVFILE"
  IFS=: read -r host port user pass <<<"$ORDEX_CLUSTER_DBINFO"
  if [ "$ORDEX_CLUSTER_KIND" = MySQL ]; then
    mariadb --no-defaults --protocol=tcp -h"$host" -P"$port" -u"$user" -p"$pass" \
      -e "DROP DATABASE IF EXISTS \`$ORDEX_CLUSTER_DATABASE\`" || say "could not drop $ORDEX_CLUSTER_DATABASE"
  else
    PGPASSWORD=$pass psql -X -q -w -h "$host" -p "$port" -U "$user" -d postgres \
      -c "DROP DATABASE IF EXISTS \"$ORDEX_CLUSTER_DATABASE\"" || say "could not drop $ORDEX_CLUSTER_DATABASE"
  fi
}

down() {
  [ -e "$DIR" ] || { say "nothing at $DIR"; return 0; }
  [ -f "$MARKER" ] || die "$DIR was not made by this script"
  stop_pid "$DIR/haproxy.pid" TERM
  stop_pid "$DIR/a/ordexd.pid" TERM
  stop_pid "$DIR/b/ordexd.pid" TERM
  [ -f "$ENVFILE" ] && db_drop
  rm -rf -- "$DIR"
  say "down"
}

status() {
  [ -f "$ENVFILE" ] || { say "not up ($DIR)"; return 1; }
  # shellcheck disable=SC1090
  source "$ENVFILE"
  local ok=0 what name tcp http pidfile
  for what in a:$ORDEX_CLUSTER_A_TCP:$ORDEX_CLUSTER_A_HTTP b:$ORDEX_CLUSTER_B_TCP:$ORDEX_CLUSTER_B_HTTP \
              balancer:$ORDEX_CLUSTER_TCP:$ORDEX_CLUSTER_HTTP; do
    IFS=: read -r name tcp http <<<"$what"
    pidfile=$DIR/$name/ordexd.pid
    [ "$name" = balancer ] && pidfile=$DIR/haproxy.pid
    if pid_alive "$pidfile" && answers "$tcp" && answers "$http"; then
      say "$name: up (pid $(cat "$pidfile"), tcp $tcp, http $http)"
    else
      say "$name: DOWN"
      ok=1
    fi
  done
  return $ok
}

up() {
  if [ -e "$DIR" ]; then
    [ -f "$MARKER" ] || die "$DIR exists and was not made by this script"
    pid_alive "$DIR/haproxy.pid" && die "a set runs from $DIR; run '$0 down' first"
    rm -rf -- "$DIR"
  fi
  command -v haproxy >/dev/null || [ -x /usr/sbin/haproxy ] || die "haproxy not found (install haproxy)"
  local haproxy
  haproxy=$(command -v haproxy || echo /usr/sbin/haproxy)
  for tool in ordexd ordex-initdb; do [ -x "$BUILD/$tool" ] || die "$BUILD/$tool missing (build it first)"; done

  local kind dbinfo
  case "${ORDEX_CLUSTER_DB:-mysql}" in
    mysql) kind=MySQL; dbinfo=${ORDEX_CLUSTER_MYSQL:-${ORDEX_TEST_MYSQL:-127.0.0.1:3307:ordex:ordex}} ;;
    pg) kind=PG; dbinfo=${ORDEX_CLUSTER_PGSQL:-${ORDEX_TEST_PGSQL:-127.0.0.1:5433:ordex:ordex}} ;;
    *) die "ORDEX_CLUSTER_DB must be mysql or pg" ;;
  esac
  local host port user pass
  IFS=: read -r host port user pass <<<"$dbinfo"
  local database=ordexcl_$(date +%s)_$$
  local files=${ORDEX_CLUSTER_FILES:-$DIR/files}
  local password=${ORDEX_ADMIN_PASSWORD:-$(head -c 12 /dev/urandom | base64 | tr -d '/+=')}

  mkdir -p "$DIR/a" "$DIR/b" "$files"
  touch "$MARKER"
  # A start that fails half-way leaves nothing running.
  trap 'say "start failed; cleaning up"; down >/dev/null 2>&1' EXIT
  say "database $kind $database on $host:$port"
  "$BUILD/ordex-initdb" --kind "$kind" --server "$host" --port "$port" --user "$user" --db-password "$pass" \
    --database "$database" --admin admin --password "$password" >"$DIR/initdb.log" 2>&1 \
    || { cat "$DIR/initdb.log" >&2; rm -rf -- "$DIR"; die "ordex-initdb failed"; }

  local a_tcp a_http b_tcp b_http lb_tcp lb_http stats
  free_port; a_tcp=$PORT; free_port; a_http=$PORT; free_port; b_tcp=$PORT; free_port; b_http=$PORT
  free_port; lb_tcp=$PORT; free_port; lb_http=$PORT; free_port; stats=$PORT
  cat >"$ENVFILE" <<EOF
export ORDEX_CLUSTER_DIR=$DIR
export ORDEX_CLUSTER_TCP=$lb_tcp
export ORDEX_CLUSTER_HTTP=$lb_http
export ORDEX_CLUSTER_STATS=$stats
export ORDEX_CLUSTER_A_TCP=$a_tcp
export ORDEX_CLUSTER_A_HTTP=$a_http
export ORDEX_CLUSTER_B_TCP=$b_tcp
export ORDEX_CLUSTER_B_HTTP=$b_http
export ORDEX_CLUSTER_KIND=$kind
export ORDEX_CLUSTER_DBINFO=$dbinfo
export ORDEX_CLUSTER_DATABASE=$database
export ORDEX_CLUSTER_FILES=$files
export ORDEX_CLUSTER_ADMIN_PASSWORD=$password
EOF
  chmod 600 "$ENVFILE"

  local name tcp http
  for name in a b; do
    if [ "$name" = a ]; then tcp=$a_tcp; http=$a_http; else tcp=$b_tcp; http=$b_http; fi
    ln -f "$BUILD/ordexd" "$DIR/$name/ordexd" 2>/dev/null || cp "$BUILD/ordexd" "$DIR/$name/ordexd"
    printf '[ConnectionSettings]\nTfmOrdexServerMains = {"ConnectDB":{"IsIni":"1","TypeDB":"%s","Server":"%s","Port":"%s","Database":"%s","Login":"%s","Password":"%s","DirFiles":"%s","OrdexPort":"%s","OrdexHTTP":"%s"},"ServerLimits":{"ListenAddress":"127.0.0.1"}}\n' \
      "$kind" "$host" "$port" "$database" "$user" "$pass" "$files" "$tcp" "$http" >"$DIR/$name/ordexd.ini"
    chmod 600 "$DIR/$name/ordexd.ini"
    start_server "$name"
  done

  cat >"$DIR/haproxy.cfg" <<EOF
global
    maxconn 4096
    pidfile $DIR/haproxy.pid

defaults
    timeout connect 2s
    timeout client 1h
    timeout server 1h
    retries 3
    option redispatch
    default-server check inter 1s fall 2 rise 2

# TCP: one connection is one session; any server will do.
frontend ordex_tcp
    mode tcp
    bind 127.0.0.1:$lb_tcp
    default_backend ordex_tcp

backend ordex_tcp
    mode tcp
    balance roundrobin
    server a 127.0.0.1:$a_tcp
    server b 127.0.0.1:$b_tcp

# HTTP: a session lives on the server that issued its id.
frontend ordex_http
    mode http
    bind 127.0.0.1:$lb_http
    timeout client 5m
    default_backend ordex_http

backend ordex_http
    mode http
    balance roundrobin
    timeout server 5m
    stick-table type string len 64 size 200k expire 30m
    stick store-response res.hdr(X-Ordex-Session)
    stick match req.hdr(X-Ordex-Session)
    server a 127.0.0.1:$a_http
    server b 127.0.0.1:$b_http

listen stats
    mode http
    bind 127.0.0.1:$stats
    stats enable
    stats uri /stats
EOF
  "$haproxy" -c -q -f "$DIR/haproxy.cfg" || die "haproxy refuses $DIR/haproxy.cfg"
  "$haproxy" -D -f "$DIR/haproxy.cfg" 2>>"$DIR/haproxy.log" || die "haproxy did not start"
  wait_ports "$lb_tcp" "$lb_http" "$stats" || die "the balancer does not answer"
  say "balancer: tcp $lb_tcp, http $lb_http, stats http://127.0.0.1:$stats/stats"
  trap - EXIT
  cat "$ENVFILE"
}

case "${1:-}" in
  up) up ;;
  down) down ;;
  status) status ;;
  kill) [[ ${2:-} == [ab] ]] || die "usage: $0 kill a|b"; stop_pid "$DIR/$2/ordexd.pid" KILL; say "server $2 killed" ;;
  start) [[ ${2:-} == [ab] ]] || die "usage: $0 start a|b"; start_server "$2" ;;
  *) die "usage: $0 up|down|status|kill a|b|start a|b" ;;
esac
