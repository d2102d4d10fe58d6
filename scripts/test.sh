#!/usr/bin/env bash
# Checks the README, installs what is missing, builds both flavours and runs
# every test in each.
#   ORVO_JOBS=<n> limits the parallel compiles and tests (default: all cores).
# Exits non-zero on any failure.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
status=0

# The README's promises first: a broken one fails the run, after the builds and tests.
echo "== README check"
bash "$root/scripts/tests/check-readme-test.sh" || status=1
bash "$root/scripts/tests/check-readme-examples-test.sh" || status=1
bash "$root/scripts/check-readme.sh" "$root" || status=1

bash "$root/scripts/install-deps.sh"

# The sanitised tree alone takes about 25 GB: say so before a full disk stops a
# link half-way through the run.
free_kb=$(df -Pk "$root" | awk 'NR==2 {print $4}')
echo "== disk: $((free_kb / 1024 / 1024)) GB free under $root"
if [ "${free_kb:-0}" -lt $((30 * 1024 * 1024)) ]; then
  echo "== warning: less than 30 GB free; the sanitised build may run out of disk" >&2
fi

jobs="${ORVO_JOBS:-$(nproc)}"
# One compiler cache for the trees: paths under the checkout are hashed relative to
# it and the build folder is left out, so the build without tests reuses the release
# flavour's objects instead of compiling the libraries a third time.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
for flavour in release asan; do
  echo "== build ($flavour)"
  bash "$root/scripts/build.sh" "$flavour"
  echo "== test ($flavour)"
  if ! (cd "$root/build/$flavour" && ctest --output-on-failure -j "$jobs" 2>&1 | tee ctest.log | grep -E '^(The following tests FAILED|[0-9]+% tests passed|.*\*\*\*(Failed|Timeout|Exception))' ); then
    :
  fi
  if ! grep -q '100% tests passed' "$root/build/$flavour/ctest.log"; then
    echo "== tests failed in the $flavour build" >&2
    tail -n 60 "$root/build/$flavour/ctest.log" >&2
    status=1
  fi
  # The build without tests (a packager's, a fuzzing set-up's) must configure and build the
  # libraries, the tool and the fuzz targets; after the release build its objects are mostly in
  # the compiler cache (under a minute).
  if [ "$flavour" = release ]; then
    echo "== build without tests (release flavour)"
    if ! bash "$root/scripts/build.sh" notests >"$root/build/notests.log" 2>&1; then
      echo "== the build without tests failed" >&2
      tail -n 40 "$root/build/notests.log" >&2
      status=1
    fi
    if [ "${CI:-}" = true ]; then rm -rf "$root/build/notests"; fi
  fi
  # On CI the release tree goes before the sanitised build (its log kept):
  # the machine's free disk varies, and the two trees take about 7 and 25 GB
  # (the compiler cache keeps the objects).
  if [ "${CI:-}" = true ] && [ "$flavour" = release ]; then
    mv "$root/build/release/ctest.log" "$root/build/release-ctest.log"
    rm -rf "$root/build/release"
  fi
done
exit $status
