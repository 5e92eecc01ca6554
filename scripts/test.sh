#!/usr/bin/env bash
# Installs what is missing, builds Larkspin with its tests, and runs them through ctest, each run
# beside a private sound server of its own:
#   1. every test, beside PulseAudio with a null sink (scripts/with-sound-server.sh);
#   2. the real-output and real-mixer tests again, beside PipeWire with pipewire-pulse and
#      ALSA's PipeWire plugins and a virtual sink (scripts/with-pipewire.sh);
#   3. the JACK check, beside jackd2 with its dummy driver (scripts/with-jack.sh).
# Arguments are passed to every ctest run. Ends with each run's summary; fails if any run failed.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
build_dir=${LARKSPIN_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLARKSPIN_WERROR=ON
cmake --build "$build_dir" -j "$(nproc)"

# A minute of fuzzing the file readers (its own clang build, with sanitizers). A finding fails
# the run, after the tests.
fuzz_status=0
scripts/fuzz.sh 60 || fuzz_status=$?

# The window tests run headless; the end-to-end tests start their own X server.
export QT_QPA_PLATFORM=offscreen
ctest_args=(--test-dir "$build_dir" --output-on-failure -j 2)

failed=()
echo "=== PulseAudio: every test ==="
scripts/with-sound-server.sh ctest "${ctest_args[@]}" -LE realjack "$@" || failed+=(PulseAudio)
# The PipeWire mixer test starts a PipeWire of its own, and ran in the first run.
echo "=== PipeWire: the real-output and real-mixer tests ==="
scripts/with-pipewire.sh ctest "${ctest_args[@]}" -L 'realoutput|realmixer' \
  -E pipewire_mixer_test "$@" || failed+=(PipeWire)
echo "=== JACK: the JACK check ==="
scripts/with-jack.sh ctest "${ctest_args[@]}" -L realjack "$@" || failed+=(JACK)
if [ "$fuzz_status" -ne 0 ]; then
  echo "FAILED: the fuzzing of the file readers found a crash, hang or leak (see above)." >&2
  failed+=(fuzzing)
fi

if ((${#failed[@]})); then
  echo "Tests failed: ${failed[*]}" >&2
  exit 1
fi
echo "All test runs passed (fuzzing; PulseAudio, PipeWire, JACK)."
