#!/usr/bin/env bash
# Remakes the built-in CMYK profile (common/libcmm/profiles/builtin-cmyk.icc)
# from the SWOP grade 3 characterisation set TR003.ti3 with ArgyllCMS colprof.
# Run by hand when the profile is to change; the build only embeds the file
# kept in the repository and needs neither Argyll nor the data set.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/common/libcmm/profiles/builtin-cmyk.icc"
data=/usr/share/color/icc/TR003.ti3

need=()
command -v colprof >/dev/null 2>&1 || need+=(argyll)
[ -f "$data" ] || need+=(icc-profiles-free)
if [ ${#need[@]} -ne 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp "$data" "$work/builtin-cmyk.ti3"
# Medium quality tables, relative colorimetric as the default intent, the
# measurement data left out of the profile.
(cd "$work" && colprof -qm -nc -Zr \
  -D "(ECI) U.S. Web Coated (SWOP)" \
  -C "Made from the characterization data of ANSI CGATS TR 003" \
  builtin-cmyk)

# The header says version 2.0 (byte 8 = 0x02, byte 9 = 0x00); the tags are
# all of the version 2 kinds Argyll writes, so nothing else changes.
printf '\x02\x00' | dd of="$work/builtin-cmyk.icc" bs=1 seek=8 count=2 conv=notrunc status=none
cp "$work/builtin-cmyk.icc" "$out"
echo "wrote $out ($(stat -c %s "$out") bytes)"
