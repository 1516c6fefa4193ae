#!/usr/bin/env bash
# The floor program's answers (a check of the floor, not a timing): on the signed 64 KiB bench
# image it verifies against the root (every mode, from a file and from a pipe), refuses with
# the wrong anchor, prints the same SHA-256 as openssl over the same bytes, and rejects a cut
# image and bad arguments with status 2 or a refusal, never a crash.
# Usage: check-floor.sh BENCH_FLOOR BENCH_IMAGES_DIR
set -euo pipefail
FLOOR=$1
IMAGES=$2
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
image=$IMAGES/signed-64k.efi
fail() { echo "check-floor: $*" >&2; exit 1; }
expect() {
  local want_rc=$1 want_out=$2
  shift 2
  local out rc=0
  out=$("$@" 2>/dev/null) || rc=$?
  [ "$rc" = "$want_rc" ] || fail "'$*' exits $rc, expected $want_rc"
  [ -z "$want_out" ] || [ "$out" = "$want_out" ] || fail "'$*' prints '$out', expected '$want_out'"
}
expect 0 ok "$FLOOR" --cert "$IMAGES/root.der" "$image"
expect 0 ok "$FLOOR" --one-digest --cert "$IMAGES/root.crt" "$image"
expect 0 ok bash -c "cat '$image' | '$FLOOR' --one-digest --cert '$IMAGES/root.der' /dev/stdin"
# A root that did not sign the leaf is refused.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/other.key" -out "$WORK/other.crt" -days 1 \
  -subj "/CN=other" >/dev/null 2>&1
expect 1 failed "$FLOOR" --cert "$WORK/other.crt" "$image"
expect 1 failed "$FLOOR" --one-digest --cert "$WORK/other.crt" "$image"
want=$(openssl dgst -sha256 -r "$image" | cut -d' ' -f1)
expect 0 "$want" "$FLOOR" --sha256 "$image"
expect 0 "$want" bash -c "cat '$image' | '$FLOOR' --sha256 /dev/stdin"
# A cut image has no whole signature: refused. Bad arguments and missing files: status 2.
head -c 2000 "$image" >"$WORK/cut.efi"
expect 1 failed "$FLOOR" --one-digest --cert "$IMAGES/root.der" "$WORK/cut.efi"
: >"$WORK/empty.efi"
expect 1 failed "$FLOOR" --cert "$IMAGES/root.der" "$WORK/empty.efi"
expect 2 "" "$FLOOR" --cert "$IMAGES/root.der" "$WORK/missing.efi"
expect 2 "" "$FLOOR" --one-digest "$image"
expect 2 "" "$FLOOR" --sha256 --one-digest "$image"
echo "check-floor: all answers as expected"
