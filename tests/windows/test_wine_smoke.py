#!/usr/bin/python3
"""The Windows program under wine: it starts, shows the welcome page, START and NEXT
lead (there is no USB device under wine) to the connection-problem page with RETRY,
and closing the window ends it.

Usage: test_wine_smoke.py Tarrowind.exe SCREENSHOT_FOLDER

Pages are recognised from screenshots, as wine_session.py describes; the last
screenshot of each page stays in SCREENSHOT_FOLDER.
"""

import os
import shutil
import sys

from wine_session import WineRun, wait_for_exit

program = os.path.abspath(sys.argv[1])
screenshots = os.path.abspath(sys.argv[2])


def main():
    shutil.rmtree(screenshots, ignore_errors=True)
    os.makedirs(screenshots)

    with WineRun() as wine:
        started = wine.start(program, screenshots)
        started.wait_for_page("welcome")

        started.click_main_button()
        started.wait_for_page("instructions")

        # With no unit to find, the wizard gives up connecting after about 2 s.
        started.click_main_button()
        started.wait_for_page("connection-problem")

        started.close_window()
        code = wait_for_exit(started.process)
        assert code == 0, f"exit code {code}: {started.process.stdout.read()}"

    print("wine smoke: 1 passed, 0 failed")


if __name__ == "__main__":
    main()
