#!/usr/bin/env bash
# Builds the tests with a sanitizer into build-<name>/ and runs those with the given ctest label.
#   tools/test-sanitized.sh thread engine
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
sanitizer="$1"
label="$2"
shift 2
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(engine_tests)

dir="$root/build-$sanitizer"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARROWIND_SANITIZER="$sanitizer"
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
export ASAN_OPTIONS="detect_leaks=1 abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1"

cd "$dir"
ctest --output-on-failure --timeout 900 -L "$label"
