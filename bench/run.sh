#!/usr/bin/env bash
# Benchmarks the update path and the program's footprint; prints the table and writes it
# to BUILD_DIR/bench-results.md (the raw samples go to BUILD_DIR/bench-samples.jsonl).
#
#   bench/run.sh [--short] [--runs N] [--build-dir DIR] [--wine]
#
# --short: one run of each, without the 2 ms answer time, and short idle spells (for CI:
# it keeps the benchmark working; times are not judged).
# The build directory defaults to build-bench/ (Release); it is configured if it is new.
# --wine: also the release Windows program beside the reference host under wine, through
# the virtual unit (bench/wine.sh; it cross-builds into build-windows/).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

build="$root/build-bench"
runs=5
idle_seconds=5
# 1-3: an answer time drawn per answer between 1 and 3 ms, as a real unit's falls anywhere
# within the host's 1 ms wait.
delays=0,1,2,1-3
wine=""

while [ $# -gt 0 ]; do
    case "$1" in
        --short)     runs=1; idle_seconds=2; delays=0,1,1-3 ;;
        --runs)      runs="$2"; shift ;;
        --build-dir) build="$2"; shift ;;
        --wine)      wine=1 ;;
        *) echo "usage: $0 [--short] [--runs N] [--build-dir DIR] [--wine]" >&2; exit 2 ;;
    esac
    shift
done

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
          -DTARROWIND_WARNINGS_AS_ERRORS="${TARROWIND_WARNINGS_AS_ERRORS:-OFF}"
fi
cmake --build "$build" -j 2 --target tarrowind_bench first_window_probe bare_window Tarrowind simunit_preload

samples="$build/bench-samples.jsonl"
results="$build/bench-results.md"
: > "$samples"
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"

echo "bench: updates through the simulated unit ($runs run(s))..." >&2
"$build/bench/tarrowind_bench" update --runs "$runs" --delays "$delays" \
    --images 4.1,5.1,compiled --compiled-image "$root/tests/fixtures/mips32_zlib_bzip2.hex" >> "$samples"

echo "bench: the check of each image before the erase..." >&2
"$build/bench/tarrowind_bench" image-check --runs "$runs" \
    --images 4.1,5.1,compiled --compiled-image "$root/tests/fixtures/mips32_zlib_bzip2.hex" >> "$samples"

echo "bench: the wizard and the program on a private display..." >&2
# A program that fails there fails the benchmark, after the table of what was measured.
window_status=0
/usr/bin/python3 "$root/bench/window_bench.py" "$build" "$runs" "$idle_seconds" >> "$samples" || window_status=$?

if [ -n "$wine" ]; then
    "$root/bench/wine.sh" --runs "$runs" --samples "$samples"
fi

load_after="$(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 "$root/bench/report.py" "$samples" "$runs" "$load_before" "$load_after" > "$results"
cat "$results"
echo "bench: written to $results" >&2
exit "$window_status"
