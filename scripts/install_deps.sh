#!/usr/bin/env bash
# Installs what building and testing need: the C++ toolchain pieces from
# Debian (GoogleTest, clang for the fuzz targets, Node.js for the pyright type
# checker) and the Python test packages. Needs root (or sudo) for apt-get.
set -euo pipefail

# How long to wait for another package manager run to let go of its locks.
lock_wait=600

packages=(cmake g++ libgtest-dev clang libclang-rt-14-dev nodejs)
missing=()
for package in "${packages[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done

sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
apt_get() { $sudo_cmd apt-get -o DPkg::Lock::Timeout="$lock_wait" "$@"; }

# apt-get waits for the dpkg locks itself, but "update" gives up at once on
# the package lists' lock; it is retried until the same deadline.
update_package_lists() {
  local deadline=$((SECONDS + lock_wait)) output
  until output=$(apt_get update -qq 2>&1); do
    if ! grep -q "Could not get lock" <<<"$output" || [ "$SECONDS" -ge "$deadline" ]; then
      echo "$output" >&2
      return 1
    fi
    sleep 5
  done
}

if [ ${#missing[@]} -gt 0 ]; then
  update_package_lists
  DEBIAN_FRONTEND=noninteractive apt_get install -y -qq "${missing[@]}"
fi

python3 -m pip install -q -r "$(dirname "$0")/../tests/requirements.txt"
