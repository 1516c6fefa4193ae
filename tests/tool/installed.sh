#!/usr/bin/env bash
# The tool as installed: cmake --install into a temporary prefix, the prefix moved elsewhere,
# then the installed tool run with the build and source trees hidden (an empty file system
# mounted over each, in a mount namespace of its own): --version names the .efi installed
# beside it, check gives its verdict with the linked driver and with that .efi, each command
# has its man page, bash completion completes from the installed tool. A build that is not the
# release build refuses to install unless IMAGEAUTH_INSTALL_ANY_BUILD=1 says to.
#   installed.sh BUILD_FOLDER SOURCE_FOLDER IMAGE DB BUILD_TYPE
set -uo pipefail
build=$1 source=$2 image=$3 db=$4 type=$5
WORK_TEMPLATE=/tmp/imageauth-installed.XXXXXX source "$(dirname "$0")/checks.sh"
unset IMAGEAUTH_EFI IMAGEAUTH_BUILD_DIR IMAGEAUTH_INSTALL_ANY_BUILD

if [ "$type" != Release ]; then
  if out=$(cmake --install "$build" --prefix "$work/refused" 2>&1); then
    fail "a $type build installed without IMAGEAUTH_INSTALL_ANY_BUILD=1"
  fi
  [[ $out == *"imageauth installs its release build"* ]] || fail "refusal does not say why: $out"
  [ -e "$work/refused/bin/imageauth" ] && fail "the refused install left a tool behind"
  export IMAGEAUTH_INSTALL_ANY_BUILD=1
fi
cmake --install "$build" --prefix "$work/first" >/dev/null || fail "cmake --install failed"
mv "$work/first" "$work/prefix"  # nothing may point at the prefix it was installed to
prefix=$work/prefix tool=$work/prefix/bin/imageauth
cp "$image" "$work/image.efi"
cp "$db" "$work/db.esl"
for file in bin/imageauth lib/imageauth/ImageAuthDxe.efi share/bash-completion/completions/imageauth share/imageauth/imageauth.schema.json \
            share/man/man1/imageauth.1; do
  [ -f "$prefix/$file" ] || fail "not installed: $file"
done

# Runs "$@" with the build and source trees covered by empty file systems.
hidden() {
  local mounts='mount -t tmpfs none "$1" && mount -t tmpfs none "$2" && [ -z "$(ls -A "$1" 2>/dev/null)" ] &&
    [ ! -e "$2/CMakeLists.txt" ] && shift 2 && exec "$@"'
  if unshare --mount --propagation private true 2>/dev/null; then
    unshare --mount --propagation private bash -c "$mounts" _ "$build" "$source" "$@"
  elif unshare --user --map-root-user --mount true 2>/dev/null; then
    unshare --user --map-root-user --mount bash -c "$mounts" _ "$build" "$source" "$@"
  else
    echo "(no mount namespace here: the build tree stays visible)" >&2
    "$@"
  fi
}

out=$(hidden "$tool" --version 2>&1)
[[ $out == "imageauth "[0-9]*$'\n'"--efi loads $prefix/lib/imageauth/ImageAuthDxe.efi" ]] || fail "--version: $out"
out=$(hidden "$tool" check "$work/image.efi" --db "$work/db.esl" 2>&1)
status=$?
[[ $status -eq 0 && $out == "ADMIT  $work/image.efi  (EFI_SUCCESS)"* ]] || fail "check (linked driver): exit $status: $out"
out=$(hidden "$tool" check --efi --jobs 2 "$work/image.efi" "$work/image.efi" --db "$work/db.esl" 2>&1)
status=$?
[[ $status -eq 0 && $out == "ADMIT  $work/image.efi  (EFI_SUCCESS)"*"ADMIT  $work/image.efi  (EFI_SUCCESS)"* ]] ||
  fail "check --efi (the installed .efi): exit $status: $out"
out=$(hidden "$tool" boot --efi 2>&1)
[[ $out == "Driver: $prefix/lib/imageauth/ImageAuthDxe.efi"$'\n'"DriverEntry returned EFI_SUCCESS"* ]] || fail "boot --efi: $out"

# A man page for each command the installed tool lists, titled with its own name.
commands=$("$tool" help | sed -n '/^Subcommands:/,$p' | awk 'NR > 1 && NF { print $1 }')
[ -n "$commands" ] || fail "imageauth help lists no commands"
for command in $commands; do
  [ "$command" = help ] && continue
  page=$prefix/share/man/man1/imageauth-$command.1
  grep -q "^\.TH IMAGEAUTH-${command^^} \"1\"" "$page" 2>/dev/null || fail "no man page imageauth-$command.1"
  grep -qF -- '\-\-help' "$page" 2>/dev/null || fail "imageauth-$command.1 does not list the options"
done

# Completion of a command word and of a command's options, from the installed tool.
completion=$prefix/share/bash-completion/completions/imageauth
out=$(PATH=$prefix/bin:$PATH hidden bash -c '
  source "$1"
  COMP_WORDS=(imageauth dbx); COMP_CWORD=1; _imageauth; echo "${COMPREPLY[*]}"
  COMP_WORDS=(imageauth check --db); COMP_CWORD=2; _imageauth; echo "${COMPREPLY[*]}"
  COMP_WORDS=(imageauth check --secure-boot o); COMP_CWORD=3; _imageauth; echo "${COMPREPLY[*]}"
  COMP_WORDS=(imageauth dbx-impact --named); COMP_CWORD=2; _imageauth; echo "${COMPREPLY[*]}"
  COMP_WORDS=(imageauth help sc); COMP_CWORD=2; _imageauth; echo "${COMPREPLY[*]}"
  COMP_WORDS=(imageauth check x.efi --jso); COMP_CWORD=3; _imageauth; echo "${COMPREPLY[*]}"' _ "$completion" 2>&1)
[ "$out" = $'dbx-impact\n--db --dbt --dbx\non off\n--named-authorities\nscenario\n--json' ] || fail "completion: $out"
passed "installed tool works"
