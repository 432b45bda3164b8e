#!/usr/bin/env bash
# Runs the real updater against the simulated unit, so a whole update can be watched
# without hardware: click START (the unit is there, so the update starts by itself) and
# follow it to the end.
#
#   tools/demo.sh [PROGRAM]        PROGRAM defaults to build/app/Tarrowind
#
# The simulated unit is the preload library built next to the program
# (BUILD/tests/simunit/libtarrowind_simunit.so). It answers after 3 ms so the progress
# is easy to follow; TARROWIND_SIM_* variables set by the caller are passed on
# (tests/simunit/README.md lists them), e.g. TARROWIND_SIM_ABSENT=1 for the RETRY page.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

program="$(realpath -m "${1:-$root/build/app/Tarrowind}")"
library="$(dirname "$(dirname "$program")")/tests/simunit/libtarrowind_simunit.so"

if [ ! -x "$program" ] || [ ! -f "$library" ]; then
    echo "Build first (tools/build.sh): need $program and $library." >&2
    exit 1
fi

if [ -z "${DISPLAY:-}" ]; then
    echo "There is no display here (DISPLAY is not set), so there is nothing to watch." >&2
    echo "On a desktop session run tools/demo.sh; without one, a virtual display works:" >&2
    echo "    xvfb-run -a $0 $*" >&2
    exit 1
fi

export TARROWIND_SIM_DELAY_MS="${TARROWIND_SIM_DELAY_MS:-3}"
LD_PRELOAD="$library" exec "$program"
