#!/usr/bin/env bash
# The PE/COFF header test the tool makes before it reads an image whole, on a real image with
# e_lfanew moved (one named mutation per row): the signature must lie wholly inside the file.
#   peheader.sh IMAGEAUTH IMAGE
set -uo pipefail
tool=$1 image=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
size=$(stat -c %s "$image")
failures=0
# row: e_lfanew, expected line
while IFS='|' read -r lfanew expected; do
  cp "$image" "$work/m.efi"
  printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((lfanew & 255)) $((lfanew >> 8 & 255)) $((lfanew >> 16 & 255)) $((lfanew >> 24 & 255)))" |
    dd of="$work/m.efi" bs=1 seek=60 conv=notrunc status=none
  out=$("$tool" check "$work/m.efi" 2>&1)
  status=$?
  expected=${expected//FILE/$work/m.efi}
  expected=${expected//LFANEW/$lfanew}
  if [ "$status" -ne 2 ] || [ "$out" != "$expected" ]; then
    echo "e_lfanew $lfanew: exit $status: $out"
    failures=$((failures + 1))
  fi
done <<ROWS
$((size - 2))|imageauth: FILE: offset 60: not a PE/COFF image: e_lfanew LFANEW lies outside the file
$((size - 3))|imageauth: FILE: offset 60: not a PE/COFF image: e_lfanew LFANEW lies outside the file
$((size))|imageauth: FILE: offset 60: not a PE/COFF image: e_lfanew LFANEW lies outside the file
$((size - 4))|imageauth: FILE: offset LFANEW: not a PE/COFF image: no "PE\\0\\0" signature at e_lfanew
0|imageauth: FILE: offset 0: not a PE/COFF image: no "PE\\0\\0" signature at e_lfanew
ROWS
[ "$failures" -eq 0 ] && echo "PE headers checked"
