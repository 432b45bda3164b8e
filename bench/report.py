"""Turns the benchmark's samples (JSON lines) into the results table, in Markdown.

    report.py SAMPLES RUNS LOAD_BEFORE LOAD_AFTER

Each figure is the median of its runs, with the smallest and largest beside it.
"""

import json
import os
import platform
import statistics
import subprocess
import sys
import time
from collections import defaultdict

samples_path, runs, load_before, load_after = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]

samples = defaultdict(list)
wine_about = None  # the wine benchmark's wine version and hidapi build (bench/wine_bench.py)
with open(samples_path) as f:
    for line in f:
        line = line.strip()
        if not line.startswith("{"):
            continue
        s = json.loads(line)
        if s.get("table") == "wine" and s["figure"] == "about":
            wine_about = s
            continue
        key = (s.get("table"), s.get("image"), s.get("delay_ms"), s.get("host"), s["figure"])
        samples[key].append(float(s["value"]))


def values(table, figure, image=None, delay=None, host=None):
    return samples.get((table, image, delay, host, figure), [])


def number(v, digits):
    return f"{v:.{digits}f}"


def cell(vs, digits=2):
    if not vs:
        return "–"
    if len(vs) == 1:
        return number(vs[0], digits)
    return f"{number(statistics.median(vs), digits)} ({number(min(vs), digits)}–{number(max(vs), digits)})"


def ratios(a, b):
    return [x / y for x, y in zip(a, b) if y > 0]


def figures_by_host(table, image, delay, hosts):
    """For each host, the function that gives a figure's values for the image and delay."""
    return {host: (lambda figure, host=host: values(table, figure, image, delay, host)) for host, _ in hosts}


def emit_table_header(*columns):
    emit("| " + " | ".join(columns) + " |")
    emit("|" + "---|" * len(columns))


out = []
emit = out.append

commit = subprocess.run(["git", "-C", os.path.dirname(os.path.abspath(__file__)), "rev-parse", "--short", "HEAD"],
                        capture_output=True, text=True).stdout.strip() or "unknown"
emit("# Tarrowind benchmark")
emit("")
emit(f"{time.strftime('%Y-%m-%d %H:%M')}, commit {commit}, {platform.machine()}, {os.cpu_count()} cores, "
     f"load average {load_before} before and {load_after} after. Each figure: median of {runs} "
     f"run{'s' if runs != 1 else ''} (smallest–largest).")
emit("")

# ---------------------------------------------------------------------------
cadence = values("cadence", "mean_period_ms")
HOSTS = (("program", "program"), ("reference", "reference"), ("reference-polling", "reference, polling"))


def delay_bounds(delay):
    """'2' is a fixed answer time; '1-3' one drawn per answer between 1 and 3 ms."""
    low, _, high = delay.partition("-")
    return int(low), int(high or low)


def delay_text(delay):
    low, high = delay_bounds(delay)
    return f"{low} ms" if low == high else f"{low}–{high} ms, random"


images = sorted({k[1] for k in samples if k[0] == "update"})
delays = sorted({k[2] for k in samples if k[0] == "update"}, key=delay_bounds)

if images:
    emit("## Whole updates through the simulated unit")
    emit("")
    emit("In-process: the program's controller (`BootLoader`, its 50 ms timer on the real message loop, "
         "its worker waiting in each read until the session's next deadline, 20 ms at most) and the reference host (one blocking `hid_read_timeout` per "
         "answer), taking turns on the same simulated unit; where the answer time is random, also the reference "
         "host polling as the program's worker once did (\"reference, polling\": a non-blocking `hid_read`, then "
         "a 1 ms sleep). Total: from the start to the finished report (the program's "
         "includes its timer steps at start and end). Per command: the unit's time between consecutive `program` "
         "commands, averaged over the image. CPU: the whole process, the simulated unit's work included. "
         "Added: per command minus the unit's nominal answer time (the mean of a random one). "
         "Image compiled: `tests/fixtures/mips32_zlib_bzip2.hex`, plain MIPS32 code from a real compiler, "
         "for bootloader 4.1. A random answer time is drawn per answer from a fixed seed, anywhere within the "
         "host's 1 ms wait, as a real unit's is; a fixed one falls into step with the wait. "
         "Above the reference: per command minus the reference host's in the same run, i.e. above what the unit "
         "really took (its own answer wait overruns a little).")
    emit("")
    emit_table_header("Image", "Unit answers after", "Host", "Total (s)", "Per command (ms)", "Commands/s", "CPU time (s)",
                      "CPU (% of a core)", "Added per command (ms)", "Above the reference (ms)", "Largest tick gap (ms)")
for image in images:
    for delay in delays:
        by_host = figures_by_host("update", image, delay, HOSTS)
        r = by_host["reference"]
        for host, label in HOSTS:
            v = by_host[host]
            if not v("total_s"):
                continue
            # Runs pair up in order: each reference update ran right after the program's.
            above = [a - b for a, b in zip(v("per_command_ms"), r("per_command_ms"))]
            emit(f"| {image} | {delay_text(delay)} | {label} | {cell(v('total_s'))} | {cell(v('per_command_ms'), 3)} "
                 f"| {cell(v('commands_per_s'), 0)} | {cell(v('cpu_s'))} | {cell(v('cpu_percent'), 1)} "
                 f"| {cell(v('added_per_command_ms'), 3)} | {cell(above, 3) if host != 'reference' else '–'} "
                 f"| {cell(v('largest_tick_gap_ms'), 1) if host == 'program' else '–'} |")
        for host, label in HOSTS:
            v = by_host[host]
            if host == "reference" or not (v("total_s") and r("total_s")):
                continue
            emit(f"| {image} | {delay_text(delay)} | {label} ÷ reference | {cell(ratios(v('total_s'), r('total_s')))} "
                 f"| {cell(ratios(v('per_command_ms'), r('per_command_ms')))} "
                 f"| {cell(ratios(v('commands_per_s'), r('commands_per_s')))} | {cell(ratios(v('cpu_s'), r('cpu_s')))} "
                 f"| – | – | – | – |")
emit("")
if cadence:
    emit(f"The bare loop: a `juce::Thread` set up as the worker that only waits as long as a read without an "
         f"answer may (20 ms), {cell(cadence, 3)} ms "
         f"per pass (median pass {cell(values('cadence', 'median_period_ms'), 3)} ms), measured in each run. "
         "It is the longest the worker takes to see a stop; an answer ends the worker's wait in the read at "
         "once, and a re-send ends it when due, so it does not bound the time per command.")
    emit("")

# ---------------------------------------------------------------------------
check_images = sorted({k[1] for k in samples if k[0] == "image_check"})
if check_images:
    emit("## The check of an image before the erase")
    emit("")
    emit("`ImageChecker::check` over the whole image, as the session runs it once the unit's image is chosen and "
         "before `erase` is sent: every line one record with its byte count and checksum, the end-of-file record "
         "last and alone, every program command within the frame buffer. First: the first check in the process "
         "(cold caches), as an update meets it; median and largest: of 200 checks after it, per run.")
    emit("")
    emit_table_header("Image", "Size (bytes)", "First (ms)", "Median (ms)", "Largest (ms)")
    for image in check_images:
        c = lambda figure: values("image_check", figure, image)
        emit(f"| {image} | {cell(c('size_bytes'), 0)} | {cell(c('first_ms'), 3)} | {cell(c('median_ms'), 3)} "
             f"| {cell(c('largest_ms'), 3)} |")
    emit("")

# ---------------------------------------------------------------------------
WINE_HOSTS = (("program", "program (`Tarrowind.exe`)"), ("reference", "reference (`ReferenceHost.exe`)"),
              ("reference-window", "reference, beside an idle `Tarrowind.exe` window"))
# What the program adds, what its idle window alone costs the round trips, and what the program adds beyond that.
WINE_RATIOS = (("program", "reference", "program ÷ reference"),
               ("reference-window", "reference", "reference beside the window ÷ reference"),
               ("program", "reference-window", "program ÷ reference beside the window"))
wine_images = sorted({k[1] for k in samples if k[0] == "wine"})
wine_delays = sorted({k[2] for k in samples if k[0] == "wine"}, key=delay_bounds)
if wine_images:
    emit("## Whole updates under wine, through the virtual unit")
    emit("")
    emit(f"{wine_about['wine_version']}; hidapi "
         f"{'with' if wine_about['read_patch'] else '**without**'} the read patch "
         "(`tools/windows/patches/hidapi/read-timeout-no-second-wait.patch`). The release `Tarrowind.exe`, driven "
         "through its wizard, and `ReferenceHost.exe` (the reference host above, cross-built over the same hidapi) "
         "take turns in one wine prefix, each update through Windows' HID stack as wine has it to the virtual unit "
         "(`tests/windows/virtualhid`), whose unit's side runs the simulated unit's model in a process of its own, "
         "fresh for each update. Update and per command: the unit's side's time from the first output report to "
         "the last, and that over the commands less one; median per command: the median time between two "
         "consecutive commands, which a busy machine's slow spells move least. CPU: the host's process from the start of the update "
         "(the click on START, the unit being there, so that the update starts by itself) until its end is known; wine's: wineserver and winedevice.exe (the HID class driver "
         "and the minidriver) over the same span; unit's side: the relay and the model. Wine's HID stack is not "
         "Windows', nor is its cost.")
    emit("")
    emit_table_header("Image", "Unit answers after", "Host", "Update (s)", "Per command (ms)", "Median per command (ms)",
                      "CPU of the host (s)", "CPU of wine's processes (s)", "CPU of the unit's side (s)")
    for image in wine_images:
        for delay in wine_delays:
            w = figures_by_host("wine", image, delay, WINE_HOSTS)
            for host, label in WINE_HOSTS:
                v = w[host]
                if v("total_s"):
                    emit(f"| {image} | {delay_text(delay)} | {label} | {cell(v('total_s'))} "
                         f"| {cell(v('per_command_ms'), 3)} | {cell(v('median_gap_ms'), 3)} | {cell(v('cpu_s'))} "
                         f"| {cell(v('wine_cpu_s'))} | {cell(v('unit_cpu_s'))} |")
            for host, base, label in WINE_RATIOS:
                p, r = w[host], w[base]
                if p("total_s") and r("total_s"):
                    emit(f"| {image} | {delay_text(delay)} | {label} "
                         f"| {cell(ratios(p('total_s'), r('total_s')))} "
                         f"| {cell(ratios(p('per_command_ms'), r('per_command_ms')), 3)} "
                         f"| {cell(ratios(p('median_gap_ms'), r('median_gap_ms')), 3)} "
                         f"| {cell(ratios(p('cpu_s'), r('cpu_s')))} | {cell(ratios(p('wine_cpu_s'), r('wine_cpu_s')))} "
                         f"| {cell(ratios(p('unit_cpu_s'), r('unit_cpu_s')))} |")
    emit("")

watch = lambda figure: values("wine_watch", figure)
if watch("listing_ms"):
    emit("### Watching for the unit under wine")
    emit("")
    emit("The release `Tarrowind.exe` idle on its welcome page, then on the instructions page with the virtual unit "
         "away, where the worker lists the devices every 500 ms: CPU over the same spell, of the program's process "
         "and of wine's (wineserver, winedevice.exe). One listing: `hidapi_probe.exe listings`, the program's hidapi "
         "listing the unit's IDs 200 times with the virtual unit plugged in.")
    emit("")
    emit("| Figure | Value |")
    emit("|---|---|")
    emit(f"| CPU on the welcome page (% of a core) | {cell(watch('welcome_cpu_percent'), 2)} |")
    emit(f"| CPU watching for the unit (% of a core) | {cell(watch('instructions_cpu_percent'), 2)} |")
    emit(f"| Wine's processes, welcome page (% of a core) | {cell(watch('welcome_wine_cpu_percent'), 2)} |")
    emit(f"| Wine's processes, watching (% of a core) | {cell(watch('instructions_wine_cpu_percent'), 2)} |")
    emit(f"| One listing (ms, mean) | {cell(watch('listing_ms'), 3)} |")
    emit(f"| One listing (ms, median) | {cell(watch('listing_median_ms'), 3)} |")
    emit(f"| CPU of the listing process per listing (ms) | {cell(watch('listing_cpu_ms'), 3)} |")
    emit(f"| CPU of wine's processes per listing (ms) | {cell(watch('listing_wine_cpu_ms'), 3)} |")
    emit("")

# ---------------------------------------------------------------------------
wizard_keys = [k for k in samples if k[0] == "wizard"]
if wizard_keys:
    image, delay = wizard_keys[0][1], wizard_keys[0][2]
    w = lambda figure: values("wizard", figure, image, delay)
    emit("## The message thread during an update through the wizard")
    emit("")
    emit(f"The real wizard in a window on Xvfb, in-process with the simulated unit; image {image}, the unit "
         f"answering after {delay} ms. Gaps are measured during programming (first progress report to the "
         "finished page). A controller tick is a `setProgress` call (one per 50 ms tick while programming); "
         "the probe is a 50 ms `juce::Timer` of the benchmark's own; a bar repaint is a call of the look and "
         "feel's `drawProgressBar` (the bar repaints when its shown value changes, on its own 30 ms timer).")
    emit("")
    emit("| Figure | Value |")
    emit("|---|---|")
    emit(f"| Largest gap between two controller ticks (ms) | {cell(w('largest_tick_gap_ms'), 1)} |")
    emit(f"| Largest gap of a 50 ms probe timer (ms) | {cell(w('largest_probe_gap_ms'), 1)} |")
    emit(f"| Largest gap between two progress-bar repaints (ms) | {cell(w('largest_bar_paint_gap_ms'), 1)} |")
    emit(f"| Progress-bar repaints per second | {cell(w('bar_paints_per_s'), 1)} |")
    emit(f"| Whole-wizard repaints while programming | {cell(w('whole_paints_while_programming'), 0)} |")
    emit(f"| Wizard paints per second while programming (any area) | {cell(w('wizard_paints_per_s'), 2)} |")
    emit(f"| One whole-wizard paint (ms) | {cell(w('whole_paint_ms'), 2)} |")
    emit(f"| Per command (ms) | {cell(w('per_command_ms'), 3)} |")
    emit(f"| Added per command (ms) | {cell(w('added_per_command_ms'), 3)} |")
    emit(f"| Update, total (s) | {cell(w('total_s'))} |")
    emit(f"| CPU of the process during the update (% of a core) | {cell(w('cpu_percent'), 1)} |")
    emit("")

# ---------------------------------------------------------------------------
f = lambda figure: values("footprint", figure)
if any(k[0] == "footprint" for k in samples):
    emit("## The program's footprint")
    emit("")
    emit("The real program (`Tarrowind`) on Xvfb with openbox; for the update and the connecting page the "
         "simulated unit is preloaded in place of hidapi (its work counts as the program's). Idle figures: "
         "CPU of all threads over the measuring spell, 1 s after the page came up. Watching: the instructions "
         "page with the unit away, while the worker lists the devices every 500 ms for it; the same window as "
         "the welcome page's figure. The connecting page: the unit is there but never answers, so the page "
         "stays with its busy bar while the worker polls. The bare window: an empty JUCE window of the same "
         "size on the same display.")
    emit("")
    emit("| Figure | Value |")
    emit("|---|---|")
    emit(f"| Peak resident memory during an update (MB) | {cell(f('peak_resident_mb'), 1)} |")
    emit(f"| CPU during an update, whole process (% of a core) | {cell(f('update_cpu_percent'), 1)} |")
    emit(f"| … of it the worker thread, with the simulated unit | {cell(f('update_cpu_percent_worker'), 1)} |")
    emit(f"| … of it the message thread | {cell(f('update_cpu_percent_message'), 1)} |")
    emit(f"| … of it JUCE's timer thread | {cell(f('update_cpu_percent_timer'), 1)} |")
    emit(f"| Update of image 4.1 end to end, unit answering after 1 ms (s) | {cell(f('update_total_s'))} |")
    emit(f"| CPU idle on the welcome page (% of a core) | {cell(f('idle_welcome_cpu_percent'), 2)} |")
    emit(f"| CPU watching for the unit on the instructions page (% of a core) | {cell(f('watching_cpu_percent'), 2)} |")
    emit(f"| … of it the worker thread, with the simulated unit | {cell(f('watching_cpu_percent_worker'), 2)} |")
    emit(f"| CPU idle, bare JUCE window (% of a core) | {cell(f('idle_bare_window_cpu_percent'), 2)} |")
    emit(f"| CPU on the connecting page (% of a core) | {cell(f('connecting_cpu_percent'), 2)} |")
    emit(f"| … of it the worker thread, with the simulated unit | {cell(f('connecting_cpu_percent_worker'), 2)} |")
    emit(f"| … of it the message thread | {cell(f('connecting_cpu_percent_message'), 2)} |")
    emit(f"| … of it JUCE's timer thread | {cell(f('connecting_cpu_percent_timer'), 2)} |")
    emit(f"| Start to the window mapped (s) | {cell(f('window_mapped_s'), 3)} |")
    emit(f"| Start to the first painted window (s) | {cell(f('first_painted_window_s'), 3)} |")
    emit("")

# ---------------------------------------------------------------------------
emit("## Targets")
emit("")
emit("| Target | Measured | Met |")
emit("|---|---|---|")


def target(text, measured, limit, digits, unit, below=True):
    if measured is None:
        emit(f"| {text} | not measured | – |")
        return
    ok = measured < limit if below else measured <= limit
    emit(f"| {text} | {number(measured, digits)} {unit} | {'yes' if ok else 'no'} |")


def worst_median(figure, table="update", host="program"):
    medians = [statistics.median(v) for k, v in samples.items()
               if k[0] == table and k[3] == host and k[4] == figure and v]
    return max(medians) if medians else None


def worst(table, figure):
    all_values = [x for k, v in samples.items() if k[0] == table and k[4] == figure for x in v]
    return max(all_values) if all_values else None


def median(table, figure):
    all_values = [x for k, v in samples.items() if k[0] == table and k[4] == figure for x in v]
    return statistics.median(all_values) if all_values else None


target("Added per command ≤ 1.1 ms (worst median over images and answer times)",
       worst_median("added_per_command_ms"), 1.1, 3, "ms", below=False)
gaps = [g for g in (worst("update", "largest_tick_gap_ms"), worst("wizard", "largest_tick_gap_ms")) if g is not None]

def random_phase_ratio(host):
    """The worst image's median of host ÷ reference per command, the answer time random."""
    medians = []
    for image in images:
        for delay in delays:
            low, high = delay_bounds(delay)
            mine = values("update", "per_command_ms", image, delay, host)
            reference = values("update", "per_command_ms", image, delay, "reference")
            if high > low and ratios(mine, reference):
                medians.append(statistics.median(ratios(mine, reference)))
    return max(medians) if medians else None


target("Random answer time: program ÷ reference per command ≤ 1.05, aim ≤ 1.02 (worst image's median)",
       random_phase_ratio("program"), 1.05, 3, "", below=False)
polling = random_phase_ratio("reference-polling")
if polling is not None:
    emit(f"| (for comparison: the reference host polling as the program once did, ÷ reference) | "
         f"{number(polling, 3)} | – |")


def wine_ratio(figure, host="program", base="reference"):
    """The worst median, over images and answer times, of host ÷ base under wine."""
    medians = []
    for image in wine_images:
        for delay in wine_delays:
            mine = values("wine", figure, image, delay, host)
            reference = values("wine", figure, image, delay, base)
            if ratios(mine, reference):
                medians.append(statistics.median(ratios(mine, reference)))
    return max(medians) if medians else None


target("On Windows under wine (`bench/wine.sh`): program ÷ reference per command ≤ 1.05, aim ≤ 1.02 "
       "(worst median over images and answer times)", wine_ratio("per_command_ms"), 1.05, 3, "", below=False)
for host, base, text in WINE_RATIOS:
    for figure, what in (("per_command_ms", "per command"), ("median_gap_ms", "median per command")):
        if (host, base, figure) != ("program", "reference", "per_command_ms") and wine_ratio(figure, host, base):
            emit(f"| (under wine, for comparison: {text}, {what}) | {number(wine_ratio(figure, host, base), 3)} | – |")
check_of_larger = values("image_check", "median_ms", "5.1")
target("The check of the larger image (5.1) before the erase ≤ 5 ms (median)",
       statistics.median(check_of_larger) if check_of_larger else None, 5, 3, "ms", below=False)
target("50 ms ticks never slip beyond 100 ms (largest gap of all runs)", max(gaps) if gaps else None, 100, 1, "ms",
       below=False)
target("CPU of the whole process during an update < 10 % of a core (real program)",
       median("footprint", "update_cpu_percent"), 10, 1, "%")
target("Idle on the welcome page < 1 % of a core", median("footprint", "idle_welcome_cpu_percent"), 1, 2, "%")
watching, welcome = median("footprint", "watching_cpu_percent"), median("footprint", "idle_welcome_cpu_percent")
target("Watching for the unit ≤ 1 % of a core more than the welcome page (the difference of the medians)",
       None if watching is None or welcome is None else watching - welcome, 1, 2, "%", below=False)
bare = median("footprint", "idle_bare_window_cpu_percent")
if bare is not None:
    emit(f"| (for comparison: an empty JUCE window, idle on the same display) | {number(bare, 2)} % | – |")
watching_wine = median("wine_watch", "instructions_cpu_percent")
welcome_wine = median("wine_watch", "welcome_cpu_percent")
target("Under wine: watching for the unit ≤ 1 % of a core more than the welcome page (the difference of the medians)",
       None if watching_wine is None or welcome_wine is None else watching_wine - welcome_wine, 1, 2, "%", below=False)
target("Peak resident memory < 60 MB (largest)", worst("footprint", "peak_resident_mb"), 60, 1, "MB")
target("First window < 0.5 s after start", median("footprint", "first_painted_window_s"), 0.5, 3, "s")

print("\n".join(out))
