#!/usr/bin/env bash
# Where the agent's processor time goes on the page's road: bench/scan.sh's feeder runs of one page
# kind in one format under `perf record` (the cpu-clock event: this machine's hypervisor gives no
# hardware counters; call chains for the kernel's part), on the cores CPUS, the client on
# CLIENT_CPUS; then, per warm scan (the first is left out) and in ms, the session helper, the
# agent's encoder threads and its other threads, each split into the parts of the road: the
# encoders, Base64, TLS, copies, and the kernel's zeroing of fresh pages, other page-fault work, pages
# given back, TCP over loopback and wake-ups (bench/profile_split.py).
# Usage: [CPUS=10] [CLIENT_CPUS=14] [PAGES=noisy] [FORMATS=jpg] bench/profile.sh [RUNS] [OUT.data]
#   (default 3 runs, the data in a temporary folder). Needs perf (linux-perf) and root, for -a.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
runs=${1:-3}
cpus=${CPUS:-10}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
data=${2:-$work/perf.data}
command -v perf >/dev/null || { echo "profile: perf is missing (linux-perf)" >&2; exit 1; }
hz=2000
perf record -q -a -C "$cpus" -e cpu-clock -F "$hz" -g -o "$data" -- \
  env PAGES="${PAGES:-noisy}" FORMATS="${FORMATS:-jpg}" CLIENT_CPUS="${CLIENT_CPUS:-14}" \
  taskset -c "$cpus" "$here/scan.sh" "" "$runs" | sed -n '/^=== medians/,$p'
echo "profile: cores $cpus, ${PAGES:-noisy} ${FORMATS:-jpg}, $runs runs"
perf script -i "$data" -F comm,pid,tid,time,ip,sym,dso 2>/dev/null | "$(command -v /usr/bin/python3 || command -v python3)" \
  "$here/profile_split.py" "$hz"
