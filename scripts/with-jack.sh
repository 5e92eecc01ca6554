#!/usr/bin/env bash
# Runs a command beside a private JACK server (jackd2 with its dummy driver: 48000 Hz, periods of
# 256 frames or $LARKSPIN_JACK_PERIOD, two playback ports system:playback_1 and _2), the server of
# every JACK client started from the command, the program's output and MIDI ports included.
#   scripts/with-jack.sh <command> [args...]
#   scripts/with-jack.sh --control stop|kill|start|freeze|thaw   (from inside such a command)
#
# Exports JACK_DEFAULT_SERVER (the server's own name), PULSE_SERVER (a socket that does not exist:
# JACK is the only sound server), LARKSPIN_JACK_RUNTIME (the server's folder, with its log
# jackd.log), LARKSPIN_SOUND_SERVER=jack and LARKSPIN_SOUND_SERVER_CONTROL, a command that takes
# "stop" (SIGTERM), "kill" (SIGKILL), "start" (the server starts again), "freeze" (SIGSTOP: the
# server holds its sockets open and answers nothing) or "thaw" (SIGCONT). The server is stopped
# when the command ends. The pid file, the stopping and the verbs are
# scripts/lib/server-harness.sh's.
#
# On Debian, jackd2 needs JACK 2's client library, which excludes the JACK 1 library that the
# build links (librtaudio-dev depends on libjack-dev): jackd2 and its library are fetched with
# apt-get download and unpacked into a cache folder ($LARKSPIN_JACK_ROOT, by default
# ~/.cache/larkspin/jack-root) by scripts/unpack-debs.sh, and run from there. The command runs
# with that library first on LD_LIBRARY_PATH, so the program talks to the server through JACK 2's
# library, as on a machine with jackd2 installed (it takes either library).
set -euo pipefail

# shellcheck source-path=SCRIPTDIR source=lib/server-harness.sh
. "$(dirname "$(readlink -f "$0")")/lib/server-harness.sh"
harness_init jack LARKSPIN_JACK_RUNTIME jackd.pid stop kill start freeze thaw

root=${LARKSPIN_JACK_ROOT:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/larkspin/jack-root}

jack_environment() {
  local lib
  lib=$(dirname "$(find "$root/usr/lib" -name 'libjack.so.0' -print -quit)")
  if [ ! -d "$lib/jack" ]; then
    harness_log "no JACK library under $root"
    return 1
  fi
  export PATH=$root/usr/bin:$PATH
  export LD_LIBRARY_PATH=$lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
  export JACK_DRIVER_DIR=$lib/jack
  export JACK_NO_AUDIO_RESERVATION=1
  export JACK_NO_START_SERVER=1
}

# shellcheck disable=SC2317  # called through harness_wait_until
playback_ports_listed() { jack_lsp 2>/dev/null | grep -q '^system:playback_2$'; }

server_start() {
  harness_forget
  harness_spawn jackd jackd -d dummy -r 48000 -p "${LARKSPIN_JACK_PERIOD:-256}" -C 2 -P 2
  harness_wait_until "the JACK server" jackd playback_ports_listed
}

# A server that was killed (SIGKILL) leaves its entry in JACK 2's registry of servers
# (/dev/shm/jack-shm-registry, eight entries for the whole machine), and only a server of the
# same name takes it back: when the command's server did not live to the end, one is started
# again and stopped, so that the name of this run, used by no later run, gives its entry back.
# shellcheck disable=SC2317  # called through the harness's cleanup
server_cleanup() {
  [ "${harness_ended_alive:-0}" = 1 ] && return 0
  server_start >/dev/null 2>&1 || true
  harness_stop TERM
}

harness_control "$@"

"$(dirname "$harness_script")/unpack-debs.sh" "$root" jackd2
jack_environment

harness_make_runtime_dir jack
JACK_DEFAULT_SERVER=larkspin-$(basename "$LARKSPIN_JACK_RUNTIME")
export JACK_DEFAULT_SERVER
# JACK alone: no PulseAudio server is reached (or started on demand) from the command, so
# the program's PulseAudio output, and ALSA's pulse plugin, find none.
export PULSE_SERVER=unix:$LARKSPIN_JACK_RUNTIME/no-pulse-server

harness_run "$@"
