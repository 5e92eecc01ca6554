#!/usr/bin/env bash
# Runs a command beside a private PipeWire (pipewire, wireplumber, pipewire-pulse and ALSA's
# PipeWire plugins) with one virtual null sink as the default output of everything started from
# the command: RtAudio's PulseAudio and ALSA APIs, ALSA's "default" PCM and control device (the
# PipeWire plugins, as pipewire-alsa sets them up), pactl and parec.
#   scripts/with-pipewire.sh <command> [args...]
#   scripts/with-pipewire.sh --control stop|kill|start|freeze|thaw   (from inside such a command)
#
# Exports the same variables as scripts/with-sound-server.sh: XDG_RUNTIME_DIR (also
# PIPEWIRE_RUNTIME_DIR and PULSE_RUNTIME_PATH's parent), LARKSPIN_TEST_SINK (the sink's name; its
# monitor source is "$LARKSPIN_TEST_SINK.monitor"), LARKSPIN_SOUND_SERVER=pipewire, and
# LARKSPIN_SOUND_SERVER_CONTROL, a command that takes "stop" (the daemons end, SIGTERM), "kill"
# (SIGKILL), "start" (they start again in the same runtime folder, with the sink made again),
# "freeze" (SIGSTOP) or "thaw" (SIGCONT),
# and LARKSPIN_SOUND_SERVER_LOG, the PipeWire daemon's log, where the graph's late cycles are told.
# A session bus of its own is started too (DBUS_SESSION_BUS_ADDRESS). Everything is stopped when
# the command ends. The pid file, the stopping and the verbs are scripts/lib/server-harness.sh's.
#
# Debian's pipewire-pulse and pulseaudio packages exclude each other, so PipeWire is not
# installed: its packages (and the libraries they need that the machine lacks) are fetched with
# apt-get download and unpacked into a cache folder ($LARKSPIN_PIPEWIRE_ROOT, by default
# ~/.cache/larkspin/pipewire-root) by scripts/unpack-debs.sh, and run from there.
set -euo pipefail

# shellcheck source-path=SCRIPTDIR source=lib/server-harness.sh
. "$(dirname "$(readlink -f "$0")")/lib/server-harness.sh"
harness_init pipewire XDG_RUNTIME_DIR larkspin-pipewire.pids stop kill start freeze thaw

sink=larkspin_test_sink
wanted=(pipewire pipewire-bin wireplumber pipewire-pulse pipewire-alsa)

# --- The unpacked packages -----------------------------------------------------------------------
root=${LARKSPIN_PIPEWIRE_ROOT:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/larkspin/pipewire-root}

# Every variable PipeWire, WirePlumber and ALSA's PipeWire plugins need to run from $root.
pipewire_environment() {
  local lib
  lib=$(dirname "$(find "$root/usr/lib" -name 'libpipewire-0.3.so.0' -print -quit)")
  if [ ! -d "$lib/pipewire-0.3" ]; then
    harness_log "no PipeWire library under $root"
    return 1
  fi
  export PATH=$root/usr/bin:$PATH
  export LD_LIBRARY_PATH=$lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
  export PIPEWIRE_MODULE_DIR=$lib/pipewire-0.3
  export SPA_PLUGIN_DIR=$lib/spa-0.2
  export WIREPLUMBER_MODULE_DIR=$lib/wireplumber-0.4
  export WIREPLUMBER_DATA_DIR=$root/usr/share/wireplumber
  export WIREPLUMBER_CONFIG_DIR=$root/usr/share/wireplumber
  export ACP_PATHS_DIR=$root/usr/share/alsa-card-profile/mixer/paths
  export ACP_PROFILES_DIR=$root/usr/share/alsa-card-profile/mixer/profile-sets
  PIPEWIRE_ALSA_LIB=$lib/alsa-lib
}

# ALSA's configuration for the command, as on a machine with pipewire-alsa and no PulseAudio:
# the system's own configuration, less what the pulseaudio package adds to it (its "default" would
# win), plus what pipewire-alsa installs (the "pipewire" PCM and control device, and both as
# "default"), the plugins taken from $root. ALSA_CONFIG_PATH names its top file.
write_alsa_config() {
  local dir=$1/alsa
  mkdir -p "$dir/conf.d"
  local f
  for f in /etc/alsa/conf.d/*.conf; do
    [ -e "$f" ] || continue
    [ "$(readlink -f "$f")" = /usr/share/alsa/alsa.conf.d/pulse.conf ] && continue
    ln -sf "$f" "$dir/conf.d/$(basename "$f")"
  done
  {
    echo "pcm_type.pipewire { lib \"$PIPEWIRE_ALSA_LIB/libasound_module_pcm_pipewire.so\" }"
    echo "ctl_type.pipewire { lib \"$PIPEWIRE_ALSA_LIB/libasound_module_ctl_pipewire.so\" }"
    cat "$root/usr/share/alsa/alsa.conf.d/50-pipewire.conf"
  } >"$dir/conf.d/50-pipewire.conf"
  cp "$root/usr/share/alsa/alsa.conf.d/99-pipewire-default.conf" "$dir/conf.d/"
  sed "s|\"/etc/alsa/conf.d\"|\"$dir/conf.d\"|" /usr/share/alsa/alsa.conf >"$dir/alsa.conf"
  export ALSA_CONFIG_PATH=$dir/alsa.conf
}

# PipeWire's own configuration as the packages give it, and one change: the graph runs in periods
# of at least 1024 frames (21 ms at 48 kHz), as PipeWire itself does on virtual machines, so that
# a machine busy building and testing keeps up with the null sink's clock. Clients still ask for
# their own periods.
write_pipewire_config() {
  export PIPEWIRE_CONFIG_DIR=$1/pipewire
  mkdir -p "$PIPEWIRE_CONFIG_DIR/pipewire.conf.d"
  cp "$root/usr/share/pipewire/"*.conf "$PIPEWIRE_CONFIG_DIR/"
  cat >"$PIPEWIRE_CONFIG_DIR/pipewire.conf.d/50-larkspin-test.conf" <<'CONF'
context.properties = {
    default.clock.min-quantum = 1024
}
CONF
}

# --- The daemons ---------------------------------------------------------------------------------
# True once the sink passes sound: noise played into it comes out of its monitor. The session
# manager links streams only once its policy runs, some seconds after its start on a busy
# machine; a stream made before is never linked.
# shellcheck disable=SC2317  # called through harness_wait_until
sink_passes_sound() {
  local noise=$XDG_RUNTIME_DIR/probe-noise.raw capture=$XDG_RUNTIME_DIR/probe-capture.raw
  head -c 38400 /dev/urandom >"$noise"  # 0.2 s of 16-bit stereo at 48 kHz
  parec -d "$sink.monitor" --raw --format=s16le --channels=2 --rate=48000 --latency-msec=20 \
    >"$capture" 2>/dev/null &
  local recorder=$!
  sleep 0.2
  pacat -d "$sink" --raw --format=s16le --channels=2 --rate=48000 "$noise" 2>/dev/null || true
  sleep 0.2
  kill "$recorder" 2>/dev/null || true
  wait "$recorder" 2>/dev/null || true
  [ -n "$(tr -d '\000' <"$capture" | head -c 1)" ]
}

# What the daemons were doing, told when the server could not be made ready.
tell_state() {
  local name
  for name in pipewire wireplumber pipewire-pulse; do
    if harness_alive "$name"; then
      harness_log "$name runs; the end of its log:"
    else
      harness_log "$name is not running; the end of its log:"
    fi
    tail -n 20 "$XDG_RUNTIME_DIR/$name.log" >&2 || true
  done
  harness_log "sinks: $(timeout 5 pactl list short sinks 2>&1 | tr '\n' ';')"
  harness_log "default metadata: $(timeout 5 pw-metadata -n default 0 2>&1 | tr '\n' ';')"
}

# shellcheck disable=SC2317  # called through harness_wait_until
sink_listed() { pactl list short sinks | grep -q "[[:space:]]${sink}[[:space:]]"; }
default_is_sink() { [ "$(pactl get-default-sink 2>/dev/null)" = "$sink" ]; }

# One start of the three daemons and the sink; fails, leaving them as they are, when any step
# does not come.
start_daemons_once() {
  harness_forget
  # The graph's own account of its late cycles ("(NODE-ID) client too slow!", a stream that had
  # not finished when the next cycle came: the sink mixed without it) is logged at the nodes'
  # information level; everything else only from warnings up.
  harness_spawn pipewire env PIPEWIRE_DEBUG="2,pw.node:3" pipewire
  # After a SIGKILL the old socket is still there: only an answer shows the new daemon listens.
  # WirePlumber started before that gives up at once ("Failed to connect to PipeWire"), and
  # without it no stream is ever linked and no default sink is chosen.
  harness_wait_until "PipeWire" pipewire pw-cli info 0 || return 1
  harness_spawn wireplumber wireplumber
  harness_spawn pipewire-pulse pipewire-pulse
  harness_wait_until "the PulseAudio server of PipeWire" pipewire-pulse pactl info || return 1
  pactl load-module module-null-sink "sink_name=$sink" rate=48000 channels=2 >/dev/null ||
    return 1
  harness_wait_until "the null sink" pipewire-pulse sink_listed || return 1
  # The session manager picks its default sink itself once it has seen the new one; setting it
  # before may be undone, so it is set until the default is the sink.
  for _ in $(seq 1 150); do
    pactl set-default-sink "$sink" >/dev/null 2>&1 || true
    default_is_sink && break
    if ! harness_alive wireplumber || ! harness_alive pipewire-pulse; then break; fi
    sleep 0.1
  done
  if ! default_is_sink; then
    harness_log "cannot make $sink the default sink; the default is \"$(pactl get-default-sink 2>&1)\""
    return 1
  fi
  harness_wait_until "the sink to pass sound" wireplumber sink_passes_sound
}

# A daemon that fails or dies while the server starts would leave every later test without a
# server: what was seen is told, and the server is started again from nothing.
server_start() {
  local attempt
  for attempt in 1 2 3; do
    start_daemons_once && return 0
    harness_log "the server did not come up (attempt $attempt of 3):"
    tell_state
    harness_stop KILL
  done
  return 1
}

harness_control "$@"

# --- Run the command -----------------------------------------------------------------------------
"$(dirname "$harness_script")/unpack-debs.sh" "$root" "${wanted[@]}"
pipewire_environment

harness_make_runtime_dir pipewire
runtime_dir=$XDG_RUNTIME_DIR
export PIPEWIRE_RUNTIME_DIR=$runtime_dir
export PULSE_RUNTIME_PATH=$runtime_dir/pulse
export XDG_CONFIG_HOME=$runtime_dir/config
export XDG_STATE_HOME=$runtime_dir/state
export LARKSPIN_TEST_SINK=$sink
export LARKSPIN_SOUND_SERVER_LOG=$runtime_dir/pipewire.log
unset PULSE_SERVER PIPEWIRE_REMOTE
mkdir -p "$XDG_CONFIG_HOME" "$XDG_STATE_HOME"
write_alsa_config "$XDG_CONFIG_HOME"
write_pipewire_config "$XDG_CONFIG_HOME"

bus_pid=
# shellcheck disable=SC2317  # called by the harness's cleanup
server_cleanup() {
  if [ -n "$bus_pid" ]; then kill "$bus_pid" 2>/dev/null || true; fi
}

bus_info=$(dbus-daemon --session --fork --nosyslog --print-address=1 --print-pid=1)
DBUS_SESSION_BUS_ADDRESS=$(echo "$bus_info" | sed -n 1p)
export DBUS_SESSION_BUS_ADDRESS
bus_pid=$(echo "$bus_info" | sed -n 2p)

harness_run "$@"
