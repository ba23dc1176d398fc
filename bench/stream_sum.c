/* Reference scan: read every float of an array once and add it up.
 *
 * Eight independent 16-byte accumulators keep the additions off the critical
 * path, so the loop runs as fast as memory can deliver the bytes. Built with a
 * plain -O2 (no target flags); the vector type is the compiler's portable
 * extension, lowered to SSE2 on x86-64 and NEON on arm64. */
#include <stddef.h>
#include <string.h>

typedef float v4f __attribute__((vector_size(16)));

static v4f load(const float *p) {
    v4f v;
    memcpy(&v, p, sizeof v); /* no alignment assumed */
    return v;
}

float stream_sum(const float *data, size_t n) {
    v4f a0 = {0}, a1 = {0}, a2 = {0}, a3 = {0};
    v4f a4 = {0}, a5 = {0}, a6 = {0}, a7 = {0};
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        a0 += load(data + i);
        a1 += load(data + i + 4);
        a2 += load(data + i + 8);
        a3 += load(data + i + 12);
        a4 += load(data + i + 16);
        a5 += load(data + i + 20);
        a6 += load(data + i + 24);
        a7 += load(data + i + 28);
    }
    v4f acc = ((a0 + a1) + (a2 + a3)) + ((a4 + a5) + (a6 + a7));
    float total = (acc[0] + acc[1]) + (acc[2] + acc[3]);
    for (; i < n; ++i) {
        total += data[i];
    }
    return total;
}
