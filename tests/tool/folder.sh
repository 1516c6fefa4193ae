#!/usr/bin/env bash
# A folder laid out like an EFI system partition is walked: its files are taken as images by
# their content (whatever their names), others are listed as skipped, links to folders are not
# followed, the order is the same every time (depth first, names in byte order), one bad image
# gets its one-line error without stopping the others, and --json carries each path.
#   folder.sh IMAGEAUTH SECUREBOOT_FIXTURES TOOL_FIXTURES [OPTION...]
set -uo pipefail
tool=$1 sb=$2 fx=$3
shift 3
source "$(dirname "$0")/checks.sh"
esp=$work/esp
mkdir -p "$esp/EFI/BOOT" "$esp/EFI/debian" "$esp/EFI/Linux"
cp "$sb/other.efi" "$esp/EFI/BOOT/BOOTX64.EFI"
cp "$sb/image.efi" "$esp/EFI/debian/grubx64.efi"
cp "$sb/other.efi" "$esp/EFI/debian/shim.bin"                  # an image by content, not by name
printf 'shimx64.efi,debian,,This is the boot entry for debian\n' >"$esp/EFI/debian/BOOTX64.CSV"
: >"$esp/EFI/debian/empty.efi"
cp "$fx/far-lfanew.efi" "$esp/EFI/debian/broken.efi"           # starts like an image, is not one
ln -s .. "$esp/EFI/Linux/up"                                   # a loop if it were followed
ln -s ../BOOT/BOOTX64.EFI "$esp/EFI/Linux/linked.efi"         # a link to an image is followed
ln -s nowhere "$esp/EFI/Linux/dangling.efi"
mkfifo "$esp/EFI/Linux/pipe"

"$tool" check "$esp" --db "$fx/other.esl" "$@" >"$work/out" 2>&1
status=$?
[ "$status" -eq 2 ] || fail "exit status $status, not 2 (an input error among the files)"
grep -E "^(ADMIT|REFUSE|SKIPPED|imageauth:) " "$work/out" >"$work/lines"
cat >"$work/expected" <<LINES
ADMIT  $esp/EFI/BOOT/BOOTX64.EFI  (EFI_SUCCESS)
SKIPPED  $esp/EFI/Linux/dangling.efi  (not a regular file)
ADMIT  $esp/EFI/Linux/linked.efi  (EFI_SUCCESS)
SKIPPED  $esp/EFI/Linux/pipe  (not a regular file)
SKIPPED  $esp/EFI/Linux/up  (link to a folder, not followed)
SKIPPED  $esp/EFI/debian/BOOTX64.CSV  (not a PE/COFF image)
imageauth: $esp/EFI/debian/broken.efi: offset 60: not a PE/COFF image: e_lfanew 65535 lies outside the file
SKIPPED  $esp/EFI/debian/empty.efi  (empty file)
REFUSE  $esp/EFI/debian/grubx64.efi  (EFI_ACCESS_DENIED)
ADMIT  $esp/EFI/debian/shim.bin  (EFI_SUCCESS)
LINES
diff "$work/expected" "$work/lines" >"$work/diff" || fail "text report:$(printf '\n')$(cat "$work/diff")"

# A folder named with a trailing separator gives the same paths.
"$tool" check "$esp/" --db "$fx/other.esl" "$@" 2>&1 | grep -E "^(ADMIT|REFUSE|SKIPPED|imageauth:) " >"$work/slash"
diff "$work/lines" "$work/slash" >"$work/diff" || fail "with a trailing /:$(printf '\n')$(cat "$work/diff")"

# Without the broken image the worst answer is the refusal; skipped files do not count.
rm "$esp/EFI/debian/broken.efi"
"$tool" check "$esp" --db "$fx/other.esl" "$@" >/dev/null 2>&1
status=$?
[ "$status" -eq 1 ] || fail "without the broken image: exit status $status, not 1"

"$tool" check --json "$esp" --db "$fx/other.esl" "$@" >"$work/json" 2>/dev/null
python3 - "$work/json" "$esp" >"$work/jsonlines" <<'PY' || fail "json: no images array of objects with file and verdict"
import json, sys
for entry in json.load(open(sys.argv[1]))["images"]:
    print(entry["file"].replace(sys.argv[2], "ESP"), entry["verdict"])
PY
cat >"$work/expected" <<LINES
ESP/EFI/BOOT/BOOTX64.EFI ADMIT
ESP/EFI/Linux/dangling.efi SKIPPED
ESP/EFI/Linux/linked.efi ADMIT
ESP/EFI/Linux/pipe SKIPPED
ESP/EFI/Linux/up SKIPPED
ESP/EFI/debian/BOOTX64.CSV SKIPPED
ESP/EFI/debian/empty.efi SKIPPED
ESP/EFI/debian/grubx64.efi REFUSE
ESP/EFI/debian/shim.bin ADMIT
LINES
diff "$work/expected" "$work/jsonlines" >"$work/diff" || fail "json report:$(printf '\n')$(cat "$work/diff")"
# A folder inside that cannot be read is one error line, and the walk goes on (as nobody when
# run as root, who reads everything).
locked=$work/locked
mkdir -p "$locked/sub"
cp "$sb/other.efi" "$locked/z.efi"
chmod 755 "$work" "$locked"
chmod 644 "$locked/z.efi"
chmod 000 "$locked/sub"
as_user=()
# A coverage build's tool writes its counts on exit, which nobody may not do in the build.
mkdir -m 777 "$work/profile"
[ "$(id -u)" -ne 0 ] || as_user=(env "LLVM_PROFILE_FILE=$work/profile/%p.profraw" setpriv --reuid=65534 --regid=65534 --clear-groups)
"${as_user[@]}" "$tool" check "$locked" --db "$fx/other.esl" "$@" >"$work/out" 2>&1
status=$?
grep -E "^(ADMIT|REFUSE|SKIPPED|imageauth:) " "$work/out" >"$work/lines"
printf 'imageauth: %s/sub: folder cannot be read: Permission denied\nADMIT  %s/z.efi  (EFI_SUCCESS)\n' "$locked" "$locked" >"$work/expected"
diff "$work/expected" "$work/lines" >"$work/diff" || fail "unreadable folder:$(printf '\n')$(cat "$work/diff") $(cat "$work/out")"
[ "$status" -eq 2 ] || fail "unreadable folder: exit status $status, not 2"
passed "folder walked"
