#!/usr/bin/env bash
# scripts/package run twice, from two copies of this checkout at different paths, one after the
# other (so at different times, with files of different modification times), the second from a
# session with another time zone, umask and language: the four files and SHA256SUMS must be the
# same bytes. On a difference it names the first differing file and the offset of its first
# differing byte. Each copy is a git repository of its own whose one commit has the checkout's
# last commit time, so scripts/package takes SOURCE_DATE_EPOCH from it, as it does in a clone.
# The second build runs without a compiler cache, so what is compared is what the compiler makes
# now, at another path and time, in another session, with what it made before: the first build
# goes through the cache when there is one (its objects then come from an earlier run's first
# build, elsewhere and at another time; on a cold cache the compiler makes them here). That halves
# the lane's CPU time (about 530 CPU seconds with two fresh builds).
#   reproducible_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source=$(cd "$1" && pwd)
mkdir -p "$2"
work=$(cd "$2" && pwd)
. "$(dirname "$0")/checks.sh"
rm -rf "$work/first" "$work/second"
digest=$(printf 'reproducible packages' | sha256sum | cut -c1-64)
epoch=$(git -C "$source" log -1 --format=%ct)
unset SOURCE_DATE_EPOCH CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER CCACHE_DISABLE
cached=()
if command -v ccache >/dev/null; then
  # Paths below the copy hashed relative to it, and no working directory: any copy's objects serve.
  cached=(CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_NOHASHDIR=true)
fi

# copy_of DIR: the checkout's files as they are now (committed or not), without its build trees.
copy_of() {
  mkdir -p "$1"
  (cd "$source" && git ls-files -z --cached --others --exclude-standard |
     while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
     xargs -0 cp --parents -P -t "$1")
  git -C "$1" init -q
  git -C "$1" add -A
  GIT_AUTHOR_DATE="@$epoch +0000" GIT_COMMITTER_DATE="@$epoch +0000" \
    git -C "$1" -c user.name=test -c user.email=test@invalid commit -q -m "the checkout's files"
}

# build NAME DIR [ENV...]: scripts/package DIGEST in DIR, its output in $work/NAME.log.
build() {
  local name=$1 dir=$2 started=$SECONDS
  shift 2
  # At the lowest priority: beside the lanes that wait on timeouts, it takes only the time they leave.
  if ! (cd "$dir" && nice -n 19 env "$@" scripts/package "$digest") >"$work/$name.log" 2>&1; then
    echo "FAILED: scripts/package in $dir; it printed:"
    sed 's/^/  | /' "$work/$name.log"
    exit 1
  fi
  echo "$name: $dir built in $((SECONDS - started)) s"
}

first="$work/first/quorvel-helper"
second="$work/second/a/longer/path/to/another-clone"
copy_of "$first"
build first "$first" "${cached[@]}" CCACHE_BASEDIR="$first"
sleep 2  # whatever the build took, the second starts in another second
copy_of "$second"
build second "$second" CCACHE_DISABLE=1 TZ=Pacific/Kiritimati LANG=C.UTF-8 bash -c 'umask 077 && exec "$0" "$@"'
a="$first/build/packages" b="$second/build/packages"

ls "$a" >"$work/files-first"
ls "$b" >"$work/files-second"
check "both builds made the same files" diff -u "$work/files-first" "$work/files-second"
(cd "$a" && ls SHA256SUMS quorvel-helper-service quorvel-helper-service.exe quorvel-helper_*_amd64.deb \
   quorvel-helper-*-x64.msi 2>/dev/null | sort) >"$work/files-expected"
check "they are the four files and their sums" cmp -s "$work/files-expected" <(sort "$work/files-first")
check "none of the five is missing" test "$(wc -l <"$work/files-expected")" -eq 5
# same FILE: the file is the same in both builds; else names where they first differ.
same() {
  local at
  if at=$(cmp -- "$a/$1" "$b/$1" 2>&1); then return 0; fi
  at=$(sed -n 's/.* differ: byte \([0-9]*\),.*/\1/p' <<<"$at")
  if [ -n "$at" ]; then
    printf '  %s first differs at offset %d (0x%x)\n' "$1" "$((at - 1))" "$((at - 1))"
  else
    echo "  $1: $(cmp -- "$a/$1" "$b/$1" 2>&1 || true)"
  fi
  return 1
}
while read -r f; do
  check "$f is the same in both" same "$f"
done <"$work/files-first"
check "SHA256SUMS lists the files as they are" bash -c "cd '$a' && sha256sum --quiet -c SHA256SUMS"
check "scripts/package printed the sums it wrote" grep -qF "$(head -n 1 "$a/SHA256SUMS")" "$work/first.log"

# Where each was built is nowhere in what it made: not in the executables, not in the packages'
# contents (the cabinet is compressed: the MSI's service is compared with the listed executable).
dpkg-deb -x "$a"/quorvel-helper_*_amd64.deb "$work/first/deb"
dpkg-deb -e "$a"/quorvel-helper_*_amd64.deb "$work/first/deb/DEBIAN"
check "the Debian package's service is the listed one" \
  cmp -s "$work/first/deb/usr/sbin/quorvel-helper-service" "$a/quorvel-helper-service"
(cd "$work/first" && mkdir msi && cd msi && msiextract "$a"/quorvel-helper-*-x64.msi >/dev/null)
check "the MSI's service is the listed one" \
  cmp -s "$(find "$work/first/msi" -name quorvel-helper-service.exe)" "$a/quorvel-helper-service.exe"
for tree in "$first" "$second"; do
  check "no file names $tree" not grep -rlaF "$tree" "$a/quorvel-helper-service" "$a/quorvel-helper-service.exe" \
    "$a/SHA256SUMS" "$work/first/deb"
done
deb=$(ls "$a"/quorvel-helper_*_amd64.deb)
{ dpkg-deb --ctrl-tarfile "$deb"; } | tar -tv --numeric-owner --full-time | awk '{print $2, $4, $5}' >"$work/members"
dpkg-deb --fsys-tarfile "$deb" | tar -tv --numeric-owner --full-time | awk '{print $2, $4, $5}' >>"$work/members"
sort -u -o "$work/members" "$work/members"
check "every member of the Debian package is root's, of SOURCE_DATE_EPOCH's time" \
  test "$(cat "$work/members")" = "0/0 $(date -u -d "@$epoch" '+%F %T')"
cat "$work/members"

if [ "$failures" -eq 0 ]; then
  rm -rf "$work/first" "$work/second"
else
  echo "the two trees are kept in $work"
fi
finish
