#!/usr/bin/env bash
# The benchmark on the target platform: the release Tarrowind.exe and the reference host
# (ReferenceHost.exe), alone and beside an idle Tarrowind.exe window, take turns updating
# the virtual unit under wine (bench/wine_bench.py).
# Prints the table and writes it to BUILD_DIR/bench-wine-results.md (the raw samples go to
# BUILD_DIR/bench-wine-samples.jsonl).
#
#   bench/wine.sh [--runs N] [--without-read-patch] [--samples FILE]
#
# It cross-builds what it needs first (tools/build-windows.sh --no-setup: the packages must
# be installed, as either of the two commands installs them), into build-windows/.
# --without-read-patch: the same with hidapi built without our read patch, into
# build-windows-no-read-patch/, to show what the patch changes under wine.
# --samples FILE: append the samples to FILE and write no table (bench/run.sh --wine).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

build="$root/build-windows"
runs=3
samples=""
leave_out=""

while [ $# -gt 0 ]; do
    case "$1" in
        --runs)               runs="$2"; shift ;;
        --without-read-patch) build="$root/build-windows-no-read-patch"
                              leave_out=read-timeout-no-second-wait.patch ;;
        --samples)            samples="$2"; shift ;;
        *) echo "usage: $0 [--runs N] [--without-read-patch] [--samples FILE]" >&2; exit 2 ;;
    esac
    shift
done

TARROWIND_WINDOWS_BUILD_DIR="$build" TARROWIND_HIDAPI_LEAVE_OUT="$leave_out" \
    "$root/tools/build-windows.sh" --no-setup
cmake --build "$build" -j 2 --target ReferenceHost

load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
echo "bench: updates under wine through the virtual unit ($runs run(s))..." >&2
if [ -n "$samples" ]; then
    /usr/bin/python3 "$root/bench/wine_bench.py" "$build" "$root" "$samples" --runs "$runs" >&2
    exit 0
fi

samples="$build/bench-wine-samples.jsonl"
results="$build/bench-wine-results.md"
: > "$samples"
/usr/bin/python3 "$root/bench/wine_bench.py" "$build" "$root" "$samples" --runs "$runs" >&2
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 "$root/bench/report.py" "$samples" "$runs" "$load_before" "$load_after" > "$results"
cat "$results"
echo "bench: written to $results" >&2
