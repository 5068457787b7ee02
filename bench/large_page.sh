#!/usr/bin/env bash
# How fast one large page reaches the browser: a "/next" of a page of about 25 MB (an A4 colour
# page as PNG, a third more as Base64) from the running agent, beside nginx and `openssl s_server -WWW`
# serving the agent's own answer for that page (the same JSON file) on the same chain and key. Per
# request: the time to the first byte of the answer and to its last, as curl measures them on a
# new TLS connection (handshake included); RUNS interleaved runs each, their medians and the ratio
# agent ÷ nginx.
# The pages come from one feeder scan of SANE's test backend ("Color pattern", A4) whose pages are
# all ready before the first request, so each "/next" times the answer alone, not the scan; the
# first page gives the file the other servers serve, the next RUNS are timed (the feeder gives 10
# pages). The test pattern compresses better than paper does: it takes 1200 dpi to make the 25 MB
# of PNG that a 600 dpi colour page of a real scanner gives (600 dpi: 6 MB of PNG, 15 MB of JPEG).
# Usage: bench/large_page.sh [BUNDLE_DIR] [RUNS] [RESOLUTION] [FORMAT]
#   (default build/bundle, 5 runs, 1200 dpi, png; at most 9 runs)
# Runs the test bundle without windows, in a home of its own and private namespaces; nginx and
# s_server run there too, on ports of their own.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
usage="usage: bench/large_page.sh [BUNDLE_DIR] [RUNS] [RESOLUTION] [FORMAT]"
case ${1:-} in -h | --help) echo "$usage"; exit 0 ;; esac
[ $# -le 4 ] || { echo "$usage" >&2; exit 2; }
bundles=$(cd "${1:-$here/../build/bundle}" && pwd)
runs=${2:-5} resolution=${3:-1200} format=${4:-png}
[[ "$runs" =~ ^[1-9]$ ]] || { echo "$usage" >&2; exit 2; }
[[ "$resolution" =~ ^[1-9][0-9]*$ ]] || { echo "$usage" >&2; exit 2; }
case $format in png | jpg) ;; *) echo "$usage" >&2; exit 2 ;; esac
command -v openssl >/dev/null || { echo "large_page: openssl is missing" >&2; exit 1; }
# shellcheck source=bench/agent_in_namespace.sh
. "$here/agent_in_namespace.sh"
test_bundle_exe large_page "$bundles"
# shellcheck source=bench/beside_servers.sh
. "$here/beside_servers.sh"
bench_name=large_page
agent_enter "$here/large_page.sh" "$bundles" "$runs" "$resolution" "$format"

# In a pattern that does not compress to nothing.
a4_feeder_device 'test-picture "Color pattern"'
query="/scan?source=0&format=$format&pixeltype=2&resolution=$resolution"

# fetch PORT PATH FILE: one request on a new connection, the answer to FILE; prints the time to the
# first byte and to the last, in ms, and the bytes of the body. The timed answers go to /dev/null:
# written to the disk, they would leave the agent's log, which it syncs line by line, waiting
# behind tens of MB of the bench's own data.
fetch() {
  curl -sS --max-time 120 --cacert "$ca" --resolve "localhost:$1:127.0.0.1" -o "$3" \
    -w '%{time_starttransfer} %{time_total} %{size_download}\n' "https://localhost:$1$2" |
    awk '{ printf "%.1f %.1f %d\n", $1 * 1000, $2 * 1000, $3 }'
}

# serving PORT PID: waits up to 10 s, while PID runs, for an answer on PORT.
serving() {
  local i
  for ((i = 0; i < 200; i++)); do
    curl -sS --max-time 2 --cacert "$ca" --resolve "localhost:$1:127.0.0.1" -o /dev/null \
      "https://localhost:$1/next" 2>/dev/null && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

agent_start "$exe"
get /devicelist >/dev/null # discovery done, as a page asks first
agent_pems

before=$(log_count)
answer=$(get "$query")
[ "$answer" = ok ] || { echo "large_page: /scan answered ${answer:0:80}" >&2; exit 1; }
# The whole scan first, so that every "/next" finds its page ready.
for ((i = 0; i < 3000; i++)); do
  log_since "$before" | grep -a "Край на сканирането: " >/dev/null && break
  sleep 0.1
done
log_since "$before" | grep -a "Край на сканирането: " >/dev/null ||
  { echo "large_page: the scan did not end within 300 s" >&2; exit 1; }
scan_line=$(log_since "$before" | grep -a -o "Скенер [^:]*: .*dpi.*" | tail -n 1 || true)
# The scan ends before its last pages are encoded: wait for the last one to be ready too.
pages=$(log_since "$before" | sed -n 's/.*Край на сканирането: .*, страници \([0-9]*\)\..*/\1/p' | tail -n 1)
[ "${pages:-0}" -gt "$runs" ] || { echo "large_page: the scan gave ${pages:-no} pages" >&2; exit 1; }
log_wait "$before" "Страница $pages: готова за next" ||
  { echo "large_page: page $pages was not ready within 10 s of the scan's end" >&2; exit 1; }

read -r _ _ bytes < <(fetch "$port" /next "$home/www/next")
[ "$(head -c1 "$home/www/next")" = '"' ] || { echo "large_page: the first /next is no page" >&2; exit 1; }
tr -d '"' <"$home/www/next" | base64 -d >"$home/page.$format"
page_bytes=$(stat -c %s "$home/page.$format")
page_size=$(file -b "$home/page.$format" | grep -o '[0-9]* x [0-9]*\|[0-9]\{2,\}x[0-9]*' | head -n 1 | tr -d ' ')
# Its files on the disk before the log syncs again.
sync

# The same answer headers as the agent's.
start_nginx "    location = /next {
      root $home/www;
      default_type \"text/html; charset=utf-8\";
      add_header Access-Control-Allow-Origin *;
      add_header Cache-Control no-store;
    }"
start_s_server

echo "large_page: $bundles; $(nproc) cores; $query"
echo "  ${scan_line:-no scan logged}"
echo "  page: ${page_size:-?} $format, $page_bytes bytes; answer $bytes bytes (JSON string of its Base64)"
[ -n "$nginx_pid" ] || echo "  nginx is not installed (Debian: nginx-light or nginx): its side is skipped"
echo
echo "one request on a new TLS connection, ms: first byte / last byte"
printf '  %-6s %17s %17s %17s\n' run agent nginx s_server
first_a=() total_a=() first_n=() total_n=() first_s=() total_s=()
for ((r = 1; r <= runs; r++)); do
  read -r fa ta ba < <(fetch "$port" /next /dev/null)
  [ "$ba" = "$bytes" ] || { echo "large_page: /next $((r + 1)) answered $ba bytes, not $bytes" >&2; exit 1; }
  first_a+=("$fa") total_a+=("$ta")
  fn=- tn=-
  if [ -n "$nginx_pid" ]; then
    read -r fn tn bn < <(fetch "$nginx_port" /next /dev/null)
    [ "$bn" = "$bytes" ] || { echo "large_page: nginx answered $bn bytes" >&2; exit 1; }
    first_n+=("$fn") total_n+=("$tn")
  fi
  read -r fs ts bs < <(fetch "$s_server_port" /next /dev/null)
  # s_server's head is its own: the body is what counts.
  [ "$bs" -ge "$bytes" ] || { echo "large_page: s_server answered $bs bytes" >&2; exit 1; }
  first_s+=("$fs") total_s+=("$ts")
  printf '  %-6s %8s / %6s %8s / %6s %8s / %6s\n' "$r" "$fa" "$ta" "$fn" "$tn" "$fs" "$ts"
done
mfa=$(printf '%s\n' "${first_a[@]}" | median) mta=$(printf '%s\n' "${total_a[@]}" | median)
mfs=$(printf '%s\n' "${first_s[@]}" | median) mts=$(printf '%s\n' "${total_s[@]}" | median)
mfn=- mtn=-
if [ -n "$nginx_pid" ]; then
  mfn=$(printf '%s\n' "${first_n[@]}" | median) mtn=$(printf '%s\n' "${total_n[@]}" | median)
fi
printf '  %-6s %8s / %6s %8s / %6s %8s / %6s\n' median "$mfa" "$mta" "$mfn" "$mtn" "$mfs" "$mts"
echo "  agent ÷ nginx: last byte $(ratio "$mta" "$mtn"), first byte $(ratio "$mfa" "$mfn") (goal: at most 1.20)"
echo "  agent ÷ s_server: last byte $(ratio "$mta" "$mts"), first byte $(ratio "$mfa" "$mfs")"
log_since "$before" | grep -a -c "е дадена на браузъра" | sed 's/^/  pages logged as given: /'
[ -z "$nginx_pid" ] || stop "$nginx_pid"
stop "$s_server_pid"
agent_stop
