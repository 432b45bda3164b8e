"""The program's command line, without a display: --log-folder and --help print and end
the program at once, with no window (there is no display to open one on).

    test_command_line.py PROGRAM
"""

import os
import subprocess
import sys
import tempfile

program = sys.argv[1]


def run(arguments, state_home):
    environment = {key: value for key, value in os.environ.items()
                   if key not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_STATE_HOME")}
    if state_home is not None:
        environment["XDG_STATE_HOME"] = state_home
    done = subprocess.run([program] + arguments, env=environment, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, f"{arguments}: exit code {done.returncode}\n{done.stdout}{done.stderr}"
    return done.stdout


def main():
    with tempfile.TemporaryDirectory() as state_home:
        printed = run(["--log-folder"], state_home)
        assert printed == os.path.join(state_home, "tarrowind") + "\n", repr(printed)
        assert os.listdir(state_home) == [], "--log-folder started a run and its log"

        # Other arguments around it change nothing.
        assert run(["--something", "--log-folder", "else"], state_home) == printed

        home = run(["--log-folder"], None)
        assert home == os.path.expanduser("~/.local/state/tarrowind") + "\n", repr(home)

        help_text = run(["--help"], state_home)
        assert "--log-folder" in help_text and "Usage: Tarrowind" in help_text, help_text
        assert os.listdir(state_home) == []

    print("command line: passed")


if __name__ == "__main__":
    main()
