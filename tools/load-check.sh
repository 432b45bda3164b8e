#!/usr/bin/env bash
# Runs the test command (tools/test.sh) with a second load beside it, as a CI machine shared
# with other work has, and prints the load average it ran under. The tests must pass so.
#
#   tools/load-check.sh [build|e2e] [COMMAND ARGS...]
#
#   build  (default) the project compiled again and again into build-load/, two jobs at
#          normal priority and without the compiler cache, so that every pass compiles
#   e2e    the end-to-end tests again and again, each run in an X session of its own,
#          against a program built for them into build-load/
#
# COMMAND (tools/test.sh unless given) is what runs under the load, e.g. only the end-to-end
# tests: tools/load-check.sh build ctest --test-dir build -L e2e
# The load runs until the command ends; its runs' failures are counted, not judged.
# The one-minute load average is sampled every 30 s; the samples, their mean and their
# maximum are printed at the end. Exits with the test command's status.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
load="${1:-build}"
shift || true
command=("$@")
if [ ${#command[@]} -eq 0 ]; then
    command=("$root/tools/test.sh")
fi
logs="$root/build-logs"
mkdir -p "$logs"
load_log="$logs/load-check-$load.log"
samples="$logs/load-check-loadavg.txt"

# Configures build-load/; the packages may still be on their way in, so until it works.
configure_load_tree()
{
    until cmake -S "$root" -B "$root/build-load" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@"; do
        sleep 30
    done
}

build_load()
{
    export CCACHE_DISABLE=1
    configure_load_tree
    while true; do
        cmake --build "$root/build-load" --target clean
        cmake --build "$root/build-load" -j 2 || echo "load: a build pass failed"
    done
}

e2e_load()
{
    # A program of its own, so that the test command's builds never replace it mid-run.
    configure_load_tree
    until cmake --build "$root/build-load" -j 2 --target Tarrowind simunit_preload; do
        sleep 30
    done
    local screenshots runs=0 failed=0
    local scenarios=(whole_update retry changelog silent_unit late_last_answers keeps_awake unplugged)
    screenshots="$(mktemp -d)"
    while true; do
        for scenario in "${scenarios[@]}"; do
            runs=$((runs + 1))
            if ! /usr/bin/python3 "$root/tests/e2e/test_update_end_to_end.py" "$root/build-load/app/Tarrowind" \
                    "$root/build-load/tests/simunit/libtarrowind_simunit.so" "$root/resources" "$screenshots" "$scenario"; then
                failed=$((failed + 1))
            fi
            echo "load: $runs end-to-end runs, $failed failed"
        done
    done
}

case "$load" in
    build) load_command=build_load ;;
    e2e) load_command=e2e_load ;;
    *) echo "usage: $0 [build|e2e] [COMMAND ARGS...]" >&2; exit 2 ;;
esac

# The load and the sampler each get a process group of their own, ended with everything
# they started when the test command is over.
set -m
"$load_command" > "$load_log" 2>&1 &
load_job=$!
(while true; do cut -d' ' -f1 /proc/loadavg; sleep 30; done) > "$samples" &
sampler_job=$!
trap 'kill -- -"$load_job" -"$sampler_job" 2> /dev/null || true' EXIT
set +m

started=$SECONDS
status=0
"${command[@]}" || status=$?
minutes=$(((SECONDS - started) / 60))

kill -- -"$load_job" -"$sampler_job" 2> /dev/null || true
trap - EXIT

echo "== load check: '${command[*]}' ended with status $status after $minutes min, with the $load load beside it"
grep '^load:' "$load_log" | tail -n 1 || true
echo "== load average (1 min) every 30 s: $(tr '\n' ' ' < "$samples")"
awk '{ sum += $1; if ($1 > max) max = $1 } END { if (NR) printf "== load average: mean %.2f, max %.2f over %d samples; now %s\n", sum / NR, max, NR, "'"$(cut -d' ' -f1-3 /proc/loadavg)"'" }' "$samples"
exit "$status"
