"""The unchanged program in real windows, driven by the mouse and keyboard, with the
simulated unit preloaded in place of hidapi.

    test_update_end_to_end.py PROGRAM SIMUNIT_LIBRARY RESOURCES_DIR SCREENSHOT_DIR SCENARIO

SCENARIO is one of: whole_update, plugged_in, plugged_in_after_failure, keyboard, retry,
changelog, silent_unit, late_last_answers, lost_after_late_answer, compiled_image, keeps_awake,
unplugged, failure_reasons, two_copies, damaged_image (compiled_image and damaged_image with a
variant of the program and its resources). The program gets no system bus unless the scenario runs one (keeps_awake runs
its own with a logind stand-in from python3-dbusmock): without one, updates go on
unchanged. Screenshots of every page go to SCREENSHOT_DIR, named after
the scenario, for a reviewer to look at.

The instructions page starts the update by itself once the unit is there, so a unit present
from the start is updated after START alone; the scenarios that press NEXT keep the unit
away while the instructions page shows, and those that plug it in on a page look at the page
first.

Every check of the window waits, with a generous bound, until what it looks for holds. A
state that the program only passes through (a status, the programming page part-way, the
sleep lock held while programming) is held by the simulated unit's gate while it is
checked: the unit keeps its answer to a chosen command back until the test opens the gate.
"""

import os
import re
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor, TimeoutError

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "window"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from error_reasons import REASONS, reads_as, where_the_log_is  # noqa: E402
from program_log import check_ended_by_unplug  # noqa: E402
from unit_gate import UnitGate, program_commands  # noqa: E402
from unit_report import read_report  # noqa: E402
from wizard_window import MAIN_BUTTON, WizardWindow  # noqa: E402
from xsession import WAIT_SECONDS, XSession, wait_for_exit  # noqa: E402

program, simunit_library, resources_dir, screenshot_dir, scenario = sys.argv[1:6]

CHANGELOG_BUTTON = (565, 380)                  # right of where an open changelog window reaches
CHANGELOG_CLOSE_BUTTON = (245, 315)
CHANGELOG_MODEL_BUTTONS = ((130, 23), (370, 23))   # the models' buttons, in the order offered
CHANGELOG_TEXT = (10, 42, 480, 238)
# Inside each button's left edge, where the focus ring runs: white with the ring, the button's shade without.
FOCUS_RING_PROBES = {"main": (227, 373), "changelog": (452, 373)}
FOCUS_RING = 0xFFFFFF
INSTALLED = {"4.1": "Kiv Compressor: firmware 1.81 installed", "5.1": "Orvanelle Compressor: firmware 1.91 installed"}
READ_AREA = (50, 125, 500, 230)                # the title and the text box, down to the buttons

# What the screenshot of each page must read, by OCR, below the title: the page's text, or
# one of the statuses that the controller shows on it.
TITLE = "QUORVELLINE COMPRESSOR FIRMWARE UPDATER"
STATUSES = ["Connecting...", "Device connected", "Checking device...", "Erasing...", "Programming...",
            "Not a valid hex file.", "There was no response from device"]
PAGE_TEXTS = {
    "welcome": ["Welcome to the Quorvelline Compressor firmware updater. \nPlease follow instrucions bellow:\n\n"
                "1. Turn on Quorvelline Compressor.\n2. Connect Quorvelline Compressor\nto the computer with the USB cable.\n"
                "3. Be sure that you have only one Compressor\nconnected to the computer.\n4. Click \"START\" button.\n"],
    "instructions": ["Compressor firmware update:\nPlease follow instrucions bellow:\n\n"
                     "For Kiv compressor select \"F/W UPDATE\" by turning SET knob\nPress ENGAGE and SET knob simultaneously\n\n"
                     "For Orvanelle Compressor go to MENU, SETUP and click FIRMWARE UPDATE\n\n"
                     "Update should start automaticly. If not, click \"NEXT\" button.\n"],
    "connection-problem": ["There is problem with connection:\nPlease try again to follow instrucions below:\n\n"
                           "For Kiv compressor select \"F/W UPDATE\" by turning SET knob\nPress ENGAGE and SET knob simultaneously\n\n"
                           "For Orvanelle Compressor go to MENU, SETUP and click FIRMWARE UPDATE\n\n"
                           "Update should start automaticly. If not, click \"NEXT\" button.\n"],
    "up-to-date": ["Your Quorvelline Compressor is up-to-date!\n"
                   "All you need is to close update app and to restart Compressor."],
    "connecting": STATUSES,
    "connecting-again": STATUSES,
    "checking-device": ["Checking device..."],
    "erasing": ["Erasing..."],
    "programming": ["Programming..."],
}

UPDATE_TIMEOUT = 180


class Wizard(WizardWindow):
    """The program's main window, seen from outside, with screenshots read by OCR."""

    def __init__(self, x, process, name, gate=None):
        super().__init__(x, process, name)
        self.gate, self.shots = gate, 0

    def screenshot_path(self, label):
        self.shots += 1
        return os.path.join(screenshot_dir, f"{self.name}-{self.shots:02d}-{label}.png")

    def screenshot(self, label, whole_screen=False):
        path = self.screenshot_path(label)
        self.x.screenshot(path, None if whole_screen else self.window)
        if label in PAGE_TEXTS and not whole_screen:
            self.expect_legible(path, PAGE_TEXTS[label])
        return path

    def reads(self, path, label):
        """Whether the screenshot reads as the page of that label, by OCR (one attempt)."""
        seen = read_page(path)
        return any(seen.startswith(normalised(f"{TITLE} {text}")) for text in PAGE_TEXTS[label])

    def expect_reason(self, cause, log_name):
        """The error page, read by OCR: its own text, then the line with the cause's reason,
        then where the run's log is (its file name, in the folder); another screenshot
        while one catches the window in the middle of a repaint."""
        path = self.screenshot("connection-problem")
        reason, where = normalised(REASONS[cause]), where_the_log_is(log_name)
        deadline = time.monotonic() + WAIT_SECONDS
        while True:
            seen = read_page(path)
            if reason in seen and reads_as(seen, where):
                return path
            if time.monotonic() > deadline:
                raise AssertionError(f"{self.name}: {os.path.basename(path)} reads '{seen}', without "
                                     f"'{reason}' and '{where}' (waited {WAIT_SECONDS} s)")
            time.sleep(0.5)
            self.x.screenshot(path, self.window)

    def expect_legible(self, path, texts):
        """The title, then one of the texts, read by OCR; another screenshot while one
        catches the window in the middle of a repaint."""
        expected = [normalised(f"{TITLE} {text}") for text in texts]
        deadline = time.monotonic() + WAIT_SECONDS
        while True:
            seen = read_page(path)
            if any(seen.startswith(e) for e in expected):
                return
            if time.monotonic() > deadline:
                raise AssertionError(f"{self.name}: {os.path.basename(path)} reads '{seen}' (waited {WAIT_SECONDS} s)")
            time.sleep(0.5)
            self.x.screenshot(path, self.window)


def normalised(text):
    return " ".join(text.split())


def read_changelog(path):
    """The changelog window's text, by OCR: dark text on white, doubled in size."""
    x, y, w, h = CHANGELOG_TEXT
    prepared = subprocess.run(["/usr/bin/convert", path, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-colorspace", "Gray",
                               "-resize", "200%", "png:-"], check=True, capture_output=True).stdout
    result = subprocess.run(["tesseract", "-", "-", "--psm", "6"], input=prepared, capture_output=True, check=True)
    return normalised(result.stdout.decode(errors="replace"))


def read_page(path):
    """Title and page text in a window screenshot, by OCR: grey, inverted (dark text on
    light reads best) and doubled in size."""
    x, y, w, h = READ_AREA
    prepared = subprocess.run(["/usr/bin/convert", path, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-colorspace", "Gray",
                               "-negate", "-resize", "200%", "png:-"], check=True, capture_output=True).stdout
    result = subprocess.run(["tesseract", "-", "-", "--psm", "6"], input=prepared, capture_output=True, check=True)
    return normalised(result.stdout.decode(errors="replace"))


# Where the program finds no system bus: the machine's own stays out of the tests.
NO_SYSTEM_BUS = "unix:path=/nonexistent/tarrowind-tests/system_bus_socket"


def start(x, name, report, state_home=None, system_bus=NO_SYSTEM_BUS, gate=None, plugged=True, **simulated_unit):
    """The program with the simulated unit; gate: the points where the unit's gate shuts
    (TARROWIND_SIM_GATE), steered through wizard.gate. Without plugged, the unit is away
    until wizard.gate plugs it in."""
    environment = {"LD_PRELOAD": simunit_library, "TARROWIND_SIM_REPORT": report, "DBUS_SYSTEM_BUS_ADDRESS": system_bus}
    if state_home is not None:
        environment["XDG_STATE_HOME"] = state_home
    if not plugged:
        simulated_unit["absent"] = 1
    environment.update({f"TARROWIND_SIM_{key.upper()}": str(value) for key, value in simulated_unit.items()})
    unit_gate = None
    if gate is not None or not plugged:
        # A fresh report, so that one of an earlier program says nothing about this one's gate.
        if os.path.exists(report):
            os.remove(report)
        unit_gate = UnitGate(os.path.dirname(report), report, gate)
        environment.update(unit_gate.environment)
    process = x.start([program], environment)
    return Wizard(x, process, name, unit_gate)


def expect_clean_exit(wizard, timeout=WAIT_SECONDS):
    code = wait_for_exit(wizard.process, timeout)
    output = wizard.process.stdout.read()
    assert code == 0, f"{wizard.name}: exit code {code}\n{output}"
    for complaint in ("Leaked objects", "JUCE Assertion", "X Error", "terminate called"):
        assert complaint not in output, f"{wizard.name}: {complaint}\n{output}"


def flash_described_by(image_name):
    """{address: byte} that the image in RESOURCES_DIR puts into the flash, as python3-intelhex
    reads it: a decoder that shares nothing with the program or the simulated unit."""
    from intelhex import IntelHex

    image = IntelHex(os.path.join(resources_dir, image_name))
    return {address: image[address] for address in image.addresses()}


def expect_kiv_image_programmed(report, name):
    values, flash = read_report(report)
    expected = flash_described_by("QV_KivC_firmware_1_81.hex")
    assert values["start_requests"] == "1", f"{name}: {values['start_requests']} start requests"
    assert values["open_handles"] == "0", f"{name}: the device was left open"
    assert values["exit_with_open_handles"] == "0", f"{name}: hid_exit with a handle still open"
    assert flash == expected, (f"{name}: flash differs from the image: {len(flash)} bytes programmed, "
                               f"{len(expected)} expected, {len(set(flash.items()) ^ set(expected.items()))} differ")
    return values


def the_one_log(state_home, name):
    """The text of the only log the run left, which must be small enough to mail."""
    folder = os.path.join(state_home, "tarrowind")
    logs = sorted(os.listdir(folder))
    assert len(logs) == 1, f"{name}: logs {logs}"
    path = os.path.join(folder, logs[0])
    size = os.path.getsize(path)
    assert size < 20 * 1024, f"{name}: the log is {size} bytes"
    with open(path, "rb") as f:
        text = f.read().decode("utf-8")
    print(f"{name}: {logs[0]}, {size} bytes:\n{text}")
    return text


def expect_in_order(log, events, name):
    """Each event starts a line of the log (behind its time), in this order, others between."""
    messages = [line[25:] for line in log.splitlines()]
    position = 0
    for event in events:
        found = next((i for i in range(position, len(messages)) if messages[i].startswith(event)), None)
        assert found is not None, f"{name}: no '{event}' after line {position} of the log"
        position = found + 1


def go_to_connecting(wizard, connecting="connecting", then=None):
    """START; with the unit there, the update starts by itself; otherwise the instructions
    page, then what then says (WizardWindow.go_to_connecting). Screenshots of the pages, each
    read once it holds. Returns when the last step was taken."""
    clicked, _ = wizard.go_to_connecting(wizard.screenshot, then=then)
    wizard.screenshot(connecting)
    return clicked


# How long the gate may hold the answer to identify or erase while the test reads the
# status: the program gives up on identify after 5.8 s.
STATUS_HOLD_SECONDS = 3


def read_while_held(wizard, label):
    """At the gate's next point, the page must read as that label's, by OCR: screenshots are
    taken while the gate holds, for at most STATUS_HOLD_SECONDS (one that is still being
    read then is judged after the gate has opened), and the gate is opened."""
    wizard.gate.wait_until_holding()
    deadline = time.monotonic() + STATUS_HOLD_SECONDS
    path = wizard.screenshot_path(label)
    looks, read = 0, None
    with ThreadPoolExecutor(1) as reader:
        try:
            while time.monotonic() < deadline:
                looks += 1
                wizard.x.screenshot(path, wizard.window)
                read = reader.submit(wizard.reads, path, label)
                try:
                    if read.result(timeout=max(deadline - time.monotonic(), 0)):
                        return
                except TimeoutError:
                    break
                read = None
        finally:
            wizard.gate.open()
        if read is not None and read.result():
            return
    raise AssertionError(f"{wizard.name}: {os.path.basename(path)} reads '{read_page(path)}', not as the {label} page "
                         f"({looks} screenshots while the gate held)")


class HalfWay:
    """The program command half way through the image in RESOURCES_DIR, where the gate holds
    the programming page while it is looked at."""

    def __init__(self, image_name="QV_KivC_firmware_1_81.hex"):
        self.commands = program_commands(os.path.join(resources_dir, image_name))
        self.command = self.commands // 2
        self.point = f"code:3:{self.command}"


def hold_programming(wizard, half_way):
    """The programming page, held at the gate's next point (half_way.point): its status, and
    the bar at the fraction of the commands before the held one, from one capture. The gate
    stays shut."""
    path = wizard.screenshot_path("programming")

    def look(fraction):
        wizard.x.screenshot(path, wizard.window)
        shown = wizard.progress_fraction(path)
        return shown is not None and abs(shown - fraction) <= 0.05 and wizard.reads(path, "programming")

    wizard.gate.hold_part_way(half_way.commands, half_way.command, look)


def finish_update(wizard, half_way):
    """The programming page part-way, held while it is read, then the rest of the update."""
    hold_programming(wizard, half_way)
    wizard.gate.open()
    wizard.wait_for_button_page(UPDATE_TIMEOUT)
    wizard.screenshot("up-to-date")


def update_and_close(wizard, half_way):
    """START, NEXT, the whole update, CLOSE; the program must end cleanly."""
    go_to_connecting(wizard)
    finish_update(wizard, half_way)
    wizard.click(MAIN_BUTTON)
    expect_clean_exit(wizard)


TICKS_PER_SECOND = os.sysconf("SC_CLK_TCK")


def cpu_percent(pid, seconds):
    """The process's CPU use (user and system, all threads) over the next seconds, in per
    cent of one core."""
    def used():
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS_PER_SECOND

    before, started = used(), time.monotonic()
    time.sleep(seconds)
    return 100 * (used() - before) / (time.monotonic() - started)


#==============================================================================
def whole_update(x, report):
    """START with the unit already in its update mode: the update starts by itself, runs
    whole, the up-to-date page, CLOSE; it leaves one log."""
    state_home = os.path.join(os.path.dirname(report), "state")
    half_way = HalfWay()
    wizard = start(x, "whole_update", report, state_home, gate=f"code:2,{half_way.point}", delay_ms=1)
    x.wait_for(lambda: "_NET_WM_ICON(CARDINAL) = 256, 256," in x.window_property(wizard.window, "_NET_WM_ICON", "32c")[:60],
               WAIT_SECONDS, "no 256 x 256 window icon")

    go_to_connecting(wizard)
    read_while_held(wizard, "erasing")
    finish_update(wizard, half_way)
    wizard.click(MAIN_BUTTON)
    expect_clean_exit(wizard)
    expect_kiv_image_programmed(report, wizard.name)

    # The screenshots' pages, and what happened between them.
    log = the_one_log(state_home, wizard.name)
    expect_in_order(log, ["Tarrowind 1.0.0 started", "Operating system: Linux ",
                          "Page shown: welcome", "Page shown: instructions", "Update controller started",
                          "Watching for the unit: the update starts by itself once it is plugged in",
                          "Unit plugged in: the update starts by itself", "Page shown: connecting"], wizard.name)
    # The engine's lines come from its worker, the page's from the window: each in its own order.
    expect_in_order(log, ["Unit plugged in: the update starts by itself",
                          "Device found: vendor 0x04d8, product 0xf045, path simulated-unit:",
                          "Status: Device connected", "Status: Checking device...", "Bootloader version 4.1",
                          "Firmware image: QV_KivC_firmware_1_81.hex, 7389 lines, 3695 program commands",
                          "Status: Erasing...", "Status: Programming...",
                          "Update succeeded after ", "Page shown: up to date", "Update controller destroyed",
                          "Program closed"], wizard.name)
    # identify, erase, the image two records at a time and the start, plus any re-sends and
    # the identify that confirms each command sent more than once (the gate's hold can outlast
    # a time-out on a busy machine).
    outcome = re.search(r"  Update succeeded after \d+\.\d s: (\d+) commands sent, (\d+) re-sent$", log, re.M)
    confirmations = len(re.findall(r"; identify confirms before ", log))
    assert outcome and int(outcome[1]) == 3698 + int(outcome[2]) + confirmations, f"{wizard.name}: outcome"
    assert "No response" not in log, f"{wizard.name}: trouble in a clean update"
    # No system bus: nothing keeps the computer awake, and the update went on all the same.
    assert re.search(r"^.{25}No sleep inhibitor taken: no system bus \(", log, re.M), f"{wizard.name}: sleep inhibitor"


def plugged_in(x, report):
    """The unit away while the instructions page shows, which stays; plugged in there, with
    no NEXT pressed, the update starts by itself and programs the image exactly; the log says
    why it started."""
    state_home = os.path.join(os.path.dirname(report), "state")
    half_way = HalfWay()
    wizard = start(x, "plugged_in", report, state_home, gate=half_way.point, plugged=False, delay_ms=1)
    go_to_connecting(wizard, then=wizard.gate.plug_in)
    finish_update(wizard, half_way)
    wizard.click(MAIN_BUTTON)
    expect_clean_exit(wizard)
    expect_kiv_image_programmed(report, wizard.name)

    log = the_one_log(state_home, wizard.name)
    expect_in_order(log, ["Page shown: instructions", "Update controller started",
                          "Watching for the unit: the update starts by itself once it is plugged in",
                          "Unit plugged in: the update starts by itself", "Page shown: connecting",
                          "Page shown: up to date"], wizard.name)
    expect_in_order(log, ["Unit plugged in: the update starts by itself", "Status: Checking device...",
                          "Update succeeded after "], wizard.name)
    assert "No device found" not in log, f"{wizard.name}: the update began before the unit was there"


def plugged_in_after_failure(x, report):
    """No unit at first: NEXT waits about 2 s for it, then the error page says that no unit
    was found. The unit plugged in there, with no RETRY pressed, starts the update by itself,
    which programs the image exactly."""
    state_home = os.path.join(os.path.dirname(report), "state")
    half_way = HalfWay()
    wizard = start(x, "plugged_in_after_failure", report, state_home, gate=f"code:1,{half_way.point}", plugged=False,
                   delay_ms=1)
    # Without a unit the program gives up connecting on its own after 2 s, which no gate can
    # hold: this connecting page is kept for the eye only.
    next_clicked, connecting = wizard.go_to_connecting(wizard.screenshot, then="next")
    wizard.screenshot("connecting-without-unit")
    wizard.wait_for_button_page()
    waited = time.monotonic() - next_clicked
    print(f"{wizard.name}: the RETRY page came {waited:.1f} s after NEXT")
    assert waited > 1.5, f"{wizard.name}: gave up after only {waited:.1f} s"
    wizard.wait_for_text_change(connecting)
    wizard.expect_reason("no-unit", log_names(state_home)[0])

    wizard.gate.plug_in_for_a_watch()
    wizard.wait_for_connecting()
    wizard.screenshot("connecting")
    read_while_held(wizard, "checking-device")
    finish_update(wizard, half_way)
    wizard.click(MAIN_BUTTON)
    expect_clean_exit(wizard)
    expect_kiv_image_programmed(report, wizard.name)

    log = the_one_log(state_home, wizard.name)
    expect_in_order(log, ["Page shown: instructions", "Page shown: connecting",
                          "No device found with vendor 0x04d8, product 0xf045; looking again every 150 ms",
                          "Update failed after ", "Page shown: connection problem (RETRY)",
                          "Watching for a unit plugged in anew: the update starts by itself with it",
                          "Unit plugged in: the update starts by itself", "Page shown: connecting"], wizard.name)
    expect_in_order(log, ["Unit plugged in: the update starts by itself", "Status: Checking device...",
                          "Update succeeded after "], wizard.name)
    assert log.count("Unit plugged in") == 1, f"{wizard.name}: NEXT's update started by itself"


def expect_installed(wizard, version):
    """The up-to-date page, read by OCR: its own text, then the line that names the model and
    release installed."""
    path = wizard.screenshot("up-to-date")
    line = normalised(INSTALLED[version])
    wizard.x.wait_for(lambda: line in read_page(wizard.x.screenshot(path, wizard.window)), WAIT_SECONDS,
                      lambda: f"{wizard.name}: {os.path.basename(path)} reads '{read_page(path)}', without '{line}'")
    return path


def changelog_window(x, pid):
    window = x.wait_for_window(pid, "Changelog")
    x.wait_for(lambda: x.geometry(window)[2:] == (500, 350), WAIT_SECONDS,
               lambda: f"changelog window is {x.geometry(window)[2:]}, not 500 x 350")
    return window


CHANGELOGS = {"Kiv Compressor": "QV_KivC_changelog.txt", "Orvanelle Compressor": "QV_OC_changelog.txt"}


def expect_notes(x, window, model, label, wizard):
    """The changelog window shows that model's release notes from their first line, by OCR."""
    with open(os.path.join(resources_dir, CHANGELOGS[model]), encoding="ascii") as f:
        first_line = normalised(f.readline())
    path = wizard.screenshot_path(label)
    x.wait_for(lambda: read_changelog(x.screenshot(path, window)).startswith(first_line), WAIT_SECONDS,
               lambda: f"{wizard.name}: {os.path.basename(path)} reads '{read_changelog(path)}', not '{first_line}'")


def ring_shown(wizard, button):
    return wizard.x.window_pixels(wizard.window, [FOCUS_RING_PROBES[button]])[0] == FOCUS_RING


def tab_to(wizard, button):
    """Tab until the button shows the focus ring. Once another window has closed, the focus is
    back where it was, or, where the window manager's activation did not reach the program,
    the first key puts it on the page's button and acts there."""
    for _ in range(3):
        if ring_shown(wizard, button) and not ring_shown(wizard, other_button(button)):
            return
        wizard.x.key(wizard.window, "Tab")
        wizard.x.wait_for(lambda: ring_shown(wizard, "main") or ring_shown(wizard, "changelog"), WAIT_SECONDS,
                          f"{wizard.name}: no focus ring after Tab")
    assert ring_shown(wizard, button), f"{wizard.name}: Tab does not reach {button}"


def other_button(button):
    return "changelog" if button == "main" else "main"


def keyboard(x, report):
    """Whole updates with the keyboard alone, on a unit of each model: Return presses START,
    NEXT (the unit not yet there, so the error page follows; plugged in there, it starts the
    update by itself) and CLOSE; the up-to-date page names the model and release installed,
    and so does the log. Tab shows the focus ring on SHOW CHANGELOG, Space opens the changelog, whose models'
    notes Tab and Space reach, the identified unit's first. (That a click shows no ring, the
    in-process tests check.)"""
    def close_changelog(window):
        x.key(window, "Escape")
        x.wait_for(lambda: not x.windows_of(wizard.process.pid, "Changelog"), WAIT_SECONDS, "the changelog stayed open")

    for version in ("4.1", "5.1"):
        name = f"keyboard-{version}"
        state_home = os.path.join(os.path.dirname(report), f"state-{version}")
        wizard = start(x, name, report, state_home, plugged=False, delay_ms=1, version=version)
        wizard.wait_for_button_page()
        x.move_pointer_away()
        welcome = wizard.settled_text_box()
        x.wait_for(lambda: x.xdotool("getwindowfocus") == str(wizard.window), WAIT_SECONDS, f"{name}: the window has no focus")
        assert not ring_shown(wizard, "main"), f"{name}: a focus ring before any key"

        x.key(wizard.window, "Return")
        wizard.wait_for_text_change(welcome)
        wizard.wait_for_button_page()
        instructions = wizard.settled_text_box()
        x.wait_for(lambda: ring_shown(wizard, "main"), WAIT_SECONDS, f"{name}: NEXT shows no focus ring after Return")

        if version == "4.1":
            x.key(wizard.window, "Tab")
            x.wait_for(lambda: ring_shown(wizard, "changelog") and not ring_shown(wizard, "main"), WAIT_SECONDS,
                       f"{name}: no focus ring on SHOW CHANGELOG after Tab")
            wizard.screenshot("focus-ring-show-changelog")
            x.key(wizard.window, "shift+Tab")
            x.wait_for(lambda: ring_shown(wizard, "main") and not ring_shown(wizard, "changelog"), WAIT_SECONDS,
                       f"{name}: no focus ring on NEXT after Shift+Tab")
            wizard.screenshot("focus-ring-next")

            # Both models' notes from the keyboard: Space opens the window on the text; Tab
            # reaches Close, then the models' buttons.
            x.key(wizard.window, "Tab", "space")
            window = changelog_window(x, wizard.process.pid)
            expect_notes(x, window, "Kiv Compressor", "changelog-kiv-first", wizard)
            x.key(window, "Tab", "Tab", "Tab", "space")
            expect_notes(x, window, "Orvanelle Compressor", "changelog-orvanelle-by-keyboard", wizard)
            close_changelog(window)
            tab_to(wizard, "main")

        assert wizard.text_box() == instructions, f"{name}: the instructions page changed"
        x.key(wizard.window, "Return")
        # No unit: the connecting page, then, after NEXT's wait, the error page.
        wizard.wait_for_text_change(instructions)
        wizard.wait_for_button_page()
        x.wait_for(lambda: "Page shown: connection problem" in the_log_so_far(state_home), WAIT_SECONDS,
                   f"{name}: no error page after NEXT without a unit")
        wizard.gate.plug_in_for_a_watch()
        wizard.wait_for_connecting()
        wizard.wait_for_button_page(UPDATE_TIMEOUT)
        x.wait_for(lambda: ring_shown(wizard, "main"), WAIT_SECONDS, f"{name}: CLOSE has not the focus")
        expect_installed(wizard, version)

        # The identified unit's model comes first in the changelog.
        x.key(wizard.window, "Tab", "space")
        window = changelog_window(x, wizard.process.pid)
        expect_notes(x, window, INSTALLED[version].split(":")[0], "changelog-identified-first", wizard)
        close_changelog(window)

        tab_to(wizard, "main")
        x.key(wizard.window, "Return")
        expect_clean_exit(wizard)
        values, flash = read_report(report)
        image = "QV_KivC_firmware_1_81.hex" if version == "4.1" else "QV_OC_firmware_1_91.hex"
        assert values["start_requests"] == "1" and flash == flash_described_by(image), f"{name}: not updated exactly"
        expect_in_order(the_one_log(state_home, name), ["Page shown: instructions", "Page shown: connecting",
                                                        "No device found", "Page shown: connection problem (RETRY)",
                                                        "Unit plugged in: the update starts by itself",
                                                        "Update succeeded after ", INSTALLED[version],
                                                        "Page shown: up to date", "Program closed"], name)


def retry(x, report):
    """The unit does not answer at first (its answers to identify are lost): the error page.
    The unit stays listed there, so nothing starts by itself; RETRY updates it."""
    state_home = os.path.join(os.path.dirname(report), "state")
    half_way = HalfWay()
    # Identify goes 30 times before the update gives up; the 31st is RETRY's.
    wizard = start(x, "retry", report, state_home, gate=f"code:1:31,{half_way.point}", delay_ms=1, lose="first:30")
    go_to_connecting(wizard)
    wizard.wait_for_button_page(15 + WAIT_SECONDS)
    wizard.expect_reason("silent", log_names(state_home)[0])
    wizard.click(MAIN_BUTTON)
    wizard.wait_for_connecting()
    read_while_held(wizard, "checking-device")
    finish_update(wizard, half_way)

    # The window's own close button ends the program as CLOSE does.
    x.click_close_button(wizard.window)
    expect_clean_exit(wizard)
    expect_kiv_image_programmed(report, wizard.name)
    log = the_one_log(state_home, wizard.name)
    expect_in_order(log, ["Unit plugged in: the update starts by itself", "No response to identify after 30 attempts",
                          "Page shown: connection problem (RETRY)",
                          "Watching for a unit plugged in anew: the update starts by itself with it",
                          "Status: Checking device...", "Update succeeded after "], wizard.name)
    assert log.count("Unit plugged in") == 1, f"{wizard.name}: the unit that failed started an update by itself"


def changelog(x, report):
    """Opened, closed by Escape, opened again, closed by its button; then the program is
    closed in the middle of an update with a changelog window open. The log's folder cannot
    be made (a file stands in its way): no log, and no difference."""
    blocked_state_home = os.path.join(os.path.dirname(report), "state-is-a-file")
    with open(blocked_state_home, "w") as f:
        f.write("not a folder\n")
    half_way = HalfWay()
    wizard = start(x, "changelog", report, blocked_state_home, gate=half_way.point, delay_ms=1)
    wizard.wait_for_button_page()
    pid = wizard.process.pid

    def open_changelog():
        wizard.click(CHANGELOG_BUTTON)
        window = x.wait_for_window(pid, "Changelog")
        x.wait_for(lambda: x.geometry(window)[2:] == (500, 350), WAIT_SECONDS,
                   lambda: f"changelog window is {x.geometry(window)[2:]}, not 500 x 350")
        return window

    def wait_until_closed():
        x.wait_for(lambda: not x.windows_of(pid, "Changelog"), WAIT_SECONDS, "the changelog window stayed open")

    window = open_changelog()

    def centred():
        main_x, main_y, _, _ = x.geometry(wizard.window)
        log_x, log_y, _, _ = x.geometry(window)
        return abs((log_x + 250) - (main_x + 300)) <= 2 and abs((log_y + 175) - (main_y + 200)) <= 40

    def offered_actions_fit():
        actions = x.window_property(window, "_NET_WM_ALLOWED_ACTIONS")
        return "_NET_WM_ACTION_CLOSE" in actions and "_NET_WM_ACTION_RESIZE" not in actions \
            and "_NET_WM_ACTION_MAXIMIZE" not in actions

    x.wait_for(centred, WAIT_SECONDS, "the changelog window is not centred over the wizard")
    x.wait_for(lambda: "_NET_WM_STATE_ABOVE" in x.window_property(window, "_NET_WM_STATE"), WAIT_SECONDS,
               "not always on top")
    x.wait_for(offered_actions_fit, WAIT_SECONDS,
               lambda: f"the window manager offers: {x.window_property(window, '_NET_WM_ALLOWED_ACTIONS')}")
    wizard.screenshot("changelog-open", whole_screen=True)

    wizard.click(CHANGELOG_BUTTON)
    time.sleep(0.5)
    assert len(x.windows_of(pid, "Changelog")) == 1, "a second changelog window opened"

    x.click_in(window, 250, 150)   # Escape also works with the text holding the focus
    x.key(window, "Escape")
    wait_until_closed()
    wizard.screenshot("changelog-closed-by-escape", whole_screen=True)

    window = open_changelog()
    wizard.screenshot("changelog-open-again", whole_screen=True)
    x.click_in(window, *CHANGELOG_CLOSE_BUTTON)
    wait_until_closed()

    # Shut down while an update runs and a changelog window is open: at once, and cleanly.
    # The gate holds the update half way until the program has ended.
    wizard.go_to_connecting()
    hold_programming(wizard, half_way)
    open_changelog()   # it covers the progress bar, so it comes second
    wizard.screenshot("closing-during-update", whole_screen=True)

    x.click_close_button(wizard.window)
    expect_clean_exit(wizard)
    values, _ = read_report(report)
    assert values["start_requests"] == "0", "changelog: the update should not have finished"
    assert values["open_handles"] == "0", "changelog: the device was left open"
    with open(blocked_state_home) as f:
        assert f.read() == "not a folder\n", "changelog: the file in the log's way was changed"


def silent_unit(x, report):
    """The unit stops answering in the middle of programming: the no-response status, then
    RETRY; the log tells support what happened."""
    state_home = os.path.join(os.path.dirname(report), "state")
    # The gate holds the connecting page while it is read, at the last command answered.
    wizard = start(x, "silent_unit", report, state_home, gate="ordinal:40", silent_after=40, delay_ms=1)
    go_to_connecting(wizard)
    wizard.gate.wait_until_holding()
    wizard.gate.open()

    # Three attempts of 5 s at the command that got no answer.
    wizard.wait_for_button_page(15 + WAIT_SECONDS)
    wizard.screenshot("connection-problem")
    x.click_close_button(wizard.window)
    expect_clean_exit(wizard)

    log = the_one_log(state_home, wizard.name)
    expect_in_order(log, ["Page shown: instructions", "Update controller started", "Bootloader version 4.1",
                          "Status: Programming...", "Re-sent program (attempt 2 of 3)",
                          "Re-sent program (attempt 3 of 3)", "No response to program after 3 attempts",
                          "Status: There was no response from device", "Update failed after ",
                          "Page shown: connection problem (RETRY)", "Update controller destroyed",
                          "Program closed"], wizard.name)
    assert "Update succeeded" not in log, f"{wizard.name}: a success in the log"


def late_last_answers(x, report):
    """The unit loses the answers to every attempt of identify, erase and the first program
    command but the last, and answers the last one 5 ms late: that still counts, and the
    update finishes with the image programmed."""
    state_home = os.path.join(os.path.dirname(report), "state")
    # Ordinals: identify 1-30, the identify that confirms it 31, erase 32-34, its confirmation
    # 35, the first program command 36-38; its two lost attempts count among the program
    # commands before the gate's point.
    half_way = HalfWay()
    wizard = start(x, "late_last_answers", report, state_home, gate=half_way.point, delay_ms=1,
                   lose="first:29,cmd:32,cmd:33,cmd:36,cmd:37", command_delay="30:5,34:5,38:5")
    update_and_close(wizard, half_way)
    expect_kiv_image_programmed(report, wizard.name)

    log = the_one_log(state_home, wizard.name)
    expect_in_order(log, ["Re-sent identify (attempt 30 of 30)", "Status: Erasing...",
                          "Re-sent erase (attempt 3 of 3)", "Status: Programming...",
                          "Re-sent program (attempt 3 of 3)", "Update succeeded after "], wizard.name)
    assert "No response" not in log, f"{wizard.name}: a late last answer was not taken"


def lost_after_late_answer(x, report):
    """A unit that answers in order answers a program command after its time-out, so the
    command goes again and both copies are answered; the command after them is lost on its
    way in. The copy's answer must not pass for the lost command's: the update finishes with
    the flash exactly the image."""
    state_home = os.path.join(os.path.dirname(report), "state")
    # Ordinals: identify 1, erase 2, program commands from 3; the 8th (10) is answered late,
    # its re-send is 11, and the command after them, 12, never reaches the unit.
    half_way = HalfWay()
    wizard = start(x, "lost_after_late_answer", report, state_home, gate=half_way.point, delay_ms=1,
                   in_order=1, command_delay="10:5100", lose_command="cmd:12")
    update_and_close(wizard, half_way)
    values = expect_kiv_image_programmed(report, wizard.name)
    assert values["lost_commands"] == "1", f"{wizard.name}: {values['lost_commands']} commands lost"

    log = the_one_log(state_home, wizard.name)
    expect_in_order(log, ["Re-sent program (attempt 2 of 3)", "program was sent 2 times; identify confirms before program",
                          "Answer with code 0x03 out of turn, awaiting identify", "Re-sent identify (attempt 2 of 30)",
                          "Confirmed; sending program", "Update succeeded after "], wizard.name)


def compiled_image(x, report):
    """The program built with a real compiler's image for bootloader 4.1 (RESOURCES_DIR holds
    it): a whole update ends in the flash that python3-intelhex reads in the image, with a
    frame that took two output reports and no write over one."""
    state_home = os.path.join(os.path.dirname(report), "state")
    half_way = HalfWay()
    wizard = start(x, "compiled_image", report, state_home, gate=half_way.point, delay_ms=1)
    update_and_close(wizard, half_way)

    values, flash = read_report(report)
    expected = flash_described_by("QV_KivC_firmware_1_81.hex")
    assert flash == expected, (f"{wizard.name}: flash differs from the decoded image: {len(flash)} bytes programmed, "
                               f"{len(expected)} expected, {len(set(flash.items()) ^ set(expected.items()))} differ")
    counts = {key: int(values[key]) for key in ("start_requests", "open_handles", "max_write_length", "oversize_writes",
                                                 "bad_crc_frames", "malformed_frames", "bad_checksum_records",
                                                 "bad_program_payloads", "frames_over_several_reports")}
    print(f"{wizard.name}: {counts}")
    assert counts["start_requests"] == 1 and counts["open_handles"] == 0, f"{wizard.name}: {counts}"
    assert counts["max_write_length"] <= 65 and counts["oversize_writes"] == 0, f"{wizard.name}: {counts}"
    assert counts["bad_crc_frames"] + counts["malformed_frames"] == 0, f"{wizard.name}: {counts}"
    assert counts["bad_checksum_records"] + counts["bad_program_payloads"] == 0, f"{wizard.name}: {counts}"
    assert counts["frames_over_several_reports"] >= 1, f"{wizard.name}: no frame took two reports"


class LogindStandIn:
    """A private system bus with python3-dbusmock's logind on it."""

    INHIBITOR = ("sleep:idle:handle-lid-switch", "Tarrowind", "Updating the compressor's firmware", "block")

    def __enter__(self):
        import dbus
        from dbusmock import DBusTestCase

        DBusTestCase.start_system_bus()
        self.address = os.environ["DBUS_SYSTEM_BUS_ADDRESS"]
        self.server, logind = DBusTestCase.spawn_server_template("logind", {}, stdout=subprocess.DEVNULL, system_bus=True)
        self.manager = dbus.Interface(logind, "org.freedesktop.login1.Manager")
        self.mock = dbus.Interface(logind, "org.freedesktop.DBus.Mock")

        # The stand-in's first answer can take seconds on a busy machine (a real logind's
        # does not): one lock taken and given back here, so the program's is answered as
        # quickly as logind answers.
        os.close(self.manager.Inhibit(*self.INHIBITOR).take())
        deadline = time.monotonic() + WAIT_SECONDS
        while self.held() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not self.held(), f"the logind stand-in keeps a lock that was given back: {self.held()}"
        self.mock.ClearCalls()
        return self

    def __exit__(self, *exception):
        from dbusmock import DBusTestCase

        self.server.terminate()
        self.server.wait()
        DBusTestCase.tearDownClass()   # stops the bus and removes its folder

    def held(self):
        """The inhibitors held now: (what, who, why, mode)."""
        return [tuple(str(field) for field in inhibitor[:4]) for inhibitor in self.manager.ListInhibitors()]

    def inhibit_calls(self):
        return [tuple(str(arg) for arg in call[2]) for call in self.mock.GetCalls() if call[1] == "Inhibit"]


def keeps_awake(x, report):
    """Against a private system bus with a logind stand-in: each update takes one block
    inhibitor before its first command and holds it while programming; it is released by
    the up-to-date page, by the error page (the window still open) and when the window is
    closed in the middle of programming."""
    folder = os.path.dirname(report)

    with LogindStandIn() as logind:
        def expect_held(name, calls):
            x.wait_for(lambda: logind.held() == [LogindStandIn.INHIBITOR], WAIT_SECONDS,
                       lambda: f"{name}: inhibitors held {logind.held()}")
            assert logind.inhibit_calls() == [LogindStandIn.INHIBITOR] * calls, f"{name}: {logind.inhibit_calls()}"

        def expect_released(name):
            x.wait_for(lambda: logind.held() == [], 60, f"{name}: inhibitors still held {logind.held()}")

        def expect_logged(state_home, name, ending):
            log = the_one_log(state_home, name)
            expect_in_order(log, ["Device found: ", "Sleep inhibitor taken: logind block lock on sleep:idle:handle-lid-switch",
                                  "Status: Checking device...", "Status: Programming..."], name)
            expect_in_order(log, ending + ["Sleep inhibitor released: logind block lock", "Program closed"], name)

        # A whole update: held while programming (the gate holds it half way while the lock
        # is looked at), released once the up-to-date page shows.
        half_way = HalfWay()
        state_home = os.path.join(folder, "state-update")
        wizard = start(x, "keeps_awake-update", report, state_home, logind.address, gate=half_way.point, delay_ms=1)
        go_to_connecting(wizard)
        hold_programming(wizard, half_way)
        expect_held(wizard.name, 1)
        wizard.gate.open()
        wizard.wait_for_button_page(UPDATE_TIMEOUT)
        wizard.screenshot("up-to-date")
        expect_released(wizard.name)
        wizard.click(MAIN_BUTTON)
        expect_clean_exit(wizard)
        expect_kiv_image_programmed(report, wizard.name)
        expect_logged(state_home, wizard.name, ["Update succeeded"])

        # The unit goes quiet: released on the error page, with the window still open.
        state_home = os.path.join(folder, "state-error")
        wizard = start(x, "keeps_awake-error", report, state_home, logind.address, gate="ordinal:40",
                       silent_after=40, delay_ms=1)
        go_to_connecting(wizard)
        wizard.gate.wait_until_holding()
        x.wait_for(lambda: logind.held() != [], 60, f"{wizard.name}: no inhibitor taken")
        expect_held(wizard.name, 2)
        wizard.gate.open()
        wizard.wait_for_button_page(60)
        wizard.screenshot("connection-problem")
        expect_released(wizard.name)
        x.click_close_button(wizard.window)
        expect_clean_exit(wizard)
        # Released as soon as the update has failed, before the error page shows.
        expect_logged(state_home, wizard.name, ["Status: There was no response from device"])
        assert "Update failed after " in the_one_log(state_home, wizard.name), f"{wizard.name}: no outcome logged"

        # The window closed in the middle of programming.
        state_home = os.path.join(folder, "state-closed")
        wizard = start(x, "keeps_awake-closed", report, state_home, logind.address, gate=half_way.point, delay_ms=1)
        go_to_connecting(wizard)
        hold_programming(wizard, half_way)
        expect_held(wizard.name, 3)
        x.click_close_button(wizard.window)
        expect_clean_exit(wizard)
        values, _ = read_report(report)
        assert values["start_requests"] == "0", f"{wizard.name}: the update should not have finished"
        expect_released(wizard.name)
        expect_logged(state_home, wizard.name, ["Status: Programming...", "Update stopped by the user while programming after "])


def unplugged(x, report):
    """The unit unplugged in the middle of programming (held there by the gate): the update
    ends at once, with the RETRY page, and the program idles on it, watching; plugged in
    again, the unit starts the update by itself, which updates it whole. How soon the page came, by the program's log, and the CPU used on
    it are judged after the rest has run."""
    state_home = os.path.join(os.path.dirname(report), "state")
    half_way = HalfWay()
    wizard = start(x, "unplugged", report, state_home, gate=f"{half_way.point},code:2:2", delay_ms=1)
    go_to_connecting(wizard)
    hold_programming(wizard, half_way)

    unplugged_at = time.monotonic()
    wizard.gate.unplug()
    wizard.wait_for_button_page(UPDATE_TIMEOUT)     # tells "never" from "late"; how soon, the log says
    to_retry = time.monotonic() - unplugged_at
    print(f"unplugged: the RETRY page seen {to_retry:.2f} s after the unit was unplugged")
    wizard.screenshot("connection-problem")
    x.wait_for(lambda: wizard.gate.counters().get("unplugged") == "1", WAIT_SECONDS, "unplugged: the unit is still there")

    idle = cpu_percent(wizard.process.pid, 5)
    print(f"unplugged: the program used {idle:.1f} % of a core over 5 s on the RETRY page")

    wizard.gate.plug_in_for_a_watch()
    x.wait_for(lambda: wizard.gate.counters().get("unplugged") == "0", WAIT_SECONDS, "unplugged: the unit did not come back")
    wizard.wait_for_connecting()
    read_while_held(wizard, "erasing")     # the second erase
    wizard.wait_for_button_page(UPDATE_TIMEOUT)
    wizard.screenshot("up-to-date")
    wizard.click(MAIN_BUTTON)
    expect_clean_exit(wizard)
    values = expect_kiv_image_programmed(report, wizard.name)
    assert values["erases"] == "2", f"unplugged: {values['erases']} erases"

    log = the_one_log(state_home, wizard.name)
    check_ended_by_unplug(log.splitlines(), wizard.name)
    expect_in_order(log, ["Page shown: connection problem (RETRY)", "Unit plugged in: the update starts by itself",
                          "Update succeeded after "], wizard.name)
    assert idle < 20, f"unplugged: the program used {idle:.0f} % of a core on the RETRY page, not under 20 %"


def log_names(state_home):
    folder = os.path.join(state_home, "tarrowind")
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def the_log_so_far(state_home):
    """The run's log as the program has written it so far (a few times a second), or ""."""
    names = log_names(state_home)
    if not names:
        return ""
    with open(os.path.join(state_home, "tarrowind", names[-1]), encoding="utf-8", errors="replace") as f:
        return f.read()


def move_away(x, wizard):
    """Moves the window to the screen's top left corner, clear of a second program's window,
    which is centred."""
    x.xdotool("windowmove", "--sync", str(wizard.window), "10", "10", check=False)
    x.wait_for(lambda: x.geometry(wizard.window)[:2] != (0, 0) and x.geometry(wizard.window)[0] < 300, WAIT_SECONDS,
               lambda: f"{wizard.name}: the window stays at {x.geometry(wizard.window)[:2]}")


def damaged_image(x, report):
    """The program built with an image that holds a line that is not a record (RESOURCES_DIR
    holds it): the image is refused before anything is erased, so the unit keeps what it
    had; the error page says the image is damaged, and the log which line and how."""
    state_home = os.path.join(os.path.dirname(report), "state")
    wizard = start(x, "damaged_image", report, state_home, delay_ms=1)
    log = fail_with_reason(x, wizard, "bad-image", state_home)

    values, _ = read_report(report)
    assert values["erases"] == "0" and values["programs"] == "0" and values["start_requests"] == "0", \
        f"{wizard.name}: {values}"
    expect_in_order(log, ["Bootloader version 4.1",
                          "The firmware image is damaged at line 6: character 30 is not a hexadecimal digit",
                          "Status: Not a valid hex file.", "Update failed after ",
                          "Page shown: connection problem (RETRY)"], wizard.name)
    assert "Status: Erasing..." not in log, f"{wizard.name}: the log says it erased"


def fail_with_reason(x, wizard, cause, state_home, timeout=WAIT_SECONDS, then=None):
    """START, and NEXT if then says so (WizardWindow.go_to_connecting; the connecting page of
    an update that fails at once or soon may be gone before it is seen, so it is not waited
    for), the error page with the cause's reason and the log's place, read by OCR; then the
    window is closed. Returns the run's log."""
    wizard.go_to_connecting(wizard.screenshot, until_connecting=False, then=then)
    x.wait_for(lambda: "Page shown: connection problem" in the_log_so_far(state_home), timeout,
               f"{wizard.name}: no error page")
    shot = wizard.expect_reason(cause, log_names(state_home)[0])
    print(f"{wizard.name}: {shot}")
    x.click_close_button(wizard.window)
    expect_clean_exit(wizard)
    return the_one_log(state_home, wizard.name)


def failure_reasons(x, report):
    """Each cause of a failed update that a unit can give: the error page keeps its own text
    and says why below it, and where the run's log is; the log says so too."""
    # Where the instructions page cannot start the update by itself (no unit, two), NEXT does.
    causes = [
        ("no-unit", {"absent": 1}, "No device found with vendor 0x04d8, product 0xf045"),
        ("two-units", {"second_unit": 1}, "2 devices found with vendor 0x04d8, product 0xf045"),
        ("silent", {"silent_after": 0}, "No response to identify after 30 attempts"),
        ("unplugged", {"unplug_after": 40}, "The device is gone, awaiting program"),
        ("wrong-version", {"version": "4.2"}, "No firmware image for bootloader version 4.2"),
    ]
    for cause, unit, logged in causes:
        state_home = os.path.join(os.path.dirname(report), f"state-{cause}")
        wizard = start(x, f"failure_reasons-{cause}", report, state_home, delay_ms=1, **unit)
        # The silent unit takes 30 attempts of 200 ms to give up.
        log = fail_with_reason(x, wizard, cause, state_home, 15 + WAIT_SECONDS,
                               "next" if cause in ("no-unit", "two-units") else None)
        expect_in_order(log, [logged, "Update failed after ", "Page shown: connection problem (RETRY)"], wizard.name)
        values, _ = read_report(report)
        if cause in ("no-unit", "two-units", "wrong-version"):
            assert values["programs"] == "0", f"{wizard.name}: {values['programs']} program commands"
        if cause == "two-units":
            assert values["writes"] == "0" and values["open_calls"] == "0" and values["second_unit_opens"] == "0", \
                f"{wizard.name}: a unit was opened or written to: {values}"


def two_copies(x, report):
    """Two copies of the program on one display. While the first updates the unit, the
    second's instructions page leaves it alone, and its NEXT ends on the error page, which
    says why, and it writes nothing to the unit.
    The first is then killed (kill -9) in the middle of programming: a new copy claims the
    unit and updates it whole."""
    folder = os.path.dirname(report)
    half_way = HalfWay()
    # One unit for all copies: each has a simulated unit of its own, at the same path.
    path = f"simulated-unit:04d8:f045/{os.path.basename(folder)}"
    first = start(x, "two_copies-first", report, os.path.join(folder, "state-first"), gate=half_way.point, delay_ms=1,
                  path=path)
    move_away(x, first)
    go_to_connecting(first)
    hold_programming(first, half_way)
    # The first goes on updating, slowly, while the second tries: the gate lets a few
    # commands through every 2 s, far within the program's 5 s before a re-send.
    stop_stepping = threading.Event()
    stepper = threading.Thread(target=first.gate.step_through, args=(stop_stepping,), daemon=True)
    stepper.start()

    second_report = os.path.join(folder, "report-second.txt")
    second_state = os.path.join(folder, "state-second")
    second = start(x, "two_copies-second", second_report, second_state, delay_ms=1, path=path)
    def next_once_watched():
        # Its watch has found the unit claimed, and started nothing.
        x.wait_for(lambda: "another copy of the program is updating it; watching on" in the_log_so_far(second_state),
                   WAIT_SECONDS, f"{second.name}: the watch did not find the unit claimed")
        second.click(MAIN_BUTTON)

    log = fail_with_reason(x, second, "in-use", second_state, then=next_once_watched)

    values, _ = read_report(second_report)
    assert values["writes"] == "0" and values["open_calls"] == "0", f"{second.name}: it reached the unit: {values}"
    expect_in_order(log, ["A unit is plugged in, but another copy of the program is updating it; watching on",
                          f"Device found: vendor 0x04d8, product 0xf045, path {path}; "
                          "another copy of the program is updating it", "Update failed after ",
                          "Page shown: connection problem (RETRY)"], second.name)

    # The first is still updating, and has written to the unit all along.
    stop_stepping.set()
    stepper.join()
    assert first.process.poll() is None, f"{first.name}: ended while held"
    values, _ = read_report(report)
    assert int(values["writes"]) > 0 and values["start_requests"] == "0", f"{first.name}: {values}"
    first.process.kill()
    first.process.wait()

    third_report = os.path.join(folder, "report-third.txt")
    third = start(x, "two_copies-after-kill", third_report, os.path.join(folder, "state-third"),
                  gate=half_way.point, delay_ms=1, path=path)
    update_and_close(third, half_way)
    expect_kiv_image_programmed(third_report, third.name)


def main():
    scenarios = {"whole_update": whole_update, "plugged_in": plugged_in, "plugged_in_after_failure": plugged_in_after_failure,
                 "keyboard": keyboard, "retry": retry, "changelog": changelog, "silent_unit": silent_unit,
                 "compiled_image": compiled_image, "late_last_answers": late_last_answers,
                 "lost_after_late_answer": lost_after_late_answer, "keeps_awake": keeps_awake,
                 "unplugged": unplugged, "failure_reasons": failure_reasons, "two_copies": two_copies,
                 "damaged_image": damaged_image}
    os.makedirs(screenshot_dir, exist_ok=True)

    with tempfile.TemporaryDirectory() as folder, XSession() as x:
        scenarios[scenario](x, os.path.join(folder, "report.txt"))

    print(f"{scenario}: passed; screenshots in {screenshot_dir}")


if __name__ == "__main__":
    main()
