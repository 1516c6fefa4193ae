#!/usr/bin/env bash
# Every image of a batch is answered as it would be alone: whatever images the same worker's
# boot judged before it (the same image refused again, an admitted image's signer statistics,
# an audit record), its entry in the --json report is the one a check of that image by itself
# gives, at every worker count.
#   alone.sh IMAGEAUTH SECUREBOOT_FIXTURES TOOL_FIXTURES [OPTION...]
set -uo pipefail
tool=$1 sb=$2 fx=$3
shift 3
source "$(dirname "$0")/checks.sh"
images=("$sb/other.efi" "$sb/image.efi" "$sb/image.efi" "$sb/sha256.efi" "$sb/other.efi" "$sb/sha256.efi" "$sb/image.efi")
compare() {
  local name=$1
  shift
  local index=0
  for image in "${images[@]}"; do
    "$tool" check --json "$image" "$@" >"$work/alone-$index.json" 2>/dev/null
    index=$((index + 1))
  done
  for jobs in 1 2 3; do
    "$tool" check --json --jobs "$jobs" "${images[@]}" "$@" >"$work/batch.json" 2>/dev/null
    python3 - "$work" "${#images[@]}" >"$work/diff" 2>&1 <<'PY' || fail "$name, --jobs $jobs: $(cat "$work/diff")"
import json, sys
work, count = sys.argv[1], int(sys.argv[2])
batch = json.load(open(f"{work}/batch.json"))["images"]
if len(batch) != count:
    sys.exit(f"{len(batch)} entries, not {count}")
for index, entry in enumerate(batch):
    alone = json.load(open(f"{work}/alone-{index}.json"))["images"][0]
    if entry != alone:
        sys.exit(f"entry {index} ({entry['file']}) differs from the image checked alone")
PY
  done
}
compare "dbx and db" --db "$fx/other.esl" --dbx "$sb/leaf-tbs-sha256.esl" "$@"
compare "audit" --audit --db "$fx/db-root.esl" "$@"
passed "each image answered as alone"
