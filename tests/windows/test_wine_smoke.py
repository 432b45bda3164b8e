#!/usr/bin/python3
"""The Windows program under wine: it starts, shows the welcome page, START and NEXT
lead (there is no USB device under wine) to the connection-problem page with RETRY,
and closing the window ends it.

Usage: test_wine_smoke.py Tarrowind.exe SCREENSHOT_FOLDER

Pages are recognised from screenshots of the window's content area (600 x 400): the
main button's dark grey and its caption, the white title and page text, read by OCR.
The last screenshot of each page stays in SCREENSHOT_FOLDER.

Wine paints a JUCE window only when the X server asks for it (its v-blank wait, which
drives JUCE's own repaints, is a stub), so before each screenshot the test has the
window exposed anew.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "window"))
from xsession import XSession, wait_for_exit  # noqa: E402

program = os.path.abspath(sys.argv[1])
screenshots = os.path.abspath(sys.argv[2])

CONTENT_SIZE = (600, 400)
MAIN_BUTTON = (225, 358, 150, 30)
BUTTON_GREY = (0x33, 0x33, 0x33)
TITLE = "QUORVELLINE COMPRESSOR FIRMWARE UPDATER"
TITLE_ROWS = (132, 141)      # the title's lower half, below the logo
TEXT_BOX = (50, 150, 500, 225)
READ_AREA = (50, 125, 500, 250)  # title and page text

PAGES = {
    "welcome": ("START", "Welcome to the Quorvelline Compressor firmware updater."),
    "instructions": ("NEXT", "Compressor firmware update:"),
    "connection-problem": ("RETRY", "There is problem with connection:"),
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


def page_problems(shot, caption, text):
    """What in the screenshot differs from the page with this button caption and text."""
    problems = []
    if (shot.width, shot.height) != CONTENT_SIZE:
        return [f"content area is {shot.width} x {shot.height}"]

    bx, by, bw, bh = MAIN_BUTTON
    corners = [(bx + 2, by + 2), (bx + bw - 3, by + 2), (bx + 2, by + bh - 3), (bx + bw - 3, by + bh - 3)]
    colours = [shot.pixel(x, y) for x, y in corners]
    if any(c != BUTTON_GREY for c in colours):
        problems.append(f"main button is not dark grey: {colours}")
    seen_caption = ocr(shot.path, MAIN_BUTTON, 400, True)
    if seen_caption != caption:
        problems.append(f"main button reads '{seen_caption}', not '{caption}'")

    seen_text = ocr(shot.path, READ_AREA, 200, False)
    for expected in (TITLE, text):
        if normalised(expected) not in seen_text:
            problems.append(f"'{expected}' not in the page: '{seen_text}'")

    top, bottom = TITLE_ROWS
    if shot.white_pixels(60, top, 480, bottom - top) < 200:
        problems.append("the title is not white")
    if shot.white_pixels(*TEXT_BOX) < 500:
        problems.append("the page text is not white")
    return problems


def wait_for_page(x, window, name, timeout=60):
    caption, text = PAGES[name]
    path = os.path.join(screenshots, f"{name}.png")
    deadline = time.time() + timeout
    while True:
        x.expose(window)
        time.sleep(0.3)
        problems = page_problems(Screenshot(x.screenshot(path, window)), caption, text)
        if not problems:
            return
        if time.time() > deadline:
            raise AssertionError(f"no {name} page within {timeout} s ({path}): " + "; ".join(problems))
        time.sleep(0.5)


def click_main_button(x, window):
    bx, by, bw, bh = MAIN_BUTTON
    x.click_in(window, bx + bw // 2, by + bh // 2)
    # Off the button, which would otherwise show its mouse-over colour; within the window,
    # so that the program sees the pointer go even while the button is hidden.
    wx, wy, _, _ = x.geometry(window)
    x.xdotool("mousemove", "--sync", str(wx + 300), str(wy + 60))


def main():
    shutil.rmtree(screenshots, ignore_errors=True)
    os.makedirs(screenshots)

    with tempfile.TemporaryDirectory(prefix="tarrowind-wine-") as prefix, XSession() as x:
        # A fresh prefix for each run; no Mono or Gecko installer may pop up in it.
        wine_env = {"WINEPREFIX": prefix, "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}
        env = dict(x.env, **wine_env)
        try:
            # The prefix is made before the program starts, so only the program's own start is waited for.
            subprocess.run(["wineboot", "--init"], env=env, check=True, capture_output=True, timeout=300)
            subprocess.run(["wineserver", "-w"], env=env, check=True, timeout=300)

            started = x.start(["wine", program], wine_env)
            window = x.wait_for_window(started.pid, "Tarrowind", timeout=120)
            x.wait_for(lambda: x.geometry(window)[2:] == CONTENT_SIZE, 10, "content area is not 600 x 400")

            wait_for_page(x, window, "welcome")

            click_main_button(x, window)
            wait_for_page(x, window, "instructions")

            # With no unit to find, the wizard gives up connecting after about 2 s.
            click_main_button(x, window)
            wait_for_page(x, window, "connection-problem")

            x.click_close_button(window)
            code = wait_for_exit(started, 30)
            assert code == 0, f"exit code {code}: {started.stdout.read()}"
        finally:
            subprocess.run(["wineserver", "-k"], env=env, check=False, capture_output=True)

    print("wine smoke: 1 passed, 0 failed")


if __name__ == "__main__":
    main()
