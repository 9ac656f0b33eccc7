#!/usr/bin/env bash
# Load test: wrk against /api/search on the index of a generated tree, first
# with the whole tree indexed and nothing else running, then while rescans of
# the tree run back to back. Not part of the test suite (it takes minutes and
# wants a quiet machine).
#
# Usage: bench/load_test.sh [ENTRIES] [SECONDS] [CONNECTIONS]
#   defaults 1000000 entries, 30 s, 8 connections (2 wrk threads)
# The tree is generated once by the corpus generator and kept in
# $VELK_LOAD_DIR (default $TMPDIR or /tmp, under velk-load/). Set
# VELK_CORPUS_TOOLS to the folder holding make_corpus.py when it is not in
# ../shared/corpus beside the repository. Set VELK_BINARY to run another
# build of the service (to compare two builds on the same tree; nothing is
# built then). VELK_LOAD_WARMUP=SECONDS runs the mix that long, unreported,
# before the full-index phase: the figures then leave out what the first
# queries on a fresh index build (match sets, kept orders).
#
# Prints wrk's figures for each phase (requests/s, latency percentiles), the
# latency of broad first pages sorted by path asked beside the first phase, the
# scans that ran during the second, the errors (socket errors and non-2xx replies; any is a
# failure: exit 1) and the peak resident memory of the service (VmHWM).
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"
entries="${1:-1000000}"
seconds="${2:-30}"
conns="${3:-8}"

command -v wrk >/dev/null || {
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends wrk
}
binary="${VELK_BINARY:-}"
if [ -z "$binary" ]; then
  scripts/build.sh release >/dev/null
  binary=build/velksearch
fi

tools="${VELK_CORPUS_TOOLS:-}"
if [ -z "$tools" ]; then
  for d in "$repo/../shared/corpus" "$repo/../../shared/corpus"; do
    [ -f "$d/make_corpus.py" ] && { tools="$d"; break; }
  done
fi
work="${VELK_LOAD_DIR:-${TMPDIR:-/tmp}/velk-load}"
tree="$work/tree-$entries"
mkdir -p "$work"
if [ ! -f "$tree.corpus.json" ]; then
  [ -n "$tools" ] && [ -f "$tools/make_corpus.py" ] || { echo "set VELK_CORPUS_TOOLS to the corpus generator's folder" >&2; exit 2; }
  echo "generating $entries entries in $tree ..."
  rm -rf "$tree"
  python3 "$tools/make_corpus.py" "$tree" "$entries" >/dev/null
fi
# The generator's marker words (1, 10, 100 and 1000 hits) join the mix.
words="$(python3 -c 'import json, sys; print(" ".join(json.load(open(sys.argv[1]))["markers"]["name_markers"]))' "$tree.corpus.json")"

home="$(mktemp -d)"
out="$home/stdout"
HOME="$home" APPDATA="$home/appdata" XDG_DATA_HOME="$home/data" \
  "$binary" -nogui -path "$tree" >"$out" 2>"$home/stderr" &
pid=$!
scanner_pid=""
cleanup() {
  [ -n "$scanner_pid" ] && kill "$scanner_pid" 2>/dev/null || true
  kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT
for _ in $(seq 1 200); do grep -q "Web Engine URL" "$out" && break; sleep 0.1; done
url=$(sed -n 's/^Web Engine URL: //p' "$out")
[ -n "$url" ] || { echo "the service did not start:" >&2; cat "$home/stderr" >&2; exit 1; }
port=$(echo "$url" | sed -E 's#http://127.0.0.1:([0-9]+)/.*#\1#')
token=$(echo "$url" | sed -E 's#.*token=##')
session="X-Velk-Session: ${token}"
base="http://127.0.0.1:$port"
status() { curl -sf -H "$session" "$base/api/status"; }

echo "waiting for the first scan of $entries entries..."
start=$(date +%s.%N)
until status | grep -q '"is_scanning":false' && ! status | grep -q '"indexed_count":0,'; do sleep 0.5; done
echo "first scan: $(echo "$(date +%s.%N) - $start" | bc) s; $(status)"

load() {  # label
  echo "== $1"
  VELK_SESSION="$token" VELK_WORDS="$words" \
    wrk -t2 -c"$conns" -d"${seconds}s" --timeout 10s --latency -s bench/search_mix.lua "$base" | tee "$home/wrk-$1.txt"
}

warmup="${VELK_LOAD_WARMUP:-0}"
if [ "$warmup" != 0 ]; then
  echo "== warm-up: ${warmup} s, not reported"
  VELK_SESSION="$token" VELK_WORDS="$words" \
    wrk -t2 -c"$conns" -d"${warmup}s" --timeout 10s -s bench/search_mix.lua "$base" >/dev/null
fi

# Broad first pages sorted by path, asked one at a time beside the load
# (a ninth client), each timed: the mix alone cannot tell their latency apart.
probe() {
  while [ ! -f "$home/probe-stop" ]; do
    for q in "" "e"; do
      t=$(curl -sf -o /dev/null -w '%{time_total}' -H "$session" \
        "$base/api/search?q=$q&sort=path&asc=true&limit=100") || t=error
      echo "${q:-(empty)} $t" >>"$home/probe.txt"
    done
  done
}
report_probe() {
  python3 - "$home/probe.txt" <<'PY'
import sys
times = {}
for line in open(sys.argv[1]):
    q, t = line.split()
    times.setdefault(q, []).append(t)
for q, ts in sorted(times.items()):
    if "error" in ts:
        print(f"broad first page by path, {q}: {ts.count('error')} errors")
        continue
    ms = sorted(float(t) * 1000 for t in ts)
    pick = lambda f: ms[min(len(ms) - 1, int(f * len(ms)))]
    print(f"broad first page by path under the load, {q}: {len(ms)} asked, "
          f"median {pick(0.5):.1f} ms, p90 {pick(0.9):.1f} ms, max {ms[-1]:.1f} ms")
PY
}

# Every scan starts from an empty index, so the whole index is only under
# load before the rescans begin.
probe &
probe_pid=$!
load "full index, no scan"
touch "$home/probe-stop"
wait "$probe_pid" 2>/dev/null || true
report_probe

# Rescans, one after another, for as long as the load lasts.
(
  n=0
  while true; do
    curl -sf -H "$session" -H "Content-Type: application/json" -X POST \
      -d "{\"path\":\"$tree\"}" "$base/api/scan" >/dev/null || exit 1
    n=$((n + 1)); echo "$n" >"$home/scans"
    sleep 1
    until status | grep -q '"is_scanning":false'; do sleep 0.2; done
  done
) &
scanner_pid=$!
sleep 1
load "during rescans"
kill "$scanner_pid" 2>/dev/null || true
wait "$scanner_pid" 2>/dev/null || true
scanner_pid=""

echo "rescans started during the load: $(cat "$home/scans" 2>/dev/null || echo 0); $(status)"
kill -0 "$pid" 2>/dev/null || { echo "the service died" >&2; exit 1; }
peak=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
echo "peak resident memory (VmHWM): $((peak / 1024)) MiB"
if grep -qE "Non-2xx|Socket errors" "$home"/wrk-*.txt; then
  echo "errors: $(grep -hE "Non-2xx|Socket errors" "$home"/wrk-*.txt | tr '\n' ' ')"
  exit 1
fi
echo "errors: 0"
