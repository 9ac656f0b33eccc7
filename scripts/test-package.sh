#!/usr/bin/env bash
# Builds the Debian package (cpack -G DEB in the release build folder) and
# checks it: its file list and dependencies, its systemd user unit
# (systemd-analyze verify where available) and menu entry, and the programs
# as installed: extracted into a temporary folder, the service started from
# there on a fixture tree, and the installed velk searching it.
set -euo pipefail
cd "$(dirname "$0")/.."
fail() { echo "test-package: FAIL: $*" >&2; exit 1; }
build=build
[ -f "$build/build.ninja" ] || scripts/build.sh release
cmake --build "$build" --target velksearch velk velk_man_pages >/dev/null
rm -f "$build"/velksearch_*.deb
(cd "$build" && cpack -G DEB >/dev/null 2>&1) || fail "cpack"
deb=$(ls "$build"/velksearch_*.deb)

tmp=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid"; wait "$pid" || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# The files, exactly.
want="./usr/bin/velk
./usr/bin/velksearch
./usr/lib/systemd/user/velksearch.service
./usr/share/applications/velksearch.desktop
./usr/share/icons/hicolor/scalable/apps/velksearch.svg
./usr/share/man/man1/velk.1.gz
./usr/share/man/man1/velksearch.1.gz"
got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
[ "$got" = "$want" ] || fail "file list differs:
$got"
# Dependencies come from the programs' shared libraries.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc++6 libutf8proc; do
  case "$depends" in *"$lib"*) ;; *) fail "Depends lacks $lib: $depends" ;; esac
done

dpkg-deb -x "$deb" "$tmp/pkg"
unit="$tmp/pkg/usr/lib/systemd/user/velksearch.service"
for line in "ExecStart=/usr/bin/velksearch -nogui" "Restart=on-failure" "StandardOutput=null" "WantedBy=default.target"; do
  grep -qxF "$line" "$unit" || fail "unit lacks \"$line\""
done
grep -qxF "Exec=velk open" "$tmp/pkg/usr/share/applications/velksearch.desktop" || fail "menu entry does not run velk open"
if command -v systemd-analyze >/dev/null 2>&1; then
  # The same unit with the program where it was extracted to (verify
  # checks that the command exists); any complaint fails.
  sed "s#=/usr/bin/#=$tmp/pkg/usr/bin/#" "$unit" >"$tmp/velksearch.service"
  report=$(systemd-analyze --man=no verify "$tmp/velksearch.service" 2>&1) || fail "systemd-analyze verify: $report"
  [ -z "$report" ] || fail "systemd-analyze verify: $report"
else
  echo "test-package: systemd-analyze not found; the unit file is not verified"
fi
if command -v desktop-file-validate >/dev/null 2>&1; then
  desktop-file-validate "$tmp/pkg/usr/share/applications/velksearch.desktop" || fail "menu entry"
fi
for page in velk velksearch; do
  gzip -t "$tmp/pkg/usr/share/man/man1/$page.1.gz" || fail "man page $page"
done

# The installed programs, with a home and a runtime folder of their own.
mkdir -p "$tmp/tree/docs" "$tmp/home" "$tmp/run"
echo x >"$tmp/tree/docs/find-me.txt"
echo x >"$tmp/tree/find-me-too.md"
export HOME="$tmp/home" APPDATA="$tmp/home/appdata" XDG_RUNTIME_DIR="$tmp/run"
"$tmp/pkg/usr/bin/velksearch" -nogui -path "$tmp/tree" >"$tmp/service.log" 2>&1 &
pid=$!
velk="$tmp/pkg/usr/bin/velk"
for _ in $(seq 100); do
  if status=$("$velk" status 2>/dev/null) && grep -q "indexed   4 entries" <<<"$status" &&
    grep -q "scanning  no" <<<"$status"; then break; fi
  sleep 0.1
done
grep -q "indexed   4 entries" <<<"${status:-}" || fail "the installed service did not index the fixture: ${status:-}"
out=$("$velk" find-me)
# By name: "-" sorts before ".".
[ "$out" = "$tmp/tree/find-me-too.md
$tmp/tree/docs/find-me.txt" ] || fail "velk printed: $out"
[ "$("$velk" -c find)" = 2 ] || fail "velk -c"
kill "$pid"
wait "$pid" || fail "the service did not stop cleanly"
pid=""
[ -z "$(ls -A "$tmp/run/velksearch")" ] || fail "the runtime file outlived the service"
set +e
"$velk" find-me 2>"$tmp/err"
rc=$?
set -e
[ "$rc" = 2 ] || fail "velk with no service exited $rc"
echo "test-package: ok ($(basename "$deb"))"
