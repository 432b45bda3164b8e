#!/usr/bin/env bash
# Configures and builds everything into build/ (Release). TARROWIND_WINDOWS_TESTS_REQUIRED=ON
# (the test command, after the cross-build) makes a missing Windows executable fail its tests.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DTARROWIND_WARNINGS_AS_ERRORS="${TARROWIND_WARNINGS_AS_ERRORS:-OFF}" \
      -DTARROWIND_WINDOWS_TESTS_REQUIRED="${TARROWIND_WINDOWS_TESTS_REQUIRED:-OFF}"
cmake --build "$root/build" -j "$(nproc)"
