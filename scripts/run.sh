#!/usr/bin/env bash
# Installs what is missing, builds Larkspin and starts it on the user's display.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
build_dir=${LARKSPIN_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build_dir" -j "$(nproc)" --target larkspin

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  cat >&2 <<'MSG'
There is no display to show Larkspin on (neither DISPLAY nor WAYLAND_DISPLAY is set).
Run it on a desktop session, or under a virtual X server:
  apt-get install -y xvfb && Xvfb :99 -screen 0 1280x1024x24 -nolisten tcp &
  DISPLAY=:99 build/app/larkspin
MSG
  exit 1
fi
exec "$build_dir/app/larkspin"
