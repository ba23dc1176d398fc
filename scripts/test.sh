#!/usr/bin/env bash
# Runs every test: the engine tests (plain, then under AddressSanitizer and
# UndefinedBehaviorSanitizer), a short run of each fuzz target, then the
# Python module tests against a fresh `pip install .`.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install_deps.sh

jobs=$(nproc)
for variant in plain sanitize; do
  dir="build/engine-$variant"
  sanitize=OFF
  [ "$variant" = sanitize ] && sanitize=ON
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZUDARAV_BUILD_TESTS=ON -DZUDARAV_SANITIZE="$sanitize" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== engine tests ($variant)"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
done

echo "== fuzz targets (short bounded run; scripts/fuzz.sh 3600 for a long hunt)"
BUILD_DIR="$PWD/build/fuzz" bash scripts/fuzz.sh 30

echo "== python module tests"
python3 -m pip install -q --no-build-isolation .
status=0
(cd tests && python3 -m pytest -q -p no:cacheprovider .) || status=$?
if [ "$status" -eq 5 ]; then
  echo "pytest collected no tests" >&2
  exit 1
fi
exit "$status"
