#!/usr/bin/env bash
# Installs what is missing, builds Larkspin with its tests, and runs every test through ctest
# beside a private PulseAudio daemon with a null sink (the real sound output and mixer of the
# tests). Ends with ctest's summary.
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
test_status=0
scripts/with-sound-server.sh ctest --test-dir "$build_dir" --output-on-failure -j 2 "$@" ||
  test_status=$?
if [ "$fuzz_status" -ne 0 ]; then
  echo "FAILED: the fuzzing of the file readers found a crash, hang or leak (see above)." >&2
  exit 1
fi
exit "$test_status"
