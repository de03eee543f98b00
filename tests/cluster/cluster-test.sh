#!/usr/bin/env bash
# Two ordexd on one MariaDB database and one storage folder behind HAProxy
# (scripts/cluster-demo.sh), driven with the real ordex program:
#   - a client's work through the balancer over TCP and over HTTP (upload, list,
#     download with digest check), and both servers get connections;
#   - two sessions on the two servers upload versions of one file at the same
#     time: every version is kept and holds exactly the bytes of its uploader.
# Needs ORDEX_TEST_MYSQL and haproxy; exits 77 (skipped) without them.
# Usage: cluster-test.sh BUILD_DIR
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:?usage: cluster-test.sh BUILD_DIR}" && pwd)
[ -n "${ORDEX_TEST_MYSQL:-}" ] || { echo "ORDEX_TEST_MYSQL not set: skipped"; exit 77; }
command -v haproxy >/dev/null || [ -x /usr/sbin/haproxy ] || { echo "haproxy not installed: skipped"; exit 77; }

WORK=$(mktemp -d /tmp/ordex-cluster-test-XXXXXX)
export ORDEX_CLUSTER_DIR=$WORK/set ORDEX_BUILD=$BUILD ORDEX_CLUSTER_DB=mysql ORDEX_CLUSTER_MYSQL=$ORDEX_TEST_MYSQL
cleanup() { "$ROOT/scripts/cluster-demo.sh" down >/dev/null 2>&1 || true; rm -rf -- "$WORK"; }
trap cleanup EXIT
exports=$("$ROOT/scripts/cluster-demo.sh" up) || { echo "the set did not start" >&2; exit 1; }
eval "$exports"
export ORDEX_PASSWORD=$ORDEX_CLUSTER_ADMIN_PASSWORD

failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }
ordex() { "$BUILD/ordex" --json --timeout 30 "$@"; }
md5() { md5sum "$1" | cut -d' ' -f1; }
field() { jq -r "$1"; }
server_connections() {  # backend server -> total sessions the balancer sent there
  curl -fs "http://127.0.0.1:$ORDEX_CLUSTER_STATS/stats;csv" | awk -F, -v p="$1" -v s="$2" '$1 == p && $2 == s { print $8 }'
}

# --- A client's work through the balancer, over both transports.
for transport in tcp http; do
  if [ "$transport" = tcp ]; then via=(--port "$ORDEX_CLUSTER_TCP"); else via=(--http --port "$ORDEX_CLUSTER_HTTP"); fi
  folder=f_$transport
  ordex "${via[@]}" mkdir 0 "Folder $transport" --id "$folder" >/dev/null || fail "$transport: mkdir"
  head -c 1500000 /dev/urandom >"$WORK/$transport.bin"
  put=$(ordex "${via[@]}" put "$folder" "$WORK/$transport.bin" --chunk 200000) || fail "$transport: put"
  fileid=$(field .fileid <<<"$put")
  [ "$(field .md5 <<<"$put")" = "$(md5 "$WORK/$transport.bin")" ] || fail "$transport: digest after put"
  ls=$(ordex "${via[@]}" ls "$folder") || fail "$transport: ls"
  [ "$(field ".files[] | select(.fileid == \"$fileid\") | .md5" <<<"$ls")" = "$(md5 "$WORK/$transport.bin")" ] \
    || fail "$transport: ls does not show the file with its digest: $ls"
  ordex "${via[@]}" get "$fileid" -o "$WORK/$transport.back" --chunk 300000 >/dev/null || fail "$transport: get"
  cmp -s "$WORK/$transport.bin" "$WORK/$transport.back" || fail "$transport: downloaded bytes differ"
done
for backend in ordex_tcp ordex_http; do
  for server in a b; do
    [ "$(server_connections "$backend" "$server")" -gt 0 ] || fail "$backend: server $server got no connection"
  done
done

# --- Two sessions of two logins, one on each server, upload versions of one file concurrently.
for login in A B; do
  ORDEX_NEW_PASSWORD=$ORDEX_PASSWORD ordex --port "$ORDEX_CLUSTER_TCP" users add "writer$login" --role 1 >/dev/null \
    || fail "users add writer$login"
done
head -c 1000 /dev/urandom >"$WORK/v0"
fileid=$(ordex --port "$ORDEX_CLUSTER_TCP" put f_tcp "$WORK/v0" | field .fileid)
sent=("$(md5 "$WORK/v0")")
for round in 1 2 3; do
  pids=()
  for server in A B; do
    port_var=ORDEX_CLUSTER_${server}_TCP
    head -c $((700000 + RANDOM)) /dev/urandom >"$WORK/v$round$server"
    sent+=("$(md5 "$WORK/v$round$server")")
    ordex --port "${!port_var}" --user "writer$server" put f_tcp "$WORK/v$round$server" --file "$fileid" --chunk 65536 \
      >"$WORK/put$round$server" 2>&1 &
    pids+=($!)
  done
  for i in 0 1; do wait "${pids[$i]}" || fail "round $round: an upload failed: $(cat "$WORK"/put$round*)"; done
done
history=$(ordex --port "$ORDEX_CLUSTER_TCP" history "$fileid")
stored=$(field '.versions[].md5' <<<"$history" | sort)
[ "$stored" = "$(printf '%s\n' "${sent[@]}" | sort)" ] || fail "versions kept differ from the versions sent: $history"
# Each version's stored content is exactly one uploader's bytes.
while read -r histid digest; do
  content=$(find "$ORDEX_CLUSTER_FILES/oxupload" -type f -name "$histid")
  [ -n "$content" ] && [ "$(md5 "$content")" = "$digest" ] || fail "version $histid: stored bytes differ from its digest"
done < <(field '.versions[] | "\(.histid) \(.md5)"' <<<"$history")

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "cluster: all checks passed"
