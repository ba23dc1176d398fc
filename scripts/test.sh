#!/usr/bin/env bash
# Runs every test: builds and installs the package with the engine tests in
# the same build tree and runs them, runs them again under AddressSanitizer
# and UndefinedBehaviorSanitizer, gives each fuzz target a short bounded run,
# then runs the Python module tests against the installed package.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install_deps.sh
jobs=$(nproc)

echo "== build and install (engine tests built alongside, in build/wheel)"
python3 -m pip install -q --no-build-isolation -C cmake.define.ZUDARAV_BUILD_TESTS=ON .
echo "== engine tests"
ctest --test-dir build/wheel --output-on-failure -j "$jobs"

echo "== engine tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/engine-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DZUDARAV_BUILD_TESTS=ON -DZUDARAV_SANITIZE=ON >/dev/null
cmake --build build/engine-sanitize -j "$jobs"
ctest --test-dir build/engine-sanitize --output-on-failure -j "$jobs"

echo "== fuzz targets (short bounded run; scripts/fuzz.sh 3600 for a long hunt)"
BUILD_DIR="$PWD/build/fuzz" bash scripts/fuzz.sh 45

echo "== python module tests"
status=0
(cd tests && python3 -m pytest -q -p no:cacheprovider .) || status=$?
if [ "$status" -eq 5 ]; then
  echo "pytest collected no tests" >&2
  exit 1
fi
exit "$status"
