#!/usr/bin/env bash
# Runs a test program against a fresh, unlocked gnome-keyring on the current session bus:
#   dbus-run-session -- with-keyring.sh PROGRAM [ARGS...]
# or with no Secret Service reachable at all (no session bus address):
#   with-keyring.sh --no-service PROGRAM [ARGS...]
# HOME and the XDG folders point into a temporary folder removed at exit, so the user's own
# keyring is never read or written. Works as root in a container without a desktop session.
set -euo pipefail

mode=keyring
if [[ "${1:-}" == "--no-service" ]]; then
  mode=none
  shift
fi
if (($# == 0)); then
  echo "with-keyring.sh: no program given" >&2
  exit 2
fi

sandbox=$(mktemp -d "${TMPDIR:-/tmp}/talvex-keyring-XXXXXX")
daemon_pid=""
cleanup() {
  if [[ -n "$daemon_pid" ]]; then kill "$daemon_pid" 2>/dev/null || true; fi
  rm -rf "$sandbox"
}
trap cleanup EXIT

export HOME="$sandbox/home"
export XDG_DATA_HOME="$sandbox/data" XDG_CONFIG_HOME="$sandbox/config"
export XDG_CACHE_HOME="$sandbox/cache" XDG_RUNTIME_DIR="$sandbox/run"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# No display: nothing may try a graphical prompt or an X11 autolaunch of a bus.
unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL SSH_AUTH_SOCK

if [[ "$mode" == none ]]; then
  unset DBUS_SESSION_BUS_ADDRESS
  export TALVEX_KEYRING_SANDBOX=none
  "$@" --gtest_filter='NoSecretService.*'
  exit
fi

if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
  echo "with-keyring.sh: no session bus; run it under dbus-run-session" >&2
  exit 2
fi
# A daemon the bus starts on demand must see the sandbox too, not the user's home.
dbus-update-activation-environment HOME XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME \
  XDG_RUNTIME_DIR

# --unlock creates the "login" keyring (the default collection) with the password read from
# standard input. An empty password makes the daemon ask through a graphical prompter instead,
# which fails without a display; this throwaway one guards nothing.
printf '%s' "talvex-test" |
  gnome-keyring-daemon --unlock --components=secrets >"$sandbox/daemon.env"
# The daemon takes its bus name a moment after --unlock returns; a call before that would have
# the bus start a second daemon. Wait for the name (at most 60 s, far more than a busy machine
# takes) and note who owns it.
daemon_pid=""
end=$((SECONDS + 60))
while ((SECONDS < end)); do
  daemon_pid=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus org.freedesktop.DBus.GetConnectionUnixProcessID \
    string:org.freedesktop.secrets 2>/dev/null | awk '{print $2}' || true)
  if [[ -n "$daemon_pid" ]]; then break; fi
  sleep 0.1
done
if [[ -z "$daemon_pid" ]]; then
  echo "with-keyring.sh: gnome-keyring-daemon did not take org.freedesktop.secrets" >&2
  exit 1
fi

export TALVEX_KEYRING_SANDBOX=keyring
# For the case that stops the daemon to stand for a hung Secret Service.
export TALVEX_KEYRING_DAEMON_PID="$daemon_pid"
"$@" --gtest_filter='-NoSecretService.*'
