#!/usr/bin/env bash
# Figures for 10-page feeder scans at 300 dpi in colour through the running agent, from the "/scan"
# request to the "0" of the last "/next", and to the first page (the first "/next" answer), beside
# `scanimage --batch --format=jpeg|png` on the same device with the same settings, which ends in the
# same files the page asks for (to its first file): the median of RUNS interleaved runs each, in
# seconds and as agent ÷ scanimage in speed (above 1: the agent is faster); and the processor time
# each run took (the agent with its session helper, which runs the backend; the client; scanimage).
# The pages (PAGES, default all three):
#   noisy    the A4 page of make-page (text, a photo, sensor noise), 26 MB raw, served from memory
#            by the benchmarks' own backend (page_backend.cpp) as fast as it is read;
#   clean    the same page without the noise, as a scanner with background removal gives it;
#   pattern  SANE's test backend with its "Color pattern" picture (its reads cost the backend
#            time of its own, as a slow scanner's do).
# Each in JPEG and PNG (FORMATS, default "jpg png"). The pages are made once into the build folder
# (BUILD, default build/default, where the backend is built with the benchmarks).
# The agent and scanimage run on the cores this script runs on (run it under taskset); the client,
# which takes the pages, runs on CLIENT_CPUS when given (taskset -c), so that it does not take
# their time.
# Should SANE's test backend lose its reader thread while it holds an allocator lock (it cancels the
# thread asynchronously; the session helper lets the thread settle first, so this is rare now), the
# agent hears nothing more from the session helper and ends it (30 s into a page, 60 s into a start).
# Such a run is told apart by the agent's log, listed on its own and left out of the medians; so is
# a scanimage run that hangs (ended after 120 s) and an agent that stops answering (then started
# again).
# The client takes the pages as a web page does, a new TLS connection for each request with the
# session of the one before resumed (bench/scan_client.py); CLIENT=curl starts a curl process, with
# a full handshake, for each request instead. Either offers the key exchange groups a browser offers
# (bench/browser_groups.cnf), so that the agent agrees on X25519 as it does with a browser.
# Usage: [PAGES="noisy clean pattern"] [FORMATS="jpg png"] [CLIENT=python|curl] [CLIENT_CPUS=LIST]
#   bench/scan.sh [BUNDLE_DIR] [RUNS]   (default build/bundle, 5 runs)
# Runs the test bundle without windows, in a home of its own and a private network namespace.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# For the clients only: the agent keeps the system's configuration.
browser_groups=$here/browser_groups.cnf
bundles=$(cd "${1:-$here/../build/bundle}" && pwd)
runs=${2:-5}
client=${CLIENT:-python}
build=$(cd "${BUILD:-$here/../build/default}" && pwd)
read -r -a kinds <<<"${PAGES:-noisy clean pattern}"
read -r -a formats <<<"${FORMATS:-jpg png}"
backends=$build/bench/sane-backends
pages=$build/bench/pages
make_page=${MAKE_PAGE:-$here/../../shared/bench/make-page}
client_pin=()
[ -z "${CLIENT_CPUS:-}" ] || client_pin=(taskset -c "$CLIENT_CPUS")
# The system's own interpreter where there is one: a version manager's shim on PATH costs a shell
# script on the same cores at every scan.
python=$(command -v /usr/bin/python3 || command -v python3)
command -v scanimage >/dev/null || { echo "scan: scanimage is missing (sane-utils)" >&2; exit 1; }
[ -e "$backends/libsane-benchpage.so.1" ] ||
  { echo "scan: build the benchmarks first ($backends/libsane-benchpage.so.1)" >&2; exit 1; }
# The pages, made once (make-page gives the same page every time), outside the namespaces.
if [ -z "${MSCAN_BENCH_HOME:-}" ]; then
  mkdir -p "$pages"
  [ -s "$pages/noisy.ppm" ] || "$make_page" "$pages/noisy.ppm"
  [ -s "$pages/clean.ppm" ] || "$make_page" "$pages/clean.ppm" clean
fi
# shellcheck source=bench/agent_in_namespace.sh
. "$here/agent_in_namespace.sh"
test_bundle_exe scan "$bundles"
agent_enter "$here/scan.sh" "$bundles" "$runs"

median() { # NANOSECONDS...
  printf '%s\n' "$@" | sort -n |
    awk '{ v[NR] = $1 } END { if (NR == 0) print ""; else if (NR % 2) print v[(NR + 1) / 2];
                              else printf "%d\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b == 0) print "-"; else printf "%.2f", a / b }'; }
show() { if [ -n "$1" ]; then seconds "$1"; else echo -; fi; }
# Processor time is kept in hundredths of a second. centiseconds FILE: the user and system time that
# /usr/bin/time wrote to FILE (empty when it wrote none); show_cpu: hundredths as seconds.
centiseconds() { awk 'NF == 2 && $1 ~ /^[0-9.]+$/ { printf "%d", ($1 + $2) * 100 + 0.5 }' "$1" 2>/dev/null || true; }
show_cpu() { if [ -n "$1" ]; then awk -v n="$1" 'BEGIN { printf "%.2f", n / 100 }'; else echo -; fi; }

# client_get PATH: the answer of one request, from a curl process on the client's cores.
client_get() {
  OPENSSL_CONF=$browser_groups "${client_pin[@]}" curl -sS --max-time 120 --cacert "$ca" "https://localhost:$port$1"
}

# The client of curl_scan: a curl process, and a TLS connection of its own, for every request.
curl_scan() {
  t0=$(now_ns)
  answer=$(client_get "$query" 2>&1) || true
  if [ "$answer" != ok ]; then
    a_why="/scan answered: ${answer:0:80}"
    return
  fi
  for (( ; ; )); do
    if ! client_get /next >"$home/next" 2>"$home/next.err"; then
      a_why="no answer to /next after $a_pages pages: $(head -c 80 "$home/next.err")"
      return
    fi
    t=$(now_ns)
    [ "$(head -c1 "$home/next")" = '"' ] || break
    a_pages=$((a_pages + 1))
    mv "$home/next" "$home/page-$a_pages"
    [ -n "$a_first" ] || a_first=$((t - t0))
    [ "$a_pages" -le 20 ] || break
  done
}

# One scan through the agent. Sets a_total, a_first and a_inside (ns; empty when the run is left out;
# a_inside as scan_span measures), a_pages, a_end (the log's end-of-scan line), a_why (why the run
# is left out; empty when it counts), and the processor time of the agent with its helpers (a_cpu),
# of the helpers alone (h_cpu) and of the Python client (c_cpu), in hundredths of a second.
agent_scan() {
  local before t0 t answer own0 helpers0 own helpers
  a_total='' a_first='' a_inside='' a_pages=0 a_end='' a_why='' a_cpu='' h_cpu='' c_cpu=''
  before=$(log_count)
  read -r own0 helpers0 <<<"$(agent_ticks)"
  rm -f "$home"/page-*
  if [ "$client" = curl ]; then
    curl_scan
    [ -z "$a_why" ] || return 0
  else
    local said
    said=$(OPENSSL_CONF=$browser_groups "${client_pin[@]}" /usr/bin/time -o "$home/client.cpu" -f '%U %S' \
      "$python" "$here/scan_client.py" "$port" "$ca" "$query" "$home/page-1")
    c_cpu=$(centiseconds "$home/client.cpu")
    case $said in
    "ok "*)
      read -r _ a_pages a_first t answer <<<"$said"
      t0=0
      echo "$answer" >"$home/next"
      ;;
    *)
      a_why=${said#failed }
      return 0
      ;;
    esac
  fi
  answer=$(head -c 80 "$home/next")
  # The end line is written just after the back-end turns idle, so it may follow the "0".
  log_wait "$before" "Край на сканирането: " || true
  a_end=$(log_since "$before" | grep -a -o "Край на сканирането: .*" | tail -n 1 || true)
  local stalled
  stalled=$(log_since "$before" | grep -a -o "Скенерът .* не отговори до .* помощната му програма .*" || true)
  if [ -n "$stalled" ]; then
    a_why="the session helper stopped answering: $stalled"
  elif [ "$answer" != 0 ] || [ "$a_pages" -ne 10 ]; then
    a_why="$a_pages pages, then \"$answer\""
  fi
  if [ -n "$a_why" ]; then a_first=''; else a_total=$((t - t0)); fi
  read -r own helpers <<<"$(agent_ticks)"
  h_cpu=$(((helpers - helpers0) * 100 / $(getconf CLK_TCK)))
  a_cpu=$(((own - own0) * 100 / $(getconf CLK_TCK) + h_cpu))
  a_inside=$(log_since "$before" | scan_span)
}

# The span from the log's "GET /scan" line to its end-of-scan line, in ns: the scan as the agent
# sees it, without the clients' connections (log times are to the millisecond).
scan_span() {
  awk '{ split($2, c, ":"); ms = ((c[1] * 60 + c[2]) * 60 + c[3]) * 1000 }
       /GET \/scan/ && start == "" { start = ms }
       /Край на сканирането:/ && start != "" && end == "" { end = ms }
       END { if (end != "") { if (end < start) end += 86400000; printf "%d\n", (end - start) * 1e6 } }'
}

# One scanimage --batch run. Sets s_total and s_first (ns; empty when the run is left out), s_pages,
# s_bytes (the first page's file size) and s_why.
scanimage_scan() {
  local t0 t status=0 ext=${page_ext}
  s_total='' s_first='' s_why='' s_cpu='' s_bytes=''
  rm -rf "$home/si"
  mkdir "$home/si"
  t0=$(now_ns)
  # --batch-print names each file once it is complete: the time of the first name is the first page's.
  timeout 120 /usr/bin/time -o "$home/si.cpu" -f '%U %S' \
    scanimage "${scanimage_args[@]}" --batch="$home/si/page-%d.$ext" --batch-print \
    2>"$home/si.err" | { IFS= read -r _ && now_ns; cat >/dev/null; } >"$home/si.first" || status=$?
  t=$(now_ns)
  s_cpu=$(centiseconds "$home/si.cpu")
  s_pages=$(find "$home/si" -name "page-*.$ext" | wc -l)
  [ ! -e "$home/si/page-1.$ext" ] || s_bytes=$(stat -c %s "$home/si/page-1.$ext")
  if [ "$status" -eq 124 ]; then
    s_why="scanimage hung; ended after 120 s with $s_pages pages"
  elif [ "$status" -ne 0 ] || [ "$s_pages" -ne 10 ]; then
    s_why="status $status, $s_pages pages: $(tail -n 1 "$home/si.err")"
  else
    s_total=$((t - t0))
    s_first=$(($(cat "$home/si.first") - t0))
  fi
}

# use_page KIND: SANE's configuration and the backend's page for KIND; sets device and label.
use_page() {
  case $1 in
  noisy | clean)
    echo benchpage >"$SANE_CONFIG_DIR/dll.conf"
    export LD_LIBRARY_PATH=$backends${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
    export MSCAN_BENCH_PAGE=$pages/$1.ppm MSCAN_BENCH_PAGES=10
    device=benchpage:page
    label="$1 page (make-page, from memory)"
    ;;
  pattern)
    echo test >"$SANE_CONFIG_DIR/dll.conf"
    a4_feeder_device 'test-picture "Color pattern"'
    device=test:0
    label='SANE test backend, "Color pattern"'
    ;;
  *)
    echo "scan: unknown page kind $1 (noisy, clean, pattern)" >&2
    exit 2
    ;;
  esac
}

# One page kind in one format: RUNS interleaved runs of the agent and scanimage, each run's line, the
# medians, and a line for the summary (summary+=).
measure() {
  local kind=$1 format=$2
  query="/scan?source=0&format=$format&pixeltype=2&resolution=300"
  # What the agent sets for that request on this device: its feeder, Color, 8 bits, the A4 area; and
  # the file it would hand the page.
  page_ext=$format
  local si_format=jpeg
  [ "$format" = png ] && si_format=png
  scanimage_args=(-d "$device" --source "Automatic Document Feeder" --mode Color --depth 8 --resolution 300
    -l 0 -t 0 -x 210 -y 297 "--format=$si_format")
  echo "--- $label, $format: $runs runs each, one 10-page feeder scan per run"
  local totals_a=() firsts_a=() insides_a=() totals_s=() firsts_s=() left_out=() cpus_a=() cpus_h=() cpus_c=()
  local cpus_s=() agent_line='' agent_page='' agent_bytes='' scanimage_bytes='' run
  printf '%-4s %12s %12s %12s %12s %12s %12s %12s %12s\n' run "agent" "1st page" "in agent" "scanimage" "1st page" \
    "agent cpu" "client cpu" "s.image cpu"
  for ((run = 1; run <= runs; run++)); do
    agent_scan
    if [ -z "$agent_line" ] && [ "$a_pages" -gt 0 ]; then
      agent_line=$(log_lines | grep -a -o "Скенер [^:]*: .*dpi.*" | tail -n 1)
      tr -d '"' <"$home/page-1" | base64 -d >"$home/page-1.img"
      agent_page=$(file -b "$home/page-1.img" | grep -oE '[0-9]+ ?x ?[0-9]+' | tail -n 1 | tr -d ' ')
      agent_bytes=$(stat -c %s "$home/page-1.img")
    fi
    scanimage_scan
    [ -n "$scanimage_bytes" ] || scanimage_bytes=$s_bytes
    printf '%-4s %12s %12s %12s %12s %12s %12s %12s %12s\n' "$run" "$(show "$a_total")" "$(show "$a_first")" \
      "$(show "$a_inside")" "$(show "$s_total")" "$(show "$s_first")" "$(show_cpu "$a_cpu")" "$(show_cpu "$c_cpu")" \
      "$(show_cpu "$s_cpu")"
    [ -z "$a_total" ] || { cpus_a+=("$a_cpu"); cpus_h+=("$h_cpu"); [ -z "$c_cpu" ] || cpus_c+=("$c_cpu"); }
    [ -z "$s_total" ] || [ -z "$s_cpu" ] || cpus_s+=("$s_cpu")
    [ -n "$a_total" ] && totals_a+=("$a_total") && firsts_a+=("$a_first") && insides_a+=("$a_inside")
    [ -n "$s_total" ] && totals_s+=("$s_total") && firsts_s+=("$s_first")
    [ -z "$a_why" ] || left_out+=("run $run, agent: $a_why (${a_end:-no end of scan logged})")
    [ -z "$s_why" ] || left_out+=("run $run, scanimage: $s_why")
    if [[ "$a_why" == "no answer"* ]] || [[ "$a_why" == "/scan answered"* ]]; then
      agent_stop
      left_out+=("run $run: the agent was stopped (status $stop_status) and started again")
      agent_start "$exe"
    fi
  done
  echo "agent:     $query; ${agent_line:-no scan logged}; page ${agent_page:-?} $format, ${agent_bytes:-?} bytes"
  local shown
  printf -v shown '%q ' "${scanimage_args[@]}"
  echo "scanimage: ${shown}--batch; page 1 ${scanimage_bytes:-?} bytes"
  local ma ms fa fs ia
  ma=$(median "${totals_a[@]}") ms=$(median "${totals_s[@]}")
  fa=$(median "${firsts_a[@]}") fs=$(median "${firsts_s[@]}")
  ia=$(median "${insides_a[@]}")
  echo "median of ${#totals_a[@]} agent and ${#totals_s[@]} scanimage runs (speed: agent ÷ scanimage, above 1 the agent is faster):"
  printf '  10 pages:   agent %s s   scanimage %s s   speed %s\n' "$(show "$ma")" "$(show "$ms")" "$(ratio "$ms" "$ma")"
  printf '  first page: agent %s s   scanimage %s s   speed %s\n' "$(show "$fa")" "$(show "$fs")" "$(ratio "$fs" "$fa")"
  printf '  in agent (log, "GET /scan" to "Край на сканирането"): %s s   speed %s\n' "$(show "$ia")" "$(ratio "$ms" "$ia")"
  # What the scan costs the processors: on few cores the sum bounds how fast it can be.
  printf '  processor time per scan: agent %s s (of it its session helper, where the backend runs, %s s), its client %s s; scanimage %s s\n' \
    "$(show_cpu "$(median "${cpus_a[@]}")")" "$(show_cpu "$(median "${cpus_h[@]}")")" \
    "$(show_cpu "$(median "${cpus_c[@]}")")" "$(show_cpu "$(median "${cpus_s[@]}")")"
  if [ "${#left_out[@]}" -eq 0 ]; then
    echo "left out: none"
  else
    echo "left out of the medians:"
    printf '  %s\n' "${left_out[@]}"
  fi
  summary+=("$(printf '%-8s %-4s %8s %8s %6s   %8s %8s %6s   %6s %6s' "$kind" "$format" "$(show "$ma")" "$(show "$ms")" \
    "$(ratio "$ms" "$ma")" "$(show "$fa")" "$(show "$fs")" "$(ratio "$fs" "$fa")" \
    "$(show_cpu "$(median "${cpus_a[@]}")")" "$(show_cpu "$(median "${cpus_s[@]}")")")")
}

summary=()
echo "scan: $bundles, $runs runs each; the agent and scanimage on cores $(taskset -cp $$ | sed 's/.*: //')," \
  "the client ($client) on ${CLIENT_CPUS:-the same}; other load: $(cut -d' ' -f1-3 /proc/loadavg) (load average)"
for kind in "${kinds[@]}"; do
  use_page "$kind"
  agent_start "$exe"
  get /devicelist >/dev/null # discovery done, as a page asks first
  agreed=$(OPENSSL_CONF=$browser_groups openssl s_client -connect "localhost:$port" -brief </dev/null 2>&1 |
    sed -n 's/^\(Peer\|Server\) Temp Key: //p' | head -n 1)
  echo "=== $label; key exchange ${agreed:-unknown}"
  for format in "${formats[@]}"; do
    measure "$kind" "$format"
  done
  agent_stop
done

echo "=== medians, seconds; speed: agent ÷ scanimage (above 1 the agent is faster); processor seconds per scan"
printf '%-8s %-4s %8s %8s %6s   %8s %8s %6s   %6s %6s\n' page fmt agent s.image speed "1st a." "1st s.i." speed \
  "a.cpu" "s.cpu"
printf '%s\n' "${summary[@]}"
