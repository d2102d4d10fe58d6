#!/usr/bin/env bash
# Builds the libFuzzer flavour (clang, build/fuzz) and runs a campaign on one
# fuzz target:
#   fuzz/campaign.sh <target> [seconds=300] [jobs=1]
#   fuzz/campaign.sh build
# The seeds of fuzz/corpus/<target> start a working corpus in
# build/fuzz/work/<target>; findings (crash-*, leak-*, timeout-*, oom-*) land in
# build/fuzz/artifacts/<target>/. Reproduce one with the replay build:
#   build/release/fuzz/fuzz_replay <target> <file>
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$root/build/fuzz"

if [ ! -f "$dir/build.ninja" ]; then
  bash "$root/scripts/install-deps.sh" --fuzz
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DORVO_FUZZ=ON -DORVO_BUILD_BENCHMARKS=OFF >/dev/null
fi
ninja -C "$dir" -j "${ORVO_JOBS:-8}" fuzz_targets
target="${1:-build}"
[ "$target" = build ] && exit 0

seconds="${2:-300}"
jobs="${3:-1}"
exe="$dir/fuzz/fuzz_$target"
[ -x "$exe" ] || { echo "no fuzz target '$target'" >&2; exit 2; }
work="$dir/work/$target"
artifacts="$dir/artifacts/$target"
mkdir -p "$work" "$artifacts"
parallel=()
[ "$jobs" -gt 1 ] && parallel=(-jobs="$jobs" -workers="$jobs")
cd "$artifacts"
exec "$exe" "$work" "$root/fuzz/corpus/$target" \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
  -artifact_prefix="$artifacts/" -print_final_stats=1 "${parallel[@]}"
