#!/usr/bin/env bash
# Fails when the unit test tree stops mirroring the source: every folder tests/unit/F is the
# folder of driver/F, host/F or tools/F it tests, and every test file tests/unit/F/XTest.cpp is named
# after a component of that folder, C.cpp or C.h there, as CTest.cpp or CAspectTest.cpp.
# Test files that name something other than a source file are listed in OWN_NAMES with the
# reason.
#   check-test-tree.sh SOURCE_DIR
set -euo pipefail
cd "$1"
declare -A OWN_NAMES=(
  # The built ImageAuthDxe.efi read from the file, not a host source.
  [tests/unit/loader/EfiFormatTest.cpp]=1
  # The four recording fakes of the policy and measurement services side by side (installation,
  # the recorded paths they share, their default answers), one case for all four each.
  [tests/unit/services/PolicyServicesTest.cpp]=1
)
found=0
checked=0
for dir in tests/unit/*/; do
  folder=$(basename "$dir")
  if [ -d "driver/$folder" ]; then
    source="driver/$folder"
  elif [ -d "host/$folder" ]; then
    source="host/$folder"
  elif [ -d "tools/$folder" ]; then
    source="tools/$folder"
  else
    echo "tests/unit/$folder matches no folder driver/$folder, host/$folder or tools/$folder"
    found=1
    continue
  fi
  mapfile -t components < <(find "$source" -maxdepth 1 \( -name '*.cpp' -o -name '*.h' \) -printf '%f\n' |
    sed 's/\.[^.]*$//' | sort -u)
  while IFS= read -r file; do
    checked=$((checked + 1))
    [ -z "${OWN_NAMES[$file]:-}" ] || continue
    base=$(basename "$file" .cpp)
    base=${base%Test}
    named=0
    for component in "${components[@]}"; do
      case "$base" in "$component"*) named=1 ;; esac
    done
    if [ $named -eq 0 ]; then
      echo "$file is named after no component of $source (a test of C there is CTest.cpp or CAspectTest.cpp)"
      found=1
    fi
  done < <(find "$dir" -maxdepth 1 -name '*Test.cpp' | sort)
done
[ $found -eq 0 ] || exit 1
echo "$checked test files under tests/unit, each beside the folder it tests and named after a component"
