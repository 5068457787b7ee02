# shellcheck shell=bash
# Sourced by the bench scripts that drive the test bundle over its API (bench/scan.sh, bench/soak.sh,
# bench/tls_connect.sh, bench/large_page.sh).
# The calling script runs a second time inside private user, network and process namespaces (loopback
# up, a session bus of its own) with a home of its own, so every request goes to loopback there and
# the agent's files all land in that home; SANE sees only its test backend, configured by the caller.
# Then: agent_start (which sets $port), get, log_lines, log_wait, agent_stop; $ca is the file of the
# CA that signed the agent's localhost certificate. Every process started inside is ended by
# agent_stop or the exit trap, and in any case by the kernel once the script inside has ended: the
# process namespace goes with its first process.

# test_bundle_exe NAME BUNDLE_FOLDER: sets exe to the test bundle's executable in BUNDLE_FOLDER;
# where it is not built yet, says so as NAME and exits.
test_bundle_exe() {
  exe="$2/MERIVANTIS Scan for Mac TEST.app/Contents/MacOS/merivantis-scan"
  [ -x "$exe" ] || { echo "$1: build the bundles first ($exe)" >&2; exit 1; }
}

# agent_enter SCRIPT ARGS...: outside the namespaces, runs SCRIPT inside them and exits with its
# status, the home removed; inside, sets up the environment and returns.
agent_enter() {
  local script=$1
  shift
  if [ -z "${MSCAN_BENCH_HOME:-}" ]; then
    local home inside rc=0
    for t in unshare ip dbus-run-session curl; do
      command -v "$t" >/dev/null || { echo "bench: $t is missing" >&2; exit 1; }
    done
    home=$(mktemp -d)
    # The bus daemon's own complaints (no higher fd limit without root) go nowhere; the script's
    # go to this stderr, passed on as fd 3. Should this side be stopped, unshare is killed (it
    # holds back SIGTERM while its child runs), and --kill-child ends the namespaces and all in them.
    MSCAN_BENCH_HOME=$home unshare -rnpf --mount-proc --kill-child -- \
      sh -c 'ip link set lo up && exec dbus-run-session -- "$@" 2>/dev/null' sh bash "$script" "$@" 3>&2 &
    inside=$!
    trap 'kill -KILL "$inside" 2>/dev/null' INT TERM HUP
    while kill -0 "$inside" 2>/dev/null; do
      rc=0
      wait "$inside" 2>/dev/null || rc=$?
    done
    rm -rf "$home"
    exit "$rc"
  fi
  exec 2>&3 3>&-
  home=$MSCAN_BENCH_HOME
  export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share
  export QT_QPA_PLATFORM=offscreen SANE_CONFIG_DIR=$home/sane
  data="$XDG_DATA_HOME/MERIVANTIS Scan for Mac TEST"
  ca="$data/tls/ca.pem"
  mkdir -p "$SANE_CONFIG_DIR"
  echo test >"$SANE_CONFIG_DIR/dll.conf"
  agent='' port=''
  trap agent_kill EXIT
  trap 'exit 143' TERM HUP
  # A command that fails ends the script (set -e): say which.
  set -E
  trap 'echo "bench: line $LINENO failed: $BASH_COMMAND" >&2' ERR
}

# a4_feeder_device [LINE...]: SANE's test backend offers one device, whose feeder takes an A4 sheet
# (the backend's default area is smaller), with the lines of its configuration given besides.
a4_feeder_device() {
  printf '%s\n' 'number_of_devices 1' 'geometry_min 0.0' 'geometry_max 300.0' 'geometry_quant 1.0' "$@" \
    >"$SANE_CONFIG_DIR/test.conf"
}

now_ns() { date +%s%N; }
# process_ticks PID: the processor time of a process, user and system, in clock ticks: its own, then
# that of the children it has waited for; 0 0 when it is gone.
process_ticks() {
  local stat f
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || { echo 0 0; return; }
  read -r -a f <<<"${stat##*) }"
  echo $((f[11] + f[12])) $((f[13] + f[14]))
}
# agent_ticks: the agent's own processor time, then that of its helpers, running or ended (the
# session helper runs the SANE backend), in clock ticks.
agent_ticks() {
  local own ended helpers=0 p mine theirs
  read -r own ended <<<"$(process_ticks "$agent")"
  for p in $(pgrep -P "$agent" 2>/dev/null || true); do
    read -r mine theirs <<<"$(process_ticks "$p")"
    helpers=$((helpers + mine + theirs))
  done
  echo "$own" $((ended + helpers))
}
# seconds NANOSECONDS: as seconds with three decimals.
seconds() { awk -v n="$1" 'BEGIN { printf "%.3f", n / 1e9 }'; }

# The event log, rotated parts first, as one text.
log_lines() {
  local dir="$data/log"
  # shellcheck disable=SC2012,SC2046 # the rotated names hold only digits and dashes
  cat $(ls "$dir"/scan-*.log 2>/dev/null | sort) "$dir/scan.log" 2>/dev/null || true
}
log_count() { log_lines | wc -l; }
# log_since N: the lines after the first N. (Read them to the end: under pipefail, a grep -q that
# stops early fails the pipe.)
log_since() { log_lines | tail -n +"$(($1 + 1))"; }

# log_wait N PATTERN: waits up to 10 s for a line after the first N to match PATTERN (grep -E);
# false when none came.
log_wait() {
  local i
  for ((i = 0; i < 500; i++)); do
    log_since "$1" | grep -aE "$2" >/dev/null && return 0
    sleep 0.02
  done
  return 1
}

# returning_user BUNDLE_FOLDER: the home of a user who has been here before, so that no window of
# the start waits for an answer: the agreement accepted, the trust question skipped (the test
# build's "skipTrust") and ~/Applications holding the bundle, so no move is offered.
returning_user() {
  local prefs="$XDG_CONFIG_HOME/bg.oskerun.MerivantisScan.test.conf"
  mkdir -p "$data" "$XDG_CONFIG_HOME"
  [ -e "$data/license-accepted.txt" ] || printf '1|19.12.2026 10:00:00' >"$data/license-accepted.txt"
  grep -qsx 'skipTrust=true' "$prefs" || echo 'skipTrust=true' >>"$prefs"
  [ -e "$home/Applications" ] || ln -s "$1" "$home/Applications"
}

# agent_start EXE: starts the agent and returns once its HTTPS service answers /status; sets port
# to the one its log names.
agent_start() {
  local before deadline=$(($(date +%s) + 60))
  returning_user "$(dirname "$(dirname "$(dirname "$(dirname "$1")")")")"
  before=$(log_count)
  "$1" /tray >>"$home/agent.out" 2>&1 &
  agent=$!
  port=
  until [ -n "$port" ] && get /status >/dev/null 2>&1; do
    port=$(log_since "$before" | sed -n 's/.*HTTPS сървърът слуша на порт \([0-9]*\).*/\1/p' | tail -n 1)
    if ! kill -0 "$agent" 2>/dev/null || [ "$(date +%s)" -gt "$deadline" ]; then
      echo "bench: the agent did not start:" >&2
      tail -n 20 "$home/agent.out" >&2
      log_lines | tail -n 10 >&2
      exit 1
    fi
    sleep 0.1
  done
}

# get PATH [SECONDS]: the answer of one request (at most SECONDS, default 120).
get() { curl -sS --max-time "${2:-120}" --cacert "$ca" "https://localhost:$port$1"; }

# agent_stop: SIGTERM, and SIGKILL should the agent still run 20 s later. Sets stop_ns (how long it
# took to end) and stop_status (its exit status; 137 when it had to be killed).
# shellcheck disable=SC2034 # read by the callers
agent_stop() {
  [ -n "$agent" ] || return 0
  local t0 timer
  (
    sleep 20 &
    s=$!
    trap 'kill "$s"; exit 0' TERM
    wait "$s"
    kill -KILL "$agent" 2>/dev/null
  ) &
  timer=$!
  t0=$(now_ns)
  stop_status=0
  kill -TERM "$agent"
  wait "$agent" || stop_status=$?
  stop_ns=$(($(now_ns) - t0))
  kill "$timer" 2>/dev/null || true
  wait "$timer" 2>/dev/null || true
  agent=
}

agent_kill() {
  if [ -n "${agent:-}" ]; then
    kill -KILL "$agent" 2>/dev/null || true
    wait "$agent" 2>/dev/null || true
  fi
  jobs -p | xargs -r kill 2>/dev/null || true
  wait 2>/dev/null || true
}
