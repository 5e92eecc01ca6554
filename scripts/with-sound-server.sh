#!/usr/bin/env bash
# Runs a command beside a private PulseAudio daemon with one null sink, the default output of
# everything started from the command (RtAudio, ALSA's pulse plugin, pactl, parec).
#   scripts/with-sound-server.sh <command> [args...]
# Exports XDG_RUNTIME_DIR (the daemon's socket) and LARKSPIN_TEST_SINK (the sink's name; its
# monitor source is "$LARKSPIN_TEST_SINK.monitor"). The daemon is stopped when the command ends.
set -euo pipefail

sink=larkspin_test_sink
runtime_dir=$(mktemp -d /tmp/larkspin-pulse.XXXXXX)
chmod 700 "$runtime_dir"
export XDG_RUNTIME_DIR=$runtime_dir
export PULSE_RUNTIME_PATH=$runtime_dir/pulse
export HOME=${HOME:-/root}
export LARKSPIN_TEST_SINK=$sink

pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit \
  --load="module-null-sink sink_name=$sink rate=48000" \
  --load=module-native-protocol-unix \
  >"$runtime_dir/daemon.log" 2>&1 &
daemon=$!

cleanup() {
  kill "$daemon" 2>/dev/null || true
  wait "$daemon" 2>/dev/null || true
  rm -rf "$runtime_dir"
}
trap cleanup EXIT

for _ in $(seq 1 100); do
  pactl info >/dev/null 2>&1 && break
  if ! kill -0 "$daemon" 2>/dev/null; then
    echo "The PulseAudio daemon did not start:" >&2
    cat "$runtime_dir/daemon.log" >&2
    exit 1
  fi
  sleep 0.1
done
pactl set-default-sink "$sink"

set +e
"$@"
status=$?
set -e
exit $status
