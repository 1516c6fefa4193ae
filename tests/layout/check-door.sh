#!/usr/bin/env bash
# Fails when a file outside driver/ other than the door (host/loader/LinkedDriver.cpp) includes
# one of the driver's own headers, in either spelling ("core/Globals.h" or
# "driver/core/Globals.h"). Tests, fuzz targets and benchmarks are white-box and may. The build
# already refuses the first spelling (the driver's include folder is private); this also
# catches the second, which the project root on the include path would let through.
#   check-door.sh SOURCE_DIR
set -euo pipefail
cd "$1"
mapfile -t folders < <(find driver -mindepth 1 -maxdepth 1 -type d -printf '%f\n' | sort)
[ ${#folders[@]} -gt 0 ] || { echo "no driver folders found"; exit 1; }
pattern="^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]([./]*)(driver/)?($(IFS='|'; echo "${folders[*]}"))/"
mapfile -t files < <(find host tools -name '*.h' -o -name '*.cpp' | sort)
found=0
for file in "${files[@]}"; do
  [ "$file" = host/loader/LinkedDriver.cpp ] && continue
  if grep -nE "$pattern" "$file"; then
    echo "  ^ $file reaches a driver header: go through host/loader/LinkedDriver.h"
    found=1
  fi
done
[ $found -eq 0 ] || exit 1
door=$(grep -cE "$pattern" host/loader/LinkedDriver.cpp || true)
echo "${#files[@]} host and tool files include no driver header; the door includes $door"
