"""The program's wizard window seen from outside, by its pixels: which kind of page it
shows, its text box and its progress bar. Every reading waits, with a generous bound,
until what it looks for holds: the program draws at its own pace, later on a busy machine.
"""

import os
import tempfile
import time

from xsession import WAIT_SECONDS, pixels

# The wizard's fixed layout (client-area coordinates).
MAIN_BUTTON = (300, 373)
MAIN_BUTTON_PROBE = (226, 359)                 # inside the button, clear of its caption
PROGRESS_BAR_EDGE = (60, 280)
PROGRESS_FILL = (61, 282, 473)                 # the fill's first column, a row above any caption, its full width
TEXT_BOX = (50, 150, 500, 205)
BUTTON_SHADES = {0x333333, 0x5A5A5A, 0x262626}
PROGRESS_BACKGROUND, PROGRESS_FOREGROUND = 0x555555, 0x808080


class WizardWindow:
    """The main window of a program started in an XSession."""

    def __init__(self, x, process, name):
        self.x, self.process, self.name = x, process, name
        self.window = x.wait_for_window(process.pid, "Tarrowind")
        x.wait_for(lambda: x.geometry(self.window)[2:] == (600, 400), WAIT_SECONDS,
                   lambda: f"content area is {x.geometry(self.window)[2:]}, not 600 x 400")

    def click(self, point):
        self.x.click_in(self.window, *point)
        self.x.move_pointer_away()

    def capture(self):
        """((the main button shows, the progress bar shows), the text box's pixels), from one capture."""
        x0, y0, w, h = TEXT_BOX
        box = [(x, y) for y in range(y0, y0 + h, 6) for x in range(x0, x0 + w, 6)]
        with tempfile.TemporaryDirectory() as folder:
            seen = pixels(self.x.screenshot(os.path.join(folder, "capture.png"), self.window),
                          [MAIN_BUTTON_PROBE, PROGRESS_BAR_EDGE] + box)
        return (seen[0] in BUTTON_SHADES, seen[1] == PROGRESS_BACKGROUND), seen[2:]

    def probe(self):
        """(the main button shows, the progress bar shows), from one capture."""
        button, bar = self.x.window_pixels(self.window, [MAIN_BUTTON_PROBE, PROGRESS_BAR_EDGE])
        return button in BUTTON_SHADES, bar == PROGRESS_BACKGROUND

    def wait_for_button_page(self, timeout=WAIT_SECONDS):
        """Waits for a page with the main button (and without the progress bar)."""
        self.x.wait_for(lambda: self.probe() == (True, False), timeout, f"{self.name}: no page with a main button")

    def wait_for_connecting(self, timeout=WAIT_SECONDS):
        """Waits for the connecting page; returns its text box, from the capture that showed it."""
        def connecting():
            page, box = self.capture()
            return box if page == (False, True) else None

        return self.x.wait_for(connecting, timeout, f"{self.name}: no connecting page")

    def text_box(self):
        return self.capture()[1]

    def settled_text_box(self, timeout=WAIT_SECONDS):
        """The text box once two captures in a row agree: a page's text may be drawn a
        moment after its button."""
        last = [None]

        def settled():
            now = self.text_box()
            same = now == last[0]
            last[0] = now
            return same

        self.x.wait_for(settled, timeout, f"{self.name}: the page text kept changing")
        return last[0]

    def wait_for_text_change(self, before, timeout=WAIT_SECONDS):
        self.x.wait_for(lambda: self.text_box() != before, timeout, f"{self.name}: the page text did not change")

    def progress_fraction(self, capture=None):
        """How far the bar is filled (0 to 1), or None where it shows no fraction: hidden, or
        busy with its moving stripes, which leave gaps in the row. capture: a screenshot of
        the window to read instead of a fresh one."""
        x0, y, width = PROGRESS_FILL
        points = [(x, y) for x in range(x0, x0 + width)]
        row = pixels(capture, points) if capture else self.x.window_pixels(self.window, points)
        filled = 0
        while filled < width and row[filled] == PROGRESS_FOREGROUND:
            filled += 1
        # The fill's end may fall inside a pixel, which is then drawn in a shade between.
        if any(colour != PROGRESS_BACKGROUND for colour in row[filled + 1:]):
            return None
        return filled / width

    def wait_for_progress(self, expected, tolerance=0.05, timeout=WAIT_SECONDS):
        """Waits until the bar shows this fraction (the bar glides to a new value)."""
        seen = [None]

        def shows():
            seen[0] = self.progress_fraction()
            return seen[0] is not None and abs(seen[0] - expected) <= tolerance

        self.x.wait_for(shows, timeout, lambda: f"{self.name}: the progress bar shows {seen[0]}, not {expected:.2f}")
        return seen[0]

    def go_to_connecting(self, shown=lambda page: None, until_connecting=True, then=None):
        """START, once the welcome page shows; shown (the page's name) is called as each page
        shows, before anything is done on it. With then None the unit is there already and
        the instructions page starts the update by itself (it may be gone before it is
        seen). Otherwise the instructions page is waited for (the unit away, or one it must not
        start by itself: two, or one another copy updates), and then does what moves it on: NEXT ("next") or a call (then(), which plugs the unit in).
        Returns, once the connecting page shows, the time of that last step and the
        connecting page's text box; without until_connecting (an update that fails at once,
        whose connecting page may be gone before it is seen), at once after it, with no text
        box."""
        self.wait_for_button_page()
        shown("welcome")
        welcome = self.settled_text_box()
        started = time.monotonic()
        self.click(MAIN_BUTTON)
        if then is None:
            if not until_connecting:
                self.wait_for_text_change(welcome)
            return started, self.wait_for_connecting() if until_connecting else None

        self.wait_for_text_change(welcome)
        self.wait_for_button_page()
        shown("instructions")
        self.settled_text_box()
        done = time.monotonic()
        if then == "next":
            self.click(MAIN_BUTTON)
        else:
            then()
        return done, self.wait_for_connecting() if until_connecting else None
