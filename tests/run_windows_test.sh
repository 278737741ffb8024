#!/usr/bin/env bash
# scripts/run --windows as the README shows it, in a Wine prefix that does not exist yet (this
# test's own): the first run serves GET /ping on 127.0.0.1:47890, and each way of stopping it
# (TERM to the command first, then HUP, INT and TERM to its whole process group, on the prefix the
# first run made) closes the port and leaves no process of the prefix. A run whose service cannot
# start says so and leaves nothing either.
# The port is scripts/run's real one: when something else holds it, the test is skipped (exit 77)
# and that holder is left alone.
#   run_windows_test.sh WORK_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
work=$(cd "$1" && pwd)
prefix="$work/wineprefix"
. "$root/tests/packaging/checks.sh"

# Whether process PID runs (an ended child stays a zombie until it is waited for).
alive() { local s; s=$(cat "/proc/$1/stat" 2>/dev/null) && s=${s##*) } && [ "${s%% *}" != Z ]; }

# The processes of the prefix: those whose environment names it, and its wineserver (which works
# in a folder named after the prefix's device and inode).
prefix_processes() {
  local p cwd server_dir=
  [ ! -d "$prefix" ] || server_dir=server-$(stat -c '%D' "$prefix")-$(printf '%x' "$(stat -c '%i' "$prefix")")
  for p in /proc/[0-9]*; do
    cwd=$(readlink "$p/cwd" 2>/dev/null) || cwd=
    if tr '\0' '\n' 2>/dev/null <"$p/environ" | grep -qxF "WINEPREFIX=$prefix" ||
       { [ -n "$server_dir" ] && [ "${cwd##*/}" = "$server_dir" ]; }; then
      echo "${p#/proc/} $(tr '\0' ' ' 2>/dev/null <"$p/cmdline")"
    fi
  done
}

run=
# Whatever happens, nothing of this test stays: its command, and its own prefix's Wine processes.
cleanup() {
  if [ -n "$run" ] && alive "$run"; then kill -TERM "$run"; wait "$run" || true; fi
  [ ! -d "$prefix" ] || WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1 || true
  rm -rf "$prefix"
}
trap cleanup EXIT
cleanup  # a run of this test that was killed, whose service may still hold the port

listening() { (exec 3<>/dev/tcp/127.0.0.1/47890) 2>/dev/null; }
if listening; then
  echo "SKIPPED: port 47890 is taken by something else (a scripts/run of your own?); this test needs that port"
  exit 77
fi

# The preset tree that scripts/run builds goes through the compiler cache when there is one.
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi

serving() {
  digest=$(curl -s -m 5 http://127.0.0.1:47890/ping) && [[ "$digest" =~ ^[0-9a-f]{64}$ ]]
}

# Whether the service could not bind 47890 (BB12) now: a trial bind with SO_REUSEADDR, as Wine's
# sockets bind, fails while another socket listens on it or a client connection holds it as its own
# ephemeral port (47890 lies in Linux's ephemeral range), in TIME_WAIT too: a client socket's
# TIME_WAIT blocks even a reusing bind; a server side's, which the previous case leaves, does not.
# The service then fails with 10048.
port_in_use() {
  ! perl -MSocket -e 'socket(S, PF_INET, SOCK_STREAM, 0) && setsockopt(S, SOL_SOCKET, SO_REUSEADDR, 1) &&
    bind(S, pack_sockaddr_in(47890, inet_aton("127.0.0.1"))) || exit 1'
}

# start NAME: runs the command, in a process group of its own, with its output in $work/run-NAME.log
# (a file: Wine's server inherits the output handles its first client holds). INT's default
# handling is restored: a background job's INT is ignored otherwise.
start() {
  local waited=0
  while port_in_use && [ "$waited" -lt 90 ]; do sleep 1; waited=$((waited + 1)); done
  QH_RUN_WINEPREFIX="$prefix" setsid env --default-signal=INT "$root/scripts/run" --windows >"$work/run-$1.log" 2>&1 &
  run=$!
}
# ended NAME STATUS: once the command has ended, with STATUS: the port is closed and no process
# of the prefix is left.
ended() {
  run=
  check "$1: the port is closed" not listening
  prefix_processes >"$work/left"
  check "$1: no process of the prefix is left" test ! -s "$work/left"
  if [ -s "$work/left" ]; then sed 's/^/  | /' "$work/run-$1.log" "$work/left"; fi
}

# run_until_stopped SIGNAL TARGET: once the command serves, sends SIGNAL to the command alone
# (TARGET "command", as kill PID does) or to its whole group (TARGET "group", as Ctrl-C in a
# terminal does, and kill -TERM -- -PGID and process managers that stop a group).
run_until_stopped() {
  local signal=$1 target=$2 name="$1 to the $2" status=0 started=$SECONDS
  local log="$work/run-$name.log"
  start "$name"
  # It serves once it says so.
  until grep -q 'stops it\.$' "$log"; do
    if ! alive "$run"; then
      wait "$run" || status=$?
      run=
      echo "FAILED: $name: scripts/run --windows ended (exit status $status) without serving; it printed:"
      sed 's/^/  | /' "$log"
      exit 1
    fi
    sleep 1
  done
  check "$name: it serves GET /ping (after $((SECONDS - started)) s)" serving
  check "$name: the digest it prints is the one served" grep -qF "accepted digest: $digest" "$log"
  prefix_processes >"$work/running"
  check "$name: its wineserver is found while it serves" grep -q wineserver "$work/running"
  check "$name: the service is found while it serves" grep -q 'quorvel-helper-service\.exe' "$work/running"
  grep -q 'quorvel-helper-service\.exe' "$work/running" || sed 's/^/  | /' "$work/running"

  if [ "$target" = group ]; then kill "-$signal" -- "-$run"; else kill "-$signal" "$run"; fi
  wait "$run" || status=$?
  check "$name: it ends with status 0" test "$status" -eq 0
  [ "$status" -eq 0 ] || sed 's/^/  | /' "$log"
  ended "$name"
}

check "the prefix does not exist before the first run" test ! -e "$prefix"
run_until_stopped TERM command
run_until_stopped HUP group
run_until_stopped INT group
run_until_stopped TERM group

# A step that fails: Wine, as this command finds it, starts a service that does not exist instead
# of the one registered, and Wine's sc prints nothing when it fails.
mkdir -p "$work/bin"
cat >"$work/bin/wine" <<WINE
#!/bin/sh
[ "\$*" != "sc start QuorvelHelperService" ] || exec $(command -v wine) sc start QuorvelHelperServiceMissing
exec $(command -v wine) "\$@"
WINE
chmod +x "$work/bin/wine"
PATH="$work/bin:$PATH" start failing
status=0
wait "$run" || status=$?
check "failing: it ends with a non-zero status" test "$status" -ne 0
check "failing: it says which step failed" grep -q '^scripts/run: starting the service failed' "$work/run-failing.log"
check "failing: with the service manager's view" grep -q 'STATE: ' "$work/run-failing.log"
check "failing: and does not print the curl lines" not grep -q 'listening on' "$work/run-failing.log"
sed 's/^/  | /' "$work/run-failing.log"
ended failing

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "all checks passed"
