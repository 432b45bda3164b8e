"""A private X display with a window manager, for tests of the program's real windows."""

import os
import re
import select
import subprocess
import tempfile
import time

# How long a session waits for anything to happen: a minute, as the machine may be busy
# with builds beside the tests. Only a fault takes this long.
WAIT_SECONDS = 60


def run(*args, check=True, env=None):
    return subprocess.run(list(args), capture_output=True, text=True, check=check, env=env)


class XSession:
    """Xvfb on the first free display number, with openbox. Use as a context manager."""

    def __init__(self, width=1920, height=1200):
        self.size = f"{width}x{height}x24"
        self.processes = []
        self.display = None
        self.state_home = None
        self.server_log = None

    def __enter__(self):
        # Rarely, on a machine where other X servers come and go, a new server is handed a
        # display whose socket another one holds, and openbox meets that one. The session then
        # starts again with another server; the failed one runs on until then, so that its
        # number is not handed out again.
        failed = []
        try:
            for attempt in range(3):
                try:
                    self._start()
                    return self
                except (RuntimeError, AssertionError):
                    if attempt == 2:
                        raise
                    failed += self.processes
                    self.processes = []
                    self._cleanup()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        finally:
            for p in reversed(failed):
                stop(p)

    def _start(self):
        # Xvfb picks a free display number itself and tells it through a pipe: no race with
        # other sessions starting at the same time.
        self.server_log = tempfile.TemporaryFile()
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", self.size, "-nolisten", "tcp"],
                                pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=self.server_log)
        os.close(write_end)
        self.processes.append(xvfb)
        with os.fdopen(read_end) as pipe:
            # The pipe also ends, empty, if Xvfb exits.
            ready, _, _ = select.select([pipe], [], [], WAIT_SECONDS)
            number = pipe.readline().strip() if ready else ""
        if not number:
            raise RuntimeError(f"Xvfb gave no display number within {WAIT_SECONDS} s "
                               f"({exit_status(xvfb)}): {self._server_output()}")
        self.display = f":{number}"

        # The program keeps a log of every run under XDG_STATE_HOME: never in the real home.
        self.state_home = tempfile.TemporaryDirectory(prefix="tarrowind-state-")
        self.env = dict(os.environ, DISPLAY=self.display, XDG_STATE_HOME=self.state_home.name)
        self.env.pop("WAYLAND_DISPLAY", None)
        wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env,
                              stdout=subprocess.DEVNULL, stderr=self.server_log)
        self.processes.append(wm)
        self.wait_for(self._wm_running, WAIT_SECONDS,
                      lambda: f"openbox did not start: no _NET_SUPPORTING_WM_CHECK on the root window of "
                              f"{self.display} (openbox {exit_status(wm)}); {self._server_output()}")

    def _server_output(self):
        """The last lines that Xvfb and openbox printed, for a message about their start."""
        self.server_log.seek(0)
        lines = self.server_log.read().decode(errors="replace").strip().splitlines()
        return "their output: " + " | ".join(lines[-8:]) if lines else "they printed nothing"

    def __exit__(self, *exc):
        for p in reversed(self.processes):
            stop(p)
        self._cleanup()

    def _cleanup(self):
        if self.state_home is not None:
            self.state_home.cleanup()
            self.state_home = None
        if self.server_log is not None:
            self.server_log.close()
            self.server_log = None

    def _wm_running(self):
        out = run("xprop", "-display", self.display, "-root", "_NET_SUPPORTING_WM_CHECK", check=False).stdout
        return "window id" in out

    @staticmethod
    def wait_for(predicate, timeout, message):
        """The predicate's first true value; an AssertionError after timeout seconds. message
        may be a function, called then, to say what was there instead."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = predicate()
            if value:
                return value
            time.sleep(0.05)
        raise AssertionError(f"{message() if callable(message) else message} (waited {timeout} s)")

    def start(self, command, extra_env=None):
        env = dict(self.env, **(extra_env or {}))
        p = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.processes.append(p)
        return p

    def xdotool(self, *args, check=True):
        return run("xdotool", *args, check=check, env=self.env).stdout.strip()

    def windows_of(self, pid, name=None):
        """Visible top-level windows of a process (optionally with this exact title)."""
        args = ["search", "--all", "--onlyvisible", "--pid", str(pid)]
        if name is not None:
            args += ["--name", f"^{re.escape(name)}$"]
        out = self.xdotool(*args, check=False)
        return [int(w) for w in out.split()] if out else []

    def wait_for_window(self, pid, name, timeout=WAIT_SECONDS):
        """The window, once it has settled: JUCE maps a window small and then gives it its
        bounds, and may put another window in place of the first (when it changes the
        window's kind), so the window is looked up afresh each time."""
        self.wait_for(lambda: self.windows_of(pid, name), timeout,
                      lambda: f"no window '{name}' of pid {pid}; {self.process_state(pid)}")
        last = [None]

        def settled():
            time.sleep(0.15)
            found = self.windows_of(pid, name)
            try:
                now = (found, self.geometry(found[0])) if len(found) == 1 else (found, None)
            except subprocess.CalledProcessError:
                now = (found, None)   # gone between the two looks
            still = now == last[0] and now[1] is not None and now[1][2:] != (128, 128)
            last[0] = now
            return found[0] if still else None

        return self.wait_for(settled, timeout, lambda: f"window '{name}' of pid {pid} did not settle: {last[0]}")

    def process_state(self, pid):
        """Whether the process still runs, and the visible windows it has."""
        process = next((p for p in self.processes if p.pid == pid), None)
        if process is not None and process.poll() is not None:
            return f"the process has ended ({exit_status(process)})"
        titles = [self.xdotool("getwindowname", str(w), check=False) for w in self.windows_of(pid)]
        return f"its visible windows: {titles}" if titles else "it has no visible window"

    def geometry(self, window):
        """(x, y, width, height) of the window's client area, in root coordinates."""
        out = run("xwininfo", "-display", self.display, "-id", str(window)).stdout
        value = lambda key: int(re.search(rf"{key}:\s+(-?\d+)", out).group(1))
        return value("Absolute upper-left X"), value("Absolute upper-left Y"), value("Width"), value("Height")

    def frame_extents(self, window):
        """(left, right, top, bottom) of the window manager's frame."""
        out = run("xprop", "-display", self.display, "-id", str(window), "_NET_FRAME_EXTENTS", check=False).stdout
        numbers = [int(n) for n in re.findall(r"\d+", out.split("=")[-1])] if "=" in out else []
        return tuple(numbers) if len(numbers) == 4 else (0, 0, 0, 0)

    def size_hints(self, window):
        return run("xprop", "-display", self.display, "-id", str(window), "WM_NORMAL_HINTS", check=False).stdout

    def click(self, x, y):
        # Press and release apart, as a hand does: the window manager's buttons act on release.
        self.xdotool("mousemove", str(x), str(y))  # --sync would wait forever if the pointer is already there
        time.sleep(0.2)
        self.xdotool("mousedown", "1")
        time.sleep(0.1)
        self.xdotool("mouseup", "1")

    def click_in(self, window, x, y):
        """Clicks at (x, y) of the window's client area."""
        wx, wy, _, _ = self.geometry(window)
        self.click(wx + x, wy + y)

    def click_close_button(self, window):
        """Clicks the close button that the window manager draws at the right of the title bar."""
        x, y, w, _ = self.geometry(window)
        left, right, top, _ = self.frame_extents(window)
        assert top > 0, "the window has no title bar of the window manager"
        self.click(x + w + right - 1 - top // 2, y - top // 2)

    def expose(self, window):
        """Has the window's content drawn anew, by minimising and restoring it: a program that
        paints only when the X server asks it to (one under wine) then shows its current state."""
        self.xdotool("windowminimize", "--sync", str(window))
        self.xdotool("windowactivate", "--sync", str(window))

    def screenshot(self, path, window=None):
        run("/usr/bin/import", "-display", self.display, "-window", str(window) if window else "root", path)
        return path

    def key(self, window, *keys):
        """Activates the window and types the keys (xdotool names such as "Escape" or "shift+Escape")."""
        self.xdotool("windowactivate", "--sync", str(window), check=False)
        time.sleep(0.1)
        self.xdotool("key", *keys)

    def move_pointer_away(self):
        """Puts the pointer on the root window's corner, so no button is drawn as under the mouse."""
        self.xdotool("mousemove", "0", "0")
        time.sleep(0.1)

    def window_pixels(self, window, points):
        """Colours (0xRRGGBB) of the window's client area at the (x, y) points, from one fresh capture."""
        with tempfile.TemporaryDirectory() as folder:
            return pixels(self.screenshot(os.path.join(folder, "capture.png"), window), points)

    def window_property(self, window, name, xprop_format=None):
        """xprop's text for one property; xprop_format (e.g. "32c") overrides how it is shown."""
        shown_as = ["-f", name, xprop_format] if xprop_format else []
        return run("xprop", "-display", self.display, "-id", str(window), *shown_as, name, check=False).stdout


def pixels(path, points):
    """Colours (0xRRGGBB) of a picture at the (x, y) points."""
    formats = " ".join(f"%[hex:p{{{x},{y}}}]" for x, y in points)
    out = run("/usr/bin/convert", path, "-alpha", "off", "-format", formats, "info:").stdout.split()
    return [int(value[:6], 16) for value in out]


def wait_for_exit(process, timeout=WAIT_SECONDS):
    try:
        return process.wait(timeout)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"process {process.pid} did not end within {timeout} s")


def exit_status(process):
    code = process.poll()
    return "still running" if code is None else f"exited with code {code}"


def stop(process, timeout=5):
    """Ends a process that is still running: asked first, killed after the timeout."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
