// The kernel set of each instruction-set path. The vector paths live in files
// compiled for their own instruction sets; call them only after the run-time
// CPU check in distance.cpp.
#pragma once

#include "distance.h"

namespace zudarav::distance_detail {

const KernelSet& scalar_kernel_set();
const KernelSet& avx2_kernel_set();
const KernelSet& avx512_kernel_set();

}  // namespace zudarav::distance_detail
