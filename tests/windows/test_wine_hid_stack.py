#!/usr/bin/python3
"""What Windows' HID stack under wine does with the virtual unit's device, and what the
program's hidapi (the Windows backend, patched as the program is built) does with it.

Usage: test_wine_hid_stack.py VIRTUALHID_FOLDER

hid_stack_probe.exe and hidapi_probe.exe play the unit's side themselves, through the
driver's control device, and print what they saw (virtualhid/*.c). Everything they print
is shown; the checks are on what the program relies on:

- the output and input reports are 65 bytes (report ID 0 and 64), so hidapi pads each
  frame to 65 bytes, and a report written reaches the unit as the 64 bytes after the ID;
- input reports that nobody read stay queued in the handle's buffers
  (HidD_SetNumInputBuffers) and are read later, oldest first: a stale answer is read
  before a new one;
- a read and a write that are pending when the device goes fail, and so do later ones;
- hidapi lists and opens the device (with the cfgmgr32 stand-in) and exchanges reports;
- while the unit takes no report for longer than hid_write's time-out, and then takes
  them slowly, no hid_write reports success before the unit has taken its own report:
  the late completion of a timed-out write does not answer the next one.
"""

import os
import subprocess
import sys

from virtual_unit import PROGRAM_ENV, install_cfgmgr32_standin
from wine_session import WAIT_SECONDS, WineRun, windows_path

virtualhid = os.path.abspath(sys.argv[1])


def probe(wine, executable, *args, env=None):
    """Runs the probe and returns what it printed as a dict (and the text)."""
    result = subprocess.run(["wine", os.path.join(virtualhid, executable), *args], env=dict(wine.env, **(env or {})),
                            capture_output=True, text=True, timeout=2 * WAIT_SECONDS)
    text = result.stdout
    print(f"--- {executable} {' '.join(args)} (exit code {result.returncode})\n{text}", end="")
    failed = result.returncode != 0 or text.startswith("error=") or "\nerror=" in text
    assert not failed, f"{executable} {' '.join(args)} failed:\n{text}"
    values = {}
    for line in text.splitlines():
        key, _, value = line.partition("=")
        values[key] = value
    return values


def plug(wine):
    inf = windows_path(os.path.join(virtualhid, "TarrowindVirtualUnit.inf"))
    assert probe(wine, "hid_stack_probe.exe", "plug", inf)["plug_error"] == "0"


def check_hid_stack(wine):
    values = probe(wine, "hid_stack_probe.exe", "probe")
    checks = [
        ("output report length", values["output_report_byte_length"], "65"),
        ("input report length", values["input_report_byte_length"], "65"),
        ("bytes the unit took", values["output_taken"], "64 first=1 last=64"),
        ("report read", values["read_count"], "65"),
        ("report ID read", values["read_report_id"], "0 first=100"),
        ("input buffers after HidD_SetNumInputBuffers (64)", values["input_buffers_set"], "64"),
        ("stale reports, oldest first", values["stale_reports_read_in_order"], "10,20,30"),
    ]
    for what, seen, expected in checks:
        assert seen == expected, f"{what}: {seen}, expected {expected}"

    # The counts differ from Windows' where wine's class driver differs: it passes on what
    # the minidriver reports for a write (the 64 bytes the device took), where Windows
    # reports the whole report written.
    assert values["write_error"] == "0" and int(values["write_count"]) in (64, 65), values["write_count"]

    for transfer in ("removal_read", "removal_write", "write_after_removal", "read_after_removal"):
        count, error = values[transfer].split(" error=")
        assert count == "-1" and error != "0", f"{transfer}: {values[transfer]}"


def check_hidapi(wine):
    plug(wine)
    values = probe(wine, "hidapi_probe.exe", "exchange", env=PROGRAM_ENV)
    assert values["hid_init"] == "0" and values["listed_count"] == "1" and values["opened"] == "1", values
    assert values["listed"].startswith("04d8:f045 usage_page=0xff00"), values["listed"]
    assert values["write_result"] in ("64", "65") and values["taken_first"] == "1", values
    assert values["read_result"] == "64 first=0x42", values["read_result"]

    # The unit stalls for longer than hid_write's time-out, then takes a report every 600 ms.
    values = probe(wine, "hidapi_probe.exe", "write-timeout", env=PROGRAM_ENV)
    assert values["writes_succeeded_before_their_report_was_taken"] == "0", \
        "a hid_write returned success on the completion of an earlier, timed-out write"


def main():
    with WineRun() as wine:
        install_cfgmgr32_standin(wine, virtualhid)
        plug(wine)
        check_hid_stack(wine)
        check_hidapi(wine)
    print("HID stack and hidapi under wine: passed")


if __name__ == "__main__":
    main()
