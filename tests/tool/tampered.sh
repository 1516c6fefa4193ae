#!/usr/bin/env bash
# Debian's GRUB with one byte changed inside its sections, checked against a "db" that holds
# its signer: refused, and explained as what it is, the digest the signature vouches for (the
# untouched image's) beside the changed image's (as digest computes it), on the linked driver
# and the real .efi alike. The untouched image is the control: admitted.
#   tampered.sh IMAGEAUTH GRUB DB [EFI]
set -uo pipefail
tool=$1 grub=$2 db=$3 efi=${4:-}
source "$(dirname "$0")/checks.sh"
sha256() { "$tool" digest --sha256 "$1" | sed -n 's/^  SHA-256  //p'; }

signed=$(sha256 "$grub")
out=$("$tool" check "$grub" --db "$db" 2>&1)
[[ $out == "ADMIT  $grub  (EFI_SUCCESS)"* ]] || fail "control: $out"
size=$(stat -c %s "$grub")
for at in $((size / 4)) $((size / 2)); do
  cp "$grub" "$work/grub.efi"
  byte=$(od -An -tu1 -j "$at" -N1 "$work/grub.efi" | tr -d ' ')
  printf "$(printf '\\%03o' $(((byte + 1) % 256)))" | dd of="$work/grub.efi" bs=1 seek="$at" conv=notrunc status=none
  changed=$(sha256 "$work/grub.efi")
  [ -n "$changed" ] && [ "$changed" != "$signed" ] || fail "offset $at: the change did not change the digest"
  want="  why: signature 0 (SHA-256, signed by \"Debian Secure Boot Signer 2022 - grub2\") vouches for the SHA-256 digest $signed, but the image's digest is $changed: the image was changed after it was signed"
  linked=$("$tool" check "$work/grub.efi" --db "$db" 2>&1)
  status=$?
  [ "$status" = 1 ] || fail "offset $at: exit status $status"
  [[ $linked == "REFUSE  $work/grub.efi  (EFI_ACCESS_DENIED)"$'\n'"$want"$'\n'* ]] || fail "offset $at: $linked"
  [[ $linked == *"    db did not accept it: list "*": digest mismatch (image digest differs from the signed digest)"* ]] ||
    fail "offset $at: no detail line: $linked"
  json=$("$tool" check --json "$work/grub.efi" --db "$db" 2>&1)
  [[ $json == *'"refusal": "digest mismatch"'*"\"signedDigest\": \"$signed\""*"\"imageDigest\": \"$changed\""* ]] ||
    fail "offset $at: JSON $json"
  if [ -n "$efi" ]; then
    real=$("$tool" check "$work/grub.efi" --db "$db" --efi "$efi" 2>&1)
    [ "$real" = "$linked" ] || fail "offset $at: the .efi explains otherwise: $real"
  fi
done
passed "tampered GRUB explained"
