// The distance measures an index may rank by, and their codes in files.
#pragma once

#include <cstdint>

#include "../base/error.h"

namespace zudarav {

enum class Metric : uint8_t { L2 = 0, Cosine = 1, Dot = 2 };

// The metric's code in files: its position in the enumeration.
inline uint32_t metric_code(Metric metric) { return static_cast<uint32_t>(metric); }
// 0, 1, 2 decode to L2, Cosine, Dot; anything else is "invalid metric in file".
Result<Metric> u32_to_metric(uint32_t code);

}  // namespace zudarav
