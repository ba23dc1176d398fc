# The clang build tree with AddressSanitizer and UndefinedBehaviorSanitizer
# (sourced by scripts/fuzz.sh and scripts/test.sh): one configuration, so the
# engine tests and the fuzz targets can share a tree.

configure_sanitized_tree() {  # SOURCE_DIR BUILD_DIR [MORE CMAKE ARGUMENTS...]
  local source_dir=$1 build_dir=$2
  shift 2
  cmake -S "$source_dir" -B "$build_dir" -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZUDARAV_FUZZ=ON "$@" >/dev/null
}
