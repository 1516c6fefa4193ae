#!/usr/bin/env bash
# The Debian package CPack makes of the install: the files the install puts under /usr, the
# shared-library dependencies (those the packaged tool needs: libcrypto, libstdc++ and libgcc
# linked in when STATIC is 1, the shared ones otherwise), and the tool run from the unpacked
# package naming the .efi that came with it.
#   package.sh BUILD_FOLDER BUILD_TYPE STATIC
set -uo pipefail
build=$1 type=$2 static=$3
WORK_TEMPLATE=/tmp/imageauth-package.XXXXXX source "$(dirname "$0")/checks.sh"
[ "$type" = Release ] || export IMAGEAUTH_INSTALL_ANY_BUILD=1
cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/log" 2>&1 || { cat "$work/log"; exit 1; }
deb=$(ls "$work"/out/imageauth_*_amd64.deb 2>/dev/null)
[ -f "$deb" ] || { echo "no package"; cat "$work/log"; exit 1; }
dpkg-deb -c "$deb" | awk '{ print $6 }' | grep -v '/$' | sort >"$work/files"
for file in ./usr/bin/imageauth ./usr/lib/imageauth/ImageAuthDxe.efi ./usr/share/bash-completion/completions/imageauth \
            ./usr/share/man/man1/imageauth.1 ./usr/share/man/man1/imageauth-check.1; do
  grep -qx -- "$file" "$work/files" || fail "not in the package: $file"
done
depends=$(dpkg-deb -f "$deb" Depends)
dpkg-deb -x "$deb" "$work/root"
needed=$(readelf -d "$work/root/usr/bin/imageauth" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | sort | tr '\n' ' ')
if [ "$static" = 1 ]; then
  for library in $needed; do  # only the C library's own
    [[ $library == ld-linux-x86-64.so.2 || $library == libc.so.6 || $library == libm.so.6 ]] ||
      fail "the tool linked with the static libraries needs: $needed"
  done
  [[ $depends == *libc6* && $depends != *libssl3* && $depends != *libstdc++* ]] || fail "Depends: $depends"
else
  [[ $needed == *libcrypto.so.3* ]] || fail "the tool linked with the shared libraries needs: $needed"
  [[ $depends == *libssl3* && $depends == *libc6* ]] || fail "Depends: $depends"
fi
out=$("$work/root/usr/bin/imageauth" --version 2>&1)
[ "$out" = "imageauth $(dpkg-deb -f "$deb" Version)"$'\n'"--efi loads $work/root/usr/lib/imageauth/ImageAuthDxe.efi" ] ||
  fail "unpacked --version: $out"
passed "package holds the tool"
