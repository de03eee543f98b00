#!/usr/bin/env bash
# Takes the pictures of docs/console-guide.md: builds the console, makes a demo
# store with a few users in a temporary folder, runs the console on it under
# Xvfb with live TCP and HTTP sessions and saves a PNG of each tab and dialog
# to docs/images/.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${ORDEX_BUILD_DIR:-build}
OUT=${1:-$ROOT/docs/images}

scripts/ensure-packages.sh
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "${ORDEX_JOBS:-2}" --target ordex-console-shots ordex-initdb

DEMO=$(mktemp -d)
trap 'rm -rf "$DEMO"' EXIT
"$BUILD/ordex-initdb" --kind SQLite --database "$DEMO/ordex.db" --admin admin --password admin-pw >/dev/null
mkdir -p "$DEMO/files"
# Default store next to the program, free ports for TCP and HTTP.
cat >"$DEMO/ordex-console.ini" <<INI
[ConnectionSettings]
TfmOrdexServerMains = {"ConnectDB":{"IsIni":"0","OrdexPort":"0","OrdexHTTP":"0","DirFiles":"$DEMO/files/"}}

[UpdateSettings]
Updater = {"Check":"0","Server":"updates.example.org","Port":"7654","Protocol":"HTTP"}

[App]
Tqxroot = {"App":{"CurrentDesign":"Amakrits","CurrentLang":"Ru"}}
INI

xvfb-run -a -s "-screen 0 1400x900x24" "$BUILD/ordex-console-shots" "$OUT" "$DEMO"
echo "console-screenshots: pictures in $OUT"
