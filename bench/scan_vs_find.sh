#!/usr/bin/env bash
# Scan of a generated tree (1M entries by default, sparse files) against
# `find ROOT -printf '%s %T@ %p\n' > /dev/null` on the same tree, warm cache,
# side by side in one run; prints both times, their ratio and the resident
# memory after the scan. Usage: bench/scan_vs_find.sh [ENTRIES] [ROUNDS]
# The tree is generated once (about 35 s and 450 MB for 1M entries) and kept.
set -euo pipefail
cd "$(dirname "$0")/.."
entries="${1:-1000000}"
rounds="${2:-5}"
corpus="${TMPDIR:-/tmp}/velk-corpus-$entries"
generator="${VELK_CORPUS_GENERATOR:-../shared/corpus/make_corpus.py}"
if [ ! -f "$corpus.corpus.json" ]; then
  python3 "$generator" "$corpus" "$entries"
fi
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target scan_bench >/dev/null
build/bench/scan_bench "$corpus" "$rounds"
