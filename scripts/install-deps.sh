#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need. Idempotent.
# Set VELK_WITH_BROWSER=1 to add what the browser tests need.
# Set VELK_WITH_WINDOWS=1 to add the Windows cross compiler and Wine.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
packages=(
  build-essential cmake ninja-build pkg-config clang
  # Sanitizer and libFuzzer runtimes (only recommended by clang), and the
  # symbolizer that puts file:line into their reports.
  libclang-rt-dev llvm
  libcpp-httplib-dev nlohmann-json3-dev libutf8proc-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev libre2-dev
  python3 curl
  # scripts/check-format.sh
  clang-format git
  # The Debian package: cpack's dependency list comes from dpkg-shlibdeps.
  dpkg-dev
)
if [ "${VELK_WITH_BROWSER:-0}" = "1" ]; then
  packages+=(chromium fonts-noto-color-emoji)
  # A Node.js from another source (which bundles npm) conflicts with Debian's
  # npm package; only install them when the commands are missing.
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
fi
if [ "${VELK_WITH_WINDOWS:-0}" = "1" ]; then
  # unicode-data, perl and python3-six: RE2's generated tables for Windows.
  packages+=(g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev googletest unicode-data perl python3-six)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
