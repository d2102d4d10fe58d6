#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ ccache pkg-config mold
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev liblz4-dev libpng-dev libtiff-dev libjpeg62-turbo-dev
  liblcms2-dev libfreetype-dev libexpat1-dev libpugixml-dev libicu-dev
  libssl-dev openssl libjxr-dev libjbig2dec0-dev libopenjp2-7-dev
  libvulkan-dev mesa-vulkan-drivers glslc spirv-tools vulkan-validationlayers
  unzip zip locales python3
  libjpeg-turbo-progs
  jbig2dec libopenjp2-tools img2pdf libtiff-tools qpdf ghostscript poppler-utils
  argyll
  imagemagick libjxr-tools python3-tifffile python3-psd-tools python3-pil python3-numpy
  fonts-dejavu-core fonts-urw-base35 fonts-wqy-microhei poppler-data
  libimage-exiftool-perl
  fonts-liberation2 fonts-wine python3-fonttools fonttools
  groff ospics
  mupdf-tools libgxps-utils libxml2-utils
  icc-profiles-free
  hershey-fonts-data
  cdlabelgen
  gnuplot-nox python3-cairo
  graphviz
  texlive-latex-recommended texlive-pictures
  python3-matplotlib
)

# --bench adds the other renderer and the timer the renderer comparison uses
# (gs and pdftoppm come with the list above: the end-to-end tests compare with them);
# --fuzz the compiler of the fuzz build and its libFuzzer and sanitizer runtimes
# (fuzz/campaign.sh asks for them).
for option in "$@"; do
  case "$option" in
    --bench) packages+=(mupdf-tools time) ;;
    --fuzz) packages+=(clang libclang-rt-dev) ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg -s "$p" >/dev/null 2>&1; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if [ ${#missing[@]} -ne 0 ]; then
  echo "Installing missing packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The decimal-comma tests need de_DE.UTF-8; generate it when it is missing
# (and list it in /etc/locale.gen, so a later locale-gen keeps it).
if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  echo "Generating the de_DE.UTF-8 locale"
  if [ -f /etc/locale.gen ] && ! grep -q '^de_DE\.UTF-8 UTF-8' /etc/locale.gen; then
    if grep -q '^# *de_DE\.UTF-8 UTF-8' /etc/locale.gen; then
      $SUDO sed -i 's/^# *\(de_DE\.UTF-8 UTF-8\)/\1/' /etc/locale.gen
    else
      echo 'de_DE.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
    fi
  fi
  $SUDO localedef -i de_DE -c -f UTF-8 -A /usr/share/locale/locale.alias de_DE.UTF-8
fi
