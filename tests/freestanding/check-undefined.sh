#!/usr/bin/env bash
# Fails when the driver library needs any symbol it does not define itself, apart from the
# four routines compilers emit calls to on their own (memcpy, memset, memmove, memcmp), and
# when the library defines one of those four itself: in a host program the firmware's own
# versions would replace the C library's and the sanitizers'.
# Usage: check-undefined.sh NM LIBRARY [--sanitized]
#   --sanitized also allows the sanitizer runtime entry points that instrumentation adds.
set -euo pipefail
nm_tool=$1
library=$2
sanitized=${3:-}

defined=$("$nm_tool" -P --defined-only "$library" | awk 'NF >= 2 && $1 !~ /:$/ {print $1}' | sort -u)
undefined=$("$nm_tool" -P -u "$library" | awk 'NF >= 2 && $1 !~ /:$/ {print $1}' | sort -u)

allowed='^(memcpy|memset|memmove|memcmp)$'
# gcc names the GOT in position-independent objects that make ms_abi variadic calls without
# any relocation against it; it is defined by the linker, not by a library.
allowed_linker='^_GLOBAL_OFFSET_TABLE_$'
allowed_sanitizer='^(__asan_|__ubsan_|__sanitizer_|__lsan_)'

status=0
missing=$(comm -23 <(printf '%s\n' "$undefined") <(printf '%s\n' "$defined") | grep -v '^$' || true)
while IFS= read -r symbol; do
  [ -n "$symbol" ] || continue
  if [[ $symbol =~ $allowed || $symbol =~ $allowed_linker ]]; then continue; fi
  if [ "$sanitized" = "--sanitized" ] && [[ $symbol =~ $allowed_sanitizer ]]; then continue; fi
  echo "undefined in the driver: $symbol"
  status=1
done <<<"$missing"

while IFS= read -r symbol; do
  if [[ $symbol =~ $allowed ]]; then
    echo "the host driver library defines $symbol: the firmware support file was linked in"
    status=1
  fi
done <<<"$defined"

if [ $status -eq 0 ]; then
  echo "driver library is freestanding: $(printf '%s\n' "$defined" | wc -l) symbols defined, needs only:" \
    $(printf '%s\n' "$missing" | grep -E "$allowed" || true)
fi
exit $status
