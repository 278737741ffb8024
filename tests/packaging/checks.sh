# The package tests' checks: each prints "ok: …" or "FAILED: …"; finish ends with the count.
failures=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}
not() { ! "$@"; }
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures failed"
    exit 1
  fi
  echo "all package checks passed"
}
