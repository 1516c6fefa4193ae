#!/usr/bin/env bash
# A worker killed from outside while it checks leaves images without an answer: the check names
# one of them, exits with status 2 and prints no report (nothing a boot did not answer is
# reported as if it had been).
#   killed.sh IMAGEAUTH SECUREBOOT_FIXTURES TOOL_FIXTURES [OPTION...]
set -uo pipefail
tool=$1 sb=$2 fx=$3
shift 3
source "$(dirname "$0")/checks.sh"
mkdir "$work/many"
for index in $(seq -w 1 400); do ln "$sb/other.efi" "$work/many/$index.efi" 2>/dev/null || cp "$sb/other.efi" "$work/many/$index.efi"; done
"$tool" check --jobs 2 "$work/many" --db "$fx/other.esl" "$@" >"$work/out" 2>"$work/err" &
parent=$!
killed=""
while [ -z "$killed" ] && kill -0 "$parent" 2>/dev/null; do
  worker=$(pgrep -P "$parent" | head -n 1)
  if [ -n "$worker" ] && kill -KILL "$worker" 2>/dev/null; then killed=$worker; fi
done
[ -n "$killed" ] || fail "no worker was killed while the check ran"
wait "$parent"
status=$?
[ "$status" -eq 2 ] || fail "exit status $status, not 2"
grep -Eq "^imageauth: the boot checking $work/many/[0-9]+\.efi ended without an answer$" "$work/err" ||
  fail "error: $(cat "$work/err")"
[ ! -s "$work/out" ] || fail "a report was printed: $(head -c 200 "$work/out")"
passed "a killed worker is an error"
