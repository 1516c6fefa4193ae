#!/usr/bin/env bash
# Fails when a fake of another driver's service carries the bare name of the protocol it fakes: a
# file under host/services/ named like a header in uefi/Protocol/, or a class or struct there
# named like one. A fake of protocol P is host::EmulatedP in host/services/EmulatedP.{h,cpp}.
#   check-names.sh SOURCE_DIR
set -euo pipefail
cd "$1"
mapfile -t protocols < <(find uefi/Protocol -name '*.h' -printf '%f\n' | sed 's/\.h$//' | sort)
[ ${#protocols[@]} -gt 0 ] || { echo "no protocol headers found"; exit 1; }
mapfile -t files < <(find host/services -name '*.h' -o -name '*.cpp' | sort)
found=0
for file in "${files[@]}"; do
  base=$(basename "$file")
  base=${base%.*}
  for protocol in "${protocols[@]}"; do
    if [ "$base" = "$protocol" ]; then
      echo "$file is named like uefi/Protocol/$protocol.h: a fake of it is host/services/Emulated$protocol"
      found=1
    fi
  done
done
pattern="^[[:space:]]*(class|struct)[[:space:]]+($(IFS='|'; echo "${protocols[*]}"))([[:space:]]|[{:;]|$)"
if grep -nE "$pattern" "${files[@]}"; then
  echo "  ^ a fake's class named like a protocol: a fake of protocol P is host::EmulatedP"
  found=1
fi
[ $found -eq 0 ] || exit 1
echo "${#files[@]} files in host/services, none named like one of the ${#protocols[@]} protocols"
