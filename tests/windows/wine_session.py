"""The Windows program under wine on a private X display, seen from outside: its pages
are recognised from screenshots of the window's content area (600 x 400), by the main
button's dark grey and its caption, the progress bar's colours and the white title and
page text, read by OCR.

Wine paints a JUCE window only when the X server asks for it (its v-blank wait, which
drives JUCE's own repaints, is a stub), so before each screenshot the window is exposed
anew.
"""

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "window"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from error_reasons import REASONS as ERROR_REASONS, reads_as, where_the_log_is  # noqa: E402,F401
from xsession import WAIT_SECONDS, XSession, wait_for_exit  # noqa: E402,F401

CONTENT_SIZE = (600, 400)
MAIN_BUTTON = (225, 358, 150, 30)
BUTTON_GREY = (0x33, 0x33, 0x33)
PROGRESS_BAR = (60, 280, 475, 25)
PROGRESS_BACKGROUND, PROGRESS_FOREGROUND = (0x55, 0x55, 0x55), (0x80, 0x80, 0x80)
TITLE = "QUORVELLINE COMPRESSOR FIRMWARE UPDATER"
TITLE_ROWS = (132, 141)      # the title's lower half, below the logo
TEXT_BOX = (50, 150, 500, 225)
READ_AREA = (50, 125, 500, 250)  # title and page text

# name: (main button caption, or None where the progress bar stands instead; text on the page)
PAGES = {
    "welcome": ("START", "Welcome to the Quorvelline Compressor firmware updater."),
    "instructions": ("NEXT", "Compressor firmware update:"),
    "connection-problem": ("RETRY", "There is problem with connection:"),
    "programming": (None, "Programming..."),
    "up-to-date": ("CLOSE", "Your Quorvelline Compressor is up-to-date!"),
}


def normalised(text):
    return " ".join(text.split())


def ocr(image, box, scale, single_line):
    """Text in box of the screenshot: grey, inverted (dark text on light reads best)."""
    x, y, w, h = box
    args = ["/usr/bin/convert", image, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-colorspace", "Gray",
            "-negate", "-resize", f"{scale}%"]
    if single_line:
        args += ["-threshold", "45%"]
    prepared = subprocess.run(args + ["png:-"], check=True, capture_output=True).stdout
    result = subprocess.run(["tesseract", "-", "-", "--psm", "7" if single_line else "6"],
                            input=prepared, capture_output=True, check=True)
    return normalised(result.stdout.decode(errors="replace"))


class Screenshot:
    def __init__(self, path):
        self.path = path
        self.width, self.height = map(int, subprocess.run(
            ["/usr/bin/identify", "-format", "%w %h", path], check=True, capture_output=True, text=True).stdout.split())
        self.rgb = subprocess.run(["/usr/bin/convert", path, "-depth", "8", "rgb:-"],
                                  check=True, capture_output=True).stdout

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.rgb[i:i + 3])

    def white_pixels(self, x, y, w, h):
        return sum(1 for py in range(y, y + h) for px in range(x, x + w) if min(self.pixel(px, py)) >= 240)


def page_problems(shot, caption, text, progress=None, also_reads=()):
    """What in the screenshot differs from the page with this button caption (None: the
    progress bar with some progress instead, within 0.05 of the fraction progress if given)
    and text, which must also read as each of also_reads."""
    problems = []
    if (shot.width, shot.height) != CONTENT_SIZE:
        return [f"content area is {shot.width} x {shot.height}"]

    bx, by, bw, bh = MAIN_BUTTON
    # Inside the focus ring that runs 2 to 3 pixels in from the edge once the keyboard is used.
    corners = [(bx + 5, by + 5), (bx + bw - 6, by + 5), (bx + 5, by + bh - 6), (bx + bw - 6, by + bh - 6)]
    colours = [shot.pixel(x, y) for x, y in corners]
    if caption is None:
        if any(c == BUTTON_GREY for c in colours):
            problems.append("the main button is shown")
        px, py, pw, ph = PROGRESS_BAR
        row = py + ph // 2
        if shot.pixel(px + 2, row) != PROGRESS_FOREGROUND or shot.pixel(px + pw - 3, row) != PROGRESS_BACKGROUND:
            problems.append(f"no progress shown: {shot.pixel(px + 2, row)} at the bar's start, "
                            f"{shot.pixel(px + pw - 3, row)} at its end")
        elif progress is not None:
            # The fill's length, on a row above where a caption could be drawn.
            filled = sum(1 for x in range(px + 1, px + pw - 1) if shot.pixel(x, py + 2) == PROGRESS_FOREGROUND)
            fraction = filled / (pw - 2)
            if abs(fraction - progress) > 0.05:
                problems.append(f"the progress bar shows {fraction:.2f}, not {progress:.2f}")
    else:
        if any(c != BUTTON_GREY for c in colours):
            problems.append(f"main button is not dark grey: {colours}")
        seen_caption = ocr(shot.path, (bx + 4, by + 4, bw - 8, bh - 8), 400, True)
        if seen_caption != caption:
            problems.append(f"main button reads '{seen_caption}', not '{caption}'")

    seen_text = ocr(shot.path, READ_AREA, 200, False)
    for expected in (TITLE, text):
        if normalised(expected) not in seen_text:
            problems.append(f"'{expected}' not in the page: '{seen_text}'")
    for expected in also_reads:
        if not reads_as(seen_text, expected):
            problems.append(f"'{expected}' not in the page: '{seen_text}'")

    top, bottom = TITLE_ROWS
    if shot.white_pixels(60, top, 480, bottom - top) < 200:
        problems.append("the title is not white")
    if shot.white_pixels(*TEXT_BOX) < (500 if caption else 100):
        problems.append("the page text is not white")
    return problems


class WineProgram:
    """The program started under wine, with its main window."""

    def __init__(self, x, wine_env, program, screenshots, extra_env=None):
        self.x, self.screenshots = x, screenshots
        self.process = x.start(["wine", program], dict(wine_env, **(extra_env or {})))
        self.window = x.wait_for_window(self.process.pid, "Tarrowind", timeout=120)
        x.wait_for(lambda: x.geometry(self.window)[2:] == CONTENT_SIZE, WAIT_SECONDS,
                   lambda: f"content area is {x.geometry(self.window)[2:]}, not 600 x 400")

    def screenshot(self, path):
        self.x.expose(self.window)
        time.sleep(0.3)
        return Screenshot(self.x.screenshot(path, self.window))

    def page_problems(self, name, label=None, progress=None, also_reads=()):
        """What a fresh screenshot shows that differs from the page (with the bar at the
        fraction progress, if given, and reading as each of also_reads too); the screenshot
        stays as SCREENSHOTS/label.png."""
        caption, text = PAGES[name]
        path = os.path.join(self.screenshots, f"{label or name}.png")
        return page_problems(self.screenshot(path), caption, text, progress, also_reads)

    def wait_for_page(self, name, timeout=WAIT_SECONDS, label=None, progress=None, also_reads=()):
        """Waits for the page (with the bar at the fraction progress, if given, and reading
        as each of also_reads too); its last screenshot stays as SCREENSHOTS/label.png."""
        deadline = time.time() + timeout
        while True:
            problems = self.page_problems(name, label, progress, also_reads)
            if not problems:
                return
            if time.time() > deadline:
                raise AssertionError(f"no {name} page within {timeout} s ({label or name}.png): " + "; ".join(problems))
            time.sleep(0.5)

    def click_main_button(self):
        bx, by, bw, bh = MAIN_BUTTON
        wx, wy, _, _ = self.x.geometry(self.window)   # CLOSE may take the window with it at once
        self.x.click(wx + bx + bw // 2, wy + by + bh // 2)
        # Off the button, which would otherwise show its mouse-over colour; within the window,
        # so that the program sees the pointer go even while the button is hidden.
        self.x.xdotool("mousemove", "--sync", str(wx + 300), str(wy + 60))

    def press(self, *keys):
        """Types the keys into the window (xdotool names, e.g. "Return")."""
        self.x.key(self.window, *keys)

    def close_window(self):
        self.x.click_close_button(self.window)


def windows_path(path):
    """The path as the program sees it under wine, through the Z: drive that maps /."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class WineRun:
    """Xvfb with openbox and a fresh wine prefix, all gone at the end. Use as a context manager."""

    def __enter__(self):
        self.folder = tempfile.mkdtemp(prefix="tarrowind-wine-")
        self.x = XSession().__enter__()
        # No Mono or Gecko installer may pop up in the prefix.
        self.wine_env = {"WINEPREFIX": os.path.join(self.folder, "prefix"), "WINEDEBUG": "-all",
                         "WINEDLLOVERRIDES": "mscoree,mshtml="}
        self.env = dict(self.x.env, **self.wine_env)
        try:
            # The prefix is made before the program starts, so only the program's own start is waited for.
            subprocess.run(["wineboot", "--init"], env=self.env, check=True, capture_output=True, timeout=300)
            subprocess.run(["wineserver", "-w"], env=self.env, check=True, timeout=300)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def start(self, program, screenshots, extra_env=None):
        return WineProgram(self.x, self.wine_env, program, screenshots, extra_env)

    def program_logs(self):
        """The program's logs in the prefix, oldest first: the names sort by start time."""
        return sorted(glob.glob(os.path.join(self.wine_env["WINEPREFIX"], "drive_c", "users", "*", "AppData",
                                             "Local", "Tarrowind", "Logs", "*.log")))

    def error_page_reads(self, cause):
        """What the connection problem page reads, below its own text, when the update failed
        for that cause: the reason, and where the newest log is."""
        logs = self.program_logs()
        assert logs, "the program keeps no log"
        return ERROR_REASONS[cause], where_the_log_is(os.path.basename(logs[-1]))

    def __exit__(self, *exc):
        subprocess.run(["wineserver", "-k"], env=self.env, check=False, capture_output=True)
        self.x.__exit__(*exc)
        shutil.rmtree(self.folder, ignore_errors=True)
