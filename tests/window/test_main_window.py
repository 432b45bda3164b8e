"""The real program in a real window: title, size, fixed size, several copies, closing."""

import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xsession import WAIT_SECONDS, XSession, wait_for_exit  # noqa: E402

program = sys.argv[1]


def main():
    with XSession() as x:
        first = x.start([program, "--some-argument", "ignored"])
        window = x.wait_for_window(first.pid, "Tarrowind")
        x.wait_for(lambda: x.geometry(window)[2:] == (600, 400), WAIT_SECONDS,
                   lambda: f"content area is {x.geometry(window)[2:]}, not 600 x 400")
        x.wait_for(lambda: x.frame_extents(window)[2] > 0, WAIT_SECONDS, "no title bar")

        fixed = [("600", "400"), ("600", "400")]
        sizes = lambda: re.findall(r"program specified (?:minimum|maximum) size: (\d+) by (\d+)", x.size_hints(window))
        x.wait_for(lambda: sizes() == fixed, WAIT_SECONDS, f"the window can be resized: {x.size_hints(window)}")

        # What must not happen has no moment to wait for: the window is looked at after a
        # pause long enough for the window manager to have acted.
        x.xdotool("windowsize", str(window), "900", "700")
        time.sleep(0.5)
        assert x.geometry(window)[2:] == (600, 400), "the window manager resized it"

        # A second copy runs beside the first, with a window of its own.
        second = x.start([program])
        other = x.wait_for_window(second.pid, "Tarrowind")
        assert other != window
        assert first.poll() is None, f"the first copy ended ({first.returncode}): {first.stdout.read()}"

        x.wait_for(lambda: len(x.windows_of(first.pid)) == 1, WAIT_SECONDS,
                   lambda: f"{len(x.windows_of(first.pid))} top-level windows, not one")

        # Closing a window through its title bar ends that copy, and only that one. The newer
        # window opened on top of the older one, so it is closed first.
        x.click_close_button(other)
        assert wait_for_exit(second) == 0, second.stdout.read()
        assert first.poll() is None, "closing one copy ended the other"

        x.click_close_button(window)
        assert wait_for_exit(first) == 0, first.stdout.read()

    print("main window: 1 passed, 0 failed")


if __name__ == "__main__":
    main()
