#!/usr/bin/env bash
# Checks the first steps of a new user: a fresh clone of the committed HEAD,
# ./run.sh there (build, new store, server start), then the client commands
# that README.md shows under "Using the server", run as written with
# build/ordex: tree, mkdir, put, ls --preview and get, whose download must
# have the MD5 digest of the uploaded picture.
#
# The clone is made under build/ of this checkout, so that the compiler cache
# (keyed on paths relative to its base folder) serves the clone's build too,
# and is removed at the end. The server gets a free TCP port through the
# settings file build/ordexd.ini of the clone (written before run.sh starts);
# the client finds it through ORDEX_PORT, the password through ORDEX_PASSWORD.
# Exits 0 when every step passed.
# Environment: ORDEX_JOBS (build jobs, passed on to run.sh),
# ORDEX_FRESH_CLONE_TIMEOUT (seconds to wait for the server, default 3600:
# the first build of a clone without a warm cache is long).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
TIMEOUT=${ORDEX_FRESH_CLONE_TIMEOUT:-3600}

say() { echo "fresh-clone-test: $*"; }
die() { echo "fresh-clone-test: FAILED: $*" >&2; exit 1; }

mkdir -p "$ROOT/build"
WORK=$(mktemp -d "$ROOT/build/fresh-clone.XXXXXX")
CLONE=$WORK/clone
SERVER_PID=
cleanup() {
  if [ -n "$SERVER_PID" ] && kill -0 "$SERVER_PID" 2>/dev/null; then
    # run.sh runs in its own process group: stop it with whatever it started.
    kill -TERM -- "-$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

# A TCP port on 127.0.0.1 that nobody answers on.
free_port() {
  local port
  for _ in $(seq 1 200); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

say "cloning $(git -C "$ROOT" rev-parse --short HEAD) into $CLONE"
git clone --quiet --no-checkout "$ROOT" "$CLONE"
git -C "$CLONE" checkout --quiet --detach "$(git -C "$ROOT" rev-parse HEAD)"

PORT=$(free_port) || die "no free TCP port found"
PASSWORD="fresh-$RANDOM-$RANDOM"
mkdir -p "$CLONE/build"
printf '[ConnectionSettings]\nTfmOrdexServerMains = {"ConnectDB":{"IsIni":"0","OrdexPort":"%s"}}\n' "$PORT" \
  >"$CLONE/build/ordexd.ini"

say "./run.sh (server on port $PORT)"
cd "$CLONE"
ORDEX_ADMIN_PASSWORD=$PASSWORD setsid ./run.sh >"$WORK/run.log" 2>&1 </dev/null &
SERVER_PID=$!
deadline=$((SECONDS + TIMEOUT))
until (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; do
  if ! kill -0 "$SERVER_PID" 2>/dev/null; then
    tail -n 40 "$WORK/run.log" >&2
    die "./run.sh ended before the server answered"
  fi
  [ "$SECONDS" -lt "$deadline" ] || { tail -n 40 "$WORK/run.log" >&2; die "the server did not answer within ${TIMEOUT}s"; }
  sleep 1
done
[ -x build/ordexd ] && [ -x build/ordex ] || die "run.sh did not build ordexd and ordex"
say "the server answers"

# The client commands exactly as the README shows them (comments dropped).
mapfile -t COMMANDS < <(sed -n 's/^\(build\/ordex --user admin [^#]*\).*/\1/p' README.md | sed 's/ *$//')
verbs=$(for c in "${COMMANDS[@]}"; do read -ra w <<<"$c"; echo "${w[3]}"; done | paste -sd' ')
[ "$verbs" = "tree mkdir put ls get" ] || die "README.md shows the client commands \"$verbs\", expected \"tree mkdir put ls get\""

export ORDEX_PORT=$PORT ORDEX_PASSWORD=$PASSWORD
unset ORDEX_HOST ORDEX_USER
convert -size 640x480 gradient:navy-orange plan.jpg
FILEID=
for command in "${COMMANDS[@]}"; do
  read -ra words <<<"${command//FILEID/$FILEID}"
  say "${words[*]}"
  out=$("${words[@]}" 2>&1) || { echo "$out" >&2; die "\"${words[*]}\" failed"; }
  echo "$out" | sed 's/^/    /'
  case "${words[3]}" in
    tree) ;;
    mkdir)
      build/ordex --user admin tree | grep -q "proj" || die "the new folder is not in the tree" ;;
    put)
      FILEID=$(grep -oE '\b[0-9a-f]{32}\b' <<<"$out" | tail -n 1)
      [ -n "$FILEID" ] || die "put printed no file id" ;;
    ls)
      row=$(grep "$FILEID" <<<"$out") || die "ls does not list the new file"
      grep -q "plan.jpg" <<<"$row" || die "ls does not show the name plan.jpg"
      grep -qE ' [1-9][0-9]* B *$' <<<"$row" || die "ls --preview shows no preview of the picture" ;;
    get)
      [ "$(md5sum <plan-copy.jpg)" = "$(md5sum <plan.jpg)" ] || die "the download differs from the upload" ;;
  esac
done
say "passed"
