#!/bin/sh
# The trivial call beside its anchors, in one run on the same machine:
# redis-benchmark's PING against a private redis-server (one and 64
# connections, no pipelining), nginx serving a tiny file, and
# bench_rpc_latency --raw (our server in its own process, driven by the same
# lean load generator that also fetches the nginx file). Prints the figures
# and the ratios side by side.
#
# redis and nginx run from a temporary folder on 127.0.0.1 only, with their
# own configuration, pid files and logs; the system's services are never
# started, stopped or reconfigured. Both are stopped at the end, also on error
# or interrupt.
#
#   bench/rpc-anchors.sh [seconds per run, default 3]
#
# Environment: ORDEX_BUILD (build folder holding bench_rpc_latency, default
# build-load next to this folder), ORDEX_REDIS_PORT (default 16379),
# ORDEX_NGINX_PORT (default 18081).
set -eu

HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=${ORDEX_BUILD:-$HERE/../build-load}
SECONDS_PER_RUN=${1:-3}
REDIS_PORT=${ORDEX_REDIS_PORT:-16379}
NGINX_PORT=${ORDEX_NGINX_PORT:-18081}
BENCH=$BUILD/bench_rpc_latency

for P in "$REDIS_PORT" "$NGINX_PORT"; do
  case $P in
    ''|*[!0-9]*) echo "ports must be numbers" >&2; exit 2 ;;
  esac
done
case $SECONDS_PER_RUN in
  ''|*[!0-9]*) echo "seconds must be a whole number" >&2; exit 2 ;;
esac
if [ ! -x "$BENCH" ]; then
  echo "no $BENCH; build it first: cmake --build $BUILD --target bench_rpc_latency" >&2
  exit 2
fi

. "$HERE/support/private-nginx.sh"
nginx_find
find_tool() {
  command -v "$1" 2>/dev/null || { [ -x "/usr/sbin/$1" ] && echo "/usr/sbin/$1"; } || true
}
REDIS=$(find_tool redis-server)
REDIS_BENCH=$(find_tool redis-benchmark)
if [ -z "$REDIS" ] || [ -z "$REDIS_BENCH" ]; then
  echo "redis is missing; installing it" >&2
  apt-get install -y redis-server redis-tools
  REDIS=$(find_tool redis-server)
  REDIS_BENCH=$(find_tool redis-benchmark)
fi
[ -n "$REDIS" ] && [ -n "$REDIS_BENCH" ] || { echo "redis could not be installed" >&2; exit 1; }

WORK=$(mktemp -d /tmp/ordex-anchors-XXXXXX)
REDIS_PID=
cleanup() {
  nginx_stop
  if kill -0 "$REDIS_PID" 2>/dev/null; then
    kill "$REDIS_PID" 2>/dev/null || true
    i=0
    while kill -0 "$REDIS_PID" 2>/dev/null && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
    kill -KILL "$REDIS_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ----- redis: no persistence, loopback only, its files in the folder
mkdir -p "$WORK/redis"
"$REDIS" --port "$REDIS_PORT" --bind 127.0.0.1 --dir "$WORK/redis" --save '' --appendonly no \
  --daemonize no --logfile "$WORK/redis/redis.log" --pidfile "$WORK/redis/redis.pid" &
REDIS_PID=$!

# ----- nginx: the tiny answer as a file. POST to a static file is answered
# 405, which error_page turns into the file itself with status 200, so the
# same request our server gets fetches it.
mkdir -p "$WORK/www/ordex/v1/TBench"
printf '%s' '{"values":{"ReturnValue":"ping"}}' > "$WORK/www/ordex/v1/TBench/Echo"
chmod -R a+rX "$WORK"
nginx_start "$WORK" "$NGINX_PORT" 'default_type application/json;' 'location / { error_page 405 =200 $uri; }'

i=0
while ! "$(dirname "$REDIS_BENCH")/redis-cli" -p "$REDIS_PORT" ping >/dev/null 2>&1; do
  if ! kill -0 "$REDIS_PID" 2>/dev/null || [ $i -ge 100 ]; then
    echo "redis did not start:" >&2
    cat "$WORK/redis/redis.log" >&2 2>/dev/null || true
    exit 1
  fi
  sleep 0.1
  i=$((i + 1))
done
NGINX_WORKERS=$(pgrep -d, -P "$NGINX_PID" || true)
echo "redis $("$REDIS" --version | sed 's/.*v=\([^ ]*\).*/\1/') on 127.0.0.1:$REDIS_PORT, nginx $("$NGINX" -v 2>&1 | sed 's/.*\///') on 127.0.0.1:$NGINX_PORT"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

# CPU nanoseconds and context switches of a process, summed over its threads.
use_of() {
  for T in /proc/"$1"/task/*; do
    printf '%s ' "$(cut -d' ' -f1 "$T/schedstat")"
    awk '/^(non)?voluntary_ctxt_switches/ { s += $2 } END { print s }' "$T/status"
  done | awk '{ ns += $1; sw += $2 } END { printf "%.0f %.0f\n", ns, sw }'
}

# redis-benchmark PING (multi-bulk), no pipelining; prints "rps p50_us" and
# the server's CPU and switches per call.
redis_run() {
  CLIENTS=$1
  REQUESTS=$(( CLIENTS == 1 ? 20000 * SECONDS_PER_RUN : 80000 * SECONDS_PER_RUN ))
  B=$(use_of "$REDIS_PID")
  OUT=$("$REDIS_BENCH" -p "$REDIS_PORT" -t ping_mbulk -c "$CLIENTS" -P 1 -n "$REQUESTS" --csv --precision 3 | tail -1)
  A=$(use_of "$REDIS_PID")
  echo "$OUT" "$B" "$A" "$REQUESTS" | tr -d '"' | awk -F'[ ,]+' '{
    # test, rps, avg, min, p50, p95, p99, max; then before ns sw, after ns sw, requests
    printf "%.0f %.1f %.2f %.2f\n", $2, $5 * 1000, ($(NF-2) - $(NF-4)) / 1000 / $NF, ($(NF-1) - $(NF-3)) / $NF }'
}

R1=$(redis_run 1)
R64=$(redis_run 64)
OURS=$("$BENCH" "$SECONDS_PER_RUN" --raw --sessions 1,64 --http-anchor "127.0.0.1:$NGINX_PORT/ordex/v1/TBench/Echo" \
  --anchor-pids "$NGINX_WORKERS")
echo "$OURS"
printf 'redis  %3d sessions: %9s calls/s  p50 %6s us  server %5s us CPU/call  %s switches/call\n' \
  1 $(echo "$R1" | cut -d' ' -f1) $(echo "$R1" | cut -d' ' -f2) $(echo "$R1" | cut -d' ' -f3) $(echo "$R1" | cut -d' ' -f4)
printf 'redis  %3d sessions: %9s calls/s  p50 %6s us  server %5s us CPU/call  %s switches/call\n' \
  64 $(echo "$R64" | cut -d' ' -f1) $(echo "$R64" | cut -d' ' -f2) $(echo "$R64" | cut -d' ' -f3) $(echo "$R64" | cut -d' ' -f4)

# Ratios against the targets.
field() { echo "$OURS" | awk -v name="$1" -v n="$2" -v col="$3" '$1 == name && $2 == n { print $col }'; }
TCP64=$(field tcp 64 4)
HTTP64=$(field http 64 4)
NGINX64=$(field anchor 64 4)
TCP1P50=$(field tcp 1 7)
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v t="$TCP64" -v r="$(echo "$R64" | cut -d' ' -f1)" -v h="$HTTP64" -v n="$NGINX64" -v p="$TCP1P50" \
  -v rp="$(echo "$R1" | cut -d' ' -f2)" 'BEGIN {
  printf "tcp 64 sessions / redis PING 64:   %.2f (target >= 0.80) %s\n", t / r, (t / r >= 0.8 ? "met" : "MISSED")
  printf "http 64 sessions / nginx 64:       %.2f (target >= 0.60) %s\n", h / n, (h / n >= 0.6 ? "met" : "MISSED")
  printf "tcp p50 1 session / redis p50 1:   %.2f (target <= 1.10) %s\n", p / rp, (p / rp <= 1.1 ? "met" : "MISSED")
}'
