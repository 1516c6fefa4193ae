#!/usr/bin/env bash
# cert on certificates and on images: fingerprints and TBSCertificate digests as openssl computes
# them (a certificate-digest "dbx" entry made by cert-to-efi-hash-list holds the same), every
# certificate each signature of Debian's shim carries, in order, and --export writing them as
# the DER sbattach --detach and openssl pkcs7 -print_certs give.
#   cert-image.sh IMAGEAUTH SECUREBOOT_FIXTURES DEBIAN_DIR
set -uo pipefail
tool=$1 sb=$2 deb=$3
source "$(dirname "$0")/checks.sh"
field() { sed -n "s/^  $2 *//p" <<<"$1"; }

# A certificate's digests, against openssl's over the whole DER and over the TBSCertificate.
for cert in "$sb/root.der" "$deb/certs/shimx64-2.der" "$deb/certs/grubx64-1.der"; do
  out=$("$tool" cert "$cert" 2>&1)
  openssl asn1parse -inform DER -in "$cert" -strparse 4 -noout -out "$work/tbs.der" >/dev/null
  for bits in 1 256; do
    want=$(openssl dgst -sha$bits -r "$cert" | cut -d' ' -f1)
    [ "$(field "$out" "SHA-$bits fingerprint")" = "$want" ] || fail "$cert: SHA-$bits fingerprint: $out"
  done
  for bits in 256 384 512; do
    want=$(openssl dgst -sha$bits -r "$work/tbs.der" | cut -d' ' -f1)
    [ "$(field "$out" "TBSCertificate SHA-$bits")" = "$want" ] || fail "$cert: TBSCertificate SHA-$bits: $out"
  done
done
# The digest a cert-to-efi-hash-list "dbx" entry holds.
out=$("$tool" cert "$sb/root.der")
[ "$(field "$out" "TBSCertificate SHA-384")" = "$(cat "$sb/root.tbs.sha384.hex")" ] || fail "root: not the dbx entry's digest"

# Debian's shim: two signatures, two certificates each, in the order they are carried.
out=$("$tool" cert "$deb/shimx64.efi" 2>&1)
heads=$(grep '^[^ ]' <<<"$out")
[ "$heads" = "$deb/shimx64.efi (signature 0, certificate 0)
$deb/shimx64.efi (signature 0, certificate 1)
$deb/shimx64.efi (signature 1, certificate 0)
$deb/shimx64.efi (signature 1, certificate 1)" ] || fail "shim headings: $heads"
cns=$(sed -n 's/^  subject CN   //p' <<<"$out" | paste -sd '|')
[ "$cns" = "$(cut -f2 "$deb/certs/index.txt" | head -4 | paste -sd '|')" ] || fail "shim subjects: $cns"
mkdir "$work/out"
"$tool" cert --export "$work/out" "$deb/shimx64.efi" "$sb/root.der" >/dev/null 2>&1 || fail "--export: exit status $?"
n=1
for signature in 0 1; do
  for index in 0 1; do
    cmp -s "$work/out/shimx64.efi-sig$signature-cert$index.der" "$deb/certs/shimx64-$n.der" ||
      fail "export sig$signature cert$index differs from shimx64-$n.der"
    n=$((n + 1))
  done
done
cmp -s "$work/out/root.der-cert0.der" "$sb/root.der" || fail "export root"
[ "$(ls "$work/out" | wc -l)" = 5 ] || fail "export wrote $(ls "$work/out")"
json=$("$tool" cert --json "$deb/grubx64.efi" 2>&1)
python3 - <<PY || fail "grub JSON: $json"
import json
report = json.loads('''$json''')
assert report["schemaVersion"] == 1 and report["command"] == "cert"
(only,) = report["certificates"]
assert only["signature"] == 0 and only["index"] == 0 and only["subjectCN"] == "Debian Secure Boot Signer 2022 - grub2"
assert len(only["fingerprints"]["sha256"]) == 64 and len(only["tbsDigests"]["sha512"]) == 128
PY
# An unsigned image has nothing to list; a folder that is not there cannot be written to.
out=$("$tool" cert "$sb/image.efi" 2>&1)
[ "$out" = "imageauth: $sb/image.efi: the driver reads no signature in this image" ] || fail "unsigned: $out"
out=$("$tool" cert --export "$work/none" "$sb/root.der" 2>&1)
[ "$out" = "imageauth: $work/none: not a folder (--export writes into an existing folder)" ] || fail "no folder: $out"
passed "certificates shown"
