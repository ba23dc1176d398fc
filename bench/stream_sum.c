/* Reference scan: read every float of an array once and add it up.
 *
 * Eight independent accumulators keep the additions off the critical path, so
 * the loop runs as fast as memory can deliver the bytes. Built with a plain
 * -O2 (no target flags); the vector types are the compiler's portable
 * extension. On x86-64 the loop also comes in 256- and 512-bit forms, and
 * stream_sum runs the widest one the CPU has: wider loads keep more of a
 * line's bytes per instruction, and the fastest plain read is the honest
 * limit for a scan. */
#include <stddef.h>
#include <string.h>

/* One load of a vector of `lanes` floats from p, no alignment assumed. */
#define LOAD(type, p) ({ type v_; memcpy(&v_, (p), sizeof v_); v_; })

#define STREAM_SUM(name, lanes, attributes)                                       \
    typedef float name##_v __attribute__((vector_size(4 * (lanes))));            \
    attributes static float name(const float *data, size_t n) {                   \
        name##_v a0 = {0}, a1 = {0}, a2 = {0}, a3 = {0};                          \
        name##_v a4 = {0}, a5 = {0}, a6 = {0}, a7 = {0};                          \
        size_t i = 0;                                                             \
        for (; i + 8 * (lanes) <= n; i += 8 * (lanes)) {                          \
            a0 += LOAD(name##_v, data + i);                                       \
            a1 += LOAD(name##_v, data + i + (lanes));                             \
            a2 += LOAD(name##_v, data + i + 2 * (lanes));                         \
            a3 += LOAD(name##_v, data + i + 3 * (lanes));                         \
            a4 += LOAD(name##_v, data + i + 4 * (lanes));                         \
            a5 += LOAD(name##_v, data + i + 5 * (lanes));                         \
            a6 += LOAD(name##_v, data + i + 6 * (lanes));                         \
            a7 += LOAD(name##_v, data + i + 7 * (lanes));                         \
        }                                                                         \
        name##_v acc = ((a0 + a1) + (a2 + a3)) + ((a4 + a5) + (a6 + a7));         \
        float total = 0.0f;                                                       \
        for (int l = 0; l < (lanes); ++l) total += acc[l];                        \
        for (; i < n; ++i) total += data[i];                                      \
        return total;                                                             \
    }

STREAM_SUM(sum128, 4, )

#if defined(__x86_64__)
STREAM_SUM(sum256, 8, __attribute__((target("avx2"))))
STREAM_SUM(sum512, 16, __attribute__((target("avx512f"))))

/* The width in bits of the loads stream_sum uses on this CPU. */
int stream_sum_bits(void) {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return 512;
    if (__builtin_cpu_supports("avx2")) return 256;
    return 128;
}

float stream_sum(const float *data, size_t n) {
    switch (stream_sum_bits()) {
    case 512: return sum512(data, n);
    case 256: return sum256(data, n);
    default: return sum128(data, n);
    }
}
#else
int stream_sum_bits(void) { return 128; }

float stream_sum(const float *data, size_t n) { return sum128(data, n); }
#endif
