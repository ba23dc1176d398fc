/*
 * Computes the capacity UndoLog::save reserves before appending, so running out of memory leaves
 * the log unchanged.
 */
#include "undo_log.h"

#include <algorithm>

namespace zudarav {

uint64_t UndoLog::grown_size(uint64_t more) const {
  const uint64_t needed = words_.size() + more;
  if (needed <= words_.capacity()) return needed;
  // With size 10, capacity 16 and 10 more words, the 20 needed exceed 16, so this returns 32.
  return std::max(needed, 2 * words_.capacity());
}

}  // namespace zudarav
