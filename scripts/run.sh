#!/usr/bin/env bash
# Installs what is needed, builds, and runs VelkSearch. Arguments go to the
# program (for example: -path ~/Documents -nogui).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release
exec build/velksearch "$@"
