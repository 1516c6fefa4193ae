#!/usr/bin/env bash
# Every image of a batch is answered as it would be alone: whatever images the same worker's
# boot judged before it (the same image refused again, an admitted image's signer statistics,
# an audit record), its entry in the --json report is the one a check of that image by itself
# gives, at every worker count; the text report is the lone reports one after the other, a
# blank line between them, and the --json report is laid out as a two-space dump of itself.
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
  : >"$work/alone.txt"
  for image in "${images[@]}"; do
    "$tool" check --json "$image" "$@" >"$work/alone-$index.json" 2>/dev/null
    [ "$index" = 0 ] || echo >>"$work/alone.txt"
    "$tool" check "$image" "$@" >>"$work/alone.txt" 2>/dev/null
    index=$((index + 1))
  done
  for jobs in 1 2 3; do
    "$tool" check --jobs "$jobs" "${images[@]}" "$@" >"$work/batch.txt" 2>/dev/null
    cmp -s "$work/alone.txt" "$work/batch.txt" || fail "$name, --jobs $jobs: the text report is not the lone ones in order"
    "$tool" check --json --jobs "$jobs" "${images[@]}" "$@" >"$work/batch.json" 2>/dev/null
    python3 - "$work" "${#images[@]}" >"$work/diff" 2>&1 <<'PY' || fail "$name, --jobs $jobs: $(cat "$work/diff")"
import json, sys
work, count = sys.argv[1], int(sys.argv[2])
batch = json.load(open(f"{work}/batch.json"))["images"]
if len(batch) != count:
    sys.exit(f"{len(batch)} entries, not {count}")
text = open(f"{work}/batch.json", encoding="utf-8").read()
if text != json.dumps(json.loads(text), indent=2, ensure_ascii=False) + "\n":
    sys.exit("the report is not laid out as a two-space dump")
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
