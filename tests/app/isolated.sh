#!/bin/sh
# Runs a test program in a network namespace of its own (so the agent's fixed ports collide with
# nothing on this machine) and on a session bus of its own. Exit 77 (skipped) where the machine
# allows no private namespace.
if ! unshare -n true 2>/dev/null; then
  echo "skipped: no private network namespace here (unshare -n not permitted)"
  exit 77
fi
exec unshare -n -- sh -c 'ip link set lo up && exec dbus-run-session -- "$@"' sh "$@"
