#!/usr/bin/env bash
# imageauth digest against the peers: pesign -h (which hashes as firmware does) on every
# image, osslsigncode's extract-data digests where the image size is a multiple of 8, and
# digest lists written with --esl byte-identical to the project's list writer fed pesign's
# digests and to hash-to-efi-sig-list's where it works.
#   digests.sh IMAGEAUTH TOOL_FIXTURES SECUREBOOT_FIXTURES IMAGE_FIXTURES
set -euo pipefail
tool=$1 fx=$2 sb=$3 img=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sha() { "$tool" digest --json "$1" | grep "\"$2\"" | sed 's/.*: "\(.*\)".*/\1/'; }
fail() { echo "FAIL: $*"; exit 1; }

# Debian's signed shim, GRUB and kernel: SHA-256 as pesign, the dbx-style list as efitools.
for image in shimx64 grubx64 vmlinuz; do
  [ "$(sha "$fx/../debian/$image.efi" sha256)" = "$(cat "$fx/$image.pesign.hex")" ] || fail "$image differs from pesign"
done
"$tool" digest --esl "$work/debian.esl" --owner 77fa9abd-0359-4d32-bd60-28f4e78f784b \
  "$fx/../debian/shimx64.efi" "$fx/../debian/grubx64.efi" "$fx/../debian/vmlinuz.efi" >/dev/null
cmp "$work/debian.esl" "$fx/debian-dbx.esl" || fail "--esl differs from the list of pesign's digests"
"$tool" digest --esl "$work/vmlinuz.esl" --owner 605dab50-e046-4300-abb6-3dd810dd8b23 "$fx/../debian/vmlinuz.efi" >/dev/null
cmp "$work/vmlinuz.esl" "$fx/vmlinuz-hash-to-esl.esl" || fail "--esl differs from hash-to-efi-sig-list"
"$tool" db "$fx/debian-dbx.esl" >"$work/db.txt"
for image in shimx64 grubx64 vmlinuz; do
  grep -q "owner {77FA9ABD-0359-4D32-BD60-28F4E78F784B}: $(cat "$fx/$image.pesign.hex")" "$work/db.txt" ||
    fail "db does not list $image"
done

# osslsigncode where it works (it refuses shim's two-entry certificate table): SHA-384 and
# SHA-512 of GRUB and the kernel, the digest being the OCTET STRING of its extract-data output.
ossl() {
  rm -f "$work/x.der"  # osslsigncode does not overwrite its output
  osslsigncode extract-data -h "$2" -in "$1" -out "$work/x.der" >/dev/null 2>&1 || return 1
  openssl asn1parse -inform DER -in "$work/x.der" | grep 'OCTET STRING' | tail -1 | sed 's/.*\[HEX DUMP\]://' | tr A-F a-f
}
for image in grubx64 vmlinuz; do
  for algorithm in sha384 sha512; do
    expected=$(ossl "$fx/../debian/$image.efi" $algorithm) || fail "osslsigncode cannot read $image"
    [ "$(sha "$fx/../debian/$image.efi" $algorithm)" = "$expected" ] || fail "$image $algorithm differs from osslsigncode"
  done
done

# The secure boot fixture image and a signed copy: all four algorithms as osslsigncode.
for copy in image.efi sha384.efi; do
  for algorithm in sha256 sha384 sha512; do
    [ "$(sha "$sb/$copy" $algorithm)" = "$(cat "$sb/image.$algorithm.hex")" ] || fail "$copy $algorithm"
  done
done

# SHA-384 and SHA-512 lists as the project's list writer makes them from osslsigncode's digests.
for algorithm in sha384 sha512; do
  "$tool" digest --esl "$work/$algorithm.esl" --$algorithm --owner 5ab3c0de-1a6e-4a57-8b1e-5ecb00700001 "$sb/image.efi" >/dev/null
  cmp "$work/$algorithm.esl" "$sb/image-$algorithm.esl" || fail "--esl --$algorithm differs"
done

# Size not a multiple of 8: firmware (and pesign) hash the file as it is; hash-to-efi-sig-list
# and osslsigncode pad it to 8 bytes first.
oracle() { grep "^app64-trail3.efi $1 $2 " "$img/oracles.txt" | cut -d' ' -f4; }
[ "$(sha "$img/app64-trail3.efi" sha256)" = "$(oracle pesign sha256)" ] || fail "trail3 differs from pesign"
[ "$(sha "$img/app64-trail3.efi" sha1)" = "$(oracle pesign sha1)" ] || fail "trail3 SHA-1 differs from pesign"
[ "$(sha "$img/app64-trail3.efi" sha256)" != "$(oracle hash-to-esl sha256)" ] || fail "trail3 padded"
echo "digests agree with pesign, osslsigncode and efitools"
