// The instruction sets this CPU runs, asked of the CPU (and the operating
// system's support for the wider registers) each time; the kernels of
// distance/ and codes/ pick their paths from these, once.
#pragma once

namespace zudarav::cpu {

inline bool has_avx2() {
  __builtin_cpu_init();  // may run before the runtime's own initialisation
  return __builtin_cpu_supports("avx2");
}

// AVX-512 with the VL forms of its instructions.
inline bool has_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
}

// AVX-512 with byte and word forms and the VNNI dot products.
inline bool has_avx512_vnni() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vnni");
}

}  // namespace zudarav::cpu
