#!/usr/bin/env bash
# The published revocation updates and authorities with Debian's signed images:
# - each update reads as an authenticated update and, cut out of it, as plain lists, with the
#   same entries, and decides the same either way;
# - with Microsoft's UEFI CA 2011 and 2023 in "db" and both updates in "dbx", shim is admitted
#   and Debian's GRUB and kernel (signed under Debian's own CA) are refused; with Debian's
#   signers and Microsoft's CA 2011 in "db", nothing Debian ships today is revoked;
# - dbx-impact --update appends an update to an efivarfs copy's "dbx" as firmware does: what is
#   already there is not added twice, and what is new refuses.
#   realworld.sh IMAGEAUTH REALWORLD DEBIAN_DIR TOOL_FIXTURES [EFI]
set -uo pipefail
tool=$1 rw=$2 deb=$3 fx=$4 efi=${5:-}
source "$(dirname "$0")/checks.sh"
efiarg=()
[ -n "$efi" ] && efiarg=(--efi "$efi")

# The lists after EFI_VARIABLE_AUTHENTICATION_2: a 16-byte EFI_TIME, then a WIN_CERTIFICATE
# whose first four bytes are its length.
extract() {
  python3 - "$1" "$2" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
(length,) = struct.unpack_from("<I", data, 16)
open(sys.argv[2], "wb").write(data[16 + length:])
PY
}
extract "$rw/DBXUpdate-amd64.bin" "$work/amd64.esl"
extract "$rw/DBXUpdate2024.bin" "$work/2024.esl"

# Read both ways: the same entries (offsets aside), the format named.
entries() { "$tool" db "$1" | sed -n 's/^ *entry [0-9]* at offset [0-9]*, //p; s/^ *list [0-9]* at offset [0-9]*: //p; /subject\|issuer\|serial/p'; }
out=$("$tool" db "$rw/DBXUpdate-amd64.bin" 2>&1)
[[ $out == *": authenticated update, 1 list in 21292 bytes from offset "*$'\n'"  list 0 at offset "*": EFI_CERT_SHA256_GUID, SignatureListSize 21292, SignatureHeaderSize 0, SignatureSize 48, 443 entries"* ]] ||
  fail "amd64 .auth: $(head -2 <<<"$out")"
out=$("$tool" db "$work/amd64.esl" 2>&1)
[[ $out == *": signature lists, 1 list in 21292 bytes from offset 0"* ]] || fail "amd64 lists: $(head -1 <<<"$out")"
out=$("$tool" db "$rw/DBXUpdate2024.bin" 2>&1)
[[ $out == *"authenticated update, 2 lists"*"EFI_CERT_X509_GUID"*"CN=Microsoft Windows Production PCA 2011"*"EFI_CERT_SHA256_GUID"*"3 entries"* ]] ||
  fail "2024 .auth: $out"
for update in amd64 2024; do
  auth=$rw/DBXUpdate-amd64.bin
  [ $update = 2024 ] && auth=$rw/DBXUpdate2024.bin
  a=$(entries "$auth") b=$(entries "$work/$update.esl")
  [ -n "$a" ] && [ "$a" = "$b" ] || fail "$update: the .auth and the lists differ"
done

# Microsoft's CAs in "db", both updates in "dbx", given as .auth and as lists.
ms=(--db "$rw/MicCorUEFCA2011_2011-06-27.der" --db "$rw/MicrosoftUEFICA2023.der")
images=("$deb/shimx64.efi" "$deb/grubx64.efi" "$deb/vmlinuz.efi")
verdicts() { "$tool" check "$@" "${efiarg[@]}" 2>&1 | grep -E '^(ADMIT|REFUSE) ' | sed 's/  (.*//'; }
want="ADMIT  $deb/shimx64.efi
REFUSE  $deb/grubx64.efi
REFUSE  $deb/vmlinuz.efi"
for dbx in "--dbx $rw/DBXUpdate-amd64.bin --dbx $rw/DBXUpdate2024.bin" "--dbx $work/amd64.esl --dbx $work/2024.esl"; do
  # shellcheck disable=SC2086
  got=$(verdicts "${ms[@]}" $dbx "${images[@]}")
  [ "$got" = "$want" ] || fail "Microsoft db, $dbx:$(printf '\n')$got"
done
why=$("$tool" check "${ms[@]}" --dbx "$rw/DBXUpdate-amd64.bin" --dbx "$rw/DBXUpdate2024.bin" "$deb/shimx64.efi" "${efiarg[@]}" 2>&1)
[[ $why == *"is accepted by db list 0 entry 0 (certificate \"Microsoft Corporation UEFI CA 2011\")"* ]] || fail "shim: $why"
why=$("$tool" check "${ms[@]}" --dbx "$rw/DBXUpdate-amd64.bin" "$deb/grubx64.efi" "${efiarg[@]}" 2>&1)
[[ $why == *"Debian Secure Boot Signer 2022 - grub2\") (db list 0 entry 0: chain not found; db list 1 entry 0: chain not found)"* ]] ||
  fail "grub: $why"
# Debian's own signers in "db": nothing Debian ships is in either update.
got=$(verdicts --db "$fx/debian-db.esl" --dbx "$rw/DBXUpdate-amd64.bin" --dbx "$rw/DBXUpdate2024.bin" "${images[@]}")
[ "$got" = "ADMIT  $deb/shimx64.efi
ADMIT  $deb/grubx64.efi
ADMIT  $deb/vmlinuz.efi" ] || fail "Debian db:$(printf '\n')$got"

# An efivarfs copy: "db" Debian's, "dbx" the amd64 update's lists.
vars=$work/efivars
mkdir "$vars"
attrs() { printf '\x27\x00\x00\x00'; }
{ attrs; cat "$fx/debian-db.esl"; } >"$vars/db-d719b2cb-3d3a-4596-a3bc-dad00e67656f"
{ attrs; cat "$work/amd64.esl"; } >"$vars/dbx-d719b2cb-3d3a-4596-a3bc-dad00e67656f"
{ printf '\x06\x00\x00\x00\x01'; } >"$vars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c"
impact() { "$tool" dbx-impact --efivars "$vars" "$@" "${images[@]}" "${efiarg[@]}" 2>&1; }
out=$(impact --update "$rw/DBXUpdate2024.bin")
status=$?
[ "$status" = 0 ] || fail "2024 update: exit status $status"
[[ $out == "new dbx: $rw/DBXUpdate2024.bin appended to the current dbx as firmware appends it (4 entries added, 0 already present)"$'\n\n'"unchanged ADMIT -> ADMIT  $deb/shimx64.efi"* ]] ||
  fail "2024 update: $out"
# The amd64 update again: every entry is there already, nothing changes.
out=$(impact --update "$rw/DBXUpdate-amd64.bin")
[[ $out == *"(0 entries added, 443 already present)"*"0 of 3 images refused"* ]] || fail "amd64 again: $out"
# An update naming Debian's images: appended, it refuses them; the old entries stay.
out=$(impact --update "$fx/debian-dbx.esl")
status=$?
[ "$status" = 1 ] || fail "Debian digests: exit status $status"
[[ $out == *"(3 entries added, 0 already present)"$'\n\n'"NEWLY REFUSED  $deb/shimx64.efi"$'\n'"  why: its SHA-256 digest is listed in dbx list 1 entry 0 "* ]] ||
  fail "Debian digests appended: $out"
json=$("$tool" dbx-impact --json --efivars "$vars" --update "$fx/debian-dbx.esl" "$deb/grubx64.efi" "${efiarg[@]}" 2>&1)
python3 - "$vars" "$fx/debian-dbx.esl" <<PY || fail "Debian digests appended, JSON: $json"
import json, sys
report = json.loads('''$json''')
assert report["newDbx"] == {"how": "append", "update": sys.argv[2], "added": 3, "alreadyPresent": 0}, report["newDbx"]
files = [source["file"] for source in report["databases"]["dbx"]]
assert files[0].endswith("/dbx-d719b2cb-3d3a-4596-a3bc-dad00e67656f") and files[1] == sys.argv[2], files
image = report["images"][0]
assert image["old"] == "ADMIT" and image["new"] == "REFUSE", image
assert image["dbxEntries"][0]["list"] == 1 and image["dbxEntries"][0]["file"] == sys.argv[2], image["dbxEntries"]
PY
# An entry is its owner and its data: the same digest under another owner is added; an update
# that holds an entry twice adds it once.
python3 - "$work/amd64.esl" "$work/amd64-owner.esl" <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
data[28:44] = bytes(range(16))  # the first entry's owner
open(sys.argv[2], "wb").write(data)
PY
out=$(impact --update "$work/amd64-owner.esl")
[[ $out == *"(1 entry added, 442 already present)"* ]] || fail "another owner: $out"
cat "$fx/debian-dbx.esl" "$fx/debian-dbx.esl" >"$work/twice.esl"
out=$(impact --update "$work/twice.esl")
[[ $out == *"(3 entries added, 3 already present)"$'\n\n'"NEWLY REFUSED  "* ]] || fail "twice: $out"
# A list with a SignatureHeader keeps it: shim's digest under a 4-byte header refuses shim alone.
python3 - "$fx/debian-dbx.esl" "$work/header.esl" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
guid, _, _, size = struct.unpack_from("<16sIII", data)
entry = data[28:28 + size]  # the first entry: shim's digest
open(sys.argv[2], "wb").write(struct.pack("<16sIII", guid, 28 + 4 + size, 4, size) + b"HDR!" + entry)
PY
out=$(impact --update "$work/header.esl")
[[ $out == *"(1 entry added, 0 already present)"$'\n\n'"NEWLY REFUSED  $deb/shimx64.efi"$'\n'*$'\n'"unchanged ADMIT -> ADMIT  $deb/grubx64.efi"$'\n'"unchanged ADMIT -> ADMIT  $deb/vmlinuz.efi"* ]] ||
  fail "a list with a header: $out"
# No "db": every image is refused already, and dbx-impact says so first.
out=$("$tool" dbx-impact --update "$fx/debian-dbx.esl" "$deb/grubx64.efi" "${efiarg[@]}" 2>&1)
[[ $out == *$'(3 entries added, 0 already present)\nwarning: db is empty, so every image that is not in it is refused already, whatever dbx holds\n\nunchanged REFUSE -> REFUSE'* ]] ||
  fail "no db: $out"
[[ $(impact --update "$fx/debian-dbx.esl") != *warning* ]] || fail "a warning with a db"
# Without --update the first --dbx replaces the current one, and the output says so.
out=$("$tool" dbx-impact --efivars "$vars" --dbx "$fx/debian-dbx.esl" "${images[@]}" "${efiarg[@]}" 2>&1)
[[ $out == "new dbx: $fx/debian-dbx.esl replaces the current dbx"$'\n\n'"NEWLY REFUSED  "* ]] || fail "replace: $out"
passed "published lists work"
