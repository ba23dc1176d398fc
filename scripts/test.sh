#!/usr/bin/env bash
# Runs every test: builds and installs the package with the engine tests in
# the same build tree and runs them, runs them again under AddressSanitizer
# and UndefinedBehaviorSanitizer, gives each fuzz target a short bounded run,
# then runs the Python module tests against the installed package. A failed
# stage does not stop the independent ones after it; the last line sums up
# every stage, and the exit status is non-zero unless all of them passed.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/stages.sh
source scripts/sanitized_tree.sh

if ! bash scripts/install_deps.sh; then
  echo "summary: installing the dependencies failed, no stage ran"
  exit 1
fi
jobs=$(nproc)
installed=false

engine_tests() {
  echo "== build and install (engine tests built alongside, in build/wheel)"
  python3 -m pip install -q --no-build-isolation -C cmake.define.ZUDARAV_BUILD_TESTS=ON ".[ray]" || return
  installed=true
  ctest --test-dir build/wheel --output-on-failure -j "$jobs"
}

# One sanitized tree holds the engine tests and the fuzz targets, so the fuzz
# stage finds its targets built.
sanitized_tree="$PWD/build/sanitized"
sanitized_engine_tests() {
  configure_sanitized_tree . "$sanitized_tree" -G Ninja -DZUDARAV_BUILD_TESTS=ON &&
    cmake --build "$sanitized_tree" -j "$jobs" &&
    ctest --test-dir "$sanitized_tree" --output-on-failure -j "$jobs"
}

# A short bounded run; scripts/fuzz.sh 3600 for a long hunt.
fuzz_targets() { BUILD_DIR="$sanitized_tree" bash scripts/fuzz.sh 10; }

module_tests() {
  local status=0
  (cd tests && python3 -m pytest -q -p no:cacheprovider .) || status=$?
  if [ "$status" -eq 5 ]; then
    echo "pytest collected no tests" >&2
    return 1
  fi
  return "$status"
}

run_stage "engine tests" engine_tests
run_stage "sanitized engine tests" sanitized_engine_tests
run_stage "fuzz targets" fuzz_targets
# The module tests need the package that the first stage installs.
if $installed; then
  run_stage "module tests" module_tests
else
  record_stage "module tests" "not run"
fi
summary
