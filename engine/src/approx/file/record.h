// The record both file formats decode into before anything is built from
// it: the graph file and the older "HNSW" record fill it, the record checks
// judge it, and Graph::from_record turns a record that passed them into a
// graph.
//
// A record describes stored slots: the number of entries its per-slot lists
// carry. That is `count` for the graph file and version 2 of the older record;
// version 1 sized its lists to the capacity and uses only the first `count`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "../../base/bulk_vector.h"
#include "../../base/error.h"
#include "../../base/id_map.h"
#include "../../disk_file/mapped_file.h"
#include "../graph/adjacency.h"
#include "../graph/graph.h"

namespace zudarav {

// The older record's neighbour lists as read: any number of lists per slot,
// each of any length, stored flat so that decoding costs a few allocations
// rather than one per list. Slot s owns lists [slot_lists[s],
// slot_lists[s + 1]); list i holds items [list_items[i], list_items[i + 1]).
// The graph file's lists arrive as an Adjacency instead, bounded and laid
// out for search; both answer slots(), layers(slot) and list(slot, layer).
struct RecordLists {
  SmallPageVector<uint64_t> slot_lists{0};
  SmallPageVector<uint64_t> list_items{0};
  SmallPageVector<uint32_t> items;

  uint64_t slots() const { return slot_lists.size() - 1; }
  uint64_t layers(uint64_t slot) const { return slot_lists[slot + 1] - slot_lists[slot]; }
  std::span<const uint32_t> list(uint64_t slot, uint64_t layer) const {
    const uint64_t i = slot_lists[slot] + layer;
    return {items.data() + list_items[i], list_items[i + 1] - list_items[i]};
  }

  // Ends the current slot: the lists added since the previous call are its.
  void end_slot() { slot_lists.push_back(list_items.size() - 1); }
  // Ends the current list: the items appended since the previous call.
  void end_list() { list_items.push_back(items.size()); }
};

// A neighbour slot as the lists hold it. A slot number that does not fit 32
// bits is kept as 0xFFFFFFFF: no record that passes its checks has that many
// slots, so the number is invalid either way, and the checks never print it.
inline uint32_t neighbor_item(uint64_t slot) {
  return slot > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(slot);
}

// The id map a record carries: external id -> slot, one entry per id.
// Entries stay in arrival order so the checks can walk them; slots are
// whatever the file said until the checks have bounded them by the slot
// count. A map is filled by put (the older record) or by append and then
// map_appended (the graph file), never by both.
class RecordIdMap {
 public:
  struct Entry {
    uint64_t key;
    uint64_t slot;
  };

  // Room for n entries.
  void reserve(uint64_t n);
  // Maps key to slot; an id that arrives again keeps its first place in the
  // order and takes the later slot.
  void put(uint64_t key, uint64_t slot);
  // Adds an entry whose key is to arrive once, slots in increasing order.
  void append(uint64_t key, uint64_t slot);
  // Maps the appended keys, in order; false when a key repeats, the map
  // then holding the entries before the repeat.
  bool map_appended();
  uint64_t size() const { return entries_.size(); }
  std::span<const Entry> entries() const { return entries_; }
  // The map as the index keeps it, once every slot is known to be in range.
  IdMap into_slot_map() &&;

 private:
  SmallPageVector<Entry> entries_;
  // put: key -> its position in entries_; map_appended: key -> its slot, so
  // the map is the index's as it stands.
  IdMap index_;
  bool maps_to_slots_ = false;
};

// The 18 fields through which both formats are loaded, in the order of the
// older encoding.
struct GraphRecord {
  uint64_t dim = 0;
  uint32_t metric = 0;  // the file's code, checked before use
  uint64_t capacity = 0;  // the older record calls it max_elements
  uint64_t m = 0;
  uint64_t m_max = 0;
  uint64_t m_max0 = 0;
  uint64_t ef_construction = 0;
  uint64_t ef_search = 0;
  double mult = 0;  // as stored; the loaded index derives its own
  uint64_t seed = 0;
  uint64_t count = 0;
  std::optional<uint64_t> entry_point;
  int32_t max_level = -1;
  // Slot by slot, dim values each; they become the graph's storage, on huge
  // pages (bulk_vector.h).
  BulkVector<float> vectors;
  // Whether every stored value is finite, when the reader saw each one as it
  // copied it; otherwise the checks look.
  std::optional<bool> vectors_finite;
  // A graph file read with its vectors left in place (graph_format::read,
  // mapped): the mapping, and where each slot's values start in it;
  // `vectors` is then empty.
  std::shared_ptr<const MappedFile> mapping;
  SmallPageVector<uint64_t> vector_offsets;
  SmallPageVector<uint64_t> ext_ids;
  SmallPageVector<int32_t> levels;
  // The neighbour lists: the older record's as read, or a graph file's laid
  // out for search already (that file bounds each list by its layer's cap
  // and gives every slot exactly level + 1 of them).
  std::variant<RecordLists, Adjacency> lists;
  RecordIdMap id_map;
};

namespace persistence {

// Which length the per-slot lists of a record have.
enum class StoredSlots {
  Count,        // graph file, older record version 2
  Capacity,  // older record version 1
};

// A file decoded by either reader, not yet checked as a graph.
struct DecodedFile {
  GraphRecord record;
  StoredSlots stored;
  std::optional<GraphRngSection> rng_section;  // graph files only
};

// How much of a file that arrives as a stream a load reads, judged from the
// stream's first bytes (its head). While the head is no longer than `bytes`,
// read more and ask again; once the stream is longer, `past` says what that
// means.
struct StreamExtent {
  enum class Past {
    Decided,  // the first `bytes` alone decide the outcome
    Record,   // a valid older record ends within `bytes`, and what follows
              // it is ignored; a record that does not end there is too long
    TooLong,  // no valid file that begins this way is longer than `bytes`
  };
  uint64_t bytes;
  Past past;
};

}  // namespace persistence
}  // namespace zudarav
