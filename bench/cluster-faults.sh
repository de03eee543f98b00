#!/usr/bin/env bash
# Faults on the two-server set of scripts/cluster-demo.sh, driven with the real
# ordex program through the balancer, on 127.0.0.1 only. Each scenario brings
# up its own set and takes it down again; each prints its figures and ends
# with "PASS" or "FAIL".
#
#   bench/cluster-faults.sh [db|kill|full|soak|all]    (default: all)
#
#   db    the database server stops for ORDEX_FAULT_DB_SECONDS (default 10) while
#         clients work: calls fail with a clear error and return within their
#         timeout, then work again without restarting ordexd; a live HTTP session
#         is watched as well. Runs on a private MariaDB started for it (never the
#         shared one).
#   kill  one server killed with SIGKILL mid-upload: the upload goes on through
#         the balancer on the other one, and every committed file reads back.
#   full  the storage folder (a small tmpfs) fills up: the upload fails with a
#         clear error and every earlier version still reads back exactly.
#   soak  ORDEX_SOAK_SESSIONS (default 512) clients of mixed work (ls, get with
#         digest check, put of a new version) for ORDEX_SOAK_MINUTES (default 10,
#         fractions allowed); prints both servers' memory (RSS) every
#         ORDEX_SOAK_EVERY seconds (default 60) and the errors.
#
# kill and full use the MariaDB of ORDEX_TEST_MYSQL (default
# 127.0.0.1:3307:ordex:ordex); db and soak start a private one (soak raises its
# max_connections to fit the sessions). ORDEX_BUILD names the folder with ordex, ordexd and
# ordex-initdb (default build/). full needs root (mount); without it it is skipped.
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
export ORDEX_BUILD=${ORDEX_BUILD:-$ROOT/build}
DEMO=$ROOT/scripts/cluster-demo.sh
SHARED_DB=${ORDEX_TEST_MYSQL:-127.0.0.1:3307:ordex:ordex}
WORK=$(mktemp -d /tmp/ordex-faults-XXXXXX)
export ORDEX_CLUSTER_DIR=$WORK/set
MOUNTED=
PRIVATE_DB=

say() { echo "[$(date +%T)] $*"; }
cleanup() {
  "$DEMO" down >/dev/null 2>&1
  [ -n "$MOUNTED" ] && umount "$MOUNTED" 2>/dev/null
  [ -n "$PRIVATE_DB" ] && ORDEX_MARIADB_DIR=$PRIVATE_DB ORDEX_MARIADB_PORT=$PRIVATE_PORT \
    "$ROOT/scripts/mariadb-test-server.sh" stop >/dev/null 2>&1
  rm -rf -- "$WORK"
}
trap cleanup EXIT

ordex() { "$ORDEX_BUILD/ordex" --json --timeout 15 "$@"; }
md5() { md5sum "$1" | cut -d' ' -f1; }
rss_kib() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
ms() { date +%s%3N; }
up() {  # extra environment for cluster-demo.sh
  local exports
  exports=$(env "$@" "$DEMO" up) || { say "the set did not start"; return 1; }
  eval "$exports"
  export ORDEX_PASSWORD=$ORDEX_CLUSTER_ADMIN_PASSWORD
  LB=(--port "$ORDEX_CLUSTER_TCP")
}
down() { "$DEMO" down >/dev/null 2>&1; }
result() { if [ "$1" -eq 0 ]; then say "$2: PASS"; else say "$2: FAIL"; fi; return "$1"; }
# The stored content of a version (the storage folder keeps one file per version).
version_file() { find "$ORDEX_CLUSTER_FILES/oxupload" -type f -name "$1" | head -n 1; }

# ---------------------------------------------------------------------------
# Starts a private MariaDB in WORK (stopped by stop_private_db or at exit) and
# sets PRIVATE_INFO to HOST:PORT:USER:PASSWORD; MAX_CONNECTIONS raises its limit.
start_private_db() {
  PRIVATE_DB=$WORK/mariadb
  PRIVATE_PORT=$((10000 + RANDOM % 22000))
  local exports
  exports=$(ORDEX_MARIADB_DIR=$PRIVATE_DB ORDEX_MARIADB_PORT=$PRIVATE_PORT "$ROOT/scripts/mariadb-test-server.sh" 2>"$WORK/mariadb-start.log") \
    || { say "the private MariaDB did not start: $(tail -n 3 "$WORK/mariadb-start.log")"; return 1; }
  PRIVATE_INFO=${exports#export ORDEX_TEST_MYSQL=}
  [ -z "${1:-}" ] || mariadb --no-defaults --protocol=socket --socket="$PRIVATE_DB/mariadbd.sock" -uroot \
    -e "SET GLOBAL max_connections = $1"
}
stop_private_db() {
  ORDEX_MARIADB_DIR=$PRIVATE_DB ORDEX_MARIADB_PORT=$PRIVATE_PORT "$ROOT/scripts/mariadb-test-server.sh" stop >/dev/null 2>&1
  PRIVATE_DB=
}

scenario_db() {
  local bad=0 outage=${ORDEX_FAULT_DB_SECONDS:-10}
  start_private_db || return 1
  up ORDEX_CLUSTER_DB=mysql ORDEX_CLUSTER_MYSQL="$PRIVATE_INFO" || return 1
  local pids_before
  pids_before="$(cat "$ORDEX_CLUSTER_DIR/a/ordexd.pid") $(cat "$ORDEX_CLUSTER_DIR/b/ordexd.pid")"
  ordex "${LB[@]}" mkdir 0 Work --id work >/dev/null
  head -c 200000 /dev/urandom >"$WORK/doc"
  local fileid
  fileid=$(ordex "${LB[@]}" put work "$WORK/doc" | jq -r .fileid)

  # A live HTTP session, logged in once, calling a method that reads the database.
  local digest session http=http://127.0.0.1:$ORDEX_CLUSTER_HTTP/ordex/v1/TOrdexServerClass/GetRights
  digest=$(printf '%s' "$ORDEX_PASSWORD" | md5sum | cut -d' ' -f1)
  session=$(curl -s -D - -o /dev/null -u "admin:$digest" -H 'Content-Type: application/json' \
    -d '{"args":["work"]}' "$http" | tr -d '\r' | awk 'tolower($1) == "x-ordex-session:" { print $2 }')

  # Clients: a new login per call (ls, get), and the live session, each in a loop.
  local until=$(( $(date +%s) + outage + 25 )) log=$WORK/db-calls
  : >"$log"
  local workers=()
  for worker in 1 2 3; do
    (
      while [ "$(date +%s)" -lt "$until" ]; do
        start=$(ms)
        if [ $((RANDOM % 2)) = 0 ]; then out=$(ordex "${LB[@]}" ls work 2>&1 >/dev/null); rc=$?
        else rm -f "$WORK/get$worker"; out=$(ordex "${LB[@]}" get "$fileid" -o "$WORK/get$worker" 2>&1 >/dev/null); rc=$?; fi
        echo "$start $(($(ms) - start)) login $rc ${out//$'\n'/ }" >>"$log"
        sleep 0.2
      done
    ) &
    workers+=($!)
  done
  (
    while [ "$(date +%s)" -lt "$until" ]; do
      start=$(ms)
      out=$(curl -s --max-time 20 -H "X-Ordex-Session: $session" -H 'Content-Type: application/json' \
        -w ' HTTP%{http_code}' -d '{"args":["work"]}' "$http")
      rc=0; [[ $out == *HTTP200 ]] || rc=1
      echo "$start $(($(ms) - start)) session $rc ${out//$'\n'/ }" >>"$log"
      sleep 0.5
    done
  ) &
  workers+=($!)

  sleep 5
  local db_pid argv
  db_pid=$(cat "$PRIVATE_DB/mariadbd.pid")
  mapfile -d '' argv <"/proc/$db_pid/cmdline"
  local stop_at restart_at
  stop_at=$(ms)
  say "db: stopping the database server (pid $db_pid) for ${outage}s"
  kill "$db_pid"
  while kill -0 "$db_pid" 2>/dev/null; do sleep 0.1; done
  sleep "$outage"
  setsid "${argv[@]}" </dev/null >>"$PRIVATE_DB/restart.log" 2>&1 &
  for _ in $(seq 1 60); do
    mariadb-admin --no-defaults --protocol=tcp -h127.0.0.1 -P"$PRIVATE_PORT" -uordex -pordex ping >/dev/null 2>&1 && break
    sleep 0.5
  done
  restart_at=$(ms)
  say "db: database server back after $(( (restart_at - stop_at) / 1000 ))s"
  wait "${workers[@]}"

  # Figures: per phase, calls, failures, the slowest call; the error texts seen.
  awk -v s="$stop_at" -v r="$restart_at" '
    { phase = ($1 < s) ? "before" : ($1 < r ? "outage" : "after")
      n[phase]++; if ($4 != 0) f[phase]++; if ($2 > max[phase]) max[phase] = $2
      if ($3 == "session") { sn[phase]++; if ($4 != 0) sf[phase]++ } }
    END { split("before outage after", P, " ")
      for (i = 1; i <= 3; i++) { p = P[i]
        printf "db: %-6s calls %4d, failed %4d (live session %d of %d), slowest %d ms\n", p, n[p], f[p], sf[p], sn[p], max[p] } }' "$log"
  echo "db: error texts during the outage:"
  awk -v s="$stop_at" -v r="$restart_at" '$1 >= s && $1 < r && $4 != 0 { $1 = $2 = $4 = ""; print }' "$log" \
    | cut -c1-200 | sort | uniq -c | sort -rn | head -n 5
  # After the restart (allowing 3 s to settle) every new login works, and no call hung.
  local late_fail slowest
  late_fail=$(awk -v r="$restart_at" '$1 >= r + 3000 && $3 == "login" && $4 != 0' "$log" | wc -l)
  slowest=$(awk 'BEGIN { m = 0 } $2 > m { m = $2 } END { print m }' "$log")
  [ "$late_fail" -eq 0 ] || { say "db: $late_fail calls of new logins failed after the restart"; bad=1; }
  [ "$slowest" -lt 20000 ] || { say "db: a call took ${slowest} ms"; bad=1; }
  awk -v r="$restart_at" '$1 >= r + 3000 && $3 == "session" && $4 != 0' "$log" | grep -q . \
    && say "db: the live HTTP session still fails after the restart (its database connection is not renewed)"
  [ "$pids_before" = "$(cat "$ORDEX_CLUSTER_DIR/a/ordexd.pid") $(cat "$ORDEX_CLUSTER_DIR/b/ordexd.pid")" ] \
    && "$DEMO" status >/dev/null 2>&1 || { say "db: a server did not survive"; bad=1; }
  down
  stop_private_db
  result "$bad" db
}

# ---------------------------------------------------------------------------
scenario_kill() {
  local bad=0
  up ORDEX_CLUSTER_DB=mysql ORDEX_CLUSTER_MYSQL="$SHARED_DB" || return 1
  ordex "${LB[@]}" mkdir 0 Work --id work >/dev/null
  local ids=() i
  for i in 1 2 3 4; do
    head -c $((100000 * i)) /dev/urandom >"$WORK/c$i"
    ids+=("$(ordex "${LB[@]}" put work "$WORK/c$i" | jq -r .fileid)")
  done
  head -c 200000000 /dev/urandom >"$WORK/big"
  local start
  start=$(ms)
  ordex "${LB[@]}" put work "$WORK/big" --chunk 262144 >"$WORK/big.put" 2>"$WORK/big.err" &
  local put=$!
  # Kill the server that holds the upload once some bytes are stored.
  local victim=
  for _ in $(seq 1 300); do
    if find "$ORDEX_CLUSTER_FILES/oxupload" -type f -size +20M 2>/dev/null | grep -q .; then
      victim=$(curl -fs "http://127.0.0.1:$ORDEX_CLUSTER_STATS/stats;csv" |
        awk -F, '$1 == "ordex_tcp" && ($2 == "a" || $2 == "b") && $5 > 0 { print $2; exit }')
      break
    fi
    sleep 0.05
  done
  [ -n "$victim" ] || { say "kill: the upload was not seen on a server"; down; result 1 kill; return 1; }
  say "kill: SIGKILL to server $victim mid-upload"
  "$DEMO" kill "$victim" >/dev/null 2>&1
  wait "$put"
  local rc=$?
  say "kill: upload exit $rc after $(( ($(ms) - start) )) ms, reconnects $(jq -r .reconnects "$WORK/big.put" 2>/dev/null)"
  [ "$rc" -eq 0 ] || { say "kill: $(cat "$WORK/big.err")"; bad=1; }
  if [ "$rc" -eq 0 ]; then
    local bigid
    bigid=$(jq -r .fileid "$WORK/big.put")
    ordex "${LB[@]}" get "$bigid" -o "$WORK/big.back" >/dev/null && cmp -s "$WORK/big" "$WORK/big.back" \
      || { say "kill: the finished upload does not read back"; bad=1; }
  fi
  for i in 1 2 3 4; do
    rm -f "$WORK/c$i.back"
    ordex "${LB[@]}" get "${ids[$((i - 1))]}" -o "$WORK/c$i.back" >/dev/null && cmp -s "$WORK/c$i" "$WORK/c$i.back" \
      || { say "kill: committed file $i does not read back"; bad=1; }
  done
  "$DEMO" start "$victim" >/dev/null 2>&1 && "$DEMO" status >/dev/null 2>&1 || { say "kill: server $victim did not start again"; bad=1; }
  down
  result "$bad" kill
}

# ---------------------------------------------------------------------------
scenario_full() {
  local bad=0
  mkdir -p "$WORK/files"
  if ! mount -t tmpfs -o size=24m tmpfs "$WORK/files" 2>/dev/null; then
    say "full: cannot mount a tmpfs here (needs root): skipped"
    return 0
  fi
  MOUNTED=$WORK/files
  up ORDEX_CLUSTER_DB=mysql ORDEX_CLUSTER_MYSQL="$SHARED_DB" ORDEX_CLUSTER_FILES="$WORK/files" || return 1
  ordex "${LB[@]}" mkdir 0 Work --id work >/dev/null
  local fileid i sent=()
  for i in 1 2 3; do
    head -c 4000000 /dev/urandom >"$WORK/v$i"
    sent+=("$(md5 "$WORK/v$i")")
    if [ "$i" = 1 ]; then fileid=$(ordex "${LB[@]}" put work "$WORK/v1" | jq -r .fileid)
    else ordex "${LB[@]}" put work "$WORK/v$i" --file "$fileid" >/dev/null; fi
  done
  head -c 30000000 /dev/urandom >"$WORK/huge"
  local out rc
  out=$(ordex "${LB[@]}" put work "$WORK/huge" --file "$fileid" 2>&1 >/dev/null); rc=$?
  say "full: upload into a full folder: exit $rc: ${out:0:300}"
  [ "$rc" -ne 0 ] || { say "full: the upload reported success"; bad=1; }
  # Every earlier version still holds exactly its bytes.
  local histid digest content n=0
  while read -r histid digest; do
    content=$(version_file "$histid")
    if printf '%s\n' "${sent[@]}" | grep -qx "$digest"; then
      n=$((n + 1))
      [ -n "$content" ] && [ "$(md5 "$content")" = "$digest" ] || { say "full: version $histid differs"; bad=1; }
    fi
  done < <(ordex "${LB[@]}" history "$fileid" | jq -r '.versions[] | "\(.histid) \(.md5)"')
  [ "$n" -eq 3 ] || { say "full: $n of 3 earlier versions listed"; bad=1; }
  rm -f "$WORK/cur"
  if ordex "${LB[@]}" get "$fileid" -o "$WORK/cur" >/dev/null 2>"$WORK/cur.err"; then
    [ "$(md5 "$WORK/cur")" = "${sent[2]}" ] || { say "full: the current version is not the last complete one"; bad=1; }
  else
    say "full: the current version does not read back: $(head -c 300 "$WORK/cur.err")"; bad=1
  fi
  say "full: storage $(df -h --output=used,size "$WORK/files" | tail -n 1)"
  down
  umount "$WORK/files" && MOUNTED=
  result "$bad" full
}

# ---------------------------------------------------------------------------
scenario_soak() {
  local sessions=${ORDEX_SOAK_SESSIONS:-512} minutes=${ORDEX_SOAK_MINUTES:-10} every=${ORDEX_SOAK_EVERY:-60}
  # Every session holds a database connection: a private MariaDB that allows them all.
  start_private_db $((2 * sessions + 50)) || return 1
  up ORDEX_CLUSTER_DB=mysql ORDEX_CLUSTER_MYSQL="$PRIVATE_INFO" || return 1
  ordex "${LB[@]}" mkdir 0 Work --id work >/dev/null
  local shared
  head -c 300000 /dev/urandom >"$WORK/shared"
  shared=$(ordex "${LB[@]}" put work "$WORK/shared" | jq -r .fileid)
  local seconds end
  seconds=$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 }')
  end=$(( $(date +%s) + seconds ))
  mkdir -p "$WORK/soak"
  local a b
  a=$(cat "$ORDEX_CLUSTER_DIR/a/ordexd.pid"); b=$(cat "$ORDEX_CLUSTER_DIR/b/ordexd.pid")
  say "soak: $sessions clients for ${seconds}s; RSS at start a $(rss_kib "$a") KiB, b $(rss_kib "$b") KiB"
  local w workers=()
  for w in $(seq 1 "$sessions"); do
    (
      calls=0 errors=0 mine= n=0
      head -c $((1000 + w)) /dev/urandom >"$WORK/soak/$w"
      while [ "$(date +%s)" -lt "$end" ]; do
        n=$((n + 1))
        case $((n % 3)) in
          0) if [ -z "$mine" ]; then mine=$(ordex "${LB[@]}" put work "$WORK/soak/$w" --name "s$w.bin" 2>>"$WORK/soak/$w.err" | jq -r '.fileid // empty'); [ -n "$mine" ]
             else ordex "${LB[@]}" put work "$WORK/soak/$w" --file "$mine" >/dev/null 2>>"$WORK/soak/$w.err"; fi ;;
          1) ordex "${LB[@]}" ls work --rows 20 >/dev/null 2>>"$WORK/soak/$w.err" ;;
          2) ordex "${LB[@]}" get "$shared" -o "$WORK/soak/$w.get" --force >/dev/null 2>>"$WORK/soak/$w.err" ;;
        esac || errors=$((errors + 1))
        calls=$((calls + 1))
        echo "$calls $errors" >"$WORK/soak/$w.count"
      done
    ) &
    workers+=($!)
  done
  local t start
  start=$(date +%s)
  while [ "$(date +%s)" -lt "$end" ]; do
    sleep "$every"
    t=$(( $(date +%s) - start ))
    local totals
    totals=$(cat "$WORK"/soak/*.count 2>/dev/null | awk '{ c += $1; e += $2 } END { printf "%d %d", c, e }')
    say "soak: ${t}s  RSS a $(rss_kib "$a") KiB, b $(rss_kib "$b") KiB  commands ${totals% *}, errors ${totals#* }"
  done
  wait "${workers[@]}"
  local totals elapsed
  elapsed=$(( $(date +%s) - start ))
  totals=$(cat "$WORK"/soak/*.count 2>/dev/null | awk '{ c += $1; e += $2 } END { printf "%d %d", c, e }')
  say "soak: done after ${elapsed}s: RSS a $(rss_kib "$a") KiB, b $(rss_kib "$b") KiB, commands ${totals% *} ($(( ${totals% *} / (elapsed > 0 ? elapsed : 1) ))/s), errors ${totals#* }"
  local errors=${totals#* }
  [ "$errors" -eq 0 ] || cat "$WORK"/soak/*.err | cut -c1-200 | sort | uniq -c | sort -rn | head -n 5
  "$DEMO" status >/dev/null 2>&1 || { say "soak: a server did not survive"; errors=1; }
  down
  stop_private_db
  result "$([ "$errors" -eq 0 ] && echo 0 || echo 1)" soak
}

status=0
case "${1:-all}" in
  db) scenario_db || status=1 ;;
  kill) scenario_kill || status=1 ;;
  full) scenario_full || status=1 ;;
  soak) scenario_soak || status=1 ;;
  all) for s in db kill full soak; do "scenario_$s" || status=1; done ;;
  *) echo "usage: $0 [db|kill|full|soak|all]" >&2; exit 2 ;;
esac
exit "$status"
