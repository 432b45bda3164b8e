#!/usr/bin/env bash
# Sets up, builds and runs every test, those of the cross-built Windows program included.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

# Every build below treats a warning in the project's own code as an error.
export TARROWIND_WARNINGS_AS_ERRORS=ON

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
# idle for minutes while it compiles JUCE's largest module. It runs in a session of its own,
# so that a failing step ends it with everything it started.
mkdir -p "$root/build-fuzz"
setsid "$root/tools/fuzz.sh" 0 > "$root/build-fuzz/build.log" 2>&1 &
fuzzBuild=$!
trap 'kill -- -"$fuzzBuild" 2> /dev/null || true' EXIT
trap 'exit 130' INT TERM

# Every engine test, in-process window test and fuzz regression input under AddressSanitizer
# and UndefinedBehaviorSanitizer, with the leak check at exit; a Debug build, so JUCE's
# assertions and leak detector are on too.
"$root/tools/test-sanitized.sh" address 'engine|ui|fuzz' engine_tests ui_tests \
    fuzz_frame_assembler_replay fuzz_hex_reader_replay fuzz_controller_replay

# The program's end-to-end tests once more against a Debug build of it (no sanitizer: the
# simulated unit is preloaded), which must print neither an assertion nor a leak.
"$root/tools/test-sanitized.sh" none e2e Tarrowind TarrowindCompiledImage simunit_preload

wait "$fuzzBuild" || { cat "$root/build-fuzz/build.log"; exit 1; }
trap - EXIT

# The fuzz targets, a minute each, side by side; an input that breaks an invariant is kept
# in fuzz/regressions/ and fails the run.
"$root/tools/fuzz.sh" 60
