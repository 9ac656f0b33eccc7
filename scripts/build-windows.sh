#!/usr/bin/env bash
# Cross-builds the Windows x64 programs (build-windows/velksearch.exe and the
# client velk.exe, static) and the test programs with Debian's mingw-w64, and
# packs the two programs with a README into
# build-windows/velksearch-VERSION-win64.zip.
#
# The dependencies are built for Windows first, once, into
# build-windows/deps/prefix (see cmake/windows-deps/CMakeLists.txt): utf8proc,
# cpp-httplib and re2 from their Debian source packages, fetched here with apt's
# source download into build-windows/deps/src; GoogleTest from Debian's
# googletest sources; nlohmann/json and fmt from their Debian headers.
# Usage: scripts/build-windows.sh [release|debug]
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
buildType=Release
[ "${1:-release}" = debug ] && buildType=Debug

VELK_WITH_WINDOWS=1 scripts/install-deps.sh

out="$root/build-windows"
deps="$out/deps"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# apt's source download needs deb-src entries: mirror the Debian deb entries.
ensure_deb_src() {
  if apt-get source --print-uris cpp-httplib >/dev/null 2>&1; then return; fi
  local list=/etc/apt/sources.list.d/velk-deb-src.sources
  local tmp
  tmp="$(mktemp)"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && [ "$f" != "$list" ] || continue
    # Only stanzas of Debian's own archive; others may have no sources.
    awk 'BEGIN { RS = ""; ORS = "\n\n" } /URIs:[^\n]*debian/ { sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f" >>"$tmp"
  done
  if [ -f /etc/apt/sources.list ]; then
    grep -E '^deb[[:space:]][^#]*debian' /etc/apt/sources.list | sed -E 's/^deb[[:space:]]/deb-src /' >"$tmp.list" || true
  fi
  $SUDO cp "$tmp" "$list"
  if [ -s "$tmp.list" ]; then $SUDO cp "$tmp.list" /etc/apt/sources.list.d/velk-deb-src.list; fi
  rm -f "$tmp" "$tmp.list"
  $SUDO apt-get update
}

# Unpacked source package folder of $1 (its first folder named "$1-*").
source_dir() { find "$deps/src" -maxdepth 1 -type d -name "$1-*" | sort | tail -1; }

mkdir -p "$deps/src"
if [ -z "$(source_dir cpp-httplib)" ] || [ -z "$(source_dir utf8proc)" ] || [ -z "$(source_dir re2)" ]; then
  ensure_deb_src
  (cd "$deps/src" && apt-get source cpp-httplib utf8proc re2)
fi

toolchain="$root/cmake/mingw-w64.cmake"
if [ ! -f "$deps/prefix/.built" ] || [ "$root/cmake/windows-deps/CMakeLists.txt" -nt "$deps/prefix/.built" ]; then
  cmake -S cmake/windows-deps -B "$deps/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DVELK_WIN_DEPS="$deps/prefix" \
    -DCMAKE_INSTALL_PREFIX="$deps/prefix" \
    -DUTF8PROC_SRC="$(source_dir utf8proc)" -DHTTPLIB_SRC="$(source_dir cpp-httplib)" \
    -DRE2_SRC="$(source_dir re2)" >/dev/null
  cmake --build "$deps/build" --target install >/dev/null
  touch "$deps/prefix/.built"
fi

cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE="$buildType" \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DVELK_WIN_DEPS="$deps/prefix" -DVELK_BENCH=OFF >/dev/null
cmake --build "$out"
rm -f "$out"/velksearch-*-win64.zip
(cd "$out" && cpack -G ZIP >/dev/null)
