#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and benchmarks with, only those that are
# missing, so it is cheap to run before every build.
set -euo pipefail

packages=(
    g++ make cmake ninja-build pkg-config git
    libgtest-dev libgmock-dev googletest libbenchmark-dev
    libtiff-dev libpng-dev
    libxcb1-dev libxcb-shm0-dev libxcb-image0-dev
    xvfb x11-utils
    clang clang-format libclang-rt-14-dev
    libswscale-dev libavutil-dev libpixman-1-dev
    libvulkan-dev glslc mesa-vulkan-drivers vulkan-validationlayers
    dpkg-dev file
    libvncserver-dev libjpeg-dev tigervnc-standalone-server tigervnc-tools xdotool x11-apps x11-xserver-utils xterm x11vnc
    libxcb-xfixes0-dev
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 || { echo "need root or sudo to install: ${missing[*]}" >&2; exit 1; }
    sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
