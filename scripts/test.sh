#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: unit and API tests
# through CTest, then the browser tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release
(cd build && ctest --output-on-failure -j2)
scripts/test-ui.sh
