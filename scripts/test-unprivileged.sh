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
# user: every folder from the build folder up must let it pass.
d="$build"
while [ "$d" != / ]; do
  if ! as_nobody test -x "$d"; then
    echo "test-unprivileged: $d is closed to an unprivileged user (chmod o+x it, or build elsewhere)" >&2
    exit 1
  fi
  d="$(dirname "$d")"
done
as_nobody "$build/tests/velk_unit_tests" --gtest_brief=1 --gtest_filter='*Watcher*:Index*:Stress*'
as_nobody "$build/tests/velk_api_tests" --gtest_brief=1 --gtest_filter='LiveIndex*:RootIndexing*'
