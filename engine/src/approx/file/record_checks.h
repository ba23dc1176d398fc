// The checks a decoded record passes before anything is built from it,
// whichever file it came from.
#pragma once

#include "../../base/error.h"
#include "../../base/stop_check.h"
#include "record.h"

namespace zudarav::persistence {

// Every structural invariant of the graph, in a fixed order; the first
// failure is reported. stop (may be null) is asked as the lists are checked:
// a yes is stopped("read").
Status check_record(const GraphRecord& record, StoredSlots stored, StopCheck* stop = nullptr);

}  // namespace zudarav::persistence
