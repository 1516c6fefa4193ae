#!/usr/bin/env bash
# Large files are refused before they are read: one of 4 GiB (one byte more than the driver
# takes) from its size, one of 3 GiB that starts with "MZ" but has no PE header from its first
# bytes. Both are sparse, so they cost no disk; the tool's peak memory must stay far below them.
#   large.sh IMAGEAUTH
set -uo pipefail
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
truncate -s 4294967296 "$work/4gib.efi"
truncate -s 3221225472 "$work/3gib.efi"
printf 'MZ' | dd of="$work/3gib.efi" conv=notrunc status=none
failures=0
expect() {  # expect FILE LINE: check FILE says LINE, exits 2, and peaks below 256 MiB
  local out
  out=$(python3 - "$tool" "$1" <<'PY'
import resource, subprocess, sys
run = subprocess.run([sys.argv[1], "check", sys.argv[2]], capture_output=True, text=True)
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss // 1024
print(f"{run.stdout}{run.stderr}exit status {run.returncode}, peak {'below' if peak < 256 else 'above'} 256 MiB ({peak} MiB)")
PY
)
  if [[ $out != "$2"$'\n'"exit status 2, peak below 256 MiB"* ]]; then
    echo "$1: $out"
    failures=$((failures + 1))
  fi
}
expect "$work/4gib.efi" "imageauth: $work/4gib.efi: 4294967296 bytes, more than the driver can take (4 GiB less one byte)"
expect "$work/3gib.efi" "imageauth: $work/3gib.efi: offset 0: not a PE/COFF image: no \"PE\\0\\0\" signature at e_lfanew"
[ "$failures" -eq 0 ] && echo "large files refused"
