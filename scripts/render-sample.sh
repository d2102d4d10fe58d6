#!/usr/bin/env bash
# Renders the shipped sample suite file into PNG files on Mesa's CPU Vulkan
# device (llvmpipe): installs what is missing, builds the release flavour,
# runs orvorender and says where the pages went.
#   bash scripts/render-sample.sh              pages into build/sample-pages
#   bash scripts/render-sample.sh /tmp/pages   pages into /tmp/pages (made when missing)
# Exits with the tool's status when it fails; never reports pages it did not write.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/build/sample-pages}"

bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" release orvorender

icd=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json
if [ ! -f "$icd" ]; then
  echo "render-sample: the lavapipe driver description $icd is missing (package mesa-vulkan-drivers)" >&2
  exit 1
fi

mkdir -p "$out"
# Pages of an earlier run must not pass for this run's.
rm -f "$out"/sample-page*.png

status=0
ORVO_ALLOW_VULKAN_CPU_DEVICES=1 VK_ICD_FILENAMES="$icd" \
  "$root/build/release/tool/orvorender" "$root/samples/sample.pdf" "$out/sample-page%u.png" || status=$?
if [ "$status" -ne 0 ]; then
  echo "render-sample: orvorender failed with exit status $status; no pages were rendered" >&2
  exit "$status"
fi

shopt -s nullglob
pages=("$out"/sample-page*.png)
if [ ${#pages[@]} -eq 0 ]; then
  echo "render-sample: orvorender reported success but wrote no page into $out" >&2
  exit 1
fi
echo "render-sample: ${#pages[@]} page(s) written to $out:"
printf '  %s\n' "${pages[@]}"
