#!/bin/bash
# Opens a set of N module windows on the real program under a private X server and prints how
# long it took, the longest stall of the UI thread meanwhile, the CPU time, the resident memory and
# the time from SIGTERM to the program's end. Run beside the test sound server:
#
#   scripts/with-sound-server.sh scripts/measure-big-set.sh N [placed|unplaced] [BUILD_DIR] [offscreen]
#
# Each window has a sample of its own (a tenth of a second of a 16-bit stereo sine); "placed"
# (the default) gives every window its place as a save does, "unplaced" leaves the placing to the
# toolkit. Besides the program's own probe (LARKSPIN_UI_PROBE), the time until the X server has
# every window mapped is counted from outside, so that a build without the probe can be measured
# the same way. The CPU time of the program's UI thread and of the X server are printed beside it.
# "offscreen" runs the program on the toolkit's offscreen platform instead, with no X server (only
# the probe's figures then).
set -u
count=${1:?usage: measure-big-set.sh N [placed|unplaced] [BUILD_DIR] [offscreen]}
kind=${2:-placed}
build=${3:-build}
platform=${4:-xvfb}
program=$(realpath "$build/app/larkspin")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$count" "$kind" "$work" <<'PY'
import json, math, os, struct, sys
count, kind, folder = int(sys.argv[1]), sys.argv[2], sys.argv[3]
frames = 4410
data = b''.join(struct.pack('<hh', int(8000 * math.sin(i / 10)), int(8000 * math.sin(i / 10)))
                for i in range(frames))
header = (b'RIFF' + struct.pack('<I', 36 + len(data)) + b'WAVEfmt ' +
          struct.pack('<IHHIIHH', 16, 1, 2, 44100, 176400, 4, 16) + b'data' +
          struct.pack('<I', len(data)))
modules = []
for i in range(count):
    path = os.path.join(folder, f'loop-{i}.wav')
    with open(path, 'wb') as f:
        f.write(header + data)
    module = {'sample': path}
    if kind == 'placed':
        module['position'] = {'x': 400 + (i % 60) * 20, 'y': (i // 60) * 10 % 1000}
    modules.append(module)
with open(os.path.join(folder, 'big.larkspin'), 'w') as f:
    json.dump({'format': 'larkspin-set', 'version': 1, 'modules': modules}, f)
PY

xserver=
if [ "$platform" = offscreen ]; then
  export QT_QPA_PLATFORM=offscreen
else
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
  xserver=$!
  for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
  DISPLAY=:$(cat "$work/display")
  export DISPLAY
fi
started=$(date +%s.%N)
LARKSPIN_UI_PROBE=1 "$program" "$work/big.larkspin" 2>"$work/err" &
larkspin=$!
if [ -n "$xserver" ]; then
  for _ in $(seq 2400); do
    sleep 0.25
    mapped=$(xdotool search --onlyvisible --name '^loop-' 2>/dev/null | wc -l)
    [ "$mapped" -ge "$count" ] && break
    kill -0 $larkspin 2>/dev/null || break
  done
  echo "all $mapped windows mapped $(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }') s after the start"
else
  for _ in $(seq 2400); do
    sleep 0.25
    grep -q " windows open" "$work/err" && break
    kill -0 $larkspin 2>/dev/null || break
  done
fi
for _ in $(seq 100); do
  grep -q " $count windows open" "$work/err" && break
  grep -q "larkspin-probe" "$work/err" || [ -n "${LARKSPIN_NO_PROBE:-}" ] && break
  sleep 0.1
done
awk '{printf "cpu: user %.2f s, system %.2f s\n", $14 / 100, $15 / 100}' /proc/$larkspin/stat
# The UI thread alone, and the X server: the time to open is about the sum of the two, as the
# toolkit waits for the server's answer at every window it creates and shows.
awk '{printf "UI thread cpu: user %.2f s, system %.2f s\n", $14 / 100, $15 / 100}' \
  /proc/$larkspin/task/$larkspin/stat
if [ -n "$xserver" ]; then
  awk '{printf "X server cpu: user %.2f s, system %.2f s\n", $14 / 100, $15 / 100}' \
    /proc/$xserver/stat
fi
grep -E 'VmHWM' /proc/$larkspin/status
start=$(date +%s.%N)
kill -TERM $larkspin
wait $larkspin
end=$(date +%s.%N)
grep probe "$work/err" | head -1
echo "ended $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }') s after SIGTERM"
if [ -n "$xserver" ]; then kill "$xserver"; fi
