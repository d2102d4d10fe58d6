#!/usr/bin/env bash
# Configures and builds one flavour: release (default) or asan.
#   scripts/build.sh [release|asan] [extra ninja targets...]
#   ORVO_JOBS=<n> limits the parallel jobs.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
flavour="${1:-release}"
shift || true

case "$flavour" in
  release) type=RelWithDebInfo; sanitize=OFF; bench=ON ;;
  # The benchmarks are built (and kept compiling) by the release flavour only.
  asan)    type=Debug;          sanitize=ON;  bench=OFF ;;
  *) echo "unknown flavour: $flavour (release or asan)" >&2; exit 2 ;;
esac

dir="$root/build/$flavour"
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DORVO_SANITIZE="$sanitize" -DORVO_BUILD_BENCHMARKS="$bench" >/dev/null
fi
# ORVO_JOBS caps the parallel compiles (several builds may share the machine).
ninja -C "$dir" ${ORVO_JOBS:+-j "$ORVO_JOBS"} "$@"
