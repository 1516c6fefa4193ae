#!/usr/bin/env bash
# An image the user may not read: the tool says "Permission denied" (from the system) and exits
# with 2. Root reads everything, so as root the tool runs as nobody.
#   permission.sh IMAGEAUTH IMAGE
set -uo pipefail
tool=$1 image=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
cp "$image" "$work/locked.efi"
chmod 000 "$work/locked.efi"
if [ "$(id -u)" -eq 0 ]; then
  # A coverage build's tool writes its counts on exit; nobody may not write the build's, so it
  # writes them here (and they are dropped).
  mkdir -m 777 "$work/profile"
  LLVM_PROFILE_FILE="$work/profile/%p.profraw" \
    setpriv --reuid=65534 --regid=65534 --clear-groups "$tool" check "$work/locked.efi" 2>&1
else
  "$tool" check "$work/locked.efi" 2>&1
fi
echo "exit status $?"
