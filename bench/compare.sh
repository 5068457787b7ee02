#!/usr/bin/env bash
# Side-by-side figures for the page encoder against the reference tools, in one run on the same
# page: encode-page against pnmtopng (libpng at its defaults) and cjpeg -quality 80, wall time as the
# median of N interleaved runs, file sizes, and encode-page's peak resident memory beside the raw
# page, whole and above what the tool's process holds of its own (about 4 MB, half a grey page).
# Three pages: the noisy scan in colour and in grey, and the colour page clean (no sensor noise, as a
# scanner with background removal delivers it), where deflate's matching pays.
# encode-page encodes the file where it lies, mapped into memory. Copied into fresh page memory, as
# the agent's bands are, a one-shot process would pay the first touch of a whole page (about a
# gigabyte a second on these machines, and on a virtual machine that hands memory freed for a while,
# about 2 s, back to its host, 60-85 ms for this page instead of 8-9), which a running agent pays on
# its first page only. So each page is also encoded as a running agent does from its second page on
# (image_bench's agentPage: bands into a page buffer of memory in use, then the encoding), median of
# RUNS, and set beside the anchors' whole runs ("in the agent").
# Usage: bench/compare.sh [BUILD_DIR] [RUNS]   (BUILD_DIR default build/default, RUNS default 7)
# CPUS=0,1 restricts every command to those cores (taskset), e.g. to see a 2-core CI machine.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/default}
runs=${2:-7}
tool=$build/tools/encode_page/encode-page
bench=$build/bench/image_bench
make_page=${MAKE_PAGE:-$here/../../shared/bench/make-page}
[ -x "$tool" ] && [ -x "$bench" ] || { echo "compare: build encode-page and image_bench first ($build)" >&2; exit 1; }
for t in pnmtopng cjpeg /usr/bin/time; do
  command -v "$t" >/dev/null || { echo "compare: $t is missing (scripts/deps installs it)" >&2; exit 1; }
done
pin=()
[ -n "${CPUS:-}" ] && pin=(taskset -c "$CPUS")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$make_page" "$work/page.ppm"
"$make_page" "$work/page.pgm" gray
"$make_page" "$work/clean.ppm" clean
kinds=(page.ppm page.pgm clean.ppm)
label_of() { case $1 in page.ppm) echo colour ;; page.pgm) echo grey ;; clean.ppm) echo "clean colour" ;; esac; }

now() { date +%s%N; }
# median_ms CMD...: the median wall time of $runs runs, in milliseconds.
declare -A samples
run_once() { # key cmd...
  local key=$1; shift
  local t0 t1
  t0=$(now); "${pin[@]}" "$@" >/dev/null; t1=$(now)
  samples[$key]+="$(( (t1 - t0) / 1000 )) "
}
median_ms() {
  tr ' ' '\n' <<<"${samples[$1]}" | grep . | sort -n | awk '{a[NR]=$1} END {printf "%.1f", a[int((NR+1)/2)]/1000}'
}

for kind in "${kinds[@]}"; do
  in=$work/$kind
  for i in $(seq "$runs"); do
    # Interleaved, so that a change in the machine's load touches every command alike.
    run_once "pnmtopng.$kind" sh -c "pnmtopng '$in' > '$work/ref.$kind.png'"
    run_once "png.$kind" "$tool" --format png --pixeltype 2 "$in" "$work/out.$kind.png"
    run_once "cjpeg.$kind" cjpeg -quality 80 -outfile "$work/ref.$kind.jpg" "$in"
    run_once "jpg.$kind" "$tool" --format jpg --pixeltype 2 "$in" "$work/out.$kind.jpg"
  done
done

# The agent's figures: agentPage/<format>_<kind> -> median milliseconds (one run has no median
# row: then its own row).
declare -A agent_ms
while IFS=, read -r name _ real _; do
  name=${name//\"/}
  name=${name#agentPage/}
  name=${name%_median}
  agent_ms[${name%/real_time}]=$real
done < <(MSCAN_BENCH_PAGE=$work/page.ppm MSCAN_BENCH_GRAY_PAGE=$work/page.pgm MSCAN_BENCH_CLEAN_PAGE=$work/clean.ppm \
  "${pin[@]}" "$bench" --benchmark_filter='^agentPage/' --benchmark_repetitions="$runs" \
  --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null | grep -E '/real_time(_median)?"')

size() { stat -c %s "$1"; }
rss() { "${pin[@]}" /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident/ {print $2}'; }
# The tool's own resident size, what its process holds before any page (its code and libraries, the C
# library's among them): its peak on a page of one row, beside which the page's share is read.
printf 'P6\n16 1\n255\n' >"$work/row.ppm"
head -c 48 /dev/zero >>"$work/row.ppm"
base_png=$(rss "$tool" --format png --pixeltype 2 "$work/row.ppm" "$work/row.png")
base_jpg=$(rss "$tool" --format jpg --pixeltype 2 "$work/row.ppm" "$work/row.jpg")
echo "page: 2480x3508, 300 dpi A4; $runs runs each, median wall time${CPUS:+; cores $CPUS}"
for kind in "${kinds[@]}"; do
  in=$work/$kind
  raw=$(( $(size "$in") ))
  label=$(label_of "$kind")
  p_ref=$(median_ms "pnmtopng.$kind"); p_our=$(median_ms "png.$kind")
  j_ref=$(median_ms "cjpeg.$kind"); j_our=$(median_ms "jpg.$kind")
  ps_ref=$(size "$work/ref.$kind.png"); ps_our=$(size "$work/out.$kind.png")
  js_ref=$(size "$work/ref.$kind.jpg"); js_our=$(size "$work/out.$kind.jpg")
  key=${label// /_} # image_bench's name of the page: clean_colour
  p_agent=${agent_ms[png_$key]:-0}; j_agent=${agent_ms[jpg_$key]:-0}
  awk -v l="$label" -v pr="$p_ref" -v po="$p_our" -v pa="$p_agent" -v jr="$j_ref" -v jo="$j_our" -v ja="$j_agent" \
      -v psr="$ps_ref" -v pso="$ps_our" -v jsr="$js_ref" -v jso="$js_our" 'BEGIN {
    printf "%s PNG : pnmtopng %8.1f ms %10d B | encode-page %7.1f ms %10d B | %.1fx faster, size %.3fx | in the agent %6.1f ms, %.1fx faster\n", l, pr, psr, po, pso, pr/po, pso/psr, pa, (pa > 0 ? pr/pa : 0)
    printf "%s JPEG: cjpeg    %8.1f ms %10d B | encode-page %7.1f ms %10d B | time %.2fx of cjpeg, size %.3fx | in the agent %6.1f ms, %.2fx faster\n", l, jr, jsr, jo, jso, jo/jr, jso/jsr, ja, (ja > 0 ? jr/ja : 0)
  }'
  rss_png=$(rss "$tool" --format png --pixeltype 2 "$in" "$work/m.png")
  rss_jpg=$(rss "$tool" --format jpg --pixeltype 2 "$in" "$work/m.jpg")
  awk -v l="$label" -v p="$rss_png" -v j="$rss_jpg" -v raw="$(( raw / 1024 ))" -v bp="$base_png" -v bj="$base_jpg" 'BEGIN {
    printf "%s peak RSS: png %d KB, jpg %d KB; raw page %d KB; peak ÷ raw: png %.2f, jpg %.2f; above the tool'"'"'s own (png %d KB, jpg %d KB) ÷ raw: png %.2f, jpg %.2f\n", l, p, j, raw, p/raw, j/raw, bp, bj, (p-bp)/raw, (j-bj)/raw
  }'
done
