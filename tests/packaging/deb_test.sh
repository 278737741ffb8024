#!/usr/bin/env bash
# The Debian package of a build tree configured with CMAKE_INSTALL_PREFIX=/usr: its contents and
# maintainer scripts, lintian, and an installation, removal and purge in a throw-away root (the
# machine's own root and its systemd configuration are never touched).
#   deb_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/checks.sh"

grep -q '^CMAKE_INSTALL_PREFIX:PATH=/usr$' "$build/CMakeCache.txt" ||
  { echo "FAILED: $build is not configured with CMAKE_INSTALL_PREFIX=/usr"; exit 1; }
cmake --build "$build" --target packages >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$build"/packages/quorvel-helper_*_amd64.deb)
echo "package: $deb"

# Contents: the service and its unit, the documentation Debian asks for, nothing else.
dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sort >"$work/files"
cat >"$work/expected" <<'LIST'
./lib/systemd/system/quorvel-helper.service
./usr/sbin/quorvel-helper-service
./usr/share/doc/quorvel-helper/changelog.Debian.gz
./usr/share/doc/quorvel-helper/copyright
./usr/share/lintian/overrides/quorvel-helper
./usr/share/man/man8/quorvel-helper-service.8.gz
LIST
check "the package holds the service, its unit, its manual page and its documentation only" diff -u "$work/expected" "$work/files"
dpkg-deb -x "$deb" "$work/contents"
check "the unit starts the file the package installs" \
  grep -qx 'ExecStart=/usr/sbin/quorvel-helper-service' "$work/contents/lib/systemd/system/quorvel-helper.service"

# The manual page renders without a warning (every warning of groff's, and man's own), keeps the
# quotes of its JSON examples, and writes names with hyphens as hyphen-minus (\-), which other
# renderers would otherwise turn into typographic hyphens that cannot be pasted into a shell.
page="$work/contents/usr/share/man/man8/quorvel-helper-service.8.gz"
zcat "$page" | groff -ww -z -man 2>"$work/groff.warnings" || echo "groff failed" >>"$work/groff.warnings"
check "groff renders the manual page without a warning (-ww)" test ! -s "$work/groff.warnings"
cat "$work/groff.warnings"
MANWIDTH=200 LC_ALL=C.UTF-8 man --nj --nh --warnings -l "$page" >"$work/man.txt" 2>"$work/man.warnings" || echo "man failed" >>"$work/man.warnings"
check "man renders it without a warning (--warnings)" test ! -s "$work/man.warnings"
cat "$work/man.warnings"
check "the JSON body keeps its quotes when rendered" grep -qF '{"path": "...", "arg": "..."} (or ["path", "arg"])' "$work/man.txt"
check "no name in the page has an unescaped hyphen" not bash -c "zcat '$page' | grep -nE 'quorvel-|helper-|[^\\]-helper'"

# The restart policy. Whether a killed service really comes back needs systemd running a machine:
# the test root is only a directory that dpkg installs into (no service manager of its own), and
# a systemd of the test's own does not start where the tests run (a container without systemd as
# its init), while the machine's own systemd is never to be touched. So systemd's own parser
# reads the unit (a misspelt value would be ignored, leaving no restart at all), and the policy
# is read from it: a failure (a non-zero exit, as the fatal error's 70 and the listener's 1, or a
# signal) restarts the service after a short delay, and no failure counts as success.
unit="$work/contents/lib/systemd/system/quorvel-helper.service"
setting() { sed -n "s/^$1=//p" "$unit"; }
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify "$unit" >"$work/verify" 2>&1 || true
  check "systemd reads every line of the unit" not grep -Ei 'ignoring|unknown|failed to parse' "$work/verify"
  grep -Ei 'ignoring|unknown|failed to parse' "$work/verify" || true
else
  echo "skipped: systemd's parser reading the unit (no systemd-analyze here)"
fi
check "a failed service is restarted (Restart=on-failure)" test "$(setting Restart)" = on-failure
check "after a short delay (RestartSec of 1 to 10 s)" grep -Eqx 'RestartSec=([1-9]|10)s?' "$unit"
check "no failure's exit status counts as success or prevents the restart" \
  not grep -Eq '^(SuccessExitStatus|RestartPreventExitStatus)=' "$unit"
check "a stop or a restart ends the service's own process only, not the managed program (KillMode=process)" \
  test "$(setting KillMode)" = process
check "the service tells systemd when it runs (Type=notify)" test "$(setting Type)" = notify

dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  check "$script is an executable maintainer script" test -x "$work/control/$script"
done
check "the version is the project's" \
  test "$(dpkg-deb -f "$deb" Version)" = "$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")-1"

lintian --fail-on error,warning "$deb" >"$work/lintian" 2>&1 || true
grep -v 'running with root privileges' "$work/lintian" >"$work/tags" || true
# The audit records reach the journal through libsystemd, linked as a shared library.
check "the package depends on the journal's client library (libsystemd0)" \
  grep -Eq '(^|, )libsystemd0( |,|$)' <(dpkg-deb -f "$deb" Depends)
check "lintian reports nothing" test ! -s "$work/tags"
cat "$work/tags"

# A root of its own: the maintainer scripts run outside a chroot with DPKG_ROOT set, as dpkg
# does for such installations, and must keep to that root.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
host_state=$(ls -la /etc/systemd/system 2>/dev/null; ls -laR /var/lib/systemd/deb-systemd-helper-enabled 2>/dev/null || true)
dpkg_in_root() { dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null "$@" >>"$work/dpkg.log" 2>&1; }

check "the package installs" dpkg_in_root -i "$deb"
check "the service lands where the unit says" test -x "$root/usr/sbin/quorvel-helper-service"
check "the unit lands in the system unit directory" test -f "$root/lib/systemd/system/quorvel-helper.service"
man_page_shown() { man --manpath="$root/usr/share/man" quorvel-helper-service 2>&1 | grep -q 'start, stop and watch one verified program'; }
check "man shows the service's manual page" man_page_shown
check "the service is enabled on installation" \
  test "$(readlink "$root/etc/systemd/system/multi-user.target.wants/quorvel-helper.service")" = /lib/systemd/system/quorvel-helper.service

check "the package is removed" dpkg_in_root -r quorvel-helper
check "removal takes the service" test ! -e "$root/usr/sbin/quorvel-helper-service"
check "removal takes the unit" test ! -e "$root/lib/systemd/system/quorvel-helper.service"
check "removal masks the unit until a purge" test "$(readlink "$root/etc/systemd/system/quorvel-helper.service")" = /dev/null

check "the package is purged" dpkg_in_root -P quorvel-helper
find "$root" -not -type d -not -path "$root/var/lib/dpkg/*" >"$work/left"
check "nothing is left after the purge" test ! -s "$work/left"
cat "$work/left"
check "the machine's own systemd configuration is untouched" \
  test "$host_state" = "$(ls -la /etc/systemd/system 2>/dev/null; ls -laR /var/lib/systemd/deb-systemd-helper-enabled 2>/dev/null || true)"

[ "$failures" -eq 0 ] || { echo "--- dpkg"; cat "$work/dpkg.log"; }
finish
