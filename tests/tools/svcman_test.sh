#!/usr/bin/env bash
# quorvel-svcman's report of how a service ended, and its own exit status, for real services that
# end each way (a shell that exits or kills itself before it reports ready).
#   svcman_test.sh BIN_DIR
set -euo pipefail
svcman="$1/quorvel-svcman"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/../packaging/checks.sh"

# case: the service's command, the line svcman ends with, svcman's exit status.
while IFS='|' read -r command line expected_status; do
  status=0 before=$failures
  "$svcman" /bin/sh -c "$command" >"$work/out" 2>&1 </dev/null || status=$?
  check "$command: \"$line\"" test "$(tail -n 1 "$work/out")" = "$line"
  check "$command: exit status $expected_status" test "$status" -eq "$expected_status"
  [ "$failures" -eq "$before" ] || sed 's/^/  | /' "$work/out"
done <<'CASES'
exit 0|svcman: service exited with status 0|0
exit 3|svcman: service failed: exited with status 3|3
kill -KILL $$|svcman: service failed: killed by signal 9 (SIGKILL)|137
kill -SEGV $$|svcman: service failed: killed by signal 11 (SIGSEGV)|139
kill -HUP $$|svcman: service failed: killed by signal 1 (SIGHUP)|129
CASES
finish
