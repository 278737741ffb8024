#!/usr/bin/env bash
# The MSI of a windows-mingw build tree, under Wine in a prefix of this test's own: a silent
# installation registers and starts the service, which answers GET /ping with the digest the
# package was built with; a silent removal stops it and takes the registration and the files.
#   msi_test.sh BUILD_DIR PORT
set -euo pipefail
build=$(cd "$1" && pwd)
port=$2
here=$(cd "$(dirname "$0")" && pwd)
export WINEPREFIX="$build/wineprefix-msi" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
work=$(mktemp -d)
# Wine's server inherits whatever pipes its first client holds: every command writes to files.
cleanup() { wineserver -k >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT
. "$here/checks.sh"
wine_run() { wine "$@" >"$work/out" 2>"$work/err"; }
serving() { curl -s -m 2 -o "$work/ping" "http://127.0.0.1:$port/ping" && test "$(cat "$work/ping")" = "$digest"; }
closed() { ! curl -s -m 2 -o /dev/null "http://127.0.0.1:$port/ping"; }
eventually() {  # eventually COMMAND...: true once COMMAND is, within 30 s
  for _ in $(seq 150); do "$@" && return 0; sleep 0.2; done
  return 1
}

(cd "$build" && cmake --build . --target packages >"$work/build.log" 2>&1) || { cat "$work/build.log"; exit 1; }
msi=$(ls "$build"/packages/quorvel-helper-*-x64.msi)
echo "package: $msi"
digest=$(sed -n 's/^EXPECTED_DIGEST:STRING=//p' "$build/CMakeCache.txt")
[ -n "$digest" ] || digest=$(sha256sum "$build/bin/quorvel-helper-sample.exe" | cut -c1-64)
installed="$WINEPREFIX/drive_c/Program Files/quorvel-helper/quorvel-helper-service.exe"
closed || { echo "FAILED: port $port is taken before the test"; exit 1; }

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w
fi
msi_windows=$(winepath -w "$msi" 2>/dev/null)

check "a silent installation succeeds" wine_run msiexec /i "$msi_windows" /qn
check "the service lands under Program Files" test -f "$installed"
check "the installed file is the one built" cmp -s "$installed" "$build/bin/quorvel-helper-service.exe"
check "the service answers GET /ping with the package's digest" eventually serving
wine_run sc query QuorvelHelperService || true
check "the service control manager shows it running" grep -q RUNNING "$work/out"
# Wine's sc has no qc: the registration is read where the service control manager keeps it.
wine_run reg query 'HKLM\System\CurrentControlSet\Services\QuorvelHelperService' || true
check "it is its own process (SERVICE_WIN32_OWN_PROCESS)" grep -Eq 'Type[[:space:]]+REG_DWORD[[:space:]]+0x10\b' "$work/out"
check "it is started on demand (SERVICE_DEMAND_START)" grep -Eq 'Start[[:space:]]+REG_DWORD[[:space:]]+0x3\b' "$work/out"

check "a silent removal succeeds" wine_run msiexec /x "$msi_windows" /qn
check "the service no longer answers" eventually closed
check "the registration is gone" not wine_run sc query QuorvelHelperService
check "the files are gone" test ! -e "$installed"

finish
