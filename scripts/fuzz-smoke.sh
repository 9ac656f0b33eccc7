#!/usr/bin/env bash
# Builds every fuzz target (fuzz/*_fuzz.cpp) with clang, libFuzzer and
# ASan+UBSan in build-fuzz/, then runs each from its seed corpus
# (fuzz/corpus/<target>/) for FUZZ_SECONDS seconds (default 60).
# New inputs go to a temporary folder, never into the seed corpus; a crash
# leaves its input in build-fuzz/artifacts/ and fails the script.
# Usage: scripts/fuzz-smoke.sh [target ...]   (default: every target)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-60}"
dir=build-fuzz

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DVELK_FUZZ=ON -DVELK_SANITIZE=address -DVELK_TESTS=OFF -DVELK_BENCH=OFF >/dev/null

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
cmake --build "$dir" --target "${targets[@]}"

mkdir -p "$dir/artifacts"
status=0
for t in "${targets[@]}"; do
  work="$(mktemp -d)"
  seeds="fuzz/corpus/$t"
  mkdir -p "$seeds"
  echo "== $t: ${seconds}s from $(find "$seeds" -type f | wc -l) seeds"
  if ! "$dir/fuzz/$t" "$work" "$seeds" -max_total_time="$seconds" -timeout=30 \
      -print_final_stats=1 -artifact_prefix="$dir/artifacts/$t-" 2>"$dir/$t.log"; then
    status=1
    echo "!! $t failed; see $dir/$t.log and $dir/artifacts/" >&2
  fi
  # Executions, coverage (edges "cov", features "ft") and what was added.
  grep -E "^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::new_units_added|Done )" "$dir/$t.log" || true
  tail -n 3 "$dir/$t.log" | grep -E "ERROR|SUMMARY" || true
  rm -rf "$work"
done
exit "$status"
