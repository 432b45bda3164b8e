#!/usr/bin/env bash
# Configures and builds everything into build/ (Release).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DTARROWIND_WARNINGS_AS_ERRORS="${TARROWIND_WARNINGS_AS_ERRORS:-OFF}"
cmake --build "$root/build" -j "$(nproc)"
