#!/usr/bin/env bash
# The agent's memory over a feeder scan that nobody collects while it runs: ten 1200 dpi A4 pages of
# 16-bit grey (266 MiB raw each) from SANE's test backend, the pages taken with "/next" only after the
# scan has ended. The raw pages waiting for the encoder are bounded (512 MiB; the scanner is paused
# beyond it), so the agent's peak resident size should stay under what it held before the scan, plus
# that bound, plus the encoded pages it keeps for the caller. Prints the resident size as the scan
# goes (every half second), the peak (VmHWM), and that sum.
# The request leaves colour and depth to the scanner (pixeltype -1); the test device is set to
# 16-bit grey in its configuration, as a scanner set up by its user would be.
# Usage: [DEPTH=8|16] bench/uncollected_rss.sh [BUNDLE_DIR] [FORMAT]   (default 16 bits, build/bundle, png)
# EVERY=N samples the resident size every N tenths of a second instead of every five.
# Runs the test bundle without windows, in a home of its own and a private network namespace.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bundles=$(cd "${1:-$here/../build/bundle}" && pwd)
format=${2:-png}
# shellcheck source=bench/agent_in_namespace.sh
. "$here/agent_in_namespace.sh"
test_bundle_exe uncollected_rss "$bundles"
agent_enter "$here/uncollected_rss.sh" "$bundles" "$format"

a4_feeder_device 'mode Gray' "depth ${DEPTH:-16}" 'test-picture "Color pattern"'
limit_mb=512 # the encode queue's bound, as the agent names it

status_kb() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$agent/status"; } # VmRSS, VmHWM
mb() { awk -v k="$1" 'BEGIN { printf "%.0f", k / 1024 }'; }

agent_start "$exe"
get /devicelist >/dev/null
before_kb=$(status_kb VmRSS)
echo "uncollected_rss: $bundles, $format; resident before the scan: $(mb "$before_kb") MiB"
lines=$(log_count)
t0=$(now_ns)
answer=$(get "/scan?source=0&format=$format&pixeltype=-1&resolution=1200")
[ "$answer" = ok ] || { echo "uncollected_rss: /scan answered: ${answer:0:80}" >&2; exit 1; }
# Resident size every half second until the scan's end line (at most 10 minutes).
samples=()
for ((i = 0; i < 1200; i++)); do
  log_since "$lines" | grep -aq "Край на сканирането: " && break
  ((i % ${EVERY:-5})) || samples+=("$(mb "$(status_kb VmRSS)")")
  sleep 0.1
done
scan_s=$(seconds $(($(now_ns) - t0)))
peak_kb=$(status_kb VmHWM)
end=$(log_since "$lines" | grep -a -o "Край на сканирането: .*" | tail -n 1 || true)
setting=$(log_since "$lines" | grep -a -o "Скенер [^:]*: .*dpi.*" | tail -n 1 || true)
first=$(log_since "$lines" | grep -a -o "Страница 1: започва, .*" | head -n 1 || true)
echo "scan: ${setting:-?}; ${first:-?}"
echo "scan ended after $scan_s s: ${end:-no end line}"
echo "resident, MiB, every 0.5 s: ${samples[*]}"
# Then everything is collected: the encoded pages' sizes as the log gives them.
pages=0 encoded_kb=0
while get /next >"$home/next"; do
  [ "$(head -c1 "$home/next")" = '"' ] || break
  pages=$((pages + 1))
  encoded_kb=$((encoded_kb + $(tr -d '"' <"$home/next" | base64 -d | wc -c) / 1024))
done
raw_kb=$(log_since "$lines" | sed -n 's/.*Страница 1: започва, \([0-9]*\)x\([0-9]*\), \([0-9]*\) бита на точка.*/\1 \2 \3/p' |
  head -n 1 | awk '{ printf "%d", $1 * $2 * $3 / 8 / 1024 }')
echo "pages collected: $pages, encoded $(mb "$encoded_kb") MiB in all; a raw page $(mb "${raw_kb:-0}") MiB"
bound_kb=$((before_kb + limit_mb * 1024 + encoded_kb))
echo "peak resident (VmHWM): $(mb "$peak_kb") MiB; before + ${limit_mb} MiB + encoded pages: $(mb "$bound_kb") MiB;" \
  "peak ÷ that: $(awk -v p="$peak_kb" -v b="$bound_kb" 'BEGIN { printf "%.2f", p / b }')"
agent_stop
