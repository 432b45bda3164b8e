#!/usr/bin/env bash
# Builds the tests in Debug with a sanitizer into build-<name>/ and runs those with the given
# ctest label. Debug keeps JUCE's assertions and leak detector on, which fail a test (ctest
# looks for their messages). "none" builds without a sanitizer, into build-debug/.
# --build-only builds the targets and stops.
#   tools/test-sanitized.sh thread engine
#   tools/test-sanitized.sh none e2e Tarrowind simunit_preload
#   tools/test-sanitized.sh --build-only address engine
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_only=0
if [ "${1:-}" = --build-only ]; then
    build_only=1
    shift
fi
sanitizer="$1"
label="$2"
shift 2
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(engine_tests)

if [ "$sanitizer" = none ]; then
    dir="$root/build-debug"
    sanitizer=""
else
    dir="$root/build-$sanitizer"
fi
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARROWIND_SANITIZER="$sanitizer" \
      -DTARROWIND_WARNINGS_AS_ERRORS="${TARROWIND_WARNINGS_AS_ERRORS:-OFF}"
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"
[ "$build_only" = 0 ] || exit 0

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
export ASAN_OPTIONS="detect_leaks=1 abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1"

cd "$dir"
ctest --output-on-failure --timeout 900 --no-tests=error -L "$label"
