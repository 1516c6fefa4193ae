#!/usr/bin/env python3
# imageauth boot and imageauth boot --efi on the built-in platform give the same report: in
# text and in JSON, everything but the driver's name, the notify functions' identity (a name in
# the linked library, an offset in the loaded image) and what only the linked driver offers (its
# module state, labelled so) is equal, and the .efi's notes say what it cannot offer.
#   boot-same.py IMAGEAUTH EFI
import json
import re
import subprocess
import sys

tool, efi = sys.argv[1], sys.argv[2]
failures = []


def run(*args):
    done = subprocess.run([tool, "boot", *args], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"FAIL: imageauth boot {' '.join(args)} exited {done.returncode}: {done.stderr}")
    return done.stdout


def check(condition, what):
    if not condition:
        failures.append(what)


linked, loaded = json.loads(run("--json")), json.loads(run("--json", "--efi", efi))

check(linked["driver"] == "linked driver", "linked report names its driver")
check(loaded["driver"] == efi, "the .efi report names the file")
state = linked.get("linkedDriverState")
check(state is not None and state["scratchArena"] and len(state["handlers"]) >= 1,
      "the linked report carries the labelled module state")
check("linkedDriverState" not in loaded, "the .efi report shows no module state")
check(linked["notes"] == [], "the linked report has nothing it cannot show")
check(any("state" in note and "handler table" in note for note in loaded["notes"]),
      "the .efi report says its module state is not shown")
check(any("notify functions" in note for note in loaded["notes"]),
      "the .efi report says its notify functions carry no names")
check(len(linked["events"]) >= 1 and len(linked["events"]) == len(loaded["events"]), "both armed the same events")
# Each of the linked driver's notify functions by the name of the function that handles what
# the event is armed for.
NAMES = {"End-of-DXE event group": "OnEndOfDxe", "ReadyToBoot event group": "OnReadyToBoot",
         "EFI_FIRMWARE_VOLUME2_PROTOCOL": "OnVolumeInstalled", "SecureBootTriggerProtocol": "LoadVerificationSettings",
         "EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL": "OnSmmReadyToLock"}
for event in linked["events"]:
    named = [name for trigger, name in NAMES.items() if trigger in event["trigger"]]
    check(named == [event["notify"]], f"linked notify {event['notify']} for {event['trigger']}")
for event in loaded["events"]:
    check(re.fullmatch(r"notify function at image offset 0x[0-9A-F]+", event["notify"]) is not None,
          f".efi notify by offset: {event['notify']}")


def common(report):
    report = {k: v for k, v in report.items() if k not in ("driver", "linkedDriverState", "notes")}
    report["events"] = [{k: v for k, v in e.items() if k != "notify"} for e in report["events"]]
    return report


a, b = common(linked), common(loaded)
for key in sorted(set(a) | set(b)):
    check(a.get(key) == b.get(key), f"JSON '{key}' differs:\n  linked {a.get(key)}\n  .efi   {b.get(key)}")


def text(report):
    lines, skip = [], False
    for line in report.splitlines():
        if line.startswith("Driver: "):
            continue
        if line.startswith("Module state of the linked driver") or line == "Notes":
            skip = True
            continue
        if skip and not line.startswith("  "):
            skip = False
        if skip or line == "":
            continue
        # An event line: "  <notify>: EVT_... at TPL_..., ..." without the notify column.
        lines.append(re.sub(r"^  [^:]+: (EVT_)", r"  \1", line))
    return lines


a, b = text(run()), text(run("--efi", efi))
check(len(a) > 20, "the text report has its sections")
for number, (x, y) in enumerate(zip(a, b)):
    check(x == y, f"text line {number} differs:\n  linked {x}\n  .efi   {y}")
check(len(a) == len(b), f"text reports of {len(a)} and {len(b)} lines")

for failure in failures:
    print("FAIL:", failure)
if failures:
    sys.exit(1)
print(f"same report: {len(common(linked))} JSON sections, {len(a)} text lines; {len(loaded['notes'])} notes on the .efi")
