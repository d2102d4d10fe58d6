#!/usr/bin/env bash
# Pages per second of orvorender beside two other PDF renderers on the same
# files in one interleaved run: to PNG and to no output, orvorender also in
# its threaded mode, at 150 dpi, the first 10 pages of each file; CPU seconds
# per page, the peak memory of each, the ratios against the targets, the
# first page against the later ones, and the machine's load. Then the
# generated XPS packages of the build, the tool against mutool at 96 dpi.
# Then the renderer transform (the CPU road: each page rendered whole by
# orvorenderer_bench, nothing written) single-threaded and a page a core,
# beside mutool without output on the same files in the same runs.
#
#   bash scripts/bench-renderers.sh [build dir] [files dir] [runs]
#
# BENCH_CPUS (a taskset list such as 0-3) pins every renderer to those CPUs.
# Needs `bash scripts/install-deps.sh --bench` (mutool, pdftoppm, GNU time)
# and a release build of the tool. Times and CPU seconds are medians of the
# runs; each run goes through every renderer in turn, starting one later
# each run, so that the load of a shared machine falls on all of them.
# "none" is mutool without -o and pdftoppm writing PPM to /dev/null.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
files_dir="${2:-$root/tests/files/pdf-suite}"
runs="${3:-3}"
res=150
tool="$build/tool/orvorender"

for need in "$tool" /usr/bin/mutool /usr/bin/pdftoppm /usr/bin/pdfinfo /usr/bin/time /usr/bin/taskset; do
  if [ ! -x "$need" ]; then
    echo "bench-renderers: $need is missing (build the tool; bash scripts/install-deps.sh --bench)" >&2
    exit 1
  fi
done

export ORVO_ALLOW_VULKAN_CPU_DEVICES=1
if [ -z "${VK_ICD_FILENAMES:-}" ] && [ -f /usr/share/vulkan/icd.d/lvp_icd.x86_64.json ]; then
  export VK_ICD_FILENAMES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json
fi

pin=()
if [ -n "${BENCH_CPUS:-}" ]; then
  pin=(taskset -c "$BENCH_CPUS")
  cores=$(taskset -c "$BENCH_CPUS" nproc)
else
  cores=$(nproc)
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

mapfile -t files < <(find "$files_dir" -maxdepth 1 -name '*.pdf' | sort)
if [ ${#files[@]} -eq 0 ]; then
  echo "bench-renderers: no PDF files in $files_dir" >&2
  exit 1
fi
declare -A pages_of
total_pages=0
for f in "${files[@]}"; do
  n=$(pdfinfo "$f" 2>/dev/null | awk '/^Pages:/ {print $2}')
  n=${n:-1}
  [ "$n" -gt 10 ] && n=10
  pages_of["$f"]=$n
  total_pages=$((total_pages + n))
done

kinds=(orvo-png mutool-png pdftoppm-png orvo-none mutool-none pdftoppm-none orvo-threaded-png orvo-threaded-none)
declare -A file_peak  # "kind|file" -> largest resident KiB over the runs

# One pass of a renderer over every file; prints "seconds peak_kb cpu_seconds".
pass() {
  local kind="$1" start end peak=0 cpu=0 kb user sys f n out key sink
  start=$(date +%s.%N)
  for f in "${files[@]}"; do
    n=${pages_of["$f"]}
    out="$work/out"
    rm -rf "$out" && mkdir -p "$out"
    case "$kind" in
      orvo-png)  cmd=("$tool" "$f" "$out/p%u.png" "res=$res") ;;
      orvo-none) cmd=("$tool" "$f" none "res=$res") ;;
      orvo-threaded-png)  cmd=("$tool" "$f" "$out/p%u.png" "res=$res" "threadspergpu=$cores") ;;
      orvo-threaded-none) cmd=("$tool" "$f" none "res=$res" "threadspergpu=$cores") ;;
      mutool-png)  cmd=(mutool draw -q -r "$res" -F png -o "$out/p%d.png" "$f" "1-$n") ;;
      mutool-none) cmd=(mutool draw -q -r "$res" "$f" "1-$n") ;;  # no -o: renders, writes nothing
      pdftoppm-png) cmd=(pdftoppm -r "$res" -png -f 1 -l "$n" "$f" "$out/p") ;;
      pdftoppm-none) cmd=(pdftoppm -r "$res" -f 1 -l "$n" "$f") ;;  # PPM on standard output
    esac
    sink="$work/log"
    [ "$kind" = pdftoppm-none ] && sink=/dev/null
    if ! "${pin[@]}" /usr/bin/time -f '%M %U %S' -o "$work/mem" "${cmd[@]}" >"$sink" 2>"$work/log"; then
      echo "bench-renderers: $kind failed on $f:" >&2
      tail -3 "$work/log" >&2
    fi
    [ "$kind" = orvo-none ] && cp "$work/log" "$work/timing-$(basename "$f").log"
    read -r kb user sys < <(tail -1 "$work/mem")
    [ "$kb" -gt "$peak" ] && peak=$kb
    key="$kind|$f"
    [ "$kb" -gt "${file_peak[$key]:-0}" ] && file_peak[$key]=$kb
    cpu=$(echo "$cpu + $user + $sys" | bc -l)
  done
  end=$(date +%s.%N)
  echo "$(echo "$end - $start" | bc -l) $peak $cpu"
}

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
declare -A secs cpus peaks
for k in "${kinds[@]}"; do secs[$k]=""; cpus[$k]=""; peaks[$k]=0; done
pass orvo-none >/dev/null  # warm the caches and the driver once
for ((r = 0; r < runs; ++r)); do
  for ((i = 0; i < ${#kinds[@]}; ++i)); do
    k=${kinds[$(((i + r) % ${#kinds[@]}))]}
    # pass runs in this shell (not a subshell) so that its peaks are kept.
    pass "$k" >"$work/pass"
    read -r s p c <"$work/pass"
    secs[$k]+="$s"$'\n'
    cpus[$k]+="$c"$'\n'
    [ "$p" -gt "${peaks[$k]}" ] && peaks[$k]=$p
  done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

echo "${#files[@]} files, $total_pages pages at $res dpi, median of $runs interleaved runs"
echo "machine: $(nproc) cores, renderers on ${BENCH_CPUS:-all} ($cores CPUs), LP_NUM_THREADS=${LP_NUM_THREADS:-unset};" \
  "load average $load_before before, $load_after after"
printf '%-20s %9s %9s %13s %10s\n' renderer seconds pages/s "CPU s/page" "peak MiB"
declare -A pps
for k in "${kinds[@]}"; do
  s=$(printf '%s' "${secs[$k]}" | median)
  c=$(printf '%s' "${cpus[$k]}" | median)
  pps[$k]=$(echo "$total_pages / $s" | bc -l)
  printf '%-20s %9.2f %9.2f %13.3f %10.1f\n' "$k" "$s" "${pps[$k]}" "$(echo "$c / $total_pages" | bc -l)" \
    "$(echo "${peaks[$k]} / 1024" | bc -l)"
done
ratio() { echo "${pps[$1]} / ${pps[$2]}" | bc -l; }
printf 'orvo / mutool, PNG:          %.2f (target at least 1.2)\n' "$(ratio orvo-png mutool-png)"
printf 'orvo / mutool, none:         %.2f (target at least 0.35)\n' "$(ratio orvo-none mutool-none)"
printf 'orvo / pdftoppm, PNG:        %.2f\n' "$(ratio orvo-png pdftoppm-png)"
printf 'orvo / pdftoppm, none:       %.2f\n' "$(ratio orvo-none pdftoppm-none)"
printf 'threaded / single, PNG:      %.2f (target at least 2 on four or more CPUs; %d here)\n' \
  "$(ratio orvo-threaded-png orvo-png)" "$cores"
printf 'threaded / single, none:     %.2f\n' "$(ratio orvo-threaded-none orvo-none)"

# Peak memory above mutool's, file by file, for each of orvorender's kinds.
worst=-1000000 worst_file="" worst_kind=""
for f in "${files[@]}"; do
  for k in orvo-png orvo-none orvo-threaded-png orvo-threaded-none; do
    d=$(((${file_peak["$k|$f"]:-0} - ${file_peak["mutool-png|$f"]:-0}) / 1024))
    if [ "$d" -gt "$worst" ]; then worst=$d worst_file=$(basename "$f") worst_kind=$k; fi
  done
done
printf 'peak memory above mutool:    %d MiB at most (%s, %s; target at most 300)\n' "$worst" "$worst_kind" "$worst_file"

# The first page against the later ones of each file of several pages, from
# the last run's timing lines without output (fetch and render of a page).
firsts=$(for f in "$work"/timing-*.log; do
  awk '/ElapsedTime::Fetch page/ {t = $NF} /ElapsedTime::Render page/ {print t + $NF}' "$f" |
    awk -v name="$(basename "$f" .log | sed 's/^timing-//')" '
      {v[NR] = $1} END {
        if (NR < 2) exit
        n = 0; for (i = 2; i <= NR; ++i) later[++n] = v[i]
        for (i = 1; i <= n; ++i) for (j = i + 1; j <= n; ++j) if (later[j] < later[i]) {x = later[i]; later[i] = later[j]; later[j] = x}
        m = later[int((n + 1) / 2)]
        if (m > 0) printf "%.2f %s %.3f %.3f\n", v[1] / m, name, v[1], m
      }'
done | sort -g)
if [ -n "$firsts" ]; then
  echo "first page / median later page (fetch and render, seconds), files of several pages:"
  echo "$firsts" | awk '{printf "  %-40s %5.2f  (%.3f / %.3f)\n", $2, $1, $3, $4}'
  printf 'first / later page, median:  %.2f (target at most 1.5)\n' "$(echo "$firsts" | awk '{print $1}' | median)"
fi

# The renderer transform's benchmark beside mutool without output, taking
# turns in the same runs: pages per second of each, the ratios against the
# targets, peak memory.
bench="$build/transforms/orvorenderer_bench"
if [ ! -x "$bench" ]; then
  echo "bench-renderers: $bench is missing (a release build with benchmarks)" >&2
  exit 1
fi
cpu_pass() {
  "${pin[@]}" /usr/bin/time -f '%M' -o "$work/mem" "$bench" --benchmark_format=json --benchmark_min_time=0.01 \
    >"$work/bench.json" 2>"$work/log" || { echo "bench-renderers: orvorenderer_bench failed:" >&2; tail -3 "$work/log" >&2; exit 1; }
  python3 - "$work/bench.json" "$(tail -1 "$work/mem")" <<'PY'
import json, sys
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
one, many = runs["BM_RendererTransformSingle"], runs["BM_RendererTransformThreaded"]
print(one["pages/s"], many["pages/s"], int(many["threads"]), sys.argv[2])
PY
}
single="" threaded="" mutool_cpu="" cpu_peak=0 mutool_cpu_peak=0
for ((r = 0; r < runs; ++r)); do
  for k in $([ $((r % 2)) -eq 0 ] && echo "cpu mutool" || echo "mutool cpu"); do
    if [ "$k" = cpu ]; then
      read -r a b bench_threads kb < <(cpu_pass)
      single+="$a"$'\n'
      threaded+="$b"$'\n'
      [ "$kb" -gt "$cpu_peak" ] && cpu_peak=$kb
    else
      pass mutool-none >"$work/pass"
      read -r s p c <"$work/pass"
      mutool_cpu+="$(echo "$total_pages / $s" | bc -l)"$'\n'
      [ "$p" -gt "$mutool_cpu_peak" ] && mutool_cpu_peak=$p
    fi
  done
done
s1=$(printf '%s' "$single" | median)
sn=$(printf '%s' "$threaded" | median)
sm=$(printf '%s' "$mutool_cpu" | median)
echo "renderer transform (pages rendered whole, nothing written), median of $runs runs:"
printf '  %-22s %9.2f pages/s %10.1f peak MiB\n' single-threaded "$s1" "$(echo "$cpu_peak / 1024" | bc -l)"
printf '  %-22s %9.2f pages/s\n' "a page a core" "$sn"
printf '  %-22s %9.2f pages/s %10.1f peak MiB\n' "mutool draw, none" "$sm" "$(echo "$mutool_cpu_peak / 1024" | bc -l)"
printf 'renderer transform / mutool: %.2f (target at least 0.5)\n' "$(echo "$s1 / $sm" | bc -l)"
printf 'threaded / (cores x single): %.2f (target at least 0.7; %d pages in flight)\n' \
  "$(echo "$sn / ($bench_threads * $s1)" | bc -l)" "$bench_threads"

# The generated XPS packages (the build writes them): the tool against
# mutool draw at 96 dpi, pages per second to PNG and peak memory, the two
# taking turns in the same runs.
xps_dir="$build/tests/xps"
xps_files=()
for name in markup content brushes; do
  [ -f "$xps_dir/$name.xps" ] && xps_files+=("$xps_dir/$name.xps")
done
if [ ${#xps_files[@]} -eq 0 ]; then
  echo "bench-renderers: no generated XPS packages in $xps_dir (build orvo_xps_packages)" >&2
  exit 1
fi
xps_pass() {
  local kind="$1" start end peak=0 kb user sys f out
  start=$(date +%s.%N)
  for f in "${xps_files[@]}"; do
    out="$work/xps" && rm -rf "$out" && mkdir -p "$out"
    case "$kind" in
      orvo) cmd=("$tool" "$f" "$out/p%u.png" "res=96") ;;
      mutool) cmd=(mutool draw -q -r 96 -F png -o "$out/p%d.png" "$f") ;;
    esac
    if ! "${pin[@]}" /usr/bin/time -f '%M %U %S' -o "$work/mem" "${cmd[@]}" >"$work/log" 2>&1; then
      echo "bench-renderers: $kind failed on $f:" >&2
      tail -3 "$work/log" >&2
    fi
    read -r kb user sys < <(tail -1 "$work/mem")
    [ "$kb" -gt "$peak" ] && peak=$kb
  done
  end=$(date +%s.%N)
  echo "$(echo "$end - $start" | bc -l) $peak"
}
xps_pages=0
for f in "${xps_files[@]}"; do
  xps_pages=$((xps_pages + $(python3 -c 'import sys, zipfile; print(sum(n.endswith(".fpage") for n in zipfile.ZipFile(sys.argv[1]).namelist()))' "$f")))
done
declare -A xps_secs xps_peak
for k in orvo mutool; do xps_secs[$k]=""; xps_peak[$k]=0; done
for ((r = 0; r < runs; ++r)); do
  for k in $([ $((r % 2)) -eq 0 ] && echo "orvo mutool" || echo "mutool orvo"); do
    xps_pass "$k" >"$work/pass"
    read -r s p <"$work/pass"
    xps_secs[$k]+="$s"$'\n'
    [ "$p" -gt "${xps_peak[$k]}" ] && xps_peak[$k]=$p
  done
done
echo "XPS: ${#xps_files[@]} generated packages, $xps_pages pages at 96 dpi to PNG, median of $runs runs"
declare -A xps_pps
for k in orvo mutool; do
  s=$(printf '%s' "${xps_secs[$k]}" | median)
  xps_pps[$k]=$(echo "$xps_pages / $s" | bc -l)
  printf '  %-8s %9.2f pages/s %10.1f peak MiB\n' "$k" "${xps_pps[$k]}" "$(echo "${xps_peak[$k]} / 1024" | bc -l)"
done
printf 'orvo / mutool, XPS to PNG:   %.2f\n' "$(echo "${xps_pps[orvo]} / ${xps_pps[mutool]}" | bc -l)"
