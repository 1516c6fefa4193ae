#!/usr/bin/env bash
# Every proper prefix of a real signature database file is refused by the reader: exit 2, one
# line naming the cut file and an offset, nothing on stdout, no sanitizer report.
#   truncated.sh IMAGEAUTH FILE [STEP]
set -uo pipefail
tool=$1 file=$2 step=${3:-1}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
size=$(stat -c %s "$file")
failures=0
for ((length = 1; length < size; length += step)); do
  cut="$work/cut-$length.esl"
  head -c "$length" "$file" >"$cut"
  "$tool" db "$cut" >"$work/out" 2>"$work/err"
  status=$?
  if [ "$status" -ne 2 ] || [ -s "$work/out" ] || ! grep -q "^imageauth: $cut: offset [0-9]*: " "$work/err" ||
     [ "$(wc -l <"$work/err")" -ne 1 ]; then
    echo "length $length: exit $status"; cat "$work/out" "$work/err"
    failures=$((failures + 1))
  fi
done
echo "$failures failures over $((size - 1)) lengths"
[ "$failures" -eq 0 ]
