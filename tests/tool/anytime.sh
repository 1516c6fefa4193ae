#!/usr/bin/env bash
# A certificate-digest "dbx" entry whose revocation time is all zero revokes whenever the image
# was signed: db and check say "revoked at any time", --json keeps the time as the entry holds it.
#   anytime.sh IMAGEAUTH SECUREBOOT_FIXTURES TOOL_FIXTURES
set -uo pipefail
tool=$1 sb=$2 fx=$3
source "$(dirname "$0")/checks.sh"
# The leaf's TBSCertificate digest list, its EFI_TIME (the last 16 bytes) zeroed.
head -c -16 "$sb/leaf-tbs-sha256.esl" >"$work/anytime.esl"
head -c 16 /dev/zero >>"$work/anytime.esl"
out=$("$tool" db "$work/anytime.esl" 2>&1)
[[ $out == *$'\n      revoked at any time' ]] || fail "db: $out"
out=$("$tool" check "$sb/ts-20190601.efi" --db "$fx/db-root.esl" --dbx "$work/anytime.esl" --dbt "$sb/tsaroot.esl" 2>&1)
[[ $out == *"is caught by dbx list 0 entry 0 (certificate digest "*"..., revoked at any time)"* ]] || fail "check: $out"
[[ $out == *"    dbx caught it: list 0 entry 0, owner "*", revoked at any time"$'\n'* ]] || fail "check detail: $out"
out=$("$tool" check --json "$sb/sha256.efi" --db "$fx/db-root.esl" --dbx "$work/anytime.esl" 2>&1)
[[ $out == *'"revocationTime": "0000-00-00 00:00:00"'* ]] || fail "json: $out"
# Control: the entry as made, with its time.
out=$("$tool" check "$sb/sha256.efi" --db "$fx/db-root.esl" --dbx "$sb/leaf-tbs-sha256.esl" 2>&1)
[[ $out == *"revoked from 2020-01-01 00:00:00)"* && $out != *"any time"* ]] || fail "control: $out"
passed "revoked at any time"
