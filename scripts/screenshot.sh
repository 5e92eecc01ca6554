#!/usr/bin/env bash
# Takes a screenshot of Larkspin's master window under a private X server.
#   scripts/screenshot.sh [output.png] [build-dir]
# Starts Xvfb on a free display, starts the program, waits for the window "Larkspin", saves the
# screen (cropped to the window) as a PNG, and stops both again.
set -euo pipefail
cd "$(dirname "$0")/.."

out=${1:-larkspin-master.png}
build_dir=${2:-${LARKSPIN_BUILD_DIR:-build}}
program=$build_dir/app/larkspin
[ -x "$program" ] || { echo "No program at $program; build the target larkspin first." >&2; exit 1; }

display=
for n in $(seq 90 140); do
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=:$n; break; fi
done
[ -n "$display" ] || { echo "No free X display found." >&2; exit 1; }

Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
larkspin=
cleanup() {
  [ -n "$larkspin" ] && kill "$larkspin" 2>/dev/null && wait "$larkspin" 2>/dev/null
  kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  return 0
}
trap cleanup EXIT
export DISPLAY=$display
for _ in $(seq 1 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

QT_QPA_PLATFORM=xcb "$program" &
larkspin=$!
window=$(timeout 20 xdotool search --sync --onlyvisible --name '^Larkspin$' | head -n 1)
[ -n "$window" ] || { echo "The window \"Larkspin\" did not appear." >&2; exit 1; }
sleep 1  # let the first paint land
import -window root "$out.full.png"
eval "$(xdotool getwindowgeometry --shell "$window")"
convert "$out.full.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$out"
rm -f "$out.full.png"
echo "Window $window at ${X},${Y}, ${WIDTH}x${HEIGHT}: saved $out"
