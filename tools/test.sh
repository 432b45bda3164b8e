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

# The fuzz targets are built (clang) beside the sanitized build below, which leaves a core
# idle for minutes while it compiles JUCE's largest module.
mkdir -p "$root/build-fuzz"
"$root/tools/fuzz.sh" 0 > "$root/build-fuzz/build.log" 2>&1 &
fuzzBuild=$!

# Every engine test, in-process window test and fuzz regression input under AddressSanitizer
# and UndefinedBehaviorSanitizer, with the leak check at exit.
"$root/tools/test-sanitized.sh" address 'engine|ui|fuzz' engine_tests ui_tests \
    fuzz_frame_assembler_replay fuzz_hex_reader_replay fuzz_controller_replay

wait "$fuzzBuild" || { cat "$root/build-fuzz/build.log"; exit 1; }

# The fuzz targets, a minute each, side by side; an input that breaks an invariant is kept
# in fuzz/regressions/ and fails the run.
"$root/tools/fuzz.sh" 60
