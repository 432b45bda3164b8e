#!/usr/bin/env bash
# Prints the time to build the program as of: SOURCE_DATE_EPOCH if it is set, else the time of
# the checked-out commit. The build (cmake/Reproducible.cmake) compiles with it and the release
# (tools/release.sh) dates its archives by it, so that their bytes depend on the source only.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
    echo "$SOURCE_DATE_EPOCH"
else
    git -C "$root" log -1 --format=%ct
fi
