#!/usr/bin/env bash
# Runs the unit and API suites under ASan+UBSan (build-asan), and the
# concurrency tests (every test whose name holds "Concurrent") under
# ThreadSanitizer (build-tsan). The benchmarks are left out of these builds.
# Usage: scripts/test-sanitizers.sh [asan|tsan|all]
set -euo pipefail
cd "$(dirname "$0")/.."
which="${1:-all}"
case "$which" in asan|tsan|all) ;; *) echo "usage: $0 [asan|tsan|all]" >&2; exit 2 ;; esac

configure() {  # dir, sanitizer
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELK_SANITIZE="$2" -DVELK_BENCH=OFF \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang >/dev/null
  cmake --build "$1"
}

if [ "$which" = asan ] || [ "$which" = all ]; then
  configure build-asan address
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j2)
fi
if [ "$which" = tsan ] || [ "$which" = all ]; then
  configure build-tsan thread
  # Finding no such test is an error rather than a pass.
  (cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --output-on-failure -j2 -R Concurrent --no-tests=error)
fi
