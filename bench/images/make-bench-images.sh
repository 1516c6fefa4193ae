#!/usr/bin/env bash
# Makes the signed images the verification benchmarks read: a root CA and a code-signing leaf
# (openssl), one EFI application per size built with clang/lld-link around a constant payload
# section (payload.c), each signed by the leaf with sbsign, and "db" as efitools writes it.
#
# Usage: make-bench-images.sh OUTPUT_DIR [CLANG]
#
# OUTPUT_DIR receives root.crt/.der/.key, leaf.crt/.key, db.esl (the root, cert-to-efi-sig-list),
# signed-<name>.efi for the names 64k 1m 8m 32m 128m, image-64k.efi and image-small.efi
# (unsigned), image-small-sha256.esl (hash-to-efi-sig-list) and sizes.txt (name and file size
# of each signed image). The folder is made aside and moved in at the end,
# so a failed run leaves nothing half-made.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 OUTPUT_DIR [CLANG]" >&2
  exit 2
fi
OUT=$1
CLANG=${2:-clang}
HERE=$(cd "$(dirname "$0")" && pwd)
for tool in openssl sbsign sbverify cert-to-efi-sig-list hash-to-efi-sig-list "$CLANG"; do
  command -v "$tool" >/dev/null || { echo "make-bench-images: $tool is missing (run scripts/setup)" >&2; exit 1; }
done

mkdir -p "$(dirname "$OUT")"
WORK=$(mktemp -d "$OUT.tmp.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.crt -days 7300 -sha256 \
  -subj "/CN=imageauth bench Root CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign" >/dev/null 2>&1
openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj "/CN=imageauth bench Signer" >/dev/null 2>&1
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >leaf.ext
openssl x509 -req -in leaf.csr -CA root.crt -CAkey root.key -CAcreateserial -days 7300 -sha256 \
  -extfile leaf.ext -out leaf.crt >/dev/null 2>&1
openssl x509 -in root.crt -outform DER -out root.der
cert-to-efi-sig-list root.crt db.esl >/dev/null

# The payload is the size minus the few KiB the headers, code and relocations take.
: >sizes.txt
for entry in 64k:65536 1m:1048576 8m:8388608 32m:33554432 128m:134217728; do
  name=${entry%%:*}
  size=${entry#*:}
  "$CLANG" --target=x86_64-unknown-windows -O1 -ffreestanding -nostdlib -fuse-ld=lld -DPAYLOAD_SIZE=$((size - 4096)) \
    -Wl,/subsystem:efi_application,/entry:efi_main,/Brepro -o "image-$name.efi" "$HERE/payload.c"
  sbsign --key leaf.key --cert leaf.crt --output "signed-$name.efi" "image-$name.efi" >/dev/null 2>&1
  sbverify --cert root.crt "signed-$name.efi" >/dev/null 2>&1 ||
    { echo "make-bench-images: sbverify refuses signed-$name.efi" >&2; exit 1; }
  echo "$name $(stat -c %s "signed-$name.efi")" >>sizes.txt
  # Only the smallest unsigned image is read (the refusal benchmarks); the rest is disk.
  [ "$name" = 64k ] || rm -f "image-$name.efi"
done
# A small unsigned image for the refusal and "db" digest benchmarks, and its SHA-256
# Authenticode digest as hash-to-efi-sig-list writes it.
"$CLANG" --target=x86_64-unknown-windows -O1 -ffreestanding -nostdlib -fuse-ld=lld -DPAYLOAD_SIZE=512 \
  -Wl,/subsystem:efi_application,/entry:efi_main,/Brepro -o image-small.efi "$HERE/payload.c"
hash-to-efi-sig-list image-small.efi image-small-sha256.esl >/dev/null
rm -f leaf.csr leaf.ext root.srl

rm -rf "$OUT"
mv "$WORK" "$OUT"
trap - EXIT
