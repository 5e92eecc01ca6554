#!/usr/bin/env bash
# Installs what is missing, builds Larkspin with its tests, checks the tree (scripts/lint.sh:
# clang-format, clang-tidy, shellcheck), fuzzes the file readers for a minute, and runs the tests
# through ctest:
#   1. the unit tests (label unit: no sound server, display or program run) built once more with
#      the address and undefined-behaviour sanitizers, in build-sanitize/ (LARKSPIN_SANITIZE);
#   2. every test, beside PulseAudio with a null sink (scripts/with-sound-server.sh);
#   3. the real-output and real-mixer tests again, beside PipeWire with pipewire-pulse and
#      ALSA's PipeWire plugins and a virtual sink (scripts/with-pipewire.sh);
#   4. the JACK check, beside jackd2 with its dummy driver (scripts/with-jack.sh).
# Arguments are passed to every ctest run. Ends with each run's summary; fails if the lint, the
# fuzzing or any run failed.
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

# The lint reads the build's compile database. A finding fails the run, after the tests.
echo "=== Lint ==="
lint_status=0
LARKSPIN_BUILD_DIR=$build_dir scripts/lint.sh || lint_status=$?

# The sanitizer tree builds the unit tests only (no benchmark, no program tests).
sanitize_dir=${LARKSPIN_SANITIZE_BUILD_DIR:-build-sanitize}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$sanitize_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
  -DLARKSPIN_SANITIZE=ON -DLARKSPIN_BUILD_BENCH=OFF >/dev/null
cmake --build "$sanitize_dir" -j "$(nproc)" --target larkspin_unit_tests

# The window tests run headless; the end-to-end tests start their own X server.
export QT_QPA_PLATFORM=offscreen
ctest_args=(--test-dir "$build_dir" --output-on-failure -j 2)

failed=()
if [ "$lint_status" -ne 0 ]; then
  echo "FAILED: the lint found the findings above (scripts/lint.sh --fix-format formats files)." >&2
  failed+=(lint)
fi
# No server is started for these: a unit test that needs one fails here.
echo "=== Sanitizers: the unit tests ==="
ctest --test-dir "$sanitize_dir" --output-on-failure -j 2 -L unit "$@" || failed+=(sanitizers)
echo "=== PulseAudio: every test ==="
scripts/with-sound-server.sh ctest "${ctest_args[@]}" -LE realjack "$@" || failed+=(PulseAudio)
# The PipeWire mixer test starts a PipeWire of its own, and ran in the first run. The step-down
# test ran there too: it needs a freeze of the server to starve the stream, and a frozen PipeWire
# graph stops its streams' clock with it, so the stream may come back with no underrun to grow on
# (seen on two cores: no growth at all).
echo "=== PipeWire: the real-output and real-mixer tests ==="
scripts/with-pipewire.sh ctest "${ctest_args[@]}" -L 'realoutput|realmixer' \
  -E 'pipewire_mixer_test|latency_step_down_test' "$@" || failed+=(PipeWire)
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
echo "All checks and test runs passed (lint, fuzzing; sanitizers, PulseAudio, PipeWire, JACK)."
