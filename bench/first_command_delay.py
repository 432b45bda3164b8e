#!/usr/bin/python3
"""Whether the sleep inhibitor holds back the controller's first command.

    bench/first_command_delay.py FIRST_COMMAND_BENCH [--runs N]

Runs first_command_bench (built beside the other benchmarks) three ways: with no
inhibitor at all, asking logind on a private system bus with python3-dbusmock's logind
on it, and with no system bus. Prints, per way, the medians (smallest and largest beside
them) of the times from the controller's start to the unit's opening, to the system's
answer and to the unit's receipt of identify. The identify goes out once the unit is
open and the system has answered, or after 200 ms without an answer: the three columns
should agree but for the system's own answer time.
"""

import json
import os
import statistics
import subprocess
import sys

from dbusmock import DBusTestCase

bench = os.path.abspath(sys.argv[1])
runs = sys.argv[sys.argv.index("--runs") + 1] if "--runs" in sys.argv else "30"


def measure(inhibitor, bus_address):
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus_address)
    output = subprocess.run([bench, "--runs", runs, "--inhibitor", inhibitor], env=env, check=True,
                            capture_output=True, text=True).stdout
    return [json.loads(line) for line in output.splitlines() if line.startswith("{")]


def summary(samples, key):
    values = [s[key] for s in samples if s[key] >= 0]
    if not values:
        return "-"
    return f"{statistics.median(values):6.2f} ({min(values):.2f}-{max(values):.2f})"


def main():
    no_bus = "unix:path=/nonexistent/first-command-bench/system_bus_socket"
    DBusTestCase.start_system_bus()
    server, _ = DBusTestCase.spawn_server_template("logind", {}, stdout=subprocess.DEVNULL, system_bus=True)
    try:
        ways = [("no inhibitor", measure("none", no_bus)),
                ("logind lock (private bus)", measure("system", os.environ["DBUS_SYSTEM_BUS_ADDRESS"])),
                ("no system bus", measure("system", no_bus))]
    finally:
        server.terminate()
        server.wait()
        DBusTestCase.tearDownClass()

    print(f"{runs} runs each; ms from the controller's start, median (smallest-largest); load {os.getloadavg()[0]:.2f}")
    print(f"| {'way':27} | {'unit opened':22} | {'system answered':22} | {'identify received':22} |")
    print(f"|{'-' * 29}|{'-' * 24}|{'-' * 24}|{'-' * 24}|")
    for name, samples in ways:
        print(f"| {name:27} | {summary(samples, 'opened_ms'):22} | {summary(samples, 'answered_ms'):22} "
              f"| {summary(samples, 'identify_ms'):22} |")
        answers = sorted({s["answer"] for s in samples})
        print(f"|   answer: {'; '.join(answers) or '(none)'}")
    for name, samples in ways[1:2]:
        before = sum(1 for s in samples if 0 <= s["answered_ms"] <= s["identify_ms"])
        print(f"{name}: taken before identify in {before} of {len(samples)} runs")


if __name__ == "__main__":
    main()
