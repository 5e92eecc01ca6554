# shellcheck shell=bash
# What the three sound-server wrappers (with-sound-server.sh, with-pipewire.sh, with-jack.sh)
# share: a private runtime folder, the list of the daemons they started (one "PID NAME" line
# each, in the order of their start), stopping them (a signal, a grace period, then SIGKILL),
# the control verbs a command run beside the server uses, and running that command.
#
# A wrapper sources this file, calls harness_init, defines server_start (starts its daemons with
# harness_spawn and waits until they answer; returns non-zero when they do not), then calls
# harness_control "$@" (which ends the script when it was called with --control), makes its
# runtime folder with harness_make_runtime_dir, exports what its command needs and ends with
# harness_run "$@". It may define server_cleanup, run at the end after its daemons stopped.
#
# Inside the command, LARKSPIN_SOUND_SERVER names the kind of server and
# LARKSPIN_SOUND_SERVER_CONTROL is "<wrapper> --control", which takes one verb:
#   stop    SIGTERM to every daemon (in the opposite order of their start), SIGKILL after 5 s
#   kill    SIGKILL to every daemon
#   start   the daemons start again in the same runtime folder, with the same set-up
#   freeze  SIGSTOP: the daemons keep their sockets open and answer nothing (where offered)
#   thaw    SIGCONT (where offered)

harness_script=$(readlink -f "$0")
harness_name=$(basename "$harness_script" .sh)
# Tenths of a second a daemon is given to end after the signal, before SIGKILL.
harness_grace_tenths=50

harness_log() { echo "$harness_name: $*" >&2; }

# harness_init KIND DIR_VARIABLE PID_FILE_NAME VERB...
#   KIND           the value of LARKSPIN_SOUND_SERVER inside the command
#   DIR_VARIABLE   the exported variable that names the runtime folder (XDG_RUNTIME_DIR, ...)
#   PID_FILE_NAME  the daemons' list, in that folder
#   VERB...        the control verbs this wrapper offers
harness_init() {
  harness_kind=$1
  harness_dir_variable=$2
  harness_pid_name=$3
  shift 3
  harness_verbs=("$@")
}

harness_dir() { echo "${!harness_dir_variable:-}"; }
harness_pid_file() { echo "$(harness_dir)/$harness_pid_name"; }

# Forgets the daemons of an earlier start (they have ended); a start begins with it.
harness_forget() { : >"$(harness_pid_file)"; }

# harness_spawn NAME COMMAND...: starts a daemon in the background, its output appended to
# NAME.log in the runtime folder, and adds it to the list.
harness_spawn() {
  local name=$1
  shift
  "$@" >>"$(harness_dir)/$name.log" 2>&1 &
  local pid=$!
  disown "$pid"
  echo "$pid $name" >>"$(harness_pid_file)"
}

# True while a daemon of that name from the list runs.
harness_alive() {
  local name=$1 pid n
  [ -e "$(harness_pid_file)" ] || return 1
  while read -r pid n; do
    [ "$n" = "$name" ] && kill -0 "$pid" 2>/dev/null && return 0
  done <"$(harness_pid_file)"
  return 1
}

# harness_wait_until WHAT DAEMON COMMAND...: waits up to 10 s until COMMAND succeeds; fails,
# telling DAEMON's log, when DAEMON ends first or the time is up.
harness_wait_until() {
  local what=$1 daemon=$2
  shift 2
  for _ in $(seq 1 100); do
    "$@" >/dev/null 2>&1 && return 0
    if ! harness_alive "$daemon"; then
      harness_log "$daemon ended while waiting for $what:"
      cat "$(harness_dir)/$daemon.log" >&2
      return 1
    fi
    sleep 0.1
  done
  harness_log "$what did not come within 10 s; $daemon said:"
  cat "$(harness_dir)/$daemon.log" >&2
  return 1
}

# harness_stop SIGNAL: sends SIGNAL to every daemon, the last started first, gives each the grace
# period to end, then SIGKILL; the list is then empty.
harness_stop() {
  local signal=$1 pid name
  [ -s "$(harness_pid_file)" ] || return 0
  while read -r pid name; do
    kill "-$signal" "$pid" 2>/dev/null || true
    kill -CONT "$pid" 2>/dev/null || true  # a frozen daemon takes the signal once it runs
  done < <(tac "$(harness_pid_file)")
  while read -r pid name; do
    for _ in $(seq 1 "$harness_grace_tenths"); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  done <"$(harness_pid_file)"
  harness_forget
}

# harness_signal SIGNAL: sends SIGNAL to every daemon of the list without waiting; fails when
# none is listed.
harness_signal() {
  local signal=$1 pid name sent=0
  [ -s "$(harness_pid_file)" ] || return 1
  while read -r pid name; do
    kill "-$signal" "$pid" && sent=1
  done <"$(harness_pid_file)"
  [ "$sent" = 1 ]
}

# With --control VERB as its arguments, works the server of the command it runs in and ends the
# script: 0 when done, 2 for a wrong use, the failure's status otherwise. Else returns.
harness_control() {
  [ "${1:-}" = "--control" ] || return 0
  if [ "${LARKSPIN_SOUND_SERVER:-}" != "$harness_kind" ] || [ -z "$(harness_dir)" ] ||
    [ ! -e "$(harness_pid_file)" ]; then
    harness_log "--control runs only inside a command started by this script"
    exit 2
  fi
  local verb=${2:-} offered=0 v
  for v in "${harness_verbs[@]}"; do [ "$v" = "$verb" ] && offered=1; done
  if [ "$offered" = 0 ]; then
    harness_log "--control takes $(harness_verb_list)"
    exit 2
  fi
  case "$verb" in
    stop) harness_stop TERM ;;
    kill) harness_stop KILL ;;
    start) server_start ;;
    freeze) harness_signal STOP ;;
    thaw) harness_signal CONT ;;
  esac
  exit 0
}

# "stop, kill or start": the offered verbs as a sentence.
harness_verb_list() {
  local n=${#harness_verbs[@]} text=${harness_verbs[0]} i
  for ((i = 1; i < n; i++)); do
    if ((i == n - 1)); then text+=" or ${harness_verbs[i]}"; else text+=", ${harness_verbs[i]}"; fi
  done
  echo "$text"
}

# harness_make_runtime_dir TAG: a fresh private folder /tmp/larkspin-TAG.XXXXXX, exported in the
# runtime folder's variable, with the control variables for the command; everything started
# from now on is stopped, and the folder removed, when the script ends.
harness_make_runtime_dir() {
  harness_runtime=$(mktemp -d "/tmp/larkspin-$1.XXXXXX")
  chmod 700 "$harness_runtime"
  export "$harness_dir_variable=$harness_runtime"
  export LARKSPIN_SOUND_SERVER=$harness_kind
  export LARKSPIN_SOUND_SERVER_CONTROL="$harness_script --control"
  export HOME=${HOME:-/root}
  harness_forget
  trap harness_cleanup EXIT
}

# shellcheck disable=SC2317  # called through the EXIT trap
harness_cleanup() {
  # A frozen daemon takes no SIGTERM until it runs again.
  harness_signal CONT 2>/dev/null || true
  # Whether the daemons lived to the end (a wrapper's server_cleanup may need to know).
  # shellcheck disable=SC2034  # read by a wrapper's server_cleanup
  harness_ended_alive=$(harness_signal 0 2>/dev/null && echo 1 || echo 0)
  harness_stop TERM
  if declare -F server_cleanup >/dev/null; then server_cleanup || true; fi
  rm -rf "$harness_runtime"
}

# harness_run COMMAND...: starts the server, runs the command beside it and ends the script with
# the command's status (the server is stopped on the way out).
harness_run() {
  server_start
  local status=0
  "$@" || status=$?
  exit "$status"
}
