#!/usr/bin/env bash
# Runs one set of the tests again and again, to find what fails or hangs only now and then, and
# takes the stacks of any test process that runs longer than it should (gdb), before ctest's own
# time limit kills it.
#   scripts/repeat-tests.sh RUNS WRAPPER [ctest arguments...]
#   scripts/repeat-tests.sh 30 scripts/with-pipewire.sh -L 'realoutput|realmixer' -E pipewire_mixer_test
# Stacks go to build/repeat-stacks/, one file per caught process; prints a line per run and a
# summary; fails when any run failed.
set -uo pipefail
cd "$(dirname "$0")/.." || exit
runs=$1 wrapper=$2
shift 2
build_dir=${LARKSPIN_BUILD_DIR:-build}
stacks=$build_dir/repeat-stacks
mkdir -p "$stacks"
export QT_QPA_PLATFORM=offscreen
# A test process older than this (seconds) is taken for hung (the slowest take about a minute).
hung_after=${LARKSPIN_HUNG_AFTER:-100}

# The tests of this checkout's ctest (its children, whatever state they are in: a process on
# its way out has no command line left), timed from when the watcher first saw them, on the same
# clock as ctest's own limit. Beside gdb's stacks, the kernel's view of every thread: a process
# stuck in its exit cannot be attached to.
build_path=$(readlink -f "$build_dir")
ctest_here="ctest --test-dir $build_path "
watch_for_hangs() {
  declare -A first_seen
  while :; do
    for parent in $(pgrep -x ctest || true); do
      tr '\0' ' ' </proc/"$parent"/cmdline 2>/dev/null | grep -qF "$ctest_here" || continue
      for pid in $(pgrep -P "$parent" || true); do
        [ -n "${first_seen[$pid]:-}" ] || first_seen[$pid]=$SECONDS
        age=$((SECONDS - first_seen[$pid]))
        if [ "$age" -gt "$hung_after" ] && [ ! -e "$stacks/$pid.txt" ]; then
          {
            echo "# $(tr '\0' ' ' </proc/"$pid"/cmdline 2>/dev/null) ($(cat /proc/"$pid"/comm 2>/dev/null)) running for ${age}s"
            for task in /proc/"$pid"/task/*; do
              echo "## thread $(basename "$task") $(cat "$task/comm" 2>/dev/null):" \
                "$(grep State "$task/status" 2>/dev/null) wchan=$(cat "$task/wchan" 2>/dev/null)"
              cat "$task/stack" 2>/dev/null
            done
            timeout 60 gdb -batch -p "$pid" -ex "thread apply all bt" 2>&1
          } >"$stacks/$pid.txt"
          echo "stacks of a test running for ${age}s: $stacks/$pid.txt"
        fi
      done
    done
    sleep 5
  done
}
watch_for_hangs &
watcher=$!
trap 'kill $watcher 2>/dev/null' EXIT

failed=0
for i in $(seq 1 "$runs"); do
  start=$(date +%s)
  if "$wrapper" ctest --test-dir "$build_path" --output-on-failure -j 2 "$@" >"$stacks/run-$i.log" 2>&1; then
    echo "run $i: passed in $(( $(date +%s) - start )) s"
  else
    failed=$((failed + 1))
    echo "run $i: FAILED in $(( $(date +%s) - start )) s (log: $stacks/run-$i.log)"
    grep -E "\*\*\*|Failed|Timeout" "$stacks/run-$i.log" | head -5
  fi
done
echo "$((runs - failed)) of $runs runs passed"
[ "$failed" -eq 0 ]
