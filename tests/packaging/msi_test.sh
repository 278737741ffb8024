#!/usr/bin/env bash
# The MSI of a windows-mingw build tree, under Wine in a prefix of this test's own: a silent
# installation of an older package (the same service, made with a lower version), then of the
# tree's own replaces the older in place: one installation, the newer, whose service is
# registered to start at boot, runs and answers GET /ping with the digest the package was built
# with; the older package is then refused; a silent removal stops the service and takes the
# registration and the files.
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

# The older package: the same description with a lower version, and a service file of its own
# (the same program with bytes after its end, which Windows ignores), so that the file the
# upgrade leaves is told apart.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
IFS=. read -r major minor patch <<<"$version"
if [ "$patch" -gt 0 ]; then older="$major.$minor.$((patch - 1))"
elif [ "$minor" -gt 0 ]; then older="$major.$((minor - 1)).1"
else older="$((major - 1)).1.1"; fi
mkdir "$work/older"
cp "$build/bin/quorvel-helper-service.exe" "$work/older/"
echo "the older package's service" >>"$work/older/quorvel-helper-service.exe"
# Its product code is another too (the package's follows from its version): wixl makes one.
sed -e "s/Version=\"$version\"/Version=\"$older\"/" -e 's/<Product Id="[^"]*"/<Product Id="*"/' \
  "$build/packaging/quorvel-helper.wxs" >"$work/older/older.wxs"
grep -q "Version=\"$older\"" "$work/older/older.wxs" || { echo "FAILED: no version to lower in the package description"; exit 1; }
(cd "$work/older" && wixl -a x64 -o older.msi older.wxs) >"$work/wixl.log" 2>&1 || { cat "$work/wixl.log"; exit 1; }
echo "older package: $older, newer: $version"

# The installations the system lists (Programs and Features): "DisplayVersion V" for each.
installations() {
  wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s >"$work/uninstall" 2>/dev/null || true
  tr -d '\r' <"$work/uninstall" | awk '
    /^HKEY_/ { if (name == "quorvel-helper") print "DisplayVersion " version; name = ""; version = "" }
    $1 == "DisplayName" { $1 = ""; $2 = ""; sub(/^ +/, ""); name = $0 }
    $1 == "DisplayVersion" { version = $3 }
    END { if (name == "quorvel-helper") print "DisplayVersion " version }'
}
# The audit records' event source, where the event log looks it up.
event_source() { wine_run reg query 'HKLM\System\CurrentControlSet\Services\EventLog\Application\QuorvelHelperService' || true; }
# Wine's sc has no qc: the registration is read where the service control manager keeps it.
registration() { wine_run reg query 'HKLM\System\CurrentControlSet\Services\QuorvelHelperService' || true; }

# A run that failed half-way may have left an installation behind, which would be counted here.
if [ -f "$WINEPREFIX/system.reg" ] && [ -n "$(installations)" ]; then
  echo "a run before this one left an installation behind: starting from a new prefix"
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
fi
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w
fi
msi_windows=$(winepath -w "$msi" 2>/dev/null)
older_windows=$(winepath -w "$work/older/older.msi" 2>/dev/null)

check "the older package installs" wine_run msiexec /i "$older_windows" /qn
check "the older package's service answers" eventually serving
check "it is listed once, with its version" test "$(installations)" = "DisplayVersion $older"

check "a silent installation of the newer package succeeds" wine_run msiexec /i "$msi_windows" /qn
check "one installation is left, the newer" test "$(installations)" = "DisplayVersion $version"
installations
check "the service lands under Program Files" test -f "$installed"
check "the installed file is the newer one" cmp -s "$installed" "$build/bin/quorvel-helper-service.exe"
check "the service answers GET /ping with the package's digest" eventually serving
wine_run sc query QuorvelHelperService || true
check "the service control manager shows it running" grep -q RUNNING "$work/out"
registration
check "it is its own process (SERVICE_WIN32_OWN_PROCESS)" grep -Eq 'Type[[:space:]]+REG_DWORD[[:space:]]+0x10\b' "$work/out"
check "it is started at boot (SERVICE_AUTO_START)" grep -Eq 'Start[[:space:]]+REG_DWORD[[:space:]]+0x2\b' "$work/out"
check "it runs as LocalSystem" grep -Eq 'ObjectName[[:space:]]+REG_SZ[[:space:]]+LocalSystem\b' "$work/out"
grep -E 'Type|Start|ObjectName|ImagePath' "$work/out" || true
event_source
check "the event source names the service's executable as its message file" \
  grep -Eq 'EventMessageFile[[:space:]]+REG_SZ[[:space:]]+C:\\Program Files\\quorvel-helper\\quorvel-helper-service\.exe' "$work/out"
check "the event source takes errors, warnings and information (TypesSupported 7)" \
  grep -Eq 'TypesSupported[[:space:]]+REG_DWORD[[:space:]]+0x7\b' "$work/out"

check "the older package is refused over the newer" not wine_run msiexec /i "$older_windows" /qn
check "the newer installation is kept" test "$(installations)" = "DisplayVersion $version"
check "its file is kept" cmp -s "$installed" "$build/bin/quorvel-helper-service.exe"

check "a silent removal succeeds" wine_run msiexec /x "$msi_windows" /qn
check "the service no longer answers" eventually closed
check "the registration is gone" not wine_run sc query QuorvelHelperService
check "the event source is gone" not wine_run reg query 'HKLM\System\CurrentControlSet\Services\EventLog\Application\QuorvelHelperService'
check "the files are gone" test ! -e "$installed"
check "nothing is listed any more" test -z "$(installations)"

finish
