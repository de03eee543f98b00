#!/bin/sh
# Runs bench_transfer with a private nginx beside it for the download
# comparison: nginx serves the file that bench_transfer writes in its disk
# test, on 127.0.0.1 only, from a temporary folder that holds its config, pid
# file, temp paths and logs. The system's nginx service is never started,
# stopped or reconfigured; our master runs with -p and -c and is stopped at the
# end (also on error or interrupt).
#
#   bench/transfer-nginx.sh [bench_transfer options, e.g. --mib 64]
#
# Environment: ORDEX_BUILD (build folder holding bench_transfer, default
# build-load next to this folder), ORDEX_NGINX_PORT (default 18080).
set -eu

HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=${ORDEX_BUILD:-$HERE/../build-load}
PORT=${ORDEX_NGINX_PORT:-18080}
BENCH=$BUILD/bench_transfer

case $PORT in
  ''|*[!0-9]*) echo "ORDEX_NGINX_PORT must be a port number" >&2; exit 2 ;;
esac
if [ ! -x "$BENCH" ]; then
  echo "no $BENCH; build it first: cmake --build $BUILD --target bench_transfer" >&2
  exit 2
fi

. "$HERE/support/private-nginx.sh"
nginx_find

WORK=$(mktemp -d /tmp/ordex-nginx-XXXXXX)
cleanup() {
  nginx_stop
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

nginx_start "$WORK" "$PORT" 'sendfile on; tcp_nopush on; default_type application/octet-stream;' 'location / { }'
echo "nginx $("$NGINX" -v 2>&1 | sed 's/.*\///') on 127.0.0.1:$PORT, root $WORK/www"

ORDEX_NGINX_URL=http://127.0.0.1:$PORT/ordex-transfer.bin "$BENCH" --disk-dir "$WORK/www" "$@"
