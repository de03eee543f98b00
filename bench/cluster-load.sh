#!/usr/bin/env bash
# The mixed load of bench_load against one server of a two-server set alone,
# then against both through the balancer, side by side (calls/s, p50/p99,
# errors, mismatches). Brings the set up with scripts/cluster-demo.sh in a
# private folder, seeds its database through bench_load, takes it down at the
# end (also on failure or interrupt). 127.0.0.1 only.
#
#   bench/cluster-load.sh [bench_load options]     e.g. --sessions 8,64 --seconds 10 --transport both
#
# Environment: ORDEX_BUILD (default build/; needs ordexd, ordex-initdb, bench_load),
# ORDEX_CLUSTER_DB mysql (default) or pg, ORDEX_CLUSTER_MYSQL / ORDEX_CLUSTER_PGSQL
# as for cluster-demo.sh.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
export ORDEX_BUILD=${ORDEX_BUILD:-$ROOT/build}
[ -x "$ORDEX_BUILD/bench_load" ] || { echo "cluster-load: $ORDEX_BUILD/bench_load missing (build it first)" >&2; exit 1; }
ORDEX_CLUSTER_DIR=$(mktemp -d /tmp/ordex-cluster-load-XXXXXX)
rmdir "$ORDEX_CLUSTER_DIR"  # cluster-demo.sh makes it and marks it as its own
export ORDEX_CLUSTER_DIR
export ORDEX_ADMIN_PASSWORD=${ORDEX_ADMIN_PASSWORD:-$(head -c 12 /dev/urandom | base64 | tr -d '/+=')}

trap '"$ROOT/scripts/cluster-demo.sh" down >/dev/null 2>&1 || true' EXIT INT TERM
eval "$("$ROOT/scripts/cluster-demo.sh" up)"

IFS=: read -r host port user pass <<<"$ORDEX_CLUSTER_DBINFO"
seed="$ORDEX_CLUSTER_KIND:$host:$port:$user:$pass:$ORDEX_CLUSTER_DATABASE"
echo "cluster-load: $ORDEX_CLUSTER_KIND database $ORDEX_CLUSTER_DATABASE; server a alone, then a and b through the balancer"
"$ORDEX_BUILD/bench_load" --seed-db "$seed" \
  --connect "server a alone=127.0.0.1:$ORDEX_CLUSTER_A_TCP,$ORDEX_CLUSTER_A_HTTP" \
  --connect "a+b via balancer=127.0.0.1:$ORDEX_CLUSTER_TCP,$ORDEX_CLUSTER_HTTP" "$@"
echo "cluster-load: connections per server (balancer statistics, TCP and HTTP backends):"
curl -s "http://127.0.0.1:$ORDEX_CLUSTER_STATS/stats;csv" \
  | awk -F, '$1 ~ /^ordex_(tcp|http)$/ && ($2 == "a" || $2 == "b") { print "  " $1 " " $2 ": sessions " $8 }'
