#!/usr/bin/env bash
# Sets up, builds and runs every test, those of the cross-built Windows program included.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

"$root/tools/setup.sh"
# Before the Linux build, whose configuration adds the Windows checks once the .exe exists.
"$root/tools/build-windows.sh" --no-setup
"$root/tools/build.sh"

(cd "$root/build" && ctest --output-on-failure --timeout 600)

# The engine's threads under ThreadSanitizer.
"$root/tools/test-sanitized.sh" thread engine engine_tests

# A short run of the benchmark, so that it keeps working; its times are not judged.
"$root/bench/run.sh" --short --build-dir "$root/build"

# Every engine test, in-process window test and fuzz regression input under AddressSanitizer
# and UndefinedBehaviorSanitizer, with the leak check at exit.
"$root/tools/test-sanitized.sh" address 'engine|ui|fuzz' engine_tests ui_tests \
    fuzz_frame_assembler_replay fuzz_hex_reader_replay fuzz_controller_replay

# The fuzz targets, a minute each, side by side; an input that breaks an invariant is kept
# in fuzz/regressions/ and fails the run.
"$root/tools/fuzz.sh" 60
