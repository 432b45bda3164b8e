#!/usr/bin/env bash
# Sets up, builds and starts the updater.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

"$root/tools/setup.sh"
"$root/tools/build.sh"

if [ -z "${DISPLAY:-}" ]; then
    echo "Tarrowind is a desktop program and there is no display here (DISPLAY is not set)." >&2
    echo "Run it on a desktop session, or under a virtual display: xvfb-run -a $root/build/app/Tarrowind" >&2
    exit 1
fi

exec "$root/build/app/Tarrowind"
