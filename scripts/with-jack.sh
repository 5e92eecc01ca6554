#!/usr/bin/env bash
# Runs a command beside a private JACK server (jackd2 with its dummy driver: 48000 Hz, periods of
# 256 frames or $LARKSPIN_JACK_PERIOD, two playback ports system:playback_1 and _2), the server of every JACK client
# started from the command, the program's output and MIDI ports included.
#   scripts/with-jack.sh <command> [args...]
#   scripts/with-jack.sh --control stop|kill|start|freeze|thaw   (from inside such a command)
#
# Exports JACK_DEFAULT_SERVER (the server's own name), PULSE_SERVER (a socket that does not exist:
# JACK is the only sound server), LARKSPIN_SOUND_SERVER=jack and
# LARKSPIN_SOUND_SERVER_CONTROL, a command that takes "stop" (SIGTERM), "kill" (SIGKILL),
# "start" (the server starts again), "freeze" (SIGSTOP: the server holds its sockets open and
# answers nothing) or "thaw" (SIGCONT). The server is stopped when the command ends.
#
# On Debian, jackd2 needs JACK 2's client library, which excludes the JACK 1 library that the
# build links (librtaudio-dev depends on libjack-dev): jackd2 and its library are fetched with
# apt-get download and unpacked into a cache folder ($LARKSPIN_JACK_ROOT, by default
# ~/.cache/larkspin/jack-root) by scripts/unpack-debs.sh, and run from there. The command runs
# with that library first on LD_LIBRARY_PATH, so the program talks to the server through JACK 2's
# library, as on a machine with jackd2 installed (it takes either library).
set -euo pipefail

script=$(readlink -f "$0")
root=${LARKSPIN_JACK_ROOT:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/larkspin/jack-root}

jack_environment() {
  local lib
  lib=$(dirname "$(find "$root/usr/lib" -name 'libjack.so.0' -print -quit)")
  if [ ! -d "$lib/jack" ]; then
    echo "with-jack: no JACK library under $root" >&2
    return 1
  fi
  export PATH=$root/usr/bin:$PATH
  export LD_LIBRARY_PATH=$lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
  export JACK_DRIVER_DIR=$lib/jack
  export JACK_NO_AUDIO_RESERVATION=1
  export JACK_NO_START_SERVER=1
}

pid_file() { echo "$LARKSPIN_JACK_RUNTIME/jackd.pid"; }

start_server() {
  jackd -d dummy -r 48000 -p "${LARKSPIN_JACK_PERIOD:-256}" -C 2 -P 2 >>"$LARKSPIN_JACK_RUNTIME/jackd.log" 2>&1 &
  local server=$!
  disown $server
  echo $server >"$(pid_file)"
  for _ in $(seq 1 100); do
    jack_lsp 2>/dev/null | grep -q '^system:playback_2$' && return 0
    if ! kill -0 "$server" 2>/dev/null; then
      echo "The JACK server did not start:" >&2
      cat "$LARKSPIN_JACK_RUNTIME/jackd.log" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "The JACK server did not answer within 10 s:" >&2
  cat "$LARKSPIN_JACK_RUNTIME/jackd.log" >&2
  return 1
}

stop_server() {
  local signal=$1 server
  [ -s "$(pid_file)" ] || return 0
  server=$(cat "$(pid_file)")
  kill "-$signal" "$server" 2>/dev/null || true
  kill -CONT "$server" 2>/dev/null || true  # a frozen server takes the signal once it runs
  for _ in $(seq 1 50); do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$server" 2>/dev/null || true
  : >"$(pid_file)"
}

if [ "${1:-}" = "--control" ]; then
  if [ "${LARKSPIN_SOUND_SERVER:-}" != jack ] || [ ! -e "$(pid_file)" ]; then
    echo "--control runs only inside a command started by this script" >&2
    exit 2
  fi
  case "${2:-}" in
    stop) stop_server TERM ;;
    kill) stop_server KILL ;;
    start) start_server ;;
    freeze) kill -STOP "$(cat "$(pid_file)")" ;;
    thaw) kill -CONT "$(cat "$(pid_file)")" ;;
    *) echo "--control takes stop, kill, start, freeze or thaw" >&2; exit 2 ;;
  esac
  exit 0
fi

"$(dirname "$script")/unpack-debs.sh" "$root" jackd2
jack_environment

runtime_dir=$(mktemp -d /tmp/larkspin-jack.XXXXXX)
chmod 700 "$runtime_dir"
export LARKSPIN_JACK_RUNTIME=$runtime_dir
export JACK_DEFAULT_SERVER=larkspin-$(basename "$runtime_dir")
export LARKSPIN_SOUND_SERVER=jack
export LARKSPIN_SOUND_SERVER_CONTROL="$script --control"
export HOME=${HOME:-/root}
# JACK alone: no PulseAudio server is reached (or started on demand) from the command, so
# the program's PulseAudio output, and ALSA's pulse plugin, find none.
export PULSE_SERVER=unix:$runtime_dir/no-pulse-server

cleanup() {
  # A server that was killed (SIGKILL) leaves its entry in JACK 2's registry of servers
  # (/dev/shm/jack-shm-registry, eight entries for the whole machine), and only a server of the
  # same name takes it back: one is started again and stopped, so that the name of this run,
  # used by no later run, gives its entry back.
  if [ ! -s "$(pid_file)" ] || ! kill -0 "$(cat "$(pid_file)")" 2>/dev/null; then
    start_server >/dev/null 2>&1 || true
  fi
  stop_server TERM
  rm -rf "$runtime_dir"
}
trap cleanup EXIT

start_server

set +e
"$@"
status=$?
set -e
exit $status
