#!/usr/bin/python3
"""Whole updates by the Windows program under wine, with the simulated unit linked in
place of hidapi (Tarrowind_simunit.exe), driven by clicks.

Usage: test_wine_update.py PROGRAM IMAGE_HEX SCREENSHOT_FOLDER SCENARIO

SCENARIO is one of:
  update-4.1, update-5.1   START (the unit is there, so the update starts by itself), the
                           whole update to the up-to-date page, CLOSE; the unit reports
                           that bootloader version and IMAGE_HEX is the image the program
                           holds for it
  several-reports          the same with an image whose frames need several output reports
  keyboard                 the whole update of a 4.1 unit with Return alone: START, NEXT
                           (no unit yet: the error page; the unit plugged in there starts
                           the update by itself) and CLOSE; the up-to-date page names the
                           model and release
  retry                    the unit does not answer at first: the error page, where it
                           stays listed and nothing starts by itself; RETRY, then the
                           update succeeds
  close-while-programming  the window closed in the middle of programming
  reasons                  the error page says why: two units listed, a unit that never
                           answers, and a unit that another copy of the program (a second
                           window, in the same wine session) is updating
  squatted-claim           whole updates while another process holds an object under the
                           name of the unit's claim, made first: the old claim's name in the
                           Global namespace, held; the claim's own name in the session's
                           namespace as a mutex that lets no one in, as one owned by another
                           account, and as an event. None keeps the unit from the program

The flash must hold exactly IMAGE_HEX's data. The programming page is read while the
simulated unit's gate holds its answer to the program command half way through the image
(TARROWIND_SIM_GATE, opened through the file TARROWIND_SIM_CONTROL names), so the update
cannot end between two screenshots. Screenshots of each page stay in SCREENSHOT_FOLDER,
named after the scenario. The calls of the sleep inhibitor are traced:
one request per update that opened the unit, taken before its first command and released
after its last, the window closed in the middle of programming included. The time per
command under wine is printed: it is not Windows' timing, but it shows the worker's pace.
"""

import os
import subprocess
import sys
import threading
import time

from wine_session import WAIT_SECONDS, WineRun, wait_for_exit, windows_path

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "window"))
from unit_gate import UnitGate, program_commands  # noqa: E402
from unit_report import read_report  # noqa: E402

program, image_path, screenshots, scenario = (os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]),
                                              os.path.abspath(sys.argv[3]), sys.argv[4])

# What only the simulated unit has in it; check_executable.py finds none of it in the release program.
SIMULATED_UNIT_MARKERS = (b"TARROWIND_SIM_", b"simulated-unit:04d8:f045")


def read_trace(path):
    with open(path) as f:
        return [dict(item.split("=") for item in line.split()) for line in f if line.strip()]


def flash_described_by(path):
    """(address, byte) pairs that the image's data records put into the flash."""
    flash, upper = {}, 0
    with open(path, "rb") as f:
        for line in f.read().decode("ascii").splitlines():
            if not line.startswith(":"):
                continue
            record = bytes.fromhex(line[1:])
            count, offset, kind = record[0], (record[1] << 8) | record[2], record[3]
            if kind == 4:
                upper = ((record[4] << 8) | record[5]) << 16
            elif kind == 2:
                upper = ((record[4] << 8) | record[5]) << 4
            elif kind == 0:
                for i in range(count):
                    flash[upper + offset + i] = record[4 + i]
    return flash


class Scenario:
    """The program under wine with the unit's gate at the program command half way through
    IMAGE_HEX."""

    def __init__(self, wine, name, folder=None, **simulated_unit):
        """folder: where the unit's report and gate files go (the wine session's folder)."""
        self.wine, self.name, self.shots = wine, name, 0
        folder = folder or wine.folder
        self.report = os.path.join(folder, "report.txt")
        self.sleep_trace = os.path.join(folder, "sleep-trace.txt")
        # An earlier program's say nothing about this one.
        for path in (self.report, self.sleep_trace):
            if os.path.exists(path):
                os.remove(path)
        self.commands = program_commands(image_path)
        self.half_way = self.commands // 2
        self.gate = UnitGate(folder, self.report, f"code:3:{self.half_way}", windows_path)
        env = {"TARROWIND_SIM_REPORT": windows_path(self.report), "TARROWIND_SIM_SLEEP_TRACE": windows_path(self.sleep_trace)}
        env.update(self.gate.environment)
        env.update({f"TARROWIND_SIM_{key.upper()}": str(value) for key, value in simulated_unit.items()})
        self.program = wine.start(program, screenshots, env)

    def wait_for_page(self, page, timeout=WAIT_SECONDS, also_reads=()):
        self.shots += 1
        self.program.wait_for_page(page, timeout, f"{self.name}-{self.shots:02d}-{page}", also_reads=also_reads)

    def wait_for_error_page(self, cause, timeout=WAIT_SECONDS):
        """The connection problem page, with the reason and where the log is below its text."""
        self.wait_for_page("connection-problem", timeout, self.wine.error_page_reads(cause))
        print(f"{self.name}: the error page says why: {self.name}-{self.shots:02d}-connection-problem.png")

    def hold_programming(self):
        """The programming page half way, held by the gate while it is looked at (further on
        if a look takes too long there), with the bar at the fraction of the commands before
        the held one; the gate stays shut."""
        self.shots += 1
        label = f"{self.name}-{self.shots:02d}-programming"
        problems = []

        def look(fraction):
            problems[:] = self.program.page_problems("programming", label, fraction)
            return not problems

        try:
            self.gate.hold_part_way(self.commands, self.half_way, look)
        except AssertionError as e:
            raise AssertionError(f"{self.name}: {e}: " + "; ".join(problems)) from None

    def go_to_connecting(self, then=None):
        """START: with the unit there, the instructions page starts the update by itself.
        With then, the unit being away (or not alone), the instructions page is waited for
        and then does that: NEXT ("next"), or a call that plugs the unit in."""
        self.wait_for_page("welcome")
        self.program.click_main_button()
        if then is None:
            return
        self.wait_for_page("instructions")
        if then == "next":
            self.program.click_main_button()
        else:
            then()

    def exit_code(self, timeout=WAIT_SECONDS):
        code = wait_for_exit(self.program.process, timeout)
        output = self.program.process.stdout.read()
        assert code == 0, f"{self.name}: exit code {code}\n{output}"

    def expect_update(self, several_reports=False, updates=1):
        """updates: how many updates opened the unit, the last of them whole."""
        values, flash = read_report(self.report)
        expected = flash_described_by(image_path)
        assert values["start_requests"] == "1", f"{self.name}: {values['start_requests']} start requests"
        assert values["open_handles"] == "0", f"{self.name}: the device was left open"
        assert values["exit_with_open_handles"] == "0", f"{self.name}: hid_exit with a handle still open"
        errors = sum(int(values[key]) for key in ("bad_crc_frames", "malformed_frames", "bad_checksum_records",
                                                  "bad_program_payloads", "oversize_writes"))
        assert errors == 0, f"{self.name}: {errors} frames or writes the unit refused"
        assert flash == expected, (f"{self.name}: flash differs from the image: {len(flash)} bytes programmed, "
                                   f"{len(expected)} expected, {len(set(flash.items()) ^ set(expected.items()))} differ")
        if several_reports:
            assert int(values.get("frames_over_several_reports", 0)) > 0, \
                f"{self.name}: no frame took more than one report: {values.get('max_reports_per_frame')}"
        self.expect_kept_awake(values, updates)
        return values

    def expect_kept_awake(self, values, updates=1):
        """One request to keep the computer awake for each update that opened the unit (the
        last one judged): made once the unit was open and before the first command, ended
        after the last command. Wine has no power requests (PowerCreateRequest fails there), so there it is
        the worker thread's execution state. Prints the time per command between the two."""
        trace = read_trace(self.sleep_trace)
        calls = [line["call"] for line in trace]
        assert calls in (["take", "release"] * updates, ["keep_thread", "stop_keeping_thread"] * updates), \
            f"{self.name}: sleep inhibitor calls {trace}"
        taken, released = trace[-2:]
        assert taken["succeeded"] == "1" and released["succeeded"] == "1", f"{self.name}: the system refused: {trace}"
        assert taken["open_handles"] == "1", f"{self.name}: asked for with {taken['open_handles']} open devices"
        # The unit counts commands from its start: the last update's come after the earlier ones'.
        commands_before = trace[-3]["commands"] if updates > 1 else "0"
        assert taken["commands"] == commands_before, f"{self.name}: taken only after {taken['commands']} commands"
        assert released["start_requests"] == values["start_requests"], f"{self.name}: released before the last command"
        assert released["programs"] == values["programs"], f"{self.name}: released in the middle of programming"

        # Less the time the gate held the update.
        seconds = (float(released["time_ms"]) - float(taken["time_ms"]) - float(values.get("gate_held_ms", 0))) / 1000
        commands = int(released["commands"]) - int(commands_before)
        print(f"{self.name}: kept awake by {'a power request' if calls[0] == 'take' else 'the worker thread'}; "
              f"{commands} commands in {seconds:.2f} s: {1000 * seconds / max(commands, 1):.2f} ms per command")


#==============================================================================
# A real unit answers after about a millisecond.
ANSWER_DELAY_MS = 1


def update(wine, version, several_reports=False):
    whole_update(Scenario(wine, scenario, version=version, delay_ms=ANSWER_DELAY_MS), several_reports)


def whole_update(run, several_reports=False):
    """The update through its pages, held once while programming, to the end: exact."""
    run.go_to_connecting()
    run.hold_programming()
    run.gate.open()
    run.wait_for_page("up-to-date", 300)
    run.program.click_main_button()
    run.exit_code()
    run.expect_update(several_reports)


def keyboard(wine):
    run = Scenario(wine, scenario, version="4.1", delay_ms=ANSWER_DELAY_MS, absent=1)
    run.wait_for_page("welcome")
    run.program.press("Return")
    run.wait_for_page("instructions")
    run.program.press("Return")
    run.wait_for_error_page("no-unit")
    run.gate.plug_in_for_a_watch()
    run.hold_programming()
    run.gate.open()
    run.wait_for_page("up-to-date", 300, also_reads=("Kiv Compressor: firmware 1.81 installed",))
    run.program.press("Return")
    run.exit_code()
    run.expect_update()


def retry(wine):
    # Identify goes 30 times before the update gives up; the 31st is RETRY's.
    run = Scenario(wine, scenario, delay_ms=ANSWER_DELAY_MS, lose="first:30")
    run.go_to_connecting()
    run.wait_for_error_page("silent", 3 * WAIT_SECONDS)
    run.program.click_main_button()
    run.hold_programming()
    run.gate.open()
    run.wait_for_page("up-to-date", 300)
    run.program.click_main_button()
    run.exit_code()
    run.expect_update(updates=2)
    with open(wine.program_logs()[-1], encoding="utf-8") as f:
        log = f.read()
    # Only the first update started by itself: RETRY started the second.
    assert log.count("Unit plugged in: the update starts by itself") == 1, f"retry: the program's log:\n{log}"


def close_while_programming(wine):
    # The gate holds the update half way until the program has ended.
    run = Scenario(wine, scenario, delay_ms=ANSWER_DELAY_MS)
    run.go_to_connecting()
    run.hold_programming()

    clicked = time.time()
    run.program.close_window()
    wait_for_exit(run.program.process)
    ended = time.time()
    run.exit_code()
    # The unit writes its report when the device is closed.
    print(f"{scenario}: after the click on the close button the device was closed in "
          f"{os.path.getmtime(run.report) - clicked:.2f} s, and the process ended in {ended - clicked:.2f} s")

    values, _ = read_report(run.report)
    assert int(values["programs"]) > 0 and values["start_requests"] == "0", \
        f"{scenario}: not closed in the middle of programming: {values['programs']} program commands, " \
        f"{values['start_requests']} start requests"
    assert values["open_handles"] == "0", f"{scenario}: the device was left open"
    assert values["exit_with_open_handles"] == "0", f"{scenario}: hid_exit with a handle still open"
    run.expect_kept_awake(values)


def reasons(wine):
    # Two units start nothing by themselves: NEXT does.
    for cause, unit, then in (("two-units", {"second_unit": 1}, "next"), ("silent", {"silent_after": 0}, None)):
        run = Scenario(wine, f"{scenario}-{cause}", delay_ms=ANSWER_DELAY_MS, **unit)
        run.go_to_connecting(then)
        run.wait_for_error_page(cause, 3 * WAIT_SECONDS)
        run.program.close_window()
        run.exit_code()
        values, _ = read_report(run.report)
        assert values["erases"] == "0", f"{run.name}: {values['erases']} erases"

    # Two programs, each with a simulated unit of its own at the same path: the first is
    # held half way through the image while the second tries.
    path = f"simulated-unit:04d8:f045/{os.path.basename(wine.folder)}"
    first = Scenario(wine, f"{scenario}-updating", delay_ms=ANSWER_DELAY_MS, path=path)
    first.go_to_connecting()
    first.hold_programming()
    # The first goes on updating, slowly, while the second tries.
    stop_stepping = threading.Event()
    stepper = threading.Thread(target=first.gate.step_through, args=(stop_stepping,), daemon=True)
    stepper.start()
    second_folder = os.path.join(wine.folder, "second")
    os.makedirs(second_folder, exist_ok=True)
    second = Scenario(wine, f"{scenario}-in-use", second_folder, delay_ms=ANSWER_DELAY_MS, path=path)
    # The unit is claimed by the first: the second's instructions page leaves it alone.
    second.go_to_connecting("next")
    second.wait_for_error_page("in-use")
    second.program.close_window()
    second.exit_code()
    values, _ = read_report(second.report)
    assert values["writes"] == "0" and values["open_calls"] == "0", f"{second.name}: it reached the unit: {values}"

    stop_stepping.set()
    stepper.join()
    first.gate.open()
    first.wait_for_page("up-to-date", 300)
    first.program.click_main_button()
    first.exit_code()
    first.expect_update()


def claim_name(path):
    """The name of the program's claim on the unit at that path: its hash, of the path in
    lower case, as Windows spells a path in either case."""
    value = 0
    for character in path.lower():
        value = (101 * value + ord(character)) % (1 << 64)
    return f"Tarrowind-unit-{value:016x}"


class Squatter:
    """Another process (claim_squatter.exe, beside the program) that has made an object of
    that kind under that name, until closed."""

    def __init__(self, wine, kind, name):
        squatter = os.path.join(os.path.dirname(program), "claim_squatter.exe")
        self.process = subprocess.Popen(["wine", squatter, kind, name], env=wine.env, text=True,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        said = self.process.stdout.readline().strip()
        assert said == "held", f"claim_squatter.exe {kind} {name}: {said}"

    def close(self):
        self.process.stdin.close()
        wait_for_exit(self.process)


def squatted_claim(wine):
    # Wine runs every process as one user, so no other user's process can be made: objects
    # that the program cannot take as its own stand in for one. The old claim, a held mutex
    # in the Global namespace, kept the unit "in use" from every copy.
    path = f"simulated-unit:04d8:f045/{os.path.basename(wine.folder)}"
    name = claim_name(path)
    squats = {
        "old-name-and-closed": [("held-mutex", "Global\\" + name), ("closed-mutex", "Local\\" + name)],
        "foreign-owner": [("foreign-owner", "Local\\" + name)],
        "event": [("event", "Local\\" + name)],
    }
    for label, objects in squats.items():
        squatters = [Squatter(wine, kind, object_name) for kind, object_name in objects]
        run = Scenario(wine, f"{scenario}-{label}", delay_ms=ANSWER_DELAY_MS, path=path)
        whole_update(run)
        for squatter in squatters:
            squatter.close()
        print(f"{run.name}: updated")


def main():
    with open(program, "rb") as f:
        contents = f.read()
    for marker in SIMULATED_UNIT_MARKERS:
        assert marker in contents, f"{program} holds no {marker}: check_executable.py's check would prove nothing"

    scenarios = {
        "update-4.1": lambda wine: update(wine, "4.1"),
        "update-5.1": lambda wine: update(wine, "5.1"),
        "several-reports": lambda wine: update(wine, "4.1", several_reports=True),
        "keyboard": keyboard,
        "retry": retry,
        "close-while-programming": close_while_programming,
        "reasons": reasons,
        "squatted-claim": squatted_claim,
    }
    os.makedirs(screenshots, exist_ok=True)
    for old in os.listdir(screenshots):
        if old.startswith(scenario + "-"):
            os.remove(os.path.join(screenshots, old))

    with WineRun() as wine:
        scenarios[scenario](wine)

    print(f"{scenario}: 1 passed, 0 failed; screenshots in {screenshots}")


if __name__ == "__main__":
    main()
