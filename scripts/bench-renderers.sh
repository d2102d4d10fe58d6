#!/usr/bin/env bash
# Pages per second of orvorender beside two other PDF renderers on the same
# files in the same run: to PNG and to no output, single-threaded, at 150 dpi,
# the first 10 pages of each file; then orvorender's threaded mode.
#
#   bash scripts/bench-renderers.sh [build dir] [files dir] [runs]
#
# Needs `bash scripts/install-deps.sh --bench` (mutool, pdftoppm, GNU time)
# and a release build of the tool. Each figure is the median of the runs;
# peak memory is the largest resident size of any one process.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
files_dir="${2:-$root/tests/files/pdf-suite}"
runs="${3:-3}"
res=150
tool="$build/tool/orvorender"

for need in "$tool" /usr/bin/mutool /usr/bin/pdftoppm /usr/bin/pdfinfo /usr/bin/time; do
  if [ ! -x "$need" ]; then
    echo "bench-renderers: $need is missing (build the tool; bash scripts/install-deps.sh --bench)" >&2
    exit 1
  fi
done

export ORVO_ALLOW_VULKAN_CPU_DEVICES=1
if [ -z "${VK_ICD_FILENAMES:-}" ] && [ -f /usr/share/vulkan/icd.d/lvp_icd.x86_64.json ]; then
  export VK_ICD_FILENAMES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json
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

cores=$(nproc)

# One pass of a renderer over every file; prints "seconds peak_kb".
pass() {
  local kind="$1" start end peak=0 kb f n out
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
    esac
    /usr/bin/time -f '%M' -o "$work/mem" "${cmd[@]}" >"$work/log" 2>&1 || {
      echo "bench-renderers: $kind failed on $f:" >&2
      tail -3 "$work/log" >&2
    }
    kb=$(tail -1 "$work/mem")
    [ "$kb" -gt "$peak" ] && peak=$kb
  done
  end=$(date +%s.%N)
  echo "$(echo "$end - $start" | bc -l) $peak"
}

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

kinds=(orvo-png mutool-png pdftoppm-png orvo-none mutool-none orvo-threaded-png orvo-threaded-none)
declare -A secs peaks
for k in "${kinds[@]}"; do secs[$k]=""; peaks[$k]=0; done
pass orvo-none >/dev/null  # warm the caches and the driver once
for ((r = 1; r <= runs; ++r)); do
  for k in "${kinds[@]}"; do
    read -r s p < <(pass "$k")
    secs[$k]+="$s"$'\n'
    [ "$p" -gt "${peaks[$k]}" ] && peaks[$k]=$p
  done
done

echo "${#files[@]} files, $total_pages pages at $res dpi, median of $runs runs, $cores cores"
printf '%-20s %10s %12s %14s\n' renderer seconds pages/s "peak MiB"
declare -A pps
for k in "${kinds[@]}"; do
  s=$(printf '%s' "${secs[$k]}" | median)
  pps[$k]=$(echo "$total_pages / $s" | bc -l)
  printf '%-20s %10.2f %12.2f %14.1f\n' "$k" "$s" "${pps[$k]}" "$(echo "${peaks[$k]} / 1024" | bc -l)"
done
ratio() { echo "${pps[$1]} / ${pps[$2]}" | bc -l; }
printf 'orvo / mutool, PNG:  %.2f (target 1.5)\n' "$(ratio orvo-png mutool-png)"
printf 'orvo / mutool, none: %.2f (target 1.5)\n' "$(ratio orvo-none mutool-none)"
printf 'orvo / pdftoppm, PNG: %.2f\n' "$(ratio orvo-png pdftoppm-png)"
printf 'threaded / single, PNG:  %.2f (target %.1f)\n' "$(ratio orvo-threaded-png orvo-png)" "$(echo "0.7 * $cores" | bc -l)"
printf 'threaded / single, none: %.2f (target %.1f)\n' "$(ratio orvo-threaded-none orvo-none)" "$(echo "0.7 * $cores" | bc -l)"
