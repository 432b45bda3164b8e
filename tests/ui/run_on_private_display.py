"""Runs a command on a private Xvfb display and exits with its code.

The display has a window manager: without one, the X server rejects one of the requests
JUCE makes for the changelog window (BadAtom), and Xlib's default handler ends the process."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "window"))
from xsession import XSession  # noqa: E402


def main():
    with XSession() as x:
        result = subprocess.run(sys.argv[1:], env=x.env)
    sys.exit(result.returncode)


if __name__ == "__main__":
    main()
