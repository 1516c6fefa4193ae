#!/usr/bin/env bash
# scripts/demo on a build folder: no terminal escape codes when its output is a file, bold
# headings when it is a terminal (the control: the same run under script(1)).
#   demo.sh DEMO BUILD_FOLDER
set -uo pipefail
demo=$1 build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
IMAGEAUTH_DEMO_BUILD=$build bash "$demo" >"$work/file.txt" 2>&1
grep -q "1. Would this firmware admit these images" "$work/file.txt" || { echo "demo did not run"; cat "$work/file.txt"; exit 1; }
if grep -q $'\033' "$work/file.txt"; then echo "escape codes in a file"; exit 1; fi
IMAGEAUTH_DEMO_BUILD=$build TERM=xterm script -qec "bash $demo" "$work/tty.txt" >/dev/null 2>&1
grep -q $'\033\\[1m1. Would this firmware' "$work/tty.txt" || { echo "no bold heading on a terminal"; exit 1; }
echo "plain in a file, bold on a terminal"
