#!/usr/bin/env bash
# What a new TLS connection per request costs the agent's HTTPS service (it answers one request per
# connection, then closes it), "/status" asked on loopback:
# - throughput: requests per second from CLIENTS concurrent clients, REQUESTS a run, beside nginx
#   with one worker process giving the same answer on the same chain and key; ROUNDS interleaved
#   runs each, their medians and the ratio agent ÷ nginx, with TLS 1.3 and with TLS 1.2, and the
#   share of one core each server used meanwhile. Without nginx installed that side is skipped.
# - latency: the median and 90th percentile of 100 sequential requests, beside `openssl s_server
#   -WWW` serving a file of the same answer on the same chain and key, and beside nginx.
# The load is bench/tls_load (built with the project): one thread per client, each opening a new
# connection for every request with a full handshake (no session resumed), checking the chain
# against the agent's CA and the name "localhost" as a browser would, then reading the answer to
# its end. Not ab: one thread drives all its connections, and a handshake costs the client about a
# millisecond of CPU, so on one core ab comes near to measuring itself; nor can it choose its key
# exchange, which this machine's OpenSSL configuration sets to P-384 first (no fast implementation
# in OpenSSL 3.0): here ab drove the agent at 250 requests/s with its own core 85% busy, where
# tls_load gets 680/s. Not curl per request: its start-up would dominate. The client offers X25519,
# then P-256, as browsers do, so that both servers are measured on the key exchange users get
# (named with each figure).
# Usage: [CLIENT_CPUS=LIST] bench/tls_connect.sh [BUNDLE_DIR] [REQUESTS] [CLIENTS] [ROUNDS]
#   (default build/bundle, 4000 requests, 8 clients, 3 rounds; MSCAN_TLS_LOAD names the client,
#   default build/default/bench/tls_load). The client runs on CLIENT_CPUS when given (taskset -c),
#   apart from the servers, which run where the script is pinned: else a handshake's client half
#   takes as much of their cores as the server's half.
# Runs the test bundle without windows, in a home of its own and private namespaces; nginx and
# s_server run there too, on ports of their own.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
usage="usage: bench/tls_connect.sh [BUNDLE_DIR] [REQUESTS] [CLIENTS] [ROUNDS]"
case ${1:-} in -h | --help) echo "$usage"; exit 0 ;; esac
[ $# -le 4 ] || { echo "$usage" >&2; exit 2; }
bundles=$(cd "${1:-$here/../build/bundle}" && pwd)
requests=${2:-4000} clients=${3:-8} rounds=${4:-3}
for n in "$requests" "$clients" "$rounds"; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "$usage" >&2; exit 2; }
done
load=${MSCAN_TLS_LOAD:-$here/../build/default/bench/tls_load}
export CLIENT_CPUS=${CLIENT_CPUS:-}
[ -x "$load" ] || { echo "tls_connect: build the load client first ($load)" >&2; exit 1; }
export MSCAN_TLS_LOAD
MSCAN_TLS_LOAD=$(cd "$(dirname "$load")" && pwd)/$(basename "$load")
command -v openssl >/dev/null || { echo "tls_connect: openssl is missing" >&2; exit 1; }
# shellcheck source=bench/agent_in_namespace.sh
. "$here/agent_in_namespace.sh"
test_bundle_exe tls_connect "$bundles"
# shellcheck source=bench/beside_servers.sh
. "$here/beside_servers.sh"
bench_name=tls_connect
agent_enter "$here/tls_connect.sh" "$bundles" "$requests" "$clients" "$rounds"

warmup=200 sequential=100
ticks=$(getconf CLK_TCK)
client_pin=()
[ -z "$CLIENT_CPUS" ] || client_pin=(taskset -c "$CLIENT_CPUS")

# field NAME LINE: the value of NAME=... in a line of tls_load.
field() { printf '%s\n' "$2" | tr ' ' '\n' | sed -n "s/^$1=//p"; }

# run PORT VERSION CLIENTS REQUESTS: one load; prints tls_load's line, and its failures on stderr.
run() {
  "${client_pin[@]}" "$MSCAN_TLS_LOAD" --port "$1" --ca "$ca" --tls "$2" --clients "$3" --requests "$4" \
    --expect "$answer" ||
    true
}

# cpu PID...: the CPU time of these processes so far, in clock ticks.
cpu() {
  local pid total=0
  for pid in "$@"; do
    total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat")))
  done
  echo "$total"
}

# measure PORT VERSION PID...: one run of the throughput load on the server of these processes.
# Sets m_line (tls_load's), m_rate, m_cpu (its CPU time over the run's, as a percentage) and m_tls
# (what the handshakes agreed on).
measure() {
  local at=$1 version=$2 c0 c1
  shift 2
  c0=$(cpu "$@")
  m_line=$(run "$at" "$version" "$clients" "$requests")
  c1=$(cpu "$@")
  m_rate=$(field rate "$m_line")
  m_cpu=$(awk -v c=$((c1 - c0)) -v t="$ticks" -v s="$(field seconds "$m_line")" \
    'BEGIN { if (s > 0) printf "%d%%", 100 * c / t / s; else print "-" }')
  m_tls="$(field tls "$m_line") $(field cipher "$m_line") $(field group "$m_line")"
}

# serving PORT PID: waits up to 10 s, while PID runs, for the answer to one request on PORT.
serving() {
  local i
  for ((i = 0; i < 200; i++)); do
    "$MSCAN_TLS_LOAD" --port "$1" --ca "$ca" --clients 1 --requests 1 --expect "$answer" >/dev/null 2>&1 &&
      return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

agent_start "$exe"
answer=$(get /status)
rss_start=$(awk '/VmRSS/ { print $2 }' "/proc/$agent/status")
agent_pems
presented "$port" | cmp -s - "$home/pem/chain.pem" ||
  { echo "tls_connect: the agent presents another chain than localhost.pem and ca.pem" >&2; exit 1; }
printf '%s' "$answer" >"$home/www/status"

echo "tls_connect: $bundles; \"/status\" (answer \"$answer\") on a new TLS connection each time;" \
  "$(nproc) cores"
echo "  agent on port $port; load: $clients clients, $requests requests a run, $rounds rounds;" \
  "the client on ${CLIENT_CPUS:-the same cores}"

# The same answer headers as the agent's.
start_nginx "    location = /status {
      default_type \"text/html; charset=utf-8\";
      add_header Access-Control-Allow-Origin *;
      add_header Access-Control-Allow-Methods *;
      add_header Access-Control-Allow-Headers *;
      add_header Cache-Control no-store;
      return 200 \"$answer\";
    }"
if [ -n "$nginx_pid" ]; then
  nginx_workers=$(pgrep -P "$nginx_pid" | tr '\n' ' ')
  [ "$(echo "$nginx_workers" | wc -w)" -eq 1 ] ||
    { echo "tls_connect: nginx runs workers $nginx_workers, not one" >&2; exit 1; }
  echo "  $(nginx -v 2>&1 | sed 's/^nginx version: //'), one worker, on port $nginx_port"
else
  echo "  nginx is not installed (Debian: nginx-light or nginx): its side is skipped"
fi

echo
echo "throughput, requests/s (cpu: the server's CPU time over the run's, 100% = one core)"
for version in 1.3 1.2; do
  run "$port" "$version" "$clients" "$warmup" >/dev/null
  [ -z "$nginx_pid" ] || run "$nginx_port" "$version" "$clients" "$warmup" >/dev/null
  rates_a=() rates_n=()
  printf '  TLS %s  %-5s %10s %6s %10s %6s\n' "$version" round agent cpu nginx cpu
  for ((r = 1; r <= rounds; r++)); do
    measure "$port" "$version" "$agent"
    rate_a=$m_rate cpu_a=$m_cpu tls_a=$m_tls
    rates_a+=("$rate_a")
    rate_n=- cpu_n=''
    if [ -n "$nginx_pid" ]; then
      # shellcheck disable=SC2086 # the workers' pids, one word each
      measure "$nginx_port" "$version" "$nginx_pid" $nginx_workers
      rate_n=$m_rate cpu_n=$m_cpu
      rates_n+=("$rate_n")
      [ "$m_tls" = "$tls_a" ] || echo "  (nginx agreed on $m_tls, the agent on $tls_a)"
    fi
    printf '  %-7s  %-5s %10s %6s %10s %6s\n' "" "$r" "$rate_a" "$cpu_a" "$rate_n" "$cpu_n"
  done
  med_a=$(printf '%s\n' "${rates_a[@]}" | median)
  med_n=-
  [ -z "$nginx_pid" ] || med_n=$(printf '%s\n' "${rates_n[@]}" | median)
  printf '  %-7s  %-5s %10s %6s %10s %6s  agent ÷ nginx %s (goal: at least 1.50)\n' "" median "$med_a" "" \
    "$med_n" "" "$(ratio "$med_a" "$med_n")"
  echo "           ($tls_a)"
done
# Connections that are done with must not pile up in memory at the rate they come.
echo "  the agent's resident size: $(awk '/VmRSS/ { printf "%.1f MB", $2 / 1000 }' "/proc/$agent/status")" \
  "now, $(awk '/VmHWM/ { printf "%.1f MB", $2 / 1000 }' "/proc/$agent/status") at most (at its start:" \
  "$(awk -v k="$rss_start" 'BEGIN { printf "%.1f MB", k / 1000 }'))"

echo
echo "latency of one request, $sequential sequential, ms: median and 90th percentile"
start_s_server
printf '  %-7s %9s %7s %10s %7s   %-20s %7s %7s   %s\n' "" "agent" p90 "s_server" p90 "ratio of the medians" \
  nginx p90 "agent ÷ nginx"
for version in 1.3 1.2; do
  run "$port" "$version" 1 20 >/dev/null
  run "$s_server_port" "$version" 1 20 >/dev/null
  [ -z "$nginx_pid" ] || run "$nginx_port" "$version" 1 20 >/dev/null
  line=$(run "$port" "$version" 1 "$sequential")
  line_s=$(run "$s_server_port" "$version" 1 "$sequential")
  line_n=
  [ -z "$nginx_pid" ] || line_n=$(run "$nginx_port" "$version" 1 "$sequential")
  tls_a="$(field tls "$line") $(field cipher "$line") $(field group "$line")"
  tls_s="$(field tls "$line_s") $(field cipher "$line_s") $(field group "$line_s")"
  [ "$tls_s" = "$tls_a" ] || echo "  (s_server agreed on $tls_s, the agent on $tls_a)"
  med_n=- p90_n=-
  [ -z "$line_n" ] || med_n=$(field median_ms "$line_n") p90_n=$(field p90_ms "$line_n")
  printf '  TLS %-3s %9s %7s %10s %7s   %-20s %7s %7s   %s   (%s)\n' "$version" "$(field median_ms "$line")" \
    "$(field p90_ms "$line")" "$(field median_ms "$line_s")" "$(field p90_ms "$line_s")" \
    "$(ratio "$(field median_ms "$line")" "$(field median_ms "$line_s")")" "$med_n" "$p90_n" \
    "$(ratio "$(field median_ms "$line")" "$med_n")" "$(field group "$line")"
done
stop "$s_server_pid"
[ -z "$nginx_pid" ] || stop "$nginx_pid"
agent_stop
