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
# ends. The pid file, the stopping and the verbs are scripts/lib/server-harness.sh's.
set -euo pipefail

# shellcheck source-path=SCRIPTDIR source=lib/server-harness.sh
. "$(dirname "$(readlink -f "$0")")/lib/server-harness.sh"
harness_init pulseaudio XDG_RUNTIME_DIR larkspin-pulse.pid stop kill start freeze thaw

sink=larkspin_test_sink

server_start() {
  harness_forget
  harness_spawn pulseaudio pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit \
    --load="module-null-sink sink_name=$sink rate=48000" \
    --load=module-native-protocol-unix
  harness_wait_until "the PulseAudio daemon" pulseaudio pactl info || return 1
  pactl set-default-sink "$sink"
}

harness_control "$@"

harness_make_runtime_dir pulse
export PULSE_RUNTIME_PATH=$XDG_RUNTIME_DIR/pulse
export LARKSPIN_TEST_SINK=$sink

harness_run "$@"
