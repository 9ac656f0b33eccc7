#!/usr/bin/env bash
# Installs what the browser tests need (Debian's chromium, Node.js and the
# pinned playwright-core), builds, and runs the browser tests against the
# real binary. Screenshots land in tests/ui/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
VELK_WITH_BROWSER=1 scripts/install-deps.sh
scripts/build.sh release
(cd tests/ui && npm ci --no-audit --no-fund --loglevel=error)
cd tests/ui
exec node --test --test-concurrency=1 --test-reporter=spec ./*.test.mjs
