#!/usr/bin/env bash
# Real --json answers of every command, valid against the schema in the repository; and the
# schema is no formality: the same answers bent (old verdict words, a field missing, an unknown
# refusal kind, another schema version) are refused by it.
#   schema.sh IMAGEAUTH SCHEMA SECUREBOOT TOOL_FIXTURES DEBIAN_DIR REALWORLD [EFI]
set -uo pipefail
tool=$1 schema=$2 sb=$3 fx=$4 deb=$5 rw=$6 efi=${7:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
n=0
run() {  # run ARG...: one answer into the next numbered file (its exit status does not matter)
  n=$((n + 1))
  printf '%s\n' "$*" >"$work/$n.args"
  "$tool" "$@" --json >"$work/$n.json" 2>"$work/$n.err"
}
run boot
run digest "$sb/image.efi" "$fx/text.efi"
run digest --sha384 "$sb/image.efi"
run db "$fx/db-root.esl" "$fx/db-root.auth" "$fx/db-root.efivarfs" "$sb/leaf-tbs-sha256.esl" "$rw/DBXUpdate2024.bin" sha256:00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff
run cert "$fx/root.pem" "$deb/shimx64.efi"
run check "$sb/other.efi" "$fx/text.efi" "$sb/image.efi" "$sb/sha256.efi" "$sb/ts-20190601.efi" --db "$fx/other.esl" --db "$fx/db-root.esl" --dbx "$sb/leaf-tbs-sha256.esl" --dbt "$sb/tsaroot.esl"
run check "$fx/efivars" "$sb/other.efi" --efivars "$fx/efivars"
run check "$deb/grubx64.efi" "$deb/shimx64.efi" --db "$rw/MicCorUEFCA2011_2011-06-27.der" --dbx "$rw/DBXUpdate-amd64.bin"
run check "$sb/image.efi" --audit --db "$sb/image-sha384.esl"
run dbx-impact --dbx "$fx/debian-dbx.esl" --db "$fx/debian-db.esl" "$deb/shimx64.efi" "$fx/text.efi"
run dbx-impact --efivars "$fx/efivars" --update "$rw/DBXUpdate2024.bin" "$sb/other.efi"
run dbx-impact --update "$fx/debian-dbx.esl" "$deb/grubx64.efi"
run scenario "$fx/demo.toml"
run scenario "$fx/halt.toml"
if [ -n "$efi" ]; then
  run boot --efi "$efi"
  run check "$deb/shimx64.efi" --db "$fx/debian-db.esl" --efi "$efi"
  run scenario "$fx/demo.toml" --efi "$efi"
fi
python3 - "$schema" "$work" "$n" <<'PY'
import copy, json, sys
import jsonschema

schema = json.load(open(sys.argv[1]))
validator = jsonschema.Draft202012Validator(schema)
validator.check_schema(schema)
failures = 0
answers = []
for index in range(1, int(sys.argv[3]) + 1):
    args = open(f"{sys.argv[2]}/{index}.args").read().strip()
    try:
        answer = json.load(open(f"{sys.argv[2]}/{index}.json"))
    except ValueError as error:
        print(f"{args}: not JSON: {error}: {open(f'{sys.argv[2]}/{index}.err').read()}")
        failures += 1
        continue
    errors = sorted(validator.iter_errors(answer), key=lambda e: list(e.path))
    for error in errors[:3]:
        print(f"{args}: {'/'.join(map(str, error.path))}: {error.message[:300]}")
    failures += bool(errors)
    answers.append((args, answer))
commands = {answer["command"] for _, answer in answers}
missing = {"boot", "digest", "db", "cert", "check", "dbx-impact", "scenario"} - commands
if missing:
    print(f"no answer from {sorted(missing)}")
    failures += 1

# Bent copies of real answers: each must be refused.
def first(command, test=lambda answer: True):
    return next(copy.deepcopy(a) for _, a in answers if a["command"] == command and test(a))
def refusals(answer):
    for image in answer["images"]:
        for signature in image.get("signatures", []):
            yield from signature.get("dbRefusals", [])
bent = []
a = first("scenario"); next(e for e in a["timeline"] if e["step"] == "load")["verdict"] = "admitted"; bent.append(("scenario verdict 'admitted'", a))
a = first("check"); a["images"][0]["verdict"] = "ADMITTED"; bent.append(("check verdict 'ADMITTED'", a))
a = first("check"); del a["images"][0]["reason"]; bent.append(("check without a reason", a))
a = first("check"); a["schemaVersion"] = 2; bent.append(("schema version 2", a))
a = first("check", lambda a: any(True for _ in refusals(a))); next(refusals(a))["refusal"] = "nope"; bent.append(("unknown refusal kind", a))
a = first("check"); a["images"][0]["signatures"].append({"index": 9}); bent.append(("signature without its fields", a))
a = first("dbx-impact"); a["newDbx"] = {"how": "append"}; bent.append(("append without its counts", a))
a = first("cert"); del a["certificates"][0]["tbsDigests"]; bent.append(("parsed certificate without TBS digests", a))
a = first("db"); a["files"][0]["lists"][0]["entries"][0]["owner"] = "not a guid"; bent.append(("entry owner not a GUID", a))
a = first("digest"); a["images"][0]["sha256"] = "XYZ"; bent.append(("digest not hex", a))
a = first("check"); a["command"] = "chekc"; bent.append(("unknown command", a))
for what, answer in bent:
    if validator.is_valid(answer):
        print(f"bent answer accepted: {what}")
        failures += 1
if failures == 0:
    print(f"{len(answers)} answers valid, {len(bent)} bent ones refused")
PY
