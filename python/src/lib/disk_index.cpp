// DiskIndex and DiskIndexBuilder. The disk index is immutable after open, so
// its wrapper needs no lock; the engine builder has no lock of its own, so its
// wrapper pairs it with a reader/writer lock.
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "binding.h"
#include "classes.h"
#include "convert.h"
#include "disk/disk_index.h"
#include "disk/disk_index_builder.h"
#include "errors.h"
#include "methods.h"
#include "metric.h"
#include "rw_lock.h"

namespace zudarav::py {

namespace {

// ---- DiskIndex ----

struct PyDiskStore {
  PyObject_HEAD
  DiskIndex* engine;
};

const DiskIndex& store_of(PyObject* self) { return *reinterpret_cast<PyDiskStore*>(self)->engine; }

PyObject* store_open(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"DiskIndex.open", {"path"}, 1, 1};
  PyObject* arg[1];
  std::string path;
  if (!bind(sig, args, nargs, kwnames, arg) || !bound_path(arg[0], &path)) return nullptr;
  std::optional<Result<DiskIndex>> opened;
  if (!run_released([&] { opened.emplace(DiskIndex::open(std::filesystem::path(path))); })) {
    return nullptr;
  }
  if (!opened->ok()) return to_pyerr(opened->error());
  PyTypeObject* type = disk_index_type();
  if (type == nullptr) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  reinterpret_cast<PyDiskStore*>(self)->engine = new DiskIndex(std::move(*opened).value());
  return self;
}

PyObject* store_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  static const Signature sig{"DiskIndex.search", {"query", "k", "filter"}, 2, 2};
  return search_method(sig, args, nargs, kwnames, store_of(self));
}

PyObject* store_search_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  static const Signature sig{"DiskIndex.search_batch", {"queries", "k", "threads", "filter"}, 2, 2};
  return search_batch_method(sig, args, nargs, kwnames, store_of(self), false);
}

// get and get_vector are one operation under two spellings. The row is
// copied out of the mapping before the interpreter lock is retaken, so no
// Python object ever refers to mapped memory.
PyObject* get_with(PyObject* self, const Signature& sig, PyObject* const* args,
                   Py_ssize_t nargs, PyObject* kwnames) {
  return id_method(sig, args, nargs, kwnames, [&](uint64_t id) -> Result<std::vector<float>> {
    Result<std::span<const float>> row = store_of(self).get(id);
    if (!row.ok()) return row.error();
    return std::vector<float>(row.value().begin(), row.value().end());
  });
}

PyObject* store_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"DiskIndex.get", {"id"}, 1, 1};
  return get_with(self, sig, args, nargs, kwnames);
}

PyObject* store_get_vector(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  static const Signature sig{"DiskIndex.get_vector", {"id"}, 1, 1};
  return get_with(self, sig, args, nargs, kwnames);
}

PyObject* store_contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  static const Signature sig{"DiskIndex.contains", {"id"}, 1, 1};
  return id_method(sig, args, nargs, kwnames,
                   [&](uint64_t id) { return store_of(self).contains(id); });
}

// The row count is fixed at open: read with the interpreter lock held.
Py_ssize_t store_len(PyObject* self) { return static_cast<Py_ssize_t>(store_of(self).count()); }

PyObject* store_size(PyObject* self, PyObject*) { return PyLong_FromSsize_t(store_len(self)); }

PyObject* store_metric(PyObject* self, void*) { return metric_member(store_of(self).metric()); }

PyObject* store_dimension(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(store_of(self).dim());
}

PyMethodDef store_methods[] = {
    {"open", ZUDARAV_FASTCALL(store_open), kFastcallKeywords | METH_STATIC,
     "open(path)\n--\n\n"
     "Maps the store at `path`. Opening validates the header and every stored\n"
     "value, so it costs one pass over the file: linear in the corpus, not a\n"
     "constant-cost mapping. `path` may be a `str` or any `os.PathLike` \u2014\n"
     "`pathlib.Path` included.\n\n"
     "The caller must keep the file's contents and length unchanged, in every\n"
     "process, from before this call until the index is released: writing into\n"
     "the file in place or truncating it can cause undefined behaviour or crash\n"
     "the process. `DiskIndexBuilder.save` replaces the file atomically and\n"
     "leaves existing mappings intact."},
    {"search", ZUDARAV_FASTCALL(store_search), kFastcallKeywords,
     "search($self, query, k, *, filter=None)\n--\n\n"
     ZUDARAV_FILTER_DOC("stored")},
    {"search_batch", ZUDARAV_FASTCALL(store_search_batch), kFastcallKeywords,
     ZUDARAV_SEARCH_BATCH_DOC("", "")},
    {"get", ZUDARAV_FASTCALL(store_get), kFastcallKeywords, "get($self, id)\n--\n\n"},
    {"get_vector", ZUDARAV_FASTCALL(store_get_vector), kFastcallKeywords,
     "get_vector($self, id)\n--\n\n"
     "The same operation as `get`, under the spelling `ApproxIndex` uses."},
    {"contains", ZUDARAV_FASTCALL(store_contains), kFastcallKeywords, "contains($self, id)\n--\n\n"},
    {"size", store_size, METH_NOARGS, "size($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef store_getset[] = {
    {"metric", store_metric, nullptr,
     "The metric this index was built with.\n\n"
     "`open` reads the metric out of the file; without this the caller could\n"
     "not check that their query convention matches.",
     nullptr},
    {"dimension", store_dimension, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot store_slots[] = {
    {Py_tp_doc, const_cast<char*>("Exact search over a memory-mapped file. Read-only; build one with\n"
                                  "`DiskIndexBuilder`.")},
    {Py_tp_methods, store_methods},
    {Py_tp_getset, store_getset},
    {Py_mp_length, reinterpret_cast<void*>(store_len)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_type_only)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_nothing)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_wrapper<PyDiskStore>)},
    {0, nullptr},
};

PyType_Spec store_spec = {
    "zudarav.DiskIndex",
    sizeof(PyDiskStore),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_IMMUTABLETYPE,
    store_slots,
};

// ---- DiskIndexBuilder ----

// The engine builder behind its lock: exclusive for add, shared for the rest.
struct LockedBuilder {
  explicit LockedBuilder(DiskIndexBuilder built) : builder(std::move(built)) {}

  RwLock mutex;
  DiskIndexBuilder builder;
};

struct PyDiskStoreBuilder {
  PyObject_HEAD
  LockedBuilder* engine;
};

LockedBuilder& builder_of(PyObject* self) {
  return *reinterpret_cast<PyDiskStoreBuilder*>(self)->engine;
}

// Runs read(builder) under the shared lock with the interpreter lock released.
template <class Read>
bool read_shared(PyObject* self, Read&& read) {
  LockedBuilder& locked = builder_of(self);
  return run_released([&] {
    std::shared_lock lock(locked.mutex);
    read(static_cast<const DiskIndexBuilder&>(locked.builder));
  });
}

PyObject* builder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"DiskIndexBuilder.__new__", {"dim", "metric"}, 1, 2};
  PyObject* arg[2];
  uint64_t dim;
  Metric metric;
  if (!bind(sig, args, kwargs, arg) || !bound_unsigned(arg[0], "size", "dim", &dim) ||
      !bound_metric(arg[1], &metric)) {
    return nullptr;
  }
  Result<DiskIndexBuilder> created = DiskIndexBuilder::create(dim, metric);
  if (!created.ok()) return to_pyerr(created.error());
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  reinterpret_cast<PyDiskStoreBuilder*>(self)->engine =
      new LockedBuilder(std::move(created).value());
  return self;
}

PyObject* builder_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  static const Signature sig{"DiskIndexBuilder.add", {"id", "vector"}, 2, 2};
  return id_vector_method(sig, args, nargs, kwnames, [&](uint64_t id, std::span<const float> v) {
    LockedBuilder& locked = builder_of(self);
    std::unique_lock lock(locked.mutex);
    return locked.builder.add(id, v);
  });
}

PyObject* builder_save(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  static const Signature sig{"DiskIndexBuilder.save", {"path"}, 1, 1};
  PyObject* arg[1];
  std::string path;
  if (!bind(sig, args, nargs, kwnames, arg) || !bound_path(arg[0], &path)) return nullptr;
  Status status;
  if (!read_shared(self, [&](const DiskIndexBuilder& builder) {
        status = builder.save(std::filesystem::path(path));
      })) {
    return nullptr;
  }
  return none_or_error(status);
}

Py_ssize_t builder_len(PyObject* self) {
  size_t count = 0;
  if (!read_shared(self, [&](const DiskIndexBuilder& builder) { count = builder.size(); })) {
    return -1;
  }
  return static_cast<Py_ssize_t>(count);
}

PyObject* builder_size(PyObject* self, PyObject*) {
  Py_ssize_t count = builder_len(self);
  return count < 0 ? nullptr : PyLong_FromSsize_t(count);
}

PyObject* builder_dimension(PyObject* self, void*) {
  size_t dim = 0;
  if (!read_shared(self, [&](const DiskIndexBuilder& builder) { dim = builder.dim(); })) {
    return nullptr;
  }
  return PyLong_FromSize_t(dim);
}

PyMethodDef builder_methods[] = {
    {"add", ZUDARAV_FASTCALL(builder_add), kFastcallKeywords, "add($self, id, vector)\n--\n\n"},
    {"save", ZUDARAV_FASTCALL(builder_save), kFastcallKeywords,
     "save($self, path)\n--\n\n"
     "Writes the store to `path`, atomically: built beside the destination\n"
     "and renamed in after an fsync. `path` may be a `str` or any\n"
     "`os.PathLike` \u2014 `pathlib.Path` included."},
    {"size", builder_size, METH_NOARGS, "size($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef builder_getset[] = {
    {"dimension", builder_dimension, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot builder_slots[] = {
    {Py_tp_doc, const_cast<char*>("DiskIndexBuilder(dim, metric=...)\n--\n\n"
                                  "Builds a `DiskIndex` file. Vectors are held in memory until "
                                  "`save`; the\nmemory saving is on the reading side.")},
    {Py_tp_new, reinterpret_cast<void*>(builder_new)},
    {Py_tp_methods, builder_methods},
    {Py_tp_getset, builder_getset},
    {Py_mp_length, reinterpret_cast<void*>(builder_len)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_type_only)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_nothing)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_wrapper<PyDiskStoreBuilder>)},
    {0, nullptr},
};

PyType_Spec builder_spec = {
    "zudarav.DiskIndexBuilder",
    sizeof(PyDiskStoreBuilder),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    builder_slots,
};

}  // namespace

PyTypeObject* disk_index_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&store_spec));
  return type;
}

PyTypeObject* disk_index_builder_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&builder_spec));
  return type;
}

}  // namespace zudarav::py
