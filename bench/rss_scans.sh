#!/usr/bin/env bash
# The agent's resident memory over SCANS scans in a row through one running agent on SANE's test
# backend (feeder runs of 10 pages, colour at 150 dpi, PNG, unless QUERY says otherwise): VmRSS after
# discovery and after each scan's last page was collected, then how far the 2nd to the last scan
# stray from the 2nd.
# Usage: bench/rss_scans.sh [SCANS] [BUNDLE_DIR]   (default 20 scans, build/bundle)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
scans=${1:-20}
bundles=$(cd "${2:-$here/../build/bundle}" && pwd)
# shellcheck source=bench/agent_in_namespace.sh
. "$here/agent_in_namespace.sh"
test_bundle_exe rss_scans "$bundles"
agent_enter "$here/rss_scans.sh" "$scans" "$bundles"

a4_feeder_device
query=${QUERY:-"/scan?source=0&format=png&pixeltype=2&resolution=150"}
rss_kb() { awk '/VmRSS/ { print $2 }' "/proc/$agent/status"; }

agent_start "$exe"
get /devicelist >/dev/null
echo "rss_scans: $scans scans of \"$query\""
echo "after discovery: $(rss_kb) kB"
values=()
for ((n = 1; n <= scans; n++)); do
  before=$(log_count)
  [ "$(get "$query")" = ok ] || { echo "scan $n: not started" >&2; exit 1; }
  pages=0
  while get /next >"$home/next" && [ "$(head -c1 "$home/next")" = '"' ]; do
    pages=$((pages + 1))
  done
  log_wait "$before" "Край на сканирането: " || true
  values+=("$(rss_kb)")
  echo "scan $n: $pages pages, VmRSS ${values[-1]} kB"
done
printf '%s\n' "${values[@]:1}" | awk -v base="${values[1]:-0}" '
  { if (NR == 1 || $1 < lo) lo = $1; if ($1 > hi) hi = $1 }
  END { printf "scans 2-%d: %d to %d kB, %+.1f%% / %+.1f%% of the 2nd\n", NR + 1, lo, hi,
               100 * (lo - base) / base, 100 * (hi - base) / base }'
agent_stop
