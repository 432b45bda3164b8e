"""The benchmarks that need a display, on a private Xvfb with openbox:

- the wizard in-process during an update (tarrowind_bench wizard);
- the real program: time to its first painted window, CPU while idle on the welcome page,
  while it watches for the unit on the instructions page and on the connecting page, and
  an update end to end with the simulated unit preloaded (CPU of the whole process, peak
  resident memory, time).

    window_bench.py BUILD_DIR RUNS IDLE_SECONDS

Writes one JSON object per measurement to stdout, like tarrowind_bench. A measured program
that fails (no window, an update that does not finish, a process that ends by itself)
costs that run's samples; the other measurements go on, and the script then exits 1.
"""

import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "window"))
sys.path.insert(0, os.path.join(here, "..", "tests", "common"))
from unit_gate import UnitGate  # noqa: E402
from unit_report import read_report  # noqa: E402
from wizard_window import MAIN_BUTTON, WizardWindow  # noqa: E402
from xsession import WAIT_SECONDS, XSession, stop  # noqa: E402

TICKS_PER_SECOND = os.sysconf("SC_CLK_TCK")


def emit(table, figure, value, **keys):
    print(json.dumps(dict(table=table, figure=figure, value=value, **keys)), flush=True)


def process_cpu_seconds(pid):
    """User and system time of the whole process, exited threads included (clock-tick resolution)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS_PER_SECOND


def cpu_by_thread(pid):
    """{thread id: (name, CPU seconds)} of the process's live threads, to the nanosecond."""
    threads = {}
    for task in glob.glob(f"/proc/{pid}/task/*"):
        try:
            with open(os.path.join(task, "comm")) as f:
                name = f.read().strip()
            with open(os.path.join(task, "schedstat")) as f:
                threads[os.path.basename(task)] = (name, int(f.read().split()[0]) / 1e9)
        except (FileNotFoundError, ProcessLookupError):
            pass
    return threads


def peak_resident_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def cpu_shares(pid, before, after, seconds):
    """Per cent of a core by kind of thread between two cpu_by_thread readings."""
    shares = {"worker": 0.0, "message": 0.0, "timer": 0.0}
    for tid, (name, used) in after.items():
        # The worker is the only other thread (Linux cuts its long name, so it keeps the program's).
        kind = "message" if tid == str(pid) else "timer" if name == "JUCE Timer" else "worker"
        shares[kind] += 100 * (used - before.get(tid, (name, 0.0))[1]) / seconds
    return shares


def idle_cpu_percent(pid, seconds, figure):
    before, t0 = cpu_by_thread(pid), time.monotonic()
    time.sleep(seconds)
    after, t1 = cpu_by_thread(pid), time.monotonic()
    shares = cpu_shares(pid, before, after, t1 - t0)
    emit("footprint", figure, sum(shares.values()))
    return shares


def unit_counters(path):
    """The simulated unit's counters; none before it has written its first report."""
    try:
        return read_report(path)[0]
    except FileNotFoundError:
        return {}


def expect_running(process, what):
    """A measured program must still be there when the measurement is over."""
    if process.poll() is not None:
        raise AssertionError(f"{what} ended by itself (exit code {process.returncode}): {process.stdout.read()[-2000:]}")


def wizard_in_process(x, build, runs):
    out = subprocess.run([os.path.join(build, "bench", "tarrowind_bench"), "wizard", "--runs", str(runs)],
                         env=x.env, stdout=subprocess.PIPE, text=True, timeout=600)
    sys.stdout.write(out.stdout)
    sys.stdout.flush()
    if out.returncode != 0:
        raise SystemExit("the wizard benchmark failed")


def first_window(x, program):
    probe = os.path.join(os.path.dirname(program), "..", "bench", "first_window_probe")
    out = subprocess.run([probe, "20", program], env=x.env, capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        raise AssertionError(f"first_window_probe failed: {out.stderr.strip()}")
    values = dict(item.split("=") for item in out.stdout.split())
    emit("footprint", "window_mapped_s", float(values["mapped_s"]))
    emit("footprint", "first_painted_window_s", float(values["painted_s"]))
    time.sleep(0.3)


def idle_bare_window(x, build, seconds):
    p = x.start([os.path.join(build, "bench", "bare_window")])
    try:
        x.wait_for(lambda: x.windows_of(p.pid, "bare window"), WAIT_SECONDS, "the bare window did not show")
        x.move_pointer_away()
        time.sleep(1.0)
        idle_cpu_percent(p.pid, seconds, "idle_bare_window_cpu_percent")
        expect_running(p, "the bare window")
    finally:
        stop(p)


def idle_pages(x, program, simunit, seconds):
    # The unit is away while the welcome and the instructions page show, where the program
    # watches for it; plugged in, it starts the update but never answers: the connecting
    # page stays, with its busy bar, while the controller keeps polling the device.
    folder = tempfile.mkdtemp(prefix="tarrowind-bench-")
    unit = UnitGate(folder, os.path.join(folder, "unit-report.txt"), None)
    p = x.start([program], dict(unit.environment, LD_PRELOAD=simunit, TARROWIND_SIM_SILENT_AFTER="0",
                                TARROWIND_SIM_ABSENT="1"))
    try:
        wizard = WizardWindow(x, p, "idle pages")
        wizard.wait_for_button_page()
        x.move_pointer_away()

        def measure(page):
            wizard.settled_text_box()
            time.sleep(1.0)
            figure = "idle_welcome_cpu_percent" if page == "welcome" else "watching_cpu_percent"
            for kind, percent in idle_cpu_percent(p.pid, seconds, figure).items():
                emit("footprint", f"{figure}_{kind}", percent)

        wizard.go_to_connecting(measure, then=unit.plug_in)
        time.sleep(1.0)
        shares = idle_cpu_percent(p.pid, seconds, "connecting_cpu_percent")
        expect_running(p, "the program on the connecting page")
        for kind, percent in shares.items():
            emit("footprint", f"connecting_cpu_percent_{kind}", percent)
    finally:
        stop(p)
        shutil.rmtree(folder, ignore_errors=True)


def update_end_to_end(x, program, simunit):
    with tempfile.TemporaryDirectory() as folder:
        report = os.path.join(folder, "unit-report.txt")
        # A unit that answers after 1 ms, as a real one takes about that long: a unit that
        # answers at once is over in a fraction of a second, with the process busy throughout.
        p = x.start([program], {"LD_PRELOAD": simunit, "TARROWIND_SIM_REPORT": report,
                                "TARROWIND_SIM_DELAY_MS": "1"})
        try:
            wizard = WizardWindow(x, p, "update")
            wizard.wait_for_button_page()
            wizard.settled_text_box()
            # START: the unit is there, so the instructions page starts the update by itself.
            c0, t0 = process_cpu_seconds(p.pid), time.monotonic()
            wizard.click(MAIN_BUTTON)
            threads0 = cpu_by_thread(p.pid)
            peak = 0.0
            deadline = t0 + 300
            while unit_counters(report).get("frames_code_5", "0") == "0":
                if time.monotonic() > deadline or p.poll() is not None:
                    raise AssertionError("the program did not finish the update")
                peak = max(peak, peak_resident_mb(p.pid))
                time.sleep(0.01)
            c1, t1 = process_cpu_seconds(p.pid), time.monotonic()
            threads1 = cpu_by_thread(p.pid)
            wizard.wait_for_button_page()     # the finished page
            peak = max(peak, peak_resident_mb(p.pid))
            expect_running(p, "the program on the finished page")
            emit("footprint", "update_total_s", t1 - t0)
            emit("footprint", "update_cpu_percent", 100 * (c1 - c0) / (t1 - t0))
            emit("footprint", "peak_resident_mb", peak)
            # Where the CPU went: the worker (with the simulated unit, which runs in its
            # calls), the message thread, JUCE's timer thread. The worker may be gone by
            # now, as the controller goes once the finished page shows, and a gone thread's
            # time is no longer listed: the worker's is what the others did not use.
            shares = cpu_shares(p.pid, threads0, threads1, t1 - t0)
            shares["worker"] = max(0.0, 100 * (c1 - c0) / (t1 - t0) - shares["message"] - shares["timer"])
            for kind, percent in shares.items():
                emit("footprint", f"update_cpu_percent_{kind}", percent)
        finally:
            stop(p)


failures = []


def tolerant(measure, *args):
    """Runs one measurement; a program that fails costs that run's samples, not the table,
    and fails the benchmark at the end."""
    try:
        measure(*args)
    except AssertionError as e:
        failures.append(measure.__name__)
        print(f"window_bench: {measure.__name__}: FAILED: {e}", file=sys.stderr)


def main():
    build, runs, idle_seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    program = os.path.join(build, "app", "Tarrowind")
    simunit = os.path.join(build, "tests", "simunit", "libtarrowind_simunit.so")
    if not os.path.exists(simunit):
        simunit = os.path.join(build, "bench", "simunit", "libtarrowind_simunit.so")

    with XSession() as x:
        wizard_in_process(x, build, runs)
        for _ in range(runs):
            tolerant(first_window, x, program)
        for _ in range(runs):
            tolerant(idle_bare_window, x, build, idle_seconds)
        for _ in range(runs):
            tolerant(idle_pages, x, program, simunit, idle_seconds)
        for _ in range(runs):
            tolerant(update_end_to_end, x, program, simunit)

    if failures:
        raise SystemExit(f"window_bench: the measured program failed in: {', '.join(failures)}")


if __name__ == "__main__":
    main()
