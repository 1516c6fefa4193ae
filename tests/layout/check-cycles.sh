#!/usr/bin/env bash
# Fails when driver components include each other in a loop. A component is X.h with X.cpp
# under driver/ (either may be missing); component A reaches component B when a file of A
# includes B's header ("lib/Pool.h" or "driver/lib/Pool.h", or "Pool.h" beside the includer).
# A loop is a component that reaches itself through one or more others; each loop found is
# printed with the include line of every step.
#   check-cycles.sh SOURCE_DIR
set -euo pipefail
cd "$1"
mapfile -t files < <(find driver -name '*.h' -o -name '*.cpp' | sort)
[ ${#files[@]} -gt 0 ] || { echo "no driver files found"; exit 1; }

# One line per include of another component's header: FROM TO FILE:LINE.
edges=$(
  for file in "${files[@]}"; do
    from=${file#driver/}
    from=${from%.*}
    grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<][^">]+[">]' "$file" |
      sed -E 's/^([0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([^">]+)[">].*/\1 \2/' |
      while read -r line target; do
        target=${target#driver/}
        if [ -f "driver/$target" ]; then
          :
        elif [ -f "$(dirname "$file")/$target" ]; then
          target=$(dirname "${file#driver/}")/$target
        else
          continue
        fi
        to=${target%.*}
        [ "$to" = "$from" ] || echo "$from $to $file:$line"
      done
  done
)
components=$(printf '%s\n' "${files[@]}" | sed -E 's|^driver/||; s|\.[^.]*$||' | sort -u)

# Depth-first search from every component; a grey component met again closes a loop.
declare -A state next via
while read -r from to where; do
  [ -n "$from" ] || continue
  next[$from]+="$to "
  via["$from>$to"]=${via["$from>$to"]:-$where}
done <<<"$edges"

loops=0
declare -A reported
stack=()
visit() {
  local node=$1 target
  state[$node]=grey
  stack+=("$node")
  for target in ${next[$node]:-}; do
    if [ "${state[$target]:-white}" = grey ]; then
      local start=0 i
      for i in "${!stack[@]}"; do
        [ "${stack[$i]}" = "$target" ] && start=$i
      done
      local cycle=("${stack[@]:$start}" "$target") key
      key=$(printf '%s\n' "${cycle[@]:1}" | sort | tr '\n' ' ')
      if [ -z "${reported[$key]:-}" ]; then
        reported[$key]=1
        loops=$((loops + 1))
        echo "include loop: $(IFS='>'; echo "${cycle[*]}" | sed 's/>/ -> /g')"
        for ((i = 0; i + 1 < ${#cycle[@]}; i++)); do
          echo "  ${via["${cycle[$i]}>${cycle[$((i + 1))]}"]} includes ${cycle[$((i + 1))]}.h"
        done
      fi
    elif [ "${state[$target]:-white}" = white ]; then
      visit "$target"
    fi
  done
  unset 'stack[${#stack[@]}-1]'
  state[$node]=black
}
for component in $components; do
  [ "${state[$component]:-white}" = white ] && visit "$component"
done
if [ $loops -ne 0 ]; then
  echo "$loops include loop(s) among driver components: move the declaration to the component that owns it, pass a callback in, or put a shared record in a header both include"
  exit 1
fi
echo "$(wc -w <<<"$components") driver components, $(grep -c . <<<"$edges") includes between them, no loop"
