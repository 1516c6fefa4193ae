#!/usr/bin/env bash
# Fails when the driver library
#  - needs a symbol it does not define itself, apart from the four routines compilers emit
#    calls to on their own (memcpy, memset, memmove, memcmp);
#  - defines one of those four itself (in a host program the firmware's own versions would
#    replace the C library's and the sanitizers');
#  - carries a dynamic initialiser (.init_array or .ctors): firmware runs none of them.
# Usage: check-freestanding.sh NM OBJDUMP LIBRARY [--sanitized]
#   --sanitized allows what sanitizer instrumentation adds: its runtime entry points and its
#   module constructors.
set -euo pipefail
nm_tool=$1
objdump_tool=$2
library=$3
sanitized=${4:-}

defined=$("$nm_tool" -P --defined-only "$library" | awk 'NF >= 2 && $1 !~ /:$/ {print $1}' | sort -u)
undefined=$("$nm_tool" -P -u "$library" | awk 'NF >= 2 && $1 !~ /:$/ {print $1}' | sort -u)

allowed='^(memcpy|memset|memmove|memcmp)$'
# gcc names the GOT in position-independent objects that make ms_abi variadic calls, without
# any relocation against it; the linker defines it, no library does.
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

if [ "$sanitized" != "--sanitized" ]; then
  initialisers=$("$objdump_tool" -h "$library" | awk '
    /file format/ {object = $1}
    $2 ~ /^\.(init_array|ctors)/ {print object " " $2}')
  if [ -n "$initialisers" ]; then
    echo "dynamic initialisers in the driver:"
    echo "$initialisers"
    status=1
  fi
fi

if [ $status -eq 0 ]; then
  echo "driver library is freestanding: $(printf '%s\n' "$defined" | wc -l) symbols defined; it needs only:" \
    $(printf '%s\n' "$missing" | grep -E "$allowed" || true)
fi
exit $status
