#!/usr/bin/env bash
# Load test: wrk against /api/search on an index of a generated tree while a
# rescan runs. Not part of the test suite (it takes minutes and wants a quiet
# machine). Usage: bench/load_test.sh [ENTRIES] [SECONDS] [CONNECTIONS]
# Prints requests/s, latency percentiles, errors and the peak resident memory.
set -euo pipefail
cd "$(dirname "$0")/.."
entries="${1:-1000000}"
seconds="${2:-30}"
conns="${3:-8}"
command -v wrk >/dev/null || { apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y wrk; }
scripts/build.sh release >/dev/null

work="${TMPDIR:-/tmp}/velk-load"
tree="$work/tree-$entries"
mkdir -p "$work"
if [ ! -d "$tree" ]; then
  python3 ../shared/corpus/make_corpus.py "$tree" "$entries" >/dev/null 2>&1 \
    || python3 "$(git rev-parse --show-toplevel)/../shared/corpus/make_corpus.py" "$tree" "$entries" >/dev/null
fi

home="$(mktemp -d)"
out="$home/stdout"
HOME="$home" APPDATA="$home/appdata" build/velksearch -nogui -path "$tree" >"$out" 2>"$home/stderr" &
pid=$!
trap 'kill $pid 2>/dev/null; rm -rf "$home"' EXIT
for _ in $(seq 1 100); do grep -q "Web Engine URL" "$out" && break; sleep 0.1; done
url=$(sed -n 's/^Web Engine URL: //p' "$out")
port=$(echo "$url" | sed -E 's#http://127.0.0.1:([0-9]+)/.*#\1#')
token=$(echo "$url" | sed -E 's#.*token=##')
cookie="velk_session_${port}=${token}"
base="http://127.0.0.1:$port"

echo "waiting for the first scan of $entries entries..."
start=$(date +%s.%N)
until curl -s -H "Cookie: $cookie" "$base/api/status" | grep -q '"is_scanning":false'; do sleep 0.5; done
echo "scan done in $(echo "$(date +%s.%N) - $start" | bc) s; $(curl -s -H "Cookie: $cookie" "$base/api/status")"

# A second scan runs while the load is applied.
curl -s -H "Cookie: $cookie" -X POST -d "{\"path\":\"$tree\"}" "$base/api/scan" >/dev/null

lua="$home/mix.lua"
cat >"$lua" <<LUA
local queries = {"report", "a", "*.pdf", "docs/", "budget 2019", "zzqx", "e", "content:alpha", ""}
local sorts = {"name", "size", "modified", "path"}
local i = 0
wrk.headers["Cookie"] = "$cookie"
request = function()
  i = i + 1
  local q = queries[(i % #queries) + 1]
  local s = sorts[(i % #sorts) + 1]
  return wrk.format("GET", "/api/search?q=" .. q:gsub(" ", "%%20") .. "&sort=" .. s .. "&limit=100")
end
response = function(status, headers, body)
  if status ~= 200 then wrk.thread:stop() end
end
LUA
peak=0
( while kill -0 $pid 2>/dev/null; do
    rss=$(awk '/VmHWM/ {print $2}' /proc/$pid/status 2>/dev/null || echo 0)
    echo "$rss" >"$home/peak"; sleep 1
  done ) &
wrk -t2 -c"$conns" -d"${seconds}s" --latency -s "$lua" "$base" | tee "$home/wrk.txt"
peak=$(cat "$home/peak")
echo "peak resident memory: $((peak / 1024)) MiB"
grep -E "Non-2xx|Socket errors" "$home/wrk.txt" && echo "ERRORS SEEN" || echo "errors: 0"
