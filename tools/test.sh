#!/usr/bin/env bash
# Sets up, builds and runs every test, those of the cross-built Windows program included.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

# Every build below treats a warning in the project's own code as an error.
export TARROWIND_WARNINGS_AS_ERRORS=ON
# The Linux tree has the Windows program's tests whether or not the cross-build has made the
# executables yet; one that is missing when ctest runs fails its tests.
export TARROWIND_WINDOWS_TESTS_REQUIRED=ON

# Steps run in the background where the cores would idle. Each gets a process group of its
# own (job control), so that a failing run ends it with everything it started; it stays in
# the run's scheduling group, where "nice" keeps it behind the tests.
set -m
declare -A background=()
in_background()
{
    local log="$1"
    shift
    mkdir -p "$(dirname "$log")"
    "$@" > "$log" 2>&1 &
    background[$log]=$!
}
finish()
{
    local log="$1"
    if ! wait "${background[$log]}"; then
        cat "$log"
        echo "failed: $log" >&2
        exit 1
    fi
    unset "background[$log]"
}
trap 'for job in "${background[@]}"; do kill -- -"$job" 2> /dev/null || true; done' EXIT
trap 'exit 130' INT TERM

# Each stage's wall-clock time, printed when it ends and again at the end of the run.
run_started=$SECONDS
stage_started=$SECONDS
stage_times=()
stage_done()
{
    stage_times+=("$(printf '%-52s %5d s' "$1" $((SECONDS - stage_started)))")
    echo "== stage: ${stage_times[-1]}"
    stage_started=$SECONDS
}

"$root/tools/setup.sh"
stage_done "packages"

# The Windows program is cross-built beside the Linux build: each leaves the cores idle at
# times (fetching and configuring the source packages, linking).
in_background "$root/build-windows/build.log" "$root/tools/build-windows.sh" --no-setup
"$root/tools/build.sh"
finish "$root/build-windows/build.log"
tail -n 1 "$root/build-windows/build.log"
stage_done "Linux build, Windows cross-build beside it"

# The Debug builds of the stages after ctest, compiled during it: its tests spend most of
# their time waiting for the program, on the unit's time-outs or on windows.
prebuild()
{
    renice -n 19 -p "$BASHPID" > /dev/null
    "$root/tools/test-sanitized.sh" --build-only thread engine engine_tests core_tests app_tests soak_tests
    "$root/tools/test-sanitized.sh" --build-only address engine engine_tests core_tests ui_tests app_tests soak_tests \
        fuzz_frame_assembler_replay fuzz_hex_reader_replay fuzz_session_replay
    "$root/tools/test-sanitized.sh" --build-only none e2e Tarrowind TarrowindCompiledImage TarrowindDamagedImage simunit_preload
    "$root/tools/fuzz.sh" 0
}
in_background "$root/build-logs/debug-builds.log" prebuild

(cd "$root/build" && ctest --output-on-failure --timeout 600)
stage_done "ctest (Release, Windows under wine)"

# No test runs now that the Debug builds would hold back, and the next stages wait for them:
# they go on at normal priority (where lowering it back is allowed). Their compiles already
# running finish at the old one.
renice -n 0 -g "${background[$root/build-logs/debug-builds.log]}" > /dev/null 2>&1 || true

# A short run of the benchmark, so that it keeps working; its times are not judged.
"$root/bench/run.sh" --short --build-dir "$root/build"
stage_done "short benchmark"

finish "$root/build-logs/debug-builds.log"
stage_done "rest of the Debug, sanitizer and fuzz builds"

# Every part with threads of its own under ThreadSanitizer: the engine, the run's log (written
# from the worker, drained on the message thread) and the soak.
"$root/tools/test-sanitized.sh" thread 'engine|app|soak' engine_tests core_tests app_tests soak_tests
stage_done "ThreadSanitizer"

# Every engine test, in-process window test, log test, fuzz regression input and the soak
# under AddressSanitizer and UndefinedBehaviorSanitizer, with the leak check at exit; a Debug
# build, so JUCE's assertions and leak detector are on too.
"$root/tools/test-sanitized.sh" address 'engine|ui|fuzz|app|soak' engine_tests core_tests ui_tests app_tests soak_tests \
    fuzz_frame_assembler_replay fuzz_hex_reader_replay fuzz_session_replay
stage_done "AddressSanitizer and UndefinedBehaviorSanitizer"

# The program's end-to-end tests once more against a Debug build of it (no sanitizer: the
# simulated unit is preloaded), which must print neither an assertion nor a leak.
"$root/tools/test-sanitized.sh" none e2e Tarrowind TarrowindCompiledImage TarrowindDamagedImage simunit_preload
stage_done "end-to-end, Debug"

# The fuzz targets, a minute each, side by side; an input that breaks an invariant is kept
# in fuzz/regressions/ and fails the run.
"$root/tools/fuzz.sh" 60
stage_done "fuzz targets"

echo "== the test command's stages:"
printf '   %s\n' "${stage_times[@]}"
echo "   $(printf '%-52s %5d s' "all" $((SECONDS - run_started)))"
