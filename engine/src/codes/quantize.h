// Which codes an index keeps beside its floats. The codes change how a
// search finds its candidates, never what the index stores or answers.
#pragma once

#include <cstdint>

namespace zudarav {

enum class Quantize : uint8_t {
  None,
  Int8,  // a byte per dimension and four floats per row
  Int4,  // half a byte per dimension (graph indexes only)
};

}  // namespace zudarav
