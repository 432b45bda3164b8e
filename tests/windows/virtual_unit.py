"""The virtual unit in a wine prefix (tests/windows/virtualhid): its driver installed by
its INF, its unit's side (VirtualUnitSide.exe, the simulated unit's bootloader model)
running in a process of its own, and the cfgmgr32 stand-in that the program's hidapi
needs under wine.

Wine 8.0's cfgmgr32 lacks CM_Get_Device_Interface_PropertyW and has
CM_Get_Device_Interface_ListW only as a stub, so hid_init of hidapi's Windows backend
fails there and the program lists no device at all. Real Windows has both calls. The
stand-in provides them for the program's process only: it replaces wine's placeholder in
the test prefix's system32 and is chosen by a DLL override in the program's environment
(PROGRAM_ENV); every other process of the prefix keeps wine's own.
"""

import os
import queue
import shutil
import subprocess
import sys
import threading

from wine_session import WAIT_SECONDS, windows_path

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from unit_report import read_report  # noqa: E402

PROGRAM_ENV = {"WINEDLLOVERRIDES": "mscoree,mshtml=;cfgmgr32=n"}


def install_cfgmgr32_standin(wine, virtualhid):
    system32 = os.path.join(wine.wine_env["WINEPREFIX"], "drive_c", "windows", "system32")
    shutil.copyfile(os.path.join(virtualhid, "cfgmgr32.dll"), os.path.join(system32, "cfgmgr32.dll"))


class VirtualUnit:
    """VirtualUnitSide.exe under wine, driven through its standard input. The simulated
    unit's settings are given as for the program variant with the unit linked in:
    VirtualUnit(wine, folder, version="5.1", delay_ms=2) sets TARROWIND_SIM_VERSION and
    TARROWIND_SIM_DELAY_MS; delay_range_ms="1-3" draws each answer's delay between the two
    (the unit's side does it, see VirtualUnitSide.cpp). The unit's report is written when
    it quits."""

    def __init__(self, wine, virtualhid, delay_range_ms=None, **simulated_unit):
        self.report = os.path.join(wine.folder, "unit-report.txt")
        if os.path.exists(self.report):
            os.remove(self.report)
        env = dict(wine.env, TARROWIND_SIM_REPORT=windows_path(self.report))
        env.update({f"TARROWIND_SIM_{key.upper()}": str(value) for key, value in simulated_unit.items()})
        if delay_range_ms:
            env["TARROWIND_VIRTUAL_UNIT_DELAY_RANGE_MS"] = delay_range_ms
        inf = windows_path(os.path.join(virtualhid, "TarrowindVirtualUnit.inf"))
        self.process = subprocess.Popen(["wine", os.path.join(virtualhid, "VirtualUnitSide.exe"), inf], env=env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        text=True, bufsize=1)
        self.events, self.seen = queue.Queue(), []
        threading.Thread(target=self._read_events, daemon=True).start()
        self.wait_for("ready", 2 * WAIT_SECONDS)

    def _read_events(self):
        for line in self.process.stdout:
            self.events.put(line.strip())
        self.events.put(None)

    def wait_for(self, event, timeout=WAIT_SECONDS):
        """Waits for the event; an error from the unit's side, or its end, fails."""
        try:
            while True:
                line = self.events.get(timeout=timeout)
                if line is None:
                    raise AssertionError(f"the unit's side ended (code {self.process.wait()}) before '{event}'; "
                                         f"it said {self.seen}")
                self.seen.append(line)
                if line.startswith("error"):
                    raise AssertionError(f"the unit's side: {line}")
                if line == event:
                    return
        except queue.Empty:
            raise AssertionError(f"the unit's side did not say '{event}' within {timeout} s; it said {self.seen}")

    def command(self, command, event):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        self.wait_for(event)

    def plug(self):
        self.command("plug", "plugged")

    def unplug(self):
        self.command("unplug", "unplugged")

    def quit(self):
        """Ends the unit's side, which removes the device; returns its report."""
        if self.process.poll() is None:
            self.process.stdin.write("quit\n")
            self.process.stdin.flush()
        code = self.process.wait(WAIT_SECONDS)
        while (line := self.events.get(timeout=WAIT_SECONDS)) is not None:
            self.seen.append(line)
        assert code == 0, f"the unit's side exited with code {code}; it said {self.seen}"
        return read_report(self.report)
