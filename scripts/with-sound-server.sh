#!/usr/bin/env bash
# Runs a command beside a private PulseAudio daemon with one null sink, the default output of
# everything started from the command (RtAudio, ALSA's pulse plugin, pactl, parec).
#   scripts/with-sound-server.sh <command> [args...]
#   scripts/with-sound-server.sh --control stop|kill|start|freeze|thaw   (from inside such a command)
# Exports XDG_RUNTIME_DIR (the daemon's socket), LARKSPIN_TEST_SINK (the sink's name; its
# monitor source is "$LARKSPIN_TEST_SINK.monitor"), LARKSPIN_SOUND_SERVER=pulseaudio and
# LARKSPIN_SOUND_SERVER_CONTROL, a command that takes "stop" (SIGTERM), "kill" (SIGKILL) or
# "start" (the daemon starts again with the same sink), "freeze" (SIGSTOP: the daemon holds its
# sockets open and answers nothing) or "thaw" (SIGCONT). The daemon is stopped when the command
# ends.
set -euo pipefail

script=$(readlink -f "$0")
sink=larkspin_test_sink

pid_file() { echo "$XDG_RUNTIME_DIR/larkspin-pulse.pid"; }

start_daemon() {
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit \
    --load="module-null-sink sink_name=$sink rate=48000" \
    --load=module-native-protocol-unix \
    >>"$XDG_RUNTIME_DIR/daemon.log" 2>&1 &
  local daemon=$!
  disown $daemon
  echo $daemon >"$(pid_file)"
  for _ in $(seq 1 100); do
    pactl info >/dev/null 2>&1 && break
    if ! kill -0 "$daemon" 2>/dev/null; then
      echo "The PulseAudio daemon did not start:" >&2
      cat "$XDG_RUNTIME_DIR/daemon.log" >&2
      return 1
    fi
    sleep 0.1
  done
  pactl set-default-sink "$sink"
}

stop_daemon() {
  local signal=$1 daemon
  [ -s "$(pid_file)" ] || return 0
  daemon=$(cat "$(pid_file)")
  kill "-$signal" "$daemon" 2>/dev/null || true
  for _ in $(seq 1 50); do kill -0 "$daemon" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$daemon" 2>/dev/null || true
  : >"$(pid_file)"
}

if [ "${1:-}" = "--control" ]; then
  if [ "${LARKSPIN_SOUND_SERVER:-}" != pulseaudio ] || [ ! -e "$(pid_file)" ]; then
    echo "--control runs only inside a command started by this script" >&2
    exit 2
  fi
  case "${2:-}" in
    stop) stop_daemon TERM ;;
    kill) stop_daemon KILL ;;
    start) start_daemon ;;
    freeze) kill -STOP "$(cat "$(pid_file)")" ;;
    thaw) kill -CONT "$(cat "$(pid_file)")" ;;
    *) echo "--control takes stop, kill, start, freeze or thaw" >&2; exit 2 ;;
  esac
  exit 0
fi

runtime_dir=$(mktemp -d /tmp/larkspin-pulse.XXXXXX)
chmod 700 "$runtime_dir"
export XDG_RUNTIME_DIR=$runtime_dir
export PULSE_RUNTIME_PATH=$runtime_dir/pulse
export HOME=${HOME:-/root}
export LARKSPIN_TEST_SINK=$sink
export LARKSPIN_SOUND_SERVER=pulseaudio
export LARKSPIN_SOUND_SERVER_CONTROL="$script --control"

cleanup() {
  [ -s "$(pid_file)" ] && kill -CONT "$(cat "$(pid_file)")" 2>/dev/null
  stop_daemon TERM
  rm -rf "$runtime_dir"
}
trap cleanup EXIT

start_daemon

set +e
"$@"
status=$?
set -e
exit $status
