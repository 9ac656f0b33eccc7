#!/usr/bin/env bash
# Runs the unit and API suites under ASan+UBSan, and the concurrency tests
# under ThreadSanitizer. Usage: scripts/test-sanitizers.sh [asan|tsan|all]
set -euo pipefail
cd "$(dirname "$0")/.."
which="${1:-all}"
if [ "$which" = asan ] || [ "$which" = all ]; then
  scripts/build.sh asan
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j2)
fi
if [ "$which" = tsan ] || [ "$which" = all ]; then
  scripts/build.sh tsan
  # Tests whose name says Concurrent exercise threads against each other.
  (cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -R Concurrent)
fi
