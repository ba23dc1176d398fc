#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET]   (default 60)
#
# For a longer hunt give more seconds, e.g. scripts/fuzz.sh 3600. Inputs the
# fuzzer finds are kept in $BUILD_DIR/corpus/<target>; crashes are written to
# $BUILD_DIR/crashes/ and make the script fail.
set -euo pipefail

SECONDS_PER_TARGET="${1:-60}"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-fuzz}"
source "$ROOT/scripts/sanitized_tree.sh"

# target executable : seed corpus directory under fuzz/corpus
TARGETS=(
  "disk_reader_fuzz:disk"
  "graph_reader_fuzz:graph"
  "record_reader_fuzz:record"
)

configure_sanitized_tree "$ROOT" "$BUILD_DIR"
cmake --build "$BUILD_DIR" -j2 --target "${TARGETS[@]%%:*}"

mkdir -p "$BUILD_DIR/crashes"
for entry in "${TARGETS[@]}"; do
  target="${entry%%:*}"
  seeds="$ROOT/fuzz/corpus/${entry#*:}"
  work="$BUILD_DIR/corpus/$target"
  mkdir -p "$work"
  echo "== $target for ${SECONDS_PER_TARGET}s"
  # New inputs go to the work corpus; the seed corpus is only read.
  "$BUILD_DIR/fuzz/$target" -max_total_time="$SECONDS_PER_TARGET" -print_final_stats=1 \
    -artifact_prefix="$BUILD_DIR/crashes/$target-" "$work" "$seeds"
done
