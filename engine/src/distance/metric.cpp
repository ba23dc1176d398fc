/*
 * Decodes a metric code read from a file, rejecting unknown codes as corrupt instead of casting
 * them.
 */
#include "metric.h"

namespace zudarav {

Result<Metric> u32_to_metric(uint32_t code) {
  switch (code) {
    case 0: return Metric::L2;
    case 1: return Metric::Cosine;
    case 2: return Metric::Dot;
    default: return LumraError::corrupt("invalid metric in file");
  }
}

}  // namespace zudarav
