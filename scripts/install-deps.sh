#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ ccache pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev liblz4-dev libpng-dev libtiff-dev libjpeg62-turbo-dev
  liblcms2-dev libfreetype-dev libexpat1-dev libpugixml-dev libicu-dev
  libssl-dev libjxr-dev
  libvulkan-dev mesa-vulkan-drivers glslc spirv-tools vulkan-validationlayers
  unzip
  libjpeg-turbo-progs
  fonts-dejavu-core fonts-urw-base35 fonts-wqy-microhei
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg -s "$p" >/dev/null 2>&1; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing missing packages: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
