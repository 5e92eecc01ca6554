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

# The window tests run headless; the end-to-end tests start their own X server.
export QT_QPA_PLATFORM=offscreen
scripts/with-sound-server.sh ctest --test-dir "$build_dir" --output-on-failure -j 2 "$@"
