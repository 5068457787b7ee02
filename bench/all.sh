#!/usr/bin/env bash
# Every side-by-side figure of the page's road in one run, on all cores, on two and on one: the
# encoder beside pnmtopng and cjpeg (time, size, peak resident size against the raw page), 10-page
# feeder runs of real pages (the noisy and the clean page from memory, SANE's "Color pattern") and
# their first pages beside scanimage --batch --format=jpeg|png, and one large "/next" beside nginx
# and openssl s_server; and the agent's peak resident size over an uncollected 1200 dpi 16-bit
# feeder scan beside its bound (once per core set). A whole bench script runs under taskset, so the
# agent and its anchor share the same cores alike; with CLIENT_CPUS the feeder runs' client takes
# the pages on those cores instead (keep them out of the core sets).
# Usage: [CLIENT_CPUS=LIST] bench/all.sh [RUNS] [CORE_SETS...]   (default 5 runs; core sets "all" 0,1 0)
# Needs the default build with the benchmarks and the bundles (scripts/build default).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
runs=${1:-5}
shift || true
sets=("$@")
[ ${#sets[@]} -gt 0 ] || sets=(all 0,1 0)

for cpus in "${sets[@]}"; do
  pin=()
  [ "$cpus" = all ] || pin=(taskset -c "$cpus")
  echo "==== cores: $cpus ($(date -u +%H:%M:%S))"
  echo "--- encoder"
  if [ "$cpus" = all ]; then "$here/compare.sh" "" "$runs"; else CPUS=$cpus "$here/compare.sh" "" "$runs"; fi
  echo "--- 10-page feeder runs"
  "${pin[@]}" "$here/scan.sh" "" "$runs"
  echo "--- one large /next"
  "${pin[@]}" "$here/large_page.sh" "" "$runs"
  echo "--- an uncollected 1200 dpi 16-bit feeder scan"
  "${pin[@]}" "$here/uncollected_rss.sh"
done
