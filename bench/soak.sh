#!/usr/bin/env bash
# SCANS feeder scans of 10 pages in a row through one running agent on SANE's test backend (75 dpi,
# grey, JPEG), while a second loop asks "/status" every 200 ms: how many scans gave all 10 pages, how
# many a stalled session helper cut short and after how many pages (SANE's test backend cancels its
# reader thread asynchronously at the end of a page; a thread cancelled inside the allocator would
# leave its lock held, which the helper guards against by letting the thread settle first: the agent
# ends a stalled helper 30 s into a page, 60 s into a start), the slowest
# "/status" answer, and whether the agent still runs and answers. Where gdb is installed, the threads
# of a helper that has shown nothing for 10 s are printed, to show where it stands.
# Then the agent is sent SIGTERM: how long it took to end, and its last log lines.
# Usage: [QUERY=/scan?...] bench/soak.sh [SCANS] [BUNDLE_DIR]   (default 100 scans, build/bundle; QUERY
#   chooses the scan, e.g. 300 dpi colour, whose pages are encoded in strips on every core)
# Runs the test bundle without windows, in a home of its own and private namespaces.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
scans=${1:-100}
bundles=$(cd "${2:-$here/../build/bundle}" && pwd)
# shellcheck source=bench/agent_in_namespace.sh
. "$here/agent_in_namespace.sh"
test_bundle_exe soak "$bundles"
agent_enter "$here/soak.sh" "$scans" "$bundles"

a4_feeder_device
query="${QUERY:-/scan?source=0&format=jpg&pixeltype=1&resolution=75}"
stalled="Скенерът .* не отговори до .* помощната му програма .*"

# Asks "/status" every 200 ms until the file "stop" appears; one line per answer: the time it took
# in ns, the scan under way, and the answer. Once a scan has run 10 s, keeps its helper's threads.
status_loop() {
  local t0 t1 answer rest no started
  while [ ! -e "$home/stop" ]; do
    t0=$(now_ns)
    answer=$(get /status 60 2>&1) || answer="failed: $answer"
    t1=$(now_ns)
    read -r no started <"$home/scan-no" || no="?" started=$t1
    echo "$((t1 - t0)) $no ${answer:0:60}" >>"$home/status.txt"
    if [ "$((t1 - started))" -gt 10000000000 ] && [ ! -e "$home/threads-$no" ]; then
      helper_threads >"$home/threads-$no"
    fi
    rest=$((200000000 - ($(now_ns) - t0)))
    [ "$rest" -le 0 ] || sleep "$(awk -v n="$rest" 'BEGIN { printf "%.3f", n / 1e9 }')"
  done
}

# The innermost frames of each thread of the agent's session helpers, one line per thread.
helper_threads() {
  command -v gdb >/dev/null || return 0
  local pid
  for pid in $(pgrep -P "$agent" -f merivantis-scan-session || true); do
    echo "session helper $pid:"
    gdb -p "$pid" -batch -nx -ex "thread apply all bt 8" 2>/dev/null |
      awk '/^Thread / { if (line != "") print line; line = "  thread " $2 ":" }
           /^#[0-9]/ { fn = ($3 == "in") ? $4 : $2; line = line " " fn }
           END { if (line != "") print line }'
  done
}

rss() { awk '/VmRSS/ { print $2 " kB" }' "/proc/$agent/status" 2>/dev/null || echo "?"; }
helpers() { # the agent's children: pid and program
  local pid
  for pid in $(pgrep -P "$agent" || true); do
    printf '%s %s\n' "$pid" "$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | sed 's|.*/MacOS/||' | cut -c1-60)"
  done
}

agent_start "$exe"
get /devicelist >/dev/null # discovery done, as a page asks first
rss_start=$(rss)
echo "soak: $bundles, $scans scans of \"$query\", /status every 200 ms"
# scan_no N: tells the loop which scan is under way and since when, in one step (a rename).
scan_no() {
  echo "$1 $(now_ns)" >"$home/scan-no.new"
  mv "$home/scan-no.new" "$home/scan-no"
}
scan_no 0
status_loop &
poller=$!

complete=0 faults=() others=() durations=() gone=
t_soak=$(now_ns)
for ((n = 1; n <= scans; n++)); do
  before=$(log_count)
  scan_no "$n"
  t0=$(now_ns)
  answer=$(get "$query" 2>&1) || true
  if [ "$answer" != ok ]; then
    gone="scan $n: /scan answered: ${answer:0:80}"
    break
  fi
  pages=0
  for (( ; ; )); do
    if ! get /next >"$home/next" 2>"$home/next.err"; then
      gone="scan $n: no answer to /next after $pages pages: $(head -c 80 "$home/next.err")"
      break 2
    fi
    [ "$(head -c1 "$home/next")" = '"' ] || break
    pages=$((pages + 1))
    [ "$pages" -le 20 ] || break
  done
  t1=$(now_ns)
  last=$(head -c 80 "$home/next")
  # The end line is written just after the back-end turns idle, so it may follow the "0".
  log_wait "$before" "Край на сканирането: " || true
  end=$(log_since "$before" | grep -a -o "Край на сканирането: .*" | tail -n 1 || true)
  if log_since "$before" | grep -a "$stalled" >/dev/null; then
    faults+=("$pages")
    echo "scan $n: cut short after $pages pages, $(seconds $((t1 - t0))) s: $end"
    log_since "$before" | grep -a -o "$stalled" | sed 's/^/  /'
    [ ! -s "$home/threads-$n" ] || sed 's/^/  /' "$home/threads-$n"
  elif [ "$pages" -eq 10 ] && [ "$last" = 0 ] && [ "$end" = "Край на сканирането: успех, страници 10." ]; then
    complete=$((complete + 1))
    durations+=($((t1 - t0)))
    echo "$((t1 - t0)) $n" >>"$home/durations.txt"
    if [ "$((t1 - t0))" -gt 5000000000 ]; then
      # The longest wait between two lines of the scan in the log (the "/status" lines left out).
      echo "scan $n: all 10 pages, but $(seconds $((t1 - t0))) s; its longest wait in the log:"
      log_since "$before" | grep -av "GET /status" |
        awk '{ split($2, c, ":"); ms = ((c[1] * 60 + c[2]) * 60 + c[3]) * 1000 }
             NR > 1 && ms - last > max { max = ms - last; at = NR }
             { l[NR] = $0; last = ms }
             END { if (at) print "  " l[at - 1] "\n  " l[at] }'
    fi
  else
    others+=("scan $n: $pages pages, then \"$last\", $(seconds $((t1 - t0))) s: ${end:-no end of scan logged}")
    echo "${others[-1]}"
  fi
  if ((n % 10 == 0)); then
    echo "  after $n scans: $complete complete, ${#faults[@]} cut short, $(seconds $(($(now_ns) - t_soak))) s"
  fi
done
t_soak=$(($(now_ns) - t_soak))
kill -0 "$poller" 2>/dev/null || poller_gone=" (the loop had stopped by itself)"
touch "$home/stop"
wait "$poller" || true

echo "scans: $((n > scans ? scans : n)) of $scans in $(seconds "$t_soak") s"
median_ns=$(printf '%s\n' "${durations[@]}" | sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }')
echo "  all 10 pages: $complete (median $(seconds "${median_ns:-0}") s a scan; slowest: $(sort -n "$home/durations.txt" 2>/dev/null | tail -n 3 | awk '{ printf "%.3f s (scan %s)  ", $1 / 1e9, $2 }'))"
if [ "${#faults[@]}" -gt 0 ]; then
  echo "  cut short, the session helper stopped: ${#faults[@]}, after pages: ${faults[*]}"
else
  echo "  cut short, the session helper stopped: 0"
fi
for phase in "30 s при четенето" "60 s при старта"; do
  echo "    of which \"$phase\": $(log_lines | grep -ac "не отговори до $phase" || true)"
done
echo "  ended otherwise: ${#others[@]}"
[ "${#others[@]}" -eq 0 ] || printf '    %s\n' "${others[@]}"
[ -z "$gone" ] || echo "  stopped early, the agent no longer answered: $gone"

asked=$(wc -l <"$home/status.txt")
failed=$(awk '$3 !~ /^[0-9]+$/' "$home/status.txt" | wc -l)
slowest=$(sort -n "$home/status.txt" | tail -n 1)
echo "/status${poller_gone:-}: $asked answers, $failed not the build date; slowest $(seconds "${slowest%% *}") s (during scan $(echo "$slowest" | cut -d' ' -f2))"
echo "  the 3 slowest: $(sort -n "$home/status.txt" | tail -n 3 | awk '{ printf "%.3f s (scan %s)  ", $1 / 1e9, $2 }')"

if kill -0 "$agent" 2>/dev/null && [ "$(awk '{ print $3 }' "/proc/$agent/stat")" != Z ]; then
  state="running"
else
  state="not running"
fi
status=$(get /status 10 2>&1) || status="no answer: $status"
list=$(get /devicelist 10 2>&1) || list="no answer: $list"
echo "agent: $state; /status answers \"${status:0:40}\", /devicelist \"${list:0:80}\""
echo "  resident memory: $rss_start at the start, $(rss) now"
kids=$(helpers)
echo "  its helpers now:"
if [ -n "$kids" ]; then printf '    %s\n' "${kids//$'\n'/$'\n'    }"; else echo "    none"; fi

before=$(log_count)
agent_stop
echo "SIGTERM: the agent ended after $(seconds "$stop_ns") s with status $stop_status"
left=""
for pid in $(echo "$kids" | cut -d' ' -f1); do
  [ -d "/proc/$pid" ] && left="$left $pid"
done
echo "  helpers still running: ${left:-none}"
echo "  its last log lines:"
log_since "$((before > 3 ? before - 3 : 0))" | sed 's/^/    /'
