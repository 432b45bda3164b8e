"""The simulated unit's gate, for a program started with the unit in it: the unit holds its
answer to a chosen command until the test opens the gate, so that a state the program
passes through (a status, the progress, a lock held while programming) stays for as long
as the test looks at it. tests/simunit/README.md describes the gate.

The test steers the unit through a control file, and sees that the gate holds in the
unit's report file, which the unit writes when its gate shuts.
"""

import os
import sys
import time

from xsession import WAIT_SECONDS

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from unit_report import read_report  # noqa: E402


# How long the gate may hold a program command's answer while the test looks: the program
# sends the command again after 5 s, which the unit takes as the re-send it is, and gives
# up after 10 s, which would change what the test looks at.
PROGRAM_HOLD_SECONDS = 6
# How much further the gate shuts again when a look took longer than that.
PROGRAM_HOLD_STEP = 100


def program_commands(image_path):
    """How many program commands carry the image: two records each."""
    with open(image_path, "rb") as f:
        records = sum(1 for line in f if line.startswith(b":"))
    return (records + 1) // 2


class UnitGate:
    """points: TARROWIND_SIM_GATE's text, e.g. "code:2,code:3:1800", or None for a unit that
    is only plugged in and out. program_path gives a path as the program sees it (under
    wine, through its Z: drive)."""

    def __init__(self, folder, report, points, program_path=lambda path: path):
        self.report, self.points = report, points
        self.control = os.path.join(folder, "unit-control.txt")
        open(self.control, "w").close()
        self.environment = {"TARROWIND_SIM_CONTROL": program_path(self.control)}
        if points is not None:
            self.environment["TARROWIND_SIM_GATE"] = points
        self.reached = 0

    def counters(self):
        try:
            return read_report(self.report)[0]
        except FileNotFoundError:
            return {}

    def wait_until_holding(self, timeout=WAIT_SECONDS):
        """Waits until the gate holds at its next point; returns the unit's counters then."""
        self.reached += 1
        deadline = time.monotonic() + timeout
        while True:
            values = self.counters()
            if values.get("gate_holding") == "1" and int(values.get("gate_holds", 0)) == self.reached:
                return values
            if time.monotonic() > deadline:
                raise AssertionError(f"the unit's gate did not shut at point {self.reached} of '{self.points}' "
                                     f"within {timeout} s: {values.get('gate_holds', 'no report')} points reached")
            time.sleep(0.05)

    def hold_part_way(self, commands, first, look):
        """Holds the update while look(fraction) looks at the programming page: the gate's
        next point must be the first-th program command (of commands), and fraction is what
        the bar shows while its answer is held. look makes one attempt: it captures the
        window and judges the capture; it returns whether it saw what it looks for. If look
        has not seen it PROGRAM_HOLD_SECONDS into a hold, the gate shuts again
        PROGRAM_HOLD_STEP commands later and look tries there. No look starts after PROGRAM_HOLD_SECONDS, and a look judges a
        capture taken while the gate held. The gate stays shut once look has seen it."""
        command, attempts = first, 0
        while True:
            self.wait_until_holding()
            fraction = (command - 1) / commands
            deadline = time.monotonic() + PROGRAM_HOLD_SECONDS
            while time.monotonic() < deadline:
                attempts += 1
                if look(fraction):
                    return
            command += PROGRAM_HOLD_STEP
            if command >= commands:
                raise AssertionError(f"the programming page did not show as it should in {attempts} looks, "
                                     f"each hold of the update up to {PROGRAM_HOLD_SECONDS} s")
            self.send(f"next code:3:{command}")
            self.open()

    def step_through(self, stop):
        """While the gate holds at a program command: every 2 s until stop is set, lets 20 more
        through and holds again, so that the update goes on, slowly, far within the program's
        time-out (it sends a command again after 5 s)."""
        while not stop.wait(2):
            held = int(self.counters().get("frames_code_3", 0))
            if not held:
                return   # the program has gone
            self.send(f"next code:3:{held + 20}")
            self.open()
            self.wait_until_holding()

    def send(self, line):
        with open(self.control, "a") as f:
            f.write(line + "\n")

    def open(self):
        self.send("open")

    def unplug(self):
        self.send("unplug")

    def plug_in(self):
        self.send("plug_in")

    def plug_in_for_a_watch(self):
        """Plugs the unit in so that a watch for units plugged in anew, which the program
        may only now be starting, sees it arrive: the unit comes at the second listing from
        now, so the watch's first listing, if it has yet to come, still misses it."""
        self.send("plug_in_at_listing 2")
