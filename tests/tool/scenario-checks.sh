#!/usr/bin/env bash
# Scenario files: a misspelt key or a value of the wrong type is refused with its line and
# column; Secure Boot on without a trigger step says the verification handler was never
# registered (and the image it then admits unchecked says why), beside the same boot with the
# trigger, where the image is checked against "db".
#   scenario-checks.sh IMAGEAUTH TOOL_FIXTURES [EFI]
set -uo pipefail
tool=$1 fx=$2 efi=${3:-}
source "$(dirname "$0")/checks.sh"
efiarg=()
[ -n "$efi" ] && efiarg=(--efi "$efi")
cp "$fx/other.efi" "$fx/other.esl" "$work/"
refused() {  # refused NAME LINE TEXT: the scenario holding TEXT is refused with LINE
  printf '%s\n' "$3" >"$work/$1.toml"
  out=$("$tool" scenario "$work/$1.toml" 2>&1)
  status=$?
  [ "$status" = 2 ] && [ "$out" = "imageauth: $work/$1.toml: $2" ] || fail "$1: exit status $status: $out"
}
refused misspelt 'line 3, column 1: image loader: unknown key "orign" (keys: file, origin, volume, path, boot_option)' \
  $'[image.loader]\nfile = "other.efi"\norign = "fixed"'
refused wrong-type 'line 3, column 15: image loader: boot_option is true or false' \
  $'[image.loader]\nfile = "other.efi"\nboot_option = "yes"'
refused volume-key 'line 2, column 1: volume fw: unknown key "trustd" (keys: guid, trusted, parent, base, length)' \
  $'[volume.fw]\ntrustd = true'
refused volume-type 'line 2, column 8: volume fw: base is an integer' $'[volume.fw]\nbase = "0xFF000000"'
refused step-type 'line 4, column 8: step load: its value is a name, a string' \
  $'[image.loader]\nfile = "other.efi"\n[[step]]\nload = 1'
refused variable-type 'line 2, column 15: secure_boot is a byte (0 or 1)' $'[variables]\nsecure_boot = "on"'
refused syntax "line 1, column 11: Error while parsing table header: expected ']', saw '\\n'" $'[variables\nsecure_boot = 1'

boot() {  # boot NAME STEPS...: Secure Boot on, db the unrelated CA, the loader from removable media
  {
    printf '[variables]\nsecure_boot = 1\ndb = ["other.esl"]\n[image.loader]\nfile = "other.efi"\n'
    for step in "${@:2}"; do printf '[[step]]\n%s\n' "$step"; done
  } >"$work/$1.toml"
  "$tool" scenario "$work/$1.toml" "${efiarg[@]}" 2>&1
}
out=$(boot untriggered 'event = "end-of-dxe"' 'load = "loader"')
[[ $out == *"-> EFI_SUCCESS (admitted): admitted without a signature check: the verification handler is not registered (no step has installed SecureBootTriggerProtocol yet)"* ]] ||
  fail "untriggered load: $out"
[[ $out == *$'\n\n  Note: Secure Boot is on, but no step installs SecureBootTriggerProtocol: the verification handler was never registered, so no image was checked against db or dbx (add a step: event = "trigger")\n\nDeferred images\n'* ]] ||
  fail "untriggered note: $out"
json=$("$tool" scenario --json "$work/untriggered.toml" "${efiarg[@]}" 2>&1)
[[ $json == *'"notes": ['*'"Secure Boot is on, but no step installs SecureBootTriggerProtocol'* ]] || fail "json notes: $json"
# Control: the trigger installed first; the loader is checked and "db" accepts it.
out=$(boot triggered 'event = "trigger"' 'event = "end-of-dxe"' 'load = "loader"')
[[ $out == *"-> EFI_SUCCESS (admitted): signature 0 "*" is accepted by db list 0 entry 0"* && $out != *"Note:"* ]] ||
  fail "triggered: $out"
json=$("$tool" scenario --json "$work/triggered.toml" "${efiarg[@]}" 2>&1)
[[ $json == *'"notes": []'* ]] || fail "triggered json: $json"
# After the trigger, platform firmware from a trusted volume is still admitted unchecked, but
# not for want of a handler.
cat >"$work/firmware.toml" <<'TOML'
[variables]
secure_boot = 1
[volume.fw]
trusted = true
[image.driver]
file = "other.efi"
volume = "fw"
[[step]]
event = "trigger"
[[step]]
load = "driver"
TOML
out=$("$tool" scenario "$work/firmware.toml" "${efiarg[@]}" 2>&1)
[[ $out == *"-> EFI_SUCCESS (admitted): admitted without a signature check (platform firmware"* && $out != *"not registered"* ]] ||
  fail "firmware after the trigger: $out"
# Secure Boot off: nothing to note.
sed 's/secure_boot = 1/secure_boot = 0/' "$work/untriggered.toml" >"$work/off.toml"
out=$("$tool" scenario "$work/off.toml" "${efiarg[@]}" 2>&1)
[[ $out != *"Note:"* && $out != *"not registered"* ]] || fail "off: $out"
passed "scenario files checked"
