#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs (only those missing).
set -euo pipefail
packages=(
  cmake ninja-build g++ pkg-config
  gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib binutils-arm-none-eabi
  libunicorn-dev libelf-dev libcli11-dev nlohmann-json3-dev
  libgtest-dev libbenchmark-dev
  libdw-dev libcapstone-dev
  gdb-multiarch lldb clang libclang-rt-14-dev chromium picocom sigrok-cli
  openocd dpkg-dev
  lcov python3-dev pybind11-dev python3-pytest python3-pytest-xdist
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
