#!/bin/bash
# Runs a command against a private, unlocked Secret Service: a fresh D-Bus
# session (dbus-run-session) with a fresh HOME and an unlocked
# gnome-keyring-daemon serving only the secrets component. Everything lives in
# a temporary directory removed afterwards, and the daemon is stopped when the
# command ends. The command's exit status is passed on.
#
# usage: scripts/with-keyring.sh command [args...]
set -eu
if [ "$#" -eq 0 ]; then
  echo "usage: $0 command [args...]" >&2
  exit 2
fi
fresh=$(mktemp -d "${TMPDIR:-/tmp}/vux-keyring-XXXXXX")
trap 'rm -rf "$fresh"' EXIT INT TERM
mkdir -m 0700 "$fresh/run"
export VUX_KEYRING_HOME="$fresh"
dbus-run-session -- sh -c '
  set -u
  HOME=$VUX_KEYRING_HOME
  XDG_RUNTIME_DIR=$VUX_KEYRING_HOME/run
  XDG_DATA_HOME=$VUX_KEYRING_HOME/data
  XDG_CONFIG_HOME=$VUX_KEYRING_HOME/config
  export HOME XDG_RUNTIME_DIR XDG_DATA_HOME XDG_CONFIG_HOME
  unset DISPLAY WAYLAND_DISPLAY
  printf vux-test-password | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$VUX_KEYRING_HOME/daemon.log" 2>&1 &
  daemon=$!
  i=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
      grep -q "boolean true"; do
    i=$((i + 1))
    if [ "$i" -gt 200 ]; then
      echo "with-keyring: the Secret Service did not start" >&2
      cat "$VUX_KEYRING_HOME/daemon.log" >&2
      kill "$daemon" 2>/dev/null
      exit 1
    fi
    sleep 0.05
  done
  "$@"
  rc=$?
  kill "$daemon" 2>/dev/null
  wait "$daemon" 2>/dev/null
  exit "$rc"
' sh "$@" 2> >(grep -v "Failed to set fd limit" >&2)
