#!/usr/bin/python3
"""The benchmark on the target platform: the release program, Tarrowind.exe unchanged and
driven through its wizard as the wine device tests drive it, and the reference host
(ReferenceHost.exe: the benchmark's ReferenceHost, one blocking hid_read_timeout per
answer, over the same patched hidapi) take turns updating the virtual unit
(tests/windows/virtualhid) in one wine prefix, through Windows' HID stack as wine has it.

    wine_bench.py WINDOWS_BUILD_DIR SOURCE_DIR SAMPLES [--runs N] [--delays 2,1-3] [--images 4.1,5.1]
                  [--hosts program,reference,reference-window]

Appends the figures to SAMPLES as JSON lines (table "wine"; bench/report.py makes the
tables) and says what it does on standard output. A delay is the unit's answer time in
ms, fixed ("2") or drawn per answer between two ("1-3", from a fixed seed).

The hosts, in turn: "program", "reference", and "reference-window", the reference host while
Tarrowind.exe stands idle on its welcome page in the same prefix (what the program's window
alone costs the round trips under wine).

Each update gets a unit's side of its own, so each starts on an erased unit with the same
answer times and must leave the image's exact bytes in the unit's flash. Per update:

  total_s         the unit's side's time from the first output report to the last
                  (identify to start): the same clock for every host
  per_command_ms  that time over the commands less one
  median_gap_ms   the median time between two consecutive output reports (one a command):
                  the time per command that a busy machine's slow spells move least
  cpu_s           CPU time of the host's process from just before the update starts (the
                  click on START, with the unit there, so that the instructions page starts
                  the update by itself; the reference host's go) to just after its end is known
                  (the program's log says how the update ended; the reference host says so)
  wine_cpu_s      of wine's own processes of the prefix over the same span: wineserver and
                  winedevice.exe (the HID class driver and the virtual unit's minidriver)
  unit_cpu_s      of the unit's side (the relay and the simulated unit's model)
"""

import argparse
import json
import os
import queue
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "windows"))
import test_wine_device as device  # noqa: E402
from test_wine_device import Run, check_update, cpu_seconds  # noqa: E402
from virtual_unit import PROGRAM_ENV, VirtualUnit, install_cfgmgr32_standin  # noqa: E402
from wine_session import WAIT_SECONDS, WineRun, wait_for_exit  # noqa: E402

READ_PATCH = "read-timeout-no-second-wait.patch"

# The largest image takes about 40 s through the HID stack under wine.
UPDATE_SECONDS = 600


def wine_processes(prefix):
    """The pids of the prefix's wineserver and winedevice.exe processes."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                command = f.read()
            with open(f"/proc/{entry}/environ", "rb") as f:
                environment = f.read().split(b"\0")
        except OSError:
            continue
        if (b"wineserver" in command or b"winedevice.exe" in command) \
                and f"WINEPREFIX={prefix}".encode() in environment:
            pids.append(int(entry))
    return pids


class Usage:
    """CPU times so far of the host's process, of wine's own processes and of the unit's side."""

    def __init__(self, wine, host_pid, unit):
        self.host, self.unit = cpu_seconds(host_pid), cpu_seconds(unit.process.pid)
        self.wine = {}
        for pid in wine_processes(wine.wine_env["WINEPREFIX"]):
            try:
                self.wine[pid] = cpu_seconds(pid)
            except OSError:
                pass

    def since(self, before):
        wine = sum(seconds - before.wine.get(pid, 0.0) for pid, seconds in self.wine.items())
        return {"cpu_s": self.host - before.host, "wine_cpu_s": wine, "unit_cpu_s": self.unit - before.unit}


def unit_settings(delay):
    low, _, high = delay.partition("-")
    return {"delay_range_ms": delay} if high else {"delay_ms": int(low)}


def wait_until(condition, timeout, what):
    deadline = time.time() + timeout
    while not (result := condition()):
        if time.time() > deadline:
            raise AssertionError(f"no {what} within {timeout} s")
        time.sleep(0.05)
    return result


def program_update(wine, version, delay):
    run = Run(wine, f"bench-program-{version}-{delay}", version=version, **unit_settings(delay))
    run.wait_for_page("welcome")
    before = Usage(wine, run.program.process.pid, run.unit)
    run.program.click_main_button()
    wait_until(lambda: run.program_log_lines("Update succeeded", "Update failed"), UPDATE_SECONDS,
               "end of the update in the program's log")
    usage = Usage(wine, run.program.process.pid, run.unit).since(before)
    ending = run.program_log_ending()
    assert ending.startswith("Update succeeded"), f"{run.name}: {ending}"
    run.wait_for_page("up-to-date")
    run.close_with_button()
    values, flash, relayed = run.finish_unit()
    check_update(run.name, values, flash, version)
    return values, relayed, usage, f"the program's log: {ending}"


class ReferenceProcess:
    """ReferenceHost.exe under wine, its output read line by line."""

    def __init__(self, wine, reference):
        self.process = subprocess.Popen(["wine", reference], env=dict(wine.env, **PROGRAM_ENV), stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.strip())
        self.lines.put(None)

    def next_line(self, timeout):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"the reference host said nothing within {timeout} s") from None
        assert line is not None, f"the reference host ended (code {self.process.wait()})"
        return line

    def say(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()


def reference_update(wine, reference, version, delay):
    name = f"bench-reference-{version}-{delay}"
    unit = VirtualUnit(wine, device.virtualhid, version=version, **unit_settings(delay))
    host = ReferenceProcess(wine, reference)
    assert host.next_line(2 * WAIT_SECONDS) == "ready"
    before = Usage(wine, host.process.pid, unit)
    host.say("go")
    outcome = host.next_line(UPDATE_SECONDS)
    usage = Usage(wine, host.process.pid, unit).since(before)
    assert outcome.startswith("updated ok"), f"{name}: {outcome}"
    host.process.stdin.close()
    assert host.process.wait(WAIT_SECONDS) == 0, f"{name}: the reference host failed"
    values, flash = unit.quit()
    relayed = dict(item.split("=") for item in unit.seen[-1].split()[1:])
    check_update(name, values, flash, version)
    return values, relayed, usage, f"the reference host: {outcome}"


def reference_beside_window_update(wine, reference, version, delay):
    """The reference host's update while Tarrowind.exe stands idle on its welcome page in the
    same prefix: what the program's window costs the HID round trips under wine, apart from
    what its update path does."""
    window = wine.start(device.program, device.screenshots, PROGRAM_ENV)
    window.wait_for_page("welcome", label=f"bench-idle-window-{version}-{delay}")
    outcome = reference_update(wine, reference, version, delay)
    window.close_window()
    assert wait_for_exit(window.process) == 0, "the idle program did not end well"
    return outcome


def watch_cost(wine, seconds):
    """The release program's CPU (and wine's processes', which do much of a listing's work)
    over the same spell idle on its welcome page and then watching for the unit on the
    instructions page, the unit away; in per cent of a core."""
    unit = VirtualUnit(wine, device.virtualhid, absent=1)
    window = wine.start(device.program, device.screenshots, PROGRAM_ENV)
    spells = {}
    for page in ("welcome", "instructions"):
        window.wait_for_page(page, label=f"bench-watch-{page}")
        time.sleep(1.0)
        before = Usage(wine, window.process.pid, unit)
        time.sleep(seconds)
        usage = Usage(wine, window.process.pid, unit).since(before)
        spells[page] = {"cpu_percent": 100 * usage["cpu_s"] / seconds, "wine_cpu_percent": 100 * usage["wine_cpu_s"] / seconds}
        if page == "welcome":
            window.click_main_button()
    window.close_window()
    assert wait_for_exit(window.process) == 0, "the watching program did not end well"
    unit.quit()
    return spells


def listing_cost(wine):
    """What one listing of the unit's IDs costs through hidapi under wine, the unit plugged
    in: hidapi_probe.exe's own figures, and wine's processes' CPU per listing."""
    unit = VirtualUnit(wine, device.virtualhid)
    before = Usage(wine, unit.process.pid, unit)
    result = subprocess.run(["wine", os.path.join(device.virtualhid, "hidapi_probe.exe"), "listings"],
                            env=dict(wine.env, **PROGRAM_ENV), capture_output=True, text=True, timeout=2 * WAIT_SECONDS)
    wine_cpu = Usage(wine, unit.process.pid, unit).since(before)["wine_cpu_s"]
    unit.quit()
    values = dict(item.split("=") for line in result.stdout.splitlines() for item in line.split() if "=" in item)
    assert result.returncode == 0 and values.get("listed_unit") == values.get("listings"), result.stdout
    return {"listing_ms": float(values["mean_ms"]), "listing_median_ms": float(values["median_ms"]),
            "listing_cpu_ms": float(values["cpu_ms_each"]),
            "listing_wine_cpu_ms": 1000 * wine_cpu / int(values["listings"])}


def figures(values, relayed, usage):
    commands = int(values["commands"])
    milliseconds = float(relayed["first_to_last_output_ms"])
    return dict(usage, total_s=milliseconds / 1000, per_command_ms=milliseconds / max(commands - 1, 1),
                median_gap_ms=float(relayed["median_output_gap_ms"]))


def read_patch_applied(build):
    """Whether the build's hidapi has the read patch: its stamp names each patch applied."""
    with open(os.path.join(build, "deps", "hidapi.built")) as f:
        return READ_PATCH in f.read()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("sources")
    parser.add_argument("samples")
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--delays", default="2,1-3")
    parser.add_argument("--images", default="4.1,5.1")
    parser.add_argument("--hosts", default="program,reference,reference-window")
    parser.add_argument("--watch-seconds", type=float, default=30,
                        help="each spell of the CPU while watching for the unit, against the welcome page (0: none)")
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    program = os.path.join(build, "Tarrowind.exe")
    reference = os.path.join(build, "bench", "ReferenceHost.exe")
    virtualhid = os.path.join(build, "virtualhid")
    device.use_paths(program, virtualhid, args.sources, os.path.join(build, "screenshots-bench"))
    os.makedirs(device.screenshots, exist_ok=True)

    wine_version = subprocess.run(["wine", "--version"], capture_output=True, text=True).stdout.strip()
    about = {"table": "wine", "figure": "about", "value": 0, "wine_version": wine_version,
             "read_patch": read_patch_applied(build), "build": build}
    with open(args.samples, "a") as samples:
        samples.write(json.dumps(about) + "\n")

    updates = {"program": program_update,
               "reference": lambda wine, version, delay: reference_update(wine, reference, version, delay),
               "reference-window": lambda wine, version, delay: reference_beside_window_update(wine, reference,
                                                                                             version, delay)}
    hosts = [(host, updates[host]) for host in args.hosts.split(",")]
    started = time.time()
    with WineRun() as wine:
        install_cfgmgr32_standin(wine, virtualhid)
        print(f"{wine_version}, hidapi {'with' if about['read_patch'] else 'without'} the read patch; "
              f"prefix made in {time.time() - started:.1f} s", flush=True)
        for run_index in range(args.runs):
            if args.watch_seconds > 0:
                measured = listing_cost(wine)
                for page, spell in watch_cost(wine, args.watch_seconds).items():
                    measured.update({f"{page}_{figure}": value for figure, value in spell.items()})
                with open(args.samples, "a") as samples:
                    for figure, value in measured.items():
                        samples.write(json.dumps({"table": "wine_watch", "figure": figure, "value": value}) + "\n")
                print(f"run {run_index + 1}, watching for the unit: " +
                      ", ".join(f"{figure} {value:.3f}" for figure, value in measured.items()), flush=True)
            for delay in args.delays.split(","):
                for version in filter(None, args.images.split(",")):
                    # Taking turns: the reference host's updates right after the program's.
                    for host, update in hosts:
                        values, relayed, usage, outcome = update(wine, version, delay)
                        measured = figures(values, relayed, usage)
                        with open(args.samples, "a") as samples:
                            for figure, value in measured.items():
                                samples.write(json.dumps({"table": "wine", "image": version, "delay_ms": delay,
                                                          "host": host, "figure": figure, "value": value}) + "\n")
                        print(f"run {run_index + 1}, image {version}, answers after {delay} ms, {host}: "
                              f"{measured['total_s']:.2f} s, {measured['per_command_ms']:.3f} ms per command "
                              f"(median {measured['median_gap_ms']:.3f}), "
                              f"CPU {measured['cpu_s']:.2f} s (wine's {measured['wine_cpu_s']:.2f} s, "
                              f"the unit's side {measured['unit_cpu_s']:.2f} s); {outcome}", flush=True)
    print(f"done in {time.time() - started:.0f} s", flush=True)


if __name__ == "__main__":
    main()
