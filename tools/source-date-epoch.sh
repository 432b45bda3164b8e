#!/usr/bin/env bash
# Prints the time to build the program as of: SOURCE_DATE_EPOCH if it is set, else the time of
# the checked-out commit, else (in the source archive of a release, which has no git history) the
# commit's time that git archive wrote into tools/commit-time. The build (cmake/Reproducible.cmake)
# compiles with it and the release (tools/release.sh) dates its archives by it, so that their
# bytes depend on the source only.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
    echo "$SOURCE_DATE_EPOCH"
elif [ "$(git -C "$root" rev-parse --show-toplevel 2>/dev/null)" = "$root" ]; then
    git -C "$root" log -1 --format=%ct
elif grep -qx '[0-9]\+' "$root/tools/commit-time"; then
    cat "$root/tools/commit-time"
else
    echo "no commit time: set SOURCE_DATE_EPOCH" >&2
    exit 1
fi
