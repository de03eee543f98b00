#!/usr/bin/env bash
# Packs programs into an update archive inside a release folder served by
# ordex-updated, and publishes it as the product's newest version.
#
#   scripts/make-release.sh --release DIR --version 2.3.18 [--build DIR | --from DIR]
#                           [--product ordexapp] [--type Server] [--os linux64]
#                           [--add FILE]... [--keep-debug]
#                           [--history FILE] [--description FILE] [--no-publish]
#
# --build DIR   take the built programs from DIR (default: build/), debug info stripped
# --from DIR    pack the whole folder DIR instead (its layout is the program folder's)
# --add FILE    also pack FILE at the top of the archive (repeatable)
# --keep-debug  keep the debug info of the built programs
# --no-publish  place the archive but leave <product>/VERSION unchanged
set -euo pipefail

usage() { sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit "${1:-0}"; }

release="" version="" build="build" from="" product="ordexapp" type="Server" os="linux64"
history="" description="" publish=1 strip=1
adds=()
while [ $# -gt 0 ]; do
  case "$1" in
    --release) release="$2"; shift 2 ;;
    --version) version="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --from) from="$2"; shift 2 ;;
    --product) product="$2"; shift 2 ;;
    --type) type="$2"; shift 2 ;;
    --os) os="$2"; shift 2 ;;
    --history) history="$2"; shift 2 ;;
    --description) description="$2"; shift 2 ;;
    --no-publish) publish=0; shift ;;
    --add) adds+=("$2"); shift 2 ;;
    --keep-debug) strip=0; shift ;;
    -h|--help) usage 0 ;;
    *) echo "make-release: unknown option $1" >&2; usage 2 ;;
  esac
done
[ -n "$release" ] && [ -n "$version" ] || { echo "make-release: --release and --version are required" >&2; usage 2; }
if ! [[ "$version" =~ ^[0-9]+(\.[0-9]+)*$ ]]; then
  echo "make-release: version must be dot-separated numbers, got '$version'" >&2; exit 2
fi
for name in "$product" "$type" "$os"; do
  if ! [[ "$name" =~ ^[A-Za-z0-9_-][A-Za-z0-9._-]*$ ]]; then echo "make-release: bad name '$name'" >&2; exit 2; fi
done
command -v zip >/dev/null || { echo "make-release: the zip program is needed (apt-get install zip)" >&2; exit 1; }

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
if [ -n "$from" ]; then
  cp -R "$from/." "$stage/"
else
  found=0
  for program in ordexd ordex ordex-initdb ordex-updated ordex-console; do
    if [ -f "$build/$program" ]; then
      cp "$build/$program" "$stage/"
      found=1
      if [ "$strip" -eq 1 ] && command -v strip >/dev/null; then strip --strip-debug "$stage/$program"; fi
    fi
  done
  [ "$found" -eq 1 ] || { echo "make-release: no programs found in $build" >&2; exit 1; }
fi
for file in "${adds[@]}"; do cp -p "$file" "$stage/"; done

target="$release/$product/$type/$os/$version"
mkdir -p "$target"
rm -f "$target"/*.zip
archive="$target/$product-$version-$os.zip"
(cd "$stage" && zip -q -r -X "$(cd "$OLDPWD" && realpath -m "$archive")" .)
[ -n "$history" ] && { mkdir -p "$release/$product/history"; cp "$history" "$release/$product/history/$version.txt"; }
[ -n "$description" ] && { mkdir -p "$release/$product/description"; cp "$description" "$release/$product/description/$version.txt"; }
if [ "$publish" -eq 1 ]; then
  printf '%s\n' "$version" > "$release/$product/VERSION.tmp"
  mv "$release/$product/VERSION.tmp" "$release/$product/VERSION"
  echo "make-release: published $product $version for $os: $archive"
else
  echo "make-release: placed $archive (not published)"
fi
