#!/usr/bin/env bash
# An image and a database rewritten, cut and emptied by another process while the tool checks
# them: every run ends with a verdict or a one-line input error (exit 0, 1 or 2), never a
# signal or a sanitizer report.
#   changing.sh IMAGEAUTH IMAGE DB
set -uo pipefail
tool=$1 image=$2 db=$3
work=$(mktemp -d)
writer=
trap '[ -n "$writer" ] && kill "$writer" 2>/dev/null; rm -rf "$work"' EXIT
size=$(stat -c %s "$image")
cp "$image" "$work/image.efi"
cp "$db" "$work/db.esl"
(
  while :; do
    cp "$image" "$work/image.efi"
    truncate -s $((size / 2)) "$work/image.efi"
    cp "$db" "$work/db.esl"
    truncate -s 100 "$work/db.esl"
    : >"$work/image.efi"
    head -c $((size / 3)) "$image" >"$work/image.efi"
  done
) &
writer=$!
runs=40 failures=0 verdicts=0 errors=0
for ((run = 0; run < runs; run++)); do
  "$tool" check "$work/image.efi" --db "$work/db.esl" >"$work/out" 2>"$work/err"
  status=$?
  if [ "$status" -gt 2 ] || grep -qE "AddressSanitizer|runtime error|LeakSanitizer" "$work/err" ||
     { [ "$status" -eq 2 ] && { [ "$(wc -l <"$work/err")" -ne 1 ] || ! grep -q "^imageauth: " "$work/err"; }; } ||
     { [ "$status" -ne 2 ] && ! grep -qE "^(ADMIT|REFUSE)  " "$work/out"; }; then
    echo "run $run: exit $status"; cat "$work/out" "$work/err"
    failures=$((failures + 1))
  fi
  if [ "$status" -eq 2 ]; then errors=$((errors + 1)); else verdicts=$((verdicts + 1)); fi
done
[ "$failures" -eq 0 ] && echo "no crash in $runs runs ($verdicts verdicts, $errors input errors)"
