#!/usr/bin/env bash
# Fails when a C++ file differs from what clang-format makes of it under the
# tree's .clang-format. Checks the files changed against BASE (a commit; the
# default is the upstream branch's merge base when there is one) plus
# uncommitted changes; with --all, or when no base can be found (a fresh
# clone of main), every tracked C++ file: the whole tree is kept formatted.
# Fix with: clang-format -i FILE...
set -euo pipefail
cd "$(dirname "$0")/.."
base="${BASE:-}"
all=0
[ "${1:-}" = "--all" ] && all=1
if [ "$all" = 0 ] && [ -z "$base" ]; then
  base="$(git merge-base HEAD '@{upstream}' 2>/dev/null || true)"
  # On main itself, or with no upstream, check everything.
  [ "$base" = "$(git rev-parse HEAD)" ] && base=""
fi
pattern='\.(cpp|h|cc|hpp)$'
if [ "$all" = 1 ] || [ -z "$base" ]; then
  mapfile -t files < <(git ls-files | grep -E "$pattern" || true)
else
  mapfile -t files < <({ git diff --name-only --diff-filter=ACMR "$base" HEAD; git diff --name-only --diff-filter=ACMR HEAD; } |
    sort -u | grep -E "$pattern" || true)
fi
[ "${#files[@]}" -eq 0 ] && exit 0
bad=()
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if [ "${#bad[@]}" -gt 0 ]; then
  echo "Not formatted (run clang-format -i on them):" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "format: ${#files[@]} files checked"
