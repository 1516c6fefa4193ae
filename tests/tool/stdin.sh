#!/usr/bin/env bash
# "-" reads standard input: an image for check and digest, a database for db and --db; a second
# "-" is refused (standard input is read once); digest --esl - writes the very list digest
# --esl FILE writes, and nothing else, to standard output, and db reads it back from a pipe.
# A large image through a pipe (read in growing pieces) hashes as the file does.
#   stdin.sh IMAGEAUTH SECUREBOOT_FIXTURES TOOL_FIXTURES LARGE_IMAGE
set -uo pipefail
tool=$1 sb=$2 fx=$3 large=$4
source "$(dirname "$0")/checks.sh"

out=$("$tool" check - --db "$fx/other.esl" <"$sb/other.efi" 2>&1)
[[ $out == "ADMIT  -  (EFI_SUCCESS)"* ]] || fail "check -: $out"
out=$("$tool" check --db - "$sb/other.efi" <"$fx/other.esl" 2>&1)
[[ $out == "ADMIT  $sb/other.efi  (EFI_SUCCESS)"* ]] || fail "check --db -: $out"
out=$("$tool" db - <"$fx/db-root.esl" 2>&1)
[[ $out == "-: signature lists, 1 list in "* ]] || fail "db -: $out"
out=$(cat "$fx/text.efi" | "$tool" digest - 2>&1)
[ "$out" = 'imageauth: standard input: offset 0: not a PE/COFF image: no "MZ" DOS header' ] || fail "digest - (text): $out"
out=$("$tool" check - - <"$sb/other.efi" 2>&1)
[[ $out == *$'\nimageauth: standard input: already read for an earlier argument' ]] || fail "check - -: $out"

file=$("$tool" digest "$large" 2>&1 | tail -n +2)
piped=$(cat "$large" | "$tool" digest - 2>&1 | tail -n +2)
[ -n "$file" ] && [ "$file" = "$piped" ] || fail "digest of a pipe: $piped, of the file: $file"
out=$(cat "$sb/other.efi" | "$tool" check - --db "$fx/other.esl" 2>&1)
[[ $out == "ADMIT  -  (EFI_SUCCESS)"* ]] || fail "check - from a pipe: $out"

"$tool" digest --esl "$work/file.esl" "$sb/image.efi" "$sb/other.efi" >/dev/null || fail "digest --esl FILE"
"$tool" digest --esl - "$sb/image.efi" "$sb/other.efi" >"$work/stdout.esl" 2>"$work/err" || fail "digest --esl -"
cmp -s "$work/file.esl" "$work/stdout.esl" || fail "digest --esl - differs from --esl FILE"
[ -s "$work/err" ] && fail "digest --esl - wrote to stderr: $(cat "$work/err")"
out=$("$tool" digest --esl - --sha384 "$sb/image.efi" | "$tool" db - 2>&1)
[[ $out == *"EFI_CERT_SHA384_GUID, SignatureListSize 92, SignatureHeaderSize 0, SignatureSize 64, 1 entry"*": $(cat "$sb/image.sha384.hex")"* ]] ||
  fail "digest --esl - | db -: $out"
out=$("$tool" digest --esl - --json "$sb/image.efi" 2>&1)
[ "$out" = "imageauth: --esl - writes the list to standard output; --json cannot write there too" ] || fail "--esl - --json: $out"
passed "standard input works"
