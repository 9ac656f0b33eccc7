#!/usr/bin/env bash
# Start-up from a cache file: the time from starting the program to its
# "Restored N files" line, and its resident memory at that moment, for one or
# more builds of the program side by side (same file, same run, alternating).
#
#   bench/restore_start.sh CACHE_FILE [ROUNDS] [PROGRAM...]
#
# CACHE_FILE is an index cache file, for example one written by
#   VELK_BENCH_PATHS=LIST VELK_BENCH_RECORDS=N VELK_BENCH_CACHE_OUT=FILE \
#     build/bench/cache_file_bench --benchmark_filter=BM_DecodeOnly
# PROGRAM defaults to build/velksearch. Each start runs with a home and
# runtime folder of its own (the cache file linked in as its data file) and is
# stopped as soon as the line appears, before its background check of the disk
# gets far.
set -euo pipefail
cd "$(dirname "$0")/.."
cache="$(realpath "$1")"
rounds="${2:-3}"
shift $(($# < 2 ? $# : 2))
programs=("$@")
[ ${#programs[@]} -gt 0 ] || programs=(build/velksearch)

work="$(mktemp -d "${TMPDIR:-/tmp}/velk-restore-XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home/.velksearch" "$work/run"
chmod 700 "$work/run"
ln -s "$cache" "$work/home/.velksearch/index.bin"

start_once() {
  local program="$1" out="$work/out" pid t0 t1 rss cpu
  : >"$out"
  t0=$(date +%s.%N)
  HOME="$work/home" XDG_RUNTIME_DIR="$work/run" APPDATA= "$program" -nogui >"$out" 2>&1 &
  pid=$!
  until grep -q "Restored" "$out" 2>/dev/null; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "$program exited before restoring:" >&2
      cat "$out" >&2
      return 1
    fi
    sleep 0.01
  done
  t1=$(date +%s.%N)
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
  # CPU seconds of all threads so far (user + system), steadier than the wall
  # time on a shared machine.
  cpu=$(awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$pid/stat")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  printf '%-24s %6.2f s  CPU %5.2f s  RSS %7.1f MiB  %s\n' "$program" "$(echo "$t1 - $t0" | bc)" "$cpu" \
    "$(echo "scale=1; $rss / 1024" | bc)" "$(grep -o 'Restored [0-9]* files' "$out")"
}

for ((i = 0; i < rounds; i++)); do
  for program in "${programs[@]}"; do start_once "$program"; done
done
