// The checks a decoded record passes before anything is built from it,
// whichever file it came from.
#pragma once

#include "../error.h"
#include "record.h"

namespace zudarav::persistence {

// Every structural invariant of the graph, in a fixed order; the first
// failure is reported.
Status check_record(const GraphRecord& record, StoredSlots stored);

}  // namespace zudarav::persistence
