#!/usr/bin/env bash
# Builds the Windows programs and runs the unit and API test programs under
# Wine, headless. Every run makes a fresh Wine prefix (build-windows/wine):
# drive Z:, Wine's view of the whole Linux file system, is removed from it so
# that no test can crawl the machine, and a fixture folder with the volume
# label "Fixture" is mapped as D:, a CD-ROM drive, for the drive tests.
# Usage: scripts/test-windows.sh [gtest filter]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build-windows.sh
out="$PWD/build-windows"

export WINEPREFIX="$out/wine" WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko installers, no windows.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

if [ -d "$WINEPREFIX" ]; then WINEPREFIX="$WINEPREFIX" wineserver -k 2>/dev/null || true; fi
rm -rf "$WINEPREFIX" "$out/wine-d"
mkdir -p "$WINEPREFIX"
# A persistent server, then one program that makes the prefix and starts
# Wine's background processes with our pipes closed, so that they never hold
# the output of the test programs.
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT
wine cmd /c exit 0 </dev/null >/dev/null 2>&1

rm -f "$WINEPREFIX/dosdevices/z:"
# Wine links the profile's shell folders (Documents, Desktop, ...) to the
# Linux home folder: make them plain folders of the prefix.
find "$WINEPREFIX/drive_c/users" -type l | while read -r link; do rm "$link" && mkdir "$link"; done
mkdir -p "$out/wine-d/fixture"
printf 'Fixture' >"$out/wine-d/.windows-label"
printf 'hello\n' >"$out/wine-d/fixture/readme.txt"
ln -s "$out/wine-d" "$WINEPREFIX/dosdevices/d:"
wine reg add 'HKLM\Software\Wine\Drives' /v d: /d cdrom /f </dev/null >/dev/null 2>&1

bin="$WINEPREFIX/drive_c/velk"
mkdir -p "$bin"
cp "$out/velksearch.exe" "$out/velk.exe" "$out"/tests/velk_*.exe "$bin/"

# The zip for users: both programs and the README, in one folder.
python3 - "$out"/velksearch-*-win64.zip <<'PY'
import sys, zipfile
names = sorted(n.split("/", 1)[1] for n in zipfile.ZipFile(sys.argv[1]).namelist() if not n.endswith("/"))
want = ["README.txt", "velk.exe", "velksearch.exe"]
if names != want:
    sys.exit(f"windows zip holds {names}, not {want}")
PY

# The API suites that run as Windows programs so far. The desktop, disks,
# search, security, fault and HTTP-edge suites are still written for POSIX
# (shell-script fakes of the desktop programs, mounts, raw sockets).
api_suites="ServiceCore.*:EntryPoint.*:Settings.*:DebugLog.*:RefreshContent.*:RootIndexing.*:PlatformEndpoint.*:LiveIndexWindows.*"
api_suites+=":BrowseEndpoint.*:DeleteEndpoint.*:RenameEndpoint.*:MkdirEndpoint.*:FileOperationsAndIndex.*"
api_suites+=":ClipboardEndpoints.*:RelativePaths.*:NestedBodies.*:BrowseQuery.*:WideNames.*"
api_suites+=":VelkClient.*:VelkDiscovery.*:VelkPaging.*"
unit_filter="*" api_filter="$api_suites"
if [ $# -gt 0 ]; then unit_filter="$1" api_filter="$1"; fi
status=0
for suite in unit api; do
  echo "== Windows $suite tests (Wine)"
  filter="$unit_filter"
  [ "$suite" = api ] && filter="$api_filter"
  # A hung test must fail the run, not stall it.
  (cd "$bin" && timeout 1200 wine "C:\\velk\\velk_${suite}_tests.exe" --gtest_output="json:C:\\velk\\$suite.json" \
    --gtest_filter="$filter" </dev/null) || status=1
done
python3 - "$bin/unit.json" "$bin/api.json" <<'PY'
import json, sys
passed = failed = 0
for path in sys.argv[1:]:
    try:
        report = json.load(open(path))
    except (OSError, ValueError):
        failed += 1  # a test program that died before writing its report
        continue
    for suite in report.get("testsuites", []):
        for t in suite.get("testsuite", []):
            if t.get("result") == "SKIPPED" or t.get("status") == "NOTRUN":
                continue
            if t.get("failures"):
                failed += 1
            else:
                passed += 1
print(f"windows: {passed} passed, {failed} failed")
# A program that died (its crash handled by Wine's debugger) may still have
# exited with 0: every failure counted here fails the run.
sys.exit(1 if failed else 0)
PY
exit $status
