#!/usr/bin/env bash
# Installs what building and testing need: the C++ toolchain pieces from
# Debian (GoogleTest, clang for the fuzz targets) and the Python test packages.
set -euo pipefail

packages=(cmake g++ libgtest-dev clang libclang-rt-14-dev)
missing=()
for package in "${packages[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi

python3 -m pip install -q -r "$(dirname "$0")/../tests/requirements.txt"
