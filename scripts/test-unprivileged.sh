#!/usr/bin/env bash
# Runs the live-index tests as an unprivileged user, the usual desktop case:
# the service may not place fanotify marks there and keeps its index live
# with inotify watches within its budget. Only does something when run as
# root (as CI does); an ordinary user's test run already is unprivileged.
# Usage: scripts/test-unprivileged.sh [build folder, default build]
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(cd "${1:-build}" && pwd)"
if [ "$(id -u)" != 0 ]; then
  echo "test-unprivileged: not root, nothing to add"
  exit 0
fi
as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=/tmp TMPDIR=/tmp "$@"; }
# The test programs (and the service they start) must be reachable by that
# user. A checkout below a private folder (such as root's home) is not: the
# three programs are then copied to a folder that user may enter.
bin="$build"
if ! as_nobody test -x "$build/velksearch"; then
  bin="$(mktemp -d)"
  trap 'rm -rf "$bin"' EXIT
  mkdir -p "$bin/tests"
  cp "$build/velksearch" "$bin/"
  cp "$build/tests/velk_unit_tests" "$build/tests/velk_api_tests" "$bin/tests/"
  chmod -R a+rX "$bin"
fi
cd /tmp
as_nobody "$bin/tests/velk_unit_tests" --gtest_brief=1 --gtest_filter='*Watcher*:Index*:Stress*'
as_nobody env VELK_TEST_PROGRAM="$bin/velksearch" "$bin/tests/velk_api_tests" --gtest_brief=1 \
  --gtest_filter='LiveIndex*:RootIndexing*'
