#!/usr/bin/env bash
# Installs what is needed, checks the C++ formatting (scripts/check-format.sh),
# builds, and runs every test: unit and API tests
# through CTest, the live-index tests again as an unprivileged user (when
# run as root), then the Debian package (scripts/test-package.sh), then the
# browser tests, then the sanitizer variants (the unit and API tests under
# ASan+UBSan, the concurrency tests under TSan) and a short run of every fuzz
# target from its seeds under ASan+UBSan.
# FUZZ_SECONDS sets the length of each fuzz run (default 60). Last, the same
# unit and API tests as Windows programs under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/check-format.sh
scripts/build.sh release
(cd build && ctest --output-on-failure -j2)
# The live index as an ordinary user sees it (inotify within a budget).
scripts/test-unprivileged.sh build
scripts/test-package.sh
scripts/test-ui.sh
scripts/test-sanitizers.sh all
FUZZ_SECONDS="${FUZZ_SECONDS:-60}" scripts/fuzz-smoke.sh
scripts/test-windows.sh
