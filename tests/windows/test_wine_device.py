#!/usr/bin/python3
"""Whole updates by the release program, Tarrowind.exe unchanged, under wine through
Windows' HID stack: hidapi's Windows backend (with the cfgmgr32 stand-in that wine needs,
see virtual_unit.py) talks to the virtual unit's HID device, whose unit's side runs the
simulated unit's bootloader model in a process of its own. Driven by clicks.

Usage: test_wine_device.py PROGRAM VIRTUALHID_FOLDER SOURCE_FOLDER SCREENSHOT_FOLDER SCENARIO...

The scenarios run one after the other in one wine prefix:
  update-4.1, update-5.1   START (the unit is there, so the update starts by itself), the
                           whole update to the up-to-date page, CLOSE; the flash must hold
                           exactly what python3-intelhex decodes from the image the program
                           holds for that bootloader version
  plugged-in               the unit plugged in while the instructions page shows: the system's
                           notice of it reaches the program, the update starts by itself,
                           with no NEXT, and programs the image exactly
  retry                    no unit at first: NEXT, and the error page says why; the unit
                           plugged in there starts the update by itself, the notice seen too
  silent                   the unit stops answering in the middle of programming: the
                           connection problem page
  unplug                   the unit leaves in the middle of programming and its device is
                           removed: the update ends because the device went, the program's
                           own log has the connection problem page soon after the failed
                           reads, the page says why, and the program idles there (the
                           figures are printed)
  wrong-version            a unit with bootloader 4.2: the connection problem page names
                           the version
  late-answer              the answer to a program command comes after it was sent again
                           and waits, stale, behind the answer to the re-send; the update
                           must still program the whole image
  lost-after-late-answer   a unit that answers in order answers a program command after it
                           was sent again, then loses the command after the two copies on
                           its way in: the copy's answer must not pass for the lost
                           command's, and the update must program the whole image
  close-while-programming  the window closed in the middle of programming

Each update prints its time and time per command as the unit's side saw them (Windows'
HID stack under wine is not Windows', nor is its overhead).
"""

import os
import sys
import time

from intelhex import IntelHex

from virtual_unit import PROGRAM_ENV, VirtualUnit, install_cfgmgr32_standin
from wine_session import WAIT_SECONDS, WineRun, wait_for_exit
from program_log import check_ended_by_unplug  # noqa: E402  (tests/common, on the path by wine_session)

# The program, the virtual unit's folder, the source tree and the screenshots' folder: from
# the command line, or given by a script that runs updates with this one's helpers
# (bench/wine_bench.py).
program = virtualhid = sources = screenshots = None


def use_paths(program_path, virtualhid_folder, source_folder, screenshot_folder):
    global program, virtualhid, sources, screenshots
    program, virtualhid, sources, screenshots = (os.path.abspath(path) for path in
                                                 (program_path, virtualhid_folder, source_folder, screenshot_folder))

IMAGES = {"4.1": "resources/QV_KivC_firmware_1_81.hex", "5.1": "resources/QV_OC_firmware_1_91.hex"}

# The answer delay of the wine tests with the unit linked in, so that the two compare.
ANSWER_DELAY_MS = 2

# Long enough for the program to give up on a unit that does not answer: its attempts and
# time-outs take about 10 s for a program command.
GIVE_UP_SECONDS = 3 * WAIT_SECONDS

def flash_of_image(version):
    image = IntelHex(os.path.join(sources, IMAGES[version]))
    return {address: image[address] for address in image.addresses()}


def check_update(name, values, flash, version):
    """Fails unless the unit's report and flash are those of one whole update with the
    image for that bootloader version."""
    expected = flash_of_image(version)
    assert values["version"] == version, f"{name}: the unit was {values['version']}"
    assert values["start_requests"] == "1", f"{name}: {values['start_requests']} start requests"
    errors = sum(int(values[key]) for key in ("bad_crc_frames", "malformed_frames", "bad_checksum_records",
                                              "bad_program_payloads", "oversize_writes"))
    assert errors == 0, f"{name}: {errors} frames or writes the unit refused"
    differing = len(set(flash.items()) ^ set(expected.items()))
    assert flash == expected, (f"{name}: flash differs from the image: {len(flash)} bytes programmed, "
                               f"{len(expected)} expected, {differing} differ")


def cpu_seconds(pid):
    """User and system CPU time of the process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Run:
    def __init__(self, wine, name, **simulated_unit):
        self.wine, self.name, self.shots = wine, name, 0
        self.unit = VirtualUnit(wine, virtualhid, **simulated_unit)
        self.program = wine.start(program, screenshots, PROGRAM_ENV)

    def wait_for_page(self, page, timeout=WAIT_SECONDS, also_reads=()):
        self.shots += 1
        self.program.wait_for_page(page, timeout, f"device-{self.name}-{self.shots:02d}-{page}", also_reads=also_reads)

    def wait_for_error_page(self, cause, timeout=WAIT_SECONDS):
        """The connection problem page, with the reason and where the log is below its text."""
        self.wait_for_page("connection-problem", timeout, self.wine.error_page_reads(cause))
        print(f"{self.name}: the error page says why: device-{self.name}-{self.shots:02d}-connection-problem.png")

    def go_to_connecting(self, then=None):
        """START: with the unit there, the instructions page starts the update by itself.
        With then, the unit being away, the instructions page is waited for and then does
        that: NEXT ("next"), or a call that plugs the unit in."""
        self.wait_for_page("welcome")
        self.program.click_main_button()
        if then is None:
            return
        self.wait_for_page("instructions")
        if then == "next":
            self.program.click_main_button()
        else:
            then()

    def close_with_button(self):
        self.program.click_main_button()
        self.expect_exit()

    def expect_exit(self, timeout=WAIT_SECONDS):
        try:
            code = wait_for_exit(self.program.process, timeout)
        except AssertionError as e:
            # Where it stands: whether the window is still there, and how far the program's
            # own log got.
            shot = os.path.join(screenshots, f"device-{self.name}-not-ended.png")
            self.program.x.screenshot(shot)
            log = "\n".join(self.program_log_lines(""))[-3000:]
            raise AssertionError(f"{self.name}: {e}; {self.program.x.process_state(self.program.process.pid)}; "
                                 f"screenshot {shot}; the program's log ends:\n{log}") from None
        assert code == 0, f"{self.name}: exit code {code}\n{output_so_far(self.program.process)}"

    def finish_unit(self):
        values, flash = self.unit.quit()
        relayed = dict(item.split("=") for item in self.unit.seen[-1].split()[1:])
        return values, flash, relayed

    def expect_update(self, version):
        values, flash, relayed = self.finish_unit()
        check_update(self.name, values, flash, version)

        commands = int(values["commands"])
        seconds = float(relayed["first_to_last_output_ms"]) / 1000
        print(f"{self.name}: {commands} commands in {seconds:.2f} s through the HID stack: "
              f"{1000 * seconds / max(commands - 1, 1):.2f} ms per command "
              f"({relayed['output_reports']} output and {relayed['input_reports']} input reports); "
              f"the program's log: {self.program_log_ending()}")
        return values

    def program_log_lines(self, *mentioning):
        """The lines of the program's own log of the run that mention any of the texts."""
        logs = self.wine.program_logs()
        if not logs:
            return []
        with open(logs[-1], encoding="utf-8") as f:
            return [line.rstrip() for line in f if any(text in line for text in mentioning)]

    def wait_for_log_line(self, text, timeout=WAIT_SECONDS):
        """The whole log of the run once a line mentions the text: the program writes its log
        a few times a second, so a line can follow what it logs by a moment."""
        def lines_once_written():
            lines = self.program_log_lines("")
            return lines if any(text in line for line in lines) else None

        return self.program.x.wait_for(lines_once_written, timeout,
                                       lambda: f"{self.name}: no '{text}' in the program's log; it ends:\n" +
                                               "\n".join(self.program_log_lines("")[-20:]))

    def program_log_ending(self):
        """How the program's own log of the run says the update ended."""
        endings = self.program_log_lines("Update succeeded", "Update failed")
        return endings[-1].split("  ", 1)[-1].strip() if endings else "no ending"



#==============================================================================
def update(wine, version):
    run = Run(wine, f"update-{version}", version=version, delay_ms=ANSWER_DELAY_MS)
    run.go_to_connecting()
    run.wait_for_page("programming")
    run.wait_for_page("up-to-date", 300)
    run.close_with_button()
    run.expect_update(version)


def output_so_far(process):
    """What the program has written, without waiting for its pipe to close: a wine process
    that the program's session started (the host of a device plugged in meanwhile) can keep
    the pipe open long after the program has ended."""
    os.set_blocking(process.stdout.fileno(), False)
    try:
        return process.stdout.read() or ""
    except (BlockingIOError, TypeError):
        return ""


def plugged_in(wine):
    run = Run(wine, "plugged-in", absent=1, delay_ms=ANSWER_DELAY_MS)
    run.go_to_connecting(run.unit.plug)
    run.wait_for_page("programming")
    run.wait_for_page("up-to-date", 300)
    run.close_with_button()
    run.expect_update("4.1")
    expect_started_by_itself(run, "Page shown: instructions")


def retry(wine):
    run = Run(wine, "retry", absent=1, delay_ms=ANSWER_DELAY_MS)
    run.go_to_connecting("next")
    run.wait_for_error_page("no-unit")
    run.unit.plug()
    run.wait_for_page("programming")
    run.wait_for_page("up-to-date", 300)
    run.close_with_button()
    run.expect_update("4.1")
    expect_started_by_itself(run, "Page shown: connection problem")


def expect_started_by_itself(run, page):
    """The program's log: the update started by itself on that page, once, and the system's
    notice of the unit plugged in reached the program there (Windows' WM_DEVICECHANGE, as
    wine's plug and play service sends it). The watch lists on such a notice at once, so the
    notice usually comes first; a slow listing may find the unit a moment before it does."""
    log = run.program_log_lines("")
    started = [i for i, line in enumerate(log) if "Unit plugged in: the update starts by itself" in line]
    shown = [i for i, line in enumerate(log) if page in line]
    assert len(started) == 1 and shown and shown[0] < started[0], \
        f"{run.name}: the update did not start by itself on the page ({page}):\n" + "\n".join(log)
    noticed = [i for i, line in enumerate(log) if "The system reports a device plugged in or out" in line and i > shown[0]]
    assert noticed, f"{run.name}: no notice of the unit plugged in reached the program:\n" + "\n".join(log)
    print(f"{run.name}: {log[noticed[0]].strip()}")
    print(f"{run.name}: {log[started[0]].strip()}")


def silent(wine):
    run = Run(wine, "silent", delay_ms=ANSWER_DELAY_MS, silent_after=40)
    run.go_to_connecting()
    run.wait_for_page("connection-problem", GIVE_UP_SECONDS)
    run.program.close_window()
    run.expect_exit()
    values, _, _ = run.finish_unit()
    assert int(values["ignored_commands"]) > 0, f"silent: the program sent nothing after the unit went silent"
    assert values["start_requests"] == "0", "silent: the update went on"


def unplug(wine):
    """The unit leaves in the middle of programming: reads fail at once from then on, which
    ends the update; the program must neither wait out the time-outs nor spin."""
    run = Run(wine, "unplug", delay_ms=ANSWER_DELAY_MS, unplug_after=40)
    run.go_to_connecting()
    run.unit.wait_for("left", GIVE_UP_SECONDS)
    left = time.time()
    cpu_at_leaving = cpu_seconds(run.program.process.pid)

    # Seen from outside, the page's latency is mostly wine's device removal and the
    # screenshots, which a busy machine stretches to many seconds: this bound only tells a
    # page that never comes. How soon it comes is the program's own log's to say.
    run.wait_for_page("connection-problem", GIVE_UP_SECONDS)
    shown = time.time()
    cpu_at_page = cpu_seconds(run.program.process.pid)
    time.sleep(5)
    cpu_on_page = (cpu_seconds(run.program.process.pid) - cpu_at_page) / 5
    print(f"unplug: the connection problem page {shown - left:.1f} s after the device was removed "
          f"(CPU {cpu_at_page - cpu_at_leaving:.1f} s meanwhile); on that page the program uses "
          f"{100 * cpu_on_page:.0f} % of a core")

    log = run.wait_for_log_line("Page shown: connection problem")
    for line in log:
        if any(text in line for text in ("Re-sent", "Reads from the device", "device is gone", "No response to",
                                         "Update failed", "Page shown: connection")):
            print(f"unplug: the program's log: {line}")
    check_ended_by_unplug(log, "unplug")
    # A worker that spins on the failed reads takes a whole core.
    assert cpu_on_page < 0.25, f"unplug: {100 * cpu_on_page:.0f} % of a core on the connection problem page"
    run.wait_for_error_page("unplugged")

    run.program.close_window()
    run.expect_exit()
    run.finish_unit()


def wrong_version(wine):
    """A bootloader version without an image: nothing is erased, and the page names the version."""
    run = Run(wine, "wrong-version", version="4.2", delay_ms=ANSWER_DELAY_MS)
    run.go_to_connecting()
    run.wait_for_error_page("wrong-version")
    run.program.close_window()
    run.expect_exit()
    values, _, _ = run.finish_unit()
    assert values["erases"] == "0", f"wrong-version: {values['erases']} erases"


def late_answer(wine):
    """The answer to one program command comes after the program has sent it again, so that
    it waits, stale, in the handle's input buffers behind the answer to the re-send: the
    update must still program the whole image."""
    run = Run(wine, "late-answer", delay_ms=ANSWER_DELAY_MS, command_delay="40:5500")
    run.go_to_connecting()
    run.wait_for_page("programming")
    run.wait_for_page("up-to-date", 300)
    run.close_with_button()
    values = run.expect_update("4.1")
    assert int(values["flash_overwrites"]) > 0, "late-answer: the program did not send the late command again"


def lost_after_late_answer(wine):
    run = Run(wine, "lost-after-late-answer", delay_ms=ANSWER_DELAY_MS, in_order=1, command_delay="40:5500",
              lose_command="cmd:42")
    run.go_to_connecting()
    run.wait_for_page("programming")
    run.wait_for_page("up-to-date", 300)
    run.close_with_button()
    values = run.expect_update("4.1")
    assert values["lost_commands"] == "1", f"lost-after-late-answer: {values['lost_commands']} commands lost"
    confirmations = run.program_log_lines("identify confirms before")
    assert confirmations, "lost-after-late-answer: the program did not confirm after the re-send"


def close_while_programming(wine):
    # Slower answers, so that the update is still running when the window closes.
    run = Run(wine, "close-while-programming", delay_ms=5)
    run.go_to_connecting()
    run.wait_for_page("programming")
    clicked = time.time()
    run.program.close_window()
    run.expect_exit()
    print(f"close-while-programming: the process ended {time.time() - clicked:.2f} s after the click")

    values, _, _ = run.finish_unit()
    assert int(values["programs"]) > 0 and values["start_requests"] == "0", \
        f"not closed in the middle of programming: {values['programs']} program commands, " \
        f"{values['start_requests']} start requests"


SCENARIOS = {
    "update-4.1": lambda wine: update(wine, "4.1"),
    "update-5.1": lambda wine: update(wine, "5.1"),
    "plugged-in": plugged_in,
    "retry": retry,
    "silent": silent,
    "unplug": unplug,
    "wrong-version": wrong_version,
    "late-answer": late_answer,
    "lost-after-late-answer": lost_after_late_answer,
    "close-while-programming": close_while_programming,
}


def main():
    use_paths(*sys.argv[1:5])
    scenarios = sys.argv[5:]
    unknown = [name for name in scenarios if name not in SCENARIOS]
    assert scenarios and not unknown, f"scenarios: {' '.join(SCENARIOS)}; unknown: {unknown}"
    os.makedirs(screenshots, exist_ok=True)
    for old in os.listdir(screenshots):
        if old.startswith(tuple(f"device-{name}-" for name in scenarios)):
            os.remove(os.path.join(screenshots, old))

    started = time.time()
    with WineRun() as wine:
        install_cfgmgr32_standin(wine, virtualhid)
        print(f"prefix made in {time.time() - started:.1f} s")
        for name in scenarios:
            scenario_started = time.time()
            SCENARIOS[name](wine)
            print(f"{name}: passed in {time.time() - scenario_started:.1f} s")

    print(f"{len(scenarios)} passed in {time.time() - started:.1f} s; screenshots in {screenshots}")


if __name__ == "__main__":
    main()
