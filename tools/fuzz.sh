#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs them side by side for
# the given time each (default 60 s). An input that breaks an invariant is kept in
# fuzz/regressions/<target>/, which ctest replays in every build; the run then fails.
#   tools/fuzz.sh [seconds] [target...]      targets: frame_assembler hex_reader session
#   tools/fuzz.sh 0                          builds them only
# New inputs that add coverage go to build-fuzz/corpus/<target>/, not to the committed seeds.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(frame_assembler hex_reader session)

dir="$root/build-fuzz"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DTARROWIND_FUZZ=ON \
      -DTARROWIND_WARNINGS_AS_ERRORS="${TARROWIND_WARNINGS_AS_ERRORS:-OFF}"
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"
[ "$seconds" -gt 0 ] || exit 0

pids=()
for target in "${targets[@]}"; do
    mkdir -p "$dir/corpus/$target" "$root/fuzz/regressions/$target"
    "$dir/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
        -artifact_prefix="$root/fuzz/regressions/$target/" \
        "$dir/corpus/$target" "$root/fuzz/corpus/$target" > "$dir/fuzz-$target.log" 2>&1 &
    pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
    target="${targets[$i]}"
    if wait "${pids[$i]}"; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/fuzz-$target.log")
        echo "fuzz $target: ${runs:-?} inputs in ${seconds} s, every invariant held"
    else
        failed=1
        echo "fuzz $target: FAILED, the input is in fuzz/regressions/$target/ (log: build-fuzz/fuzz-$target.log)"
        grep -E "invariant broken|ERROR:|runtime error|SUMMARY" "$dir/fuzz-$target.log" | head -n 5 || true
    fi
done
exit $failed
