#!/usr/bin/env bash
# Configures and builds one flavour: release (default), asan, or notests (the
# release flavour configured with ORVO_BUILD_TESTS=OFF: the libraries, the
# tool and the fuzz targets, as a packager builds them).
#   scripts/build.sh [release|asan|notests] [extra ninja targets...]
#   ORVO_JOBS=<n> limits the parallel jobs.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
flavour="${1:-release}"
shift || true

tests=ON
case "$flavour" in
  release) type=RelWithDebInfo; sanitize=OFF; bench=ON ;;
  # The benchmarks are built (and kept compiling) by the release flavour only.
  asan)    type=Debug;          sanitize=ON;  bench=OFF ;;
  notests) type=RelWithDebInfo; sanitize=OFF; bench=OFF; tests=OFF ;;
  *) echo "unknown flavour: $flavour (release, asan or notests)" >&2; exit 2 ;;
esac

dir="$root/build/$flavour"
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DORVO_SANITIZE="$sanitize" -DORVO_BUILD_BENCHMARKS="$bench" \
    -DORVO_BUILD_TESTS="$tests" >/dev/null
fi
# ORVO_JOBS caps the parallel compiles (several builds may share the machine).
ninja -C "$dir" ${ORVO_JOBS:+-j "$ORVO_JOBS"} "$@"
