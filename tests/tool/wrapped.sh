#!/usr/bin/env bash
# On a terminal the text report's explanations are wrapped to the terminal's width by
# whichever process writes the text (the tool itself for one image, its workers for several):
# the "why:" paragraph is broken at spaces, no line of it is wider than the terminal, a batch's
# answer is wrapped as the lone one, and the same report written into a file (the control)
# keeps the paragraph on one line.
#   wrapped.sh IMAGEAUTH SECUREBOOT_FIXTURES TOOL_FIXTURES [OPTION...]
set -uo pipefail
tool=$1 sb=$2 fx=$3
shift 3
source "$(dirname "$0")/checks.sh"
command -v script >/dev/null || { echo "script(1) is missing"; exit 1; }
quoted=""
[ $# -eq 0 ] || quoted=$(printf '%q ' "$@")
# on_terminal FILE ARGUMENTS: the check's output on a 60-column terminal, into $work/FILE.
on_terminal() {
  local out=$1
  shift
  script -qec "stty cols 60 rows 50; $(printf '%q ' "$tool") check $* $quoted" "$work/typescript" >"$work/tty" 2>&1
  tr -d '\r' <"$work/tty" | grep -v '^Script \(started\|done\)' >"$work/$out"
}
images="$(printf '%q ' "$sb/other.efi") $(printf '%q ' "$sb/sha256.efi")"
on_terminal one.txt "$(printf '%q ' "$sb/other.efi") --db $(printf '%q ' "$fx/other.esl")"
on_terminal batch.txt "--jobs 2 $images --db $(printf '%q ' "$fx/other.esl")"
# The "why:" paragraphs: the line and the lines indented under it.
why_lines() { awk '/^  why: / { on = 1; print; next } on && /^       [^ ]/ { print; next } { on = 0 }' "$1"; }
for report in one.txt batch.txt; do
  [ "$(why_lines "$work/$report" | wc -l)" -gt 1 ] || fail "$report: no \"why:\" line broken in two: $(head -c 300 "$work/$report")"
  why_lines "$work/$report" | awk 'length($0) > 60 { exit 1 }' || fail "$report: a \"why:\" line wider than 60 columns"
done
grep -q "ADMIT  [^ ]*/other.efi" "$work/one.txt" || fail "one image: no verdict: $(head -c 300 "$work/one.txt")"
grep -q "REFUSE  [^ ]*/sha256.efi" "$work/batch.txt" || fail "batch: no second verdict: $(head -c 300 "$work/batch.txt")"
# The batch's first answer (up to the blank line after it) is wrapped as the lone one is.
awk 'NF == 0 { exit } { print }' "$work/batch.txt" | cmp -s - "$work/one.txt" ||
  fail "the batch's first answer is wrapped otherwise than the lone one: $(awk 'NF == 0 { exit } { print }' "$work/batch.txt" | diff - "$work/one.txt")"
"$tool" check "$sb/other.efi" --db "$fx/other.esl" "$@" >"$work/file.txt" 2>&1
[ "$(why_lines "$work/file.txt" | wc -l)" -eq 1 ] || fail "control: the \"why:\" line broken in a file"
why_lines "$work/file.txt" | awk 'length($0) > 60 { found = 1 } END { exit !found }' || fail "control: a short \"why:\" line"
passed "wrapped to the terminal"
