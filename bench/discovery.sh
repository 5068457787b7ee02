#!/usr/bin/env bash
# Figures for scanner discovery on this computer's own SANE configuration: how long after the search
# starts the local scanners are enumerated, and what the agent and its probe helpers cost while idle
# (CPU time over a span, resident memory), with the helpers it keeps.
# Usage: bench/discovery.sh [BUNDLE_DIR] [SECONDS]   (default build/bundle, 30 s)
# Runs the test bundle without windows, in a home of its own and a private network namespace.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bundles=$(cd "${1:-$here/../build/bundle}" && pwd)
span=${2:-30}
exe="$bundles/MERIVANTIS Scan for Mac TEST.app/Contents/MacOS/merivantis-scan"
[ -x "$exe" ] || { echo "discovery: build the bundles first ($exe)" >&2; exit 1; }

home=$(mktemp -d)
cleanup() {
  [ -n "${agent:-}" ] && kill "$agent" 2>/dev/null || true
  [ -n "${wrapper:-}" ] && kill "$wrapper" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share QT_QPA_PLATFORM=offscreen
unshare -rn dbus-run-session -- "$exe" >/dev/null 2>&1 &
wrapper=$!

# The agent is the process running the bundle's executable (not the wrappers that started it).
agent=
for _ in $(seq 200); do
  for pid in $(pgrep -f "MacOS/merivantis-scan" || true); do
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$exe" ] && agent=$pid
  done
  log=$(find "$home" -name scan.log 2>/dev/null | head -1)
  [ -n "$agent" ] && [ -n "$log" ] && grep -q "местните са изброени" "$log" && break
  sleep 0.1
done
[ -n "$agent" ] || { echo "discovery: the agent did not start" >&2; exit 1; }
grep -a "Скенери" "$log"

ticks() { # CPU ticks of the agent and its live children
  local sum=0
  for pid in "$agent" $(pgrep -P "$agent" || true); do
    sum=$((sum + $(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)))
  done
  echo "$sum"
}
before=$(ticks)
sleep "$span"
after=$(ticks)
hz=$(getconf CLK_TCK)
echo "CPU over ${span} s, agent and helpers: $(( (after - before) * 1000 / hz )) ms"
echo "resident memory:"
for pid in "$agent" $(pgrep -P "$agent" || true); do
  printf '  %6s kB  %s\n' "$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")" \
    "$(tr '\0' ' ' < "/proc/$pid/cmdline" | sed 's|.*/MacOS/||' | cut -c1-70)"
done
