// ApproxIndex: the HNSW graph index. The engine object carries its own
// reader/writer lock and its atomic ef_search, so the wrapper adds no lock.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "approx/approx_index.h"
#include "binding.h"
#include "classes.h"
#include "convert.h"
#include "errors.h"
#include "results.h"
#include "index_bytes.h"
#include "methods.h"
#include "metric.h"
#include "progress_report.h"
#include "quantize.h"
#include "signal_check.h"

namespace zudarav::py {

namespace {

// Python bindings for ApproxIndex. Each wrapper object reaches its engine through PyIndex::engine.
// Every method binds its arguments against a Signature entry, converts them, calls the engine, and
// turns a failed Result or Status into a Python exception. The same Signature values drive bind()
// and the docstrings built by documented(), so each parameter's name, position and default are
// written once. Files do not record prune and quantize, so reduce_keywords carries them into
// pickles. approx_index_type builds the heap type from index_spec on first use.
struct PyIndex {
  PyObject_HEAD
  ApproxIndex* engine;

  // The prune rule and the codes are not in the file, so a copy is told them
  // (index_bytes.h).
  static PyObject* reduce_keywords(PyObject* self);
};

// Valid only when self is an instance of this type, since the object is reinterpreted as a PyIndex
// without a check.
ApproxIndex& index_of(PyObject* self) { return *reinterpret_cast<PyIndex*>(self)->engine; }

// An optional bound size parameter: left at its default when omitted.
bool optional_size(PyObject* obj, const char* param, uint64_t* out) {
  // A null object means the argument was omitted. *out is then left untouched, so the caller's
  // default stays in place.
  return obj == nullptr || bound_unsigned(obj, "size", param, out);
}

// The spellings of the pruning rules, the default first.
constexpr std::pair<Prune, const char*> kPruneNames[] = {
    {Prune::Nearest, "nearest"},
    {Prune::Diverse, "diverse"},
};

// Walks kPruneNames for the value's spelling. A value missing from the table is reported as the
// default's name, "nearest".
const char* prune_name(Prune prune) {
  for (const auto& [value, name] : kPruneNames) {
    if (value == prune) return name;
  }
  return kPruneNames[0].second;
}

// The keyword-only `prune`: omitted means the default rule (bound: note for
// 'prune').
bool bound_prune(PyObject* obj, Prune* out) {
  *out = kPruneNames[0].first;
  if (obj == nullptr) return true;
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "prune must be a str, not %.200s", Py_TYPE(obj)->tp_name);
  } else {
    // Matching is exact and case-sensitive against each listed spelling. "Nearest" is refused with
    // ValueError.
    for (const auto& [value, name] : kPruneNames) {
      if (PyUnicode_CompareWithASCIIString(obj, name) == 0) {
        *out = value;
        return true;
      }
    }
    PyErr_Format(PyExc_ValueError, "prune must be 'nearest' or 'diverse', got %R", obj);
  }
  // Both the TypeError path and the ValueError path reach here, so each failure carries the note
  // "while processing 'prune'".
  add_processing_note("prune");
  return false;
}

// Every method's parameters, named once: binding and docstrings read them.
constexpr Param kPruneParam{
    "prune", "'nearest'",
    "how an insertion cuts back a neighbour list its reverse\n"
    "link overfills: 'nearest' keeps the nearest entries, 'diverse' re-selects\n"
    "them with the rule that picks a new node's neighbours, which keeps the\n"
    "links between clusters and so the recall on clustered data (see the\n"
    "`prune` property)."};
// Worked check of the threshold in the text: at ef_search 50 and 60,000 vectors, 4 * 50 * 60,000 =
// 12,000,000. That bounds the allowed count below about 3,464, which is about 5.8%. For a million
// vectors the bound is about 14,142, which is 1.4%.
const Param kFilter{
    "filter", "None",
    ZUDARAV_FILTER_DOC("live") " Filtered-out nodes are still\n"
    "walked through. A filter allowing few of the live vectors (m of them,\n"
    "m * m < 4 * ef_search * len(index): about 6% of 60,000 at ef_search 50,\n"
    "1.4% of a million) is answered by scoring those vectors, exactly; so is\n"
    "one whose walk would score more nodes than it allows (an allow-list far\n"
    "from the query)."};
const Param kMmap{
    "mmap", "False",
    "True leaves the floats of a graph file in the file, mapped\n"
    "read-only: neighbour lists, ids and any codes are read into memory, the\n"
    "floats stay in the page cache, shared by every process that maps the\n"
    "file, and are read to score a search's last candidates, by\n"
    "`get_vector`, `save` and insertions. Vectors added later live in memory;\n"
    "`compact` reads every vector into memory. Saving over the mapped path is\n"
    "safe (the new file replaces it by rename); writing into the file in place\n"
    "while the index lives is not (as for `DiskIndex`). An older record is\n"
    "read into memory. Best with `quantize`, whose walk reads no floats."};
// Required count 1 and positional count 6: only dim is required, dim through seed may be passed by
// position, and prune and quantize are keyword-only. The parameter order fixes the arg[] indices
// that index_new reads.
const Signature kNew{"ApproxIndex.__new__",
                     {"dim",
                      {"metric", "...", "the distance, `Metric.L2` when omitted."},
                      {"capacity", "100000",
                       "how many vectors to make room for at first; the\n"
                       "index grows past it as needed, and files record it."},
                      {"m", "16",
                       "links per node on the upper layers (twice as many on the\n"
                       "bottom one): more gives higher recall for more memory and build time."},
                      {"ef_construction", "200",
                       "the beam width of each insertion's search:\n"
                       "wider builds a better graph, more slowly."},
                      {"seed", "42",
                       "seeds the level generator: the same vectors in the same\n"
                       "order with the same seed give the same graph."},
                      kPruneParam,
                      kGraphQuantizeParam},
                     1,
                     6};
// Both id and vector are required and may be given by position or keyword.
const Signature kAdd{"ApproxIndex.add", {"id", "vector"}, 2, 2};
const Signature kAddBatch{
    "ApproxIndex.add_batch", {"ids", "vectors", kProgressParam, kBuildThreadsParam}, 2, 2};
// Both query and k are required. ef_search, filter and exclude can only be passed by keyword.
const Signature kSearch{
    "ApproxIndex.search", {"query", "k", kEfSearchParam, kFilter, kExcludeParam}, 2, 2};
const Signature kSearchBatch{
    "ApproxIndex.search_batch",
    {"queries", "k", kEfSearchParam, kSearchThreadsParam, kFilter, kFiltersParam, kExcludeParam},
    2,
    2};
const Signature kGetVector{"ApproxIndex.get_vector", {"id"}, 1, 1};
const Signature kGet{"ApproxIndex.get", {"id"}, 1, 1};
const Signature kContains{"ApproxIndex.contains", {"id"}, 1, 1};
const Signature kSave{"ApproxIndex.save", {"path"}, 1, 1};
// The trailing true marks the method static, so its text signature has no $self. Only path is
// positional, and every option is keyword-only.
const Signature kLoad{"ApproxIndex.load",
                      {"path", kPruneParam, kProgressParam, kGraphQuantizeParam, kMmap},
                      1,
                      1,
                      true};
const Signature kFromBytes{
    "ApproxIndex.from_bytes", {"data", kPruneParam, kGraphQuantizeParam}, 1, 1, true};
const Signature kUpsert{"ApproxIndex.upsert", {"id", "vector"}, 2, 2};
// Zero required and zero positional arguments, so progress and threads can only be passed by
// keyword.
const Signature kCompact{"ApproxIndex.compact", {kProgressParam, kBuildThreadsParam}, 0, 0};
const Signature kRemove{"ApproxIndex.remove", {"id"}, 1, 1};

PyObject* index_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // One slot per kNew parameter, in kNew's order. bind stores a null in each slot whose argument
  // was omitted.
  PyObject* arg[8];
  // These defaults match the ones kNew shows, because omitted arguments leave the builder's fields
  // as set here.
  ApproxIndexBuilder builder{.dim = 0, .capacity = 100000, .m = 16, .ef_construction = 200,
                             .seed = 42, .metric = Metric::L2};
  // Short-circuit order: the first conversion that fails stops the chain with its Python error
  // set, and no engine is built. Seed is bound under its own kind instead of "size".
  if (!bind(kNew, args, kwargs, arg) || !bound_unsigned(arg[0], "size", "dim", &builder.dim) ||
      !bound_metric(arg[1], &builder.metric) || !optional_size(arg[2], "capacity", &builder.capacity) ||
      !optional_size(arg[3], "m", &builder.m) ||
      !optional_size(arg[4], "ef_construction", &builder.ef_construction) ||
      (arg[5] != nullptr && !bound_unsigned(arg[5], "seed", "seed", &builder.seed)) ||
      !bound_prune(arg[6], &builder.prune) ||
      !bound_quantize(arg[7], kGraphCodes, &builder.quantize)) {
    return nullptr;
  }
  Result<ApproxIndex> built = builder.build();
  // A build rejected by the engine, for example one with invalid parameters, becomes a Python
  // exception through to_pyerr.
  if (!built.ok()) return to_pyerr(built.error());
  // The built index is moved into a new wrapper object of the requested type.
  return wrap<PyIndex>(type, std::move(built).value());
}

PyObject* index_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return id_vector_method(kAdd, args, nargs, kwnames, [&](uint64_t id, std::span<const float> v) {
    return index_of(self).add(id, v);
  });
}

PyObject* index_add_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  // The engine's dimension is handed to batch_method along with the parsed ids and vectors. The
  // vectors are then moved into add_batch together with the progress sink and the optional thread
  // count.
  return batch_method(kAddBatch, args, nargs, kwnames, index_of(self).dim(),
                      [&](std::span<const uint64_t> ids, BulkVector<float> values,
                          ProgressSink& progress, std::optional<size_t> threads) {
                        return index_of(self).add_batch(ids, std::move(values), &progress,
                                                        threads);
                      });
}

PyObject* index_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  PyObject* arg[5];
  uint64_t k;
  BulkVector<float> query;
  std::optional<uint64_t> ef_search;
  std::optional<std::vector<uint64_t>> allowed;
  std::vector<uint64_t> excluded;
  // Arguments are converted in this order: k first, then the query floats, ef_search, the
  // allow-list and the exclude list. The first failure returns null.
  if (!bind(kSearch, args, nargs, kwnames, arg) || !bound_unsigned(arg[1], "size", "k", &k) ||
      !vec_f32(arg[0], &query) || !ef_search_arg(arg[2], &ef_search) ||
      !filter_arg(arg[3], &allowed) || !exclude_arg(arg[4], &excluded)) {
    return nullptr;
  }
  // The allow-list and the exclude list are merged into one filter. When neither restricts
  // anything, the plain search paths below are used.
  const IdFilter filter = id_filter(allowed, excluded);
  return run_and_return([&] {
    const ApproxIndex& index = index_of(self);
    if (filter.filters()) return index.search_filtered(query, k, ef_search, filter);
    // An explicit ef_search goes to search_with. Otherwise search runs with the index's current
    // ef_search property.
    return ef_search ? index.search_with(query, k, ef_search) : index.search(query, k);
  });
}

PyObject* index_search_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return search_batch_method(kSearchBatch, args, nargs, kwnames, index_of(self), true);
}

// get and get_vector are one operation under two spellings.
PyObject* get_with(PyObject* self, const Signature& sig, PyObject* const* args,
                   Py_ssize_t nargs, PyObject* kwnames) {
  // Both Python names reach the same engine call. Only the Signature differs, which gives each
  // name its own error messages and docstring.
  return id_method(sig, args, nargs, kwnames,
                   [&](uint64_t id) { return index_of(self).get_vector(id); });
}

PyObject* index_get_vector(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return get_with(self, kGetVector, args, nargs, kwnames);
}

PyObject* index_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return get_with(self, kGet, args, nargs, kwnames);
}

PyObject* index_contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return id_method(kContains, args, nargs, kwnames,
                   [&](uint64_t id) { return index_of(self).contains(id); });
}

PyObject* index_save(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  return path_method(kSave, args, nargs, kwnames,
                     [&](const std::filesystem::path& path) { return index_of(self).save(path); });
}

PyObject* index_load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* arg[5] = {};
  std::string path;
  MemorySettings settings;
  ProgressReport progress;
  // Path, prune, progress and quantize are converted before any file access. Any failure returns
  // with the Python error set.
  if (!bind(kLoad, args, nargs, kwnames, arg) || !bound_path(arg[0], &path) ||
      !bound_prune(arg[1], &settings.prune) || !progress.parse(arg[2]) ||
      !bound_quantize(arg[3], kGraphCodes, &settings.quantize)) {
    return nullptr;
  }
  if (arg[4] != nullptr) {
    // PyObject_IsTrue returns -1 when the object's truth test raises, and that error is passed on.
    // The mmap setting changes only when mmap was given.
    const int mmap = PyObject_IsTrue(arg[4]);
    if (mmap < 0) return nullptr;
    settings.mmap = mmap == 1;
  }
  // The Result is created inside the callback that run_released_reporting runs, so it is held in
  // an optional until the callback has finished.
  std::optional<Result<ApproxIndex>> loaded;
  if (!run_released_reporting(progress, [&](ProgressSink&) {
        loaded.emplace(
            ApproxIndex::load(std::filesystem::path(path), settings, &progress, &progress));
      })) {
    // A false return from run_released_reporting returns null without reading loaded.
    return nullptr;
  }
  if (!loaded->ok()) return to_pyerr(loaded->error());
  // A static method gets no type argument, so the wrapper is created through approx_index_type().
  return wrap<PyIndex>(approx_index_type(), std::move(*loaded).value());
}

PyObject* index_from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  PyObject* arg[3];
  MemorySettings settings;
  if (!bind(kFromBytes, args, nargs, kwnames, arg) || !bound_prune(arg[1], &settings.prune) ||
      !bound_quantize(arg[2], kGraphCodes, &settings.quantize)) {
    return nullptr;
  }
  // Unlike load, this path offers no mmap option. from_bytes_of supplies the buffer as bytes and a
  // stop check, which load_bytes takes together with the parsed settings.
  return from_bytes_of<PyIndex>(arg[0], approx_index_type(), [&](std::span<const std::byte> data,
                                                                  StopCheck& stop) {
    return ApproxIndex::load_bytes({reinterpret_cast<const uint8_t*>(data.data()), data.size()},
                                   settings, &stop);
  });
}

int index_in(PyObject* self, PyObject* value) {
  // Backs `id in index` through the sq_contains slot.
  return contains_slot(value, [&](uint64_t id) { return index_of(self).contains(id); });
}

PyObject* index_ids(PyObject* self, PyObject*) {
  return run_and_return([&] { return index_of(self).ids(); });
}

PyObject* index_upsert(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  return id_vector_method(kUpsert, args, nargs, kwnames, [&](uint64_t id, std::span<const float> v) {
    return index_of(self).upsert(id, v);
  });
}

PyObject* index_compact(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  PyObject* arg[2] = {};
  ProgressReport progress;
  std::optional<size_t> threads;
  if (!bind(kCompact, args, nargs, kwnames, arg) || !progress.parse(arg[0]) ||
      !build_threads_arg(arg[1], &threads)) {
    return nullptr;
  }
  Status status;
  // The Status is assigned inside the callback and converted only after the callback has returned
  // successfully.
  if (!run_released_reporting(progress, [&](ProgressSink& sink) {
        status = index_of(self).compact(sink, threads);
      })) {
    return nullptr;
  }
  return returned(status);
}

PyObject* index_remove(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  return id_method(kRemove, args, nargs, kwnames,
                   [&](uint64_t id) { return index_of(self).remove(id); });
}

Py_ssize_t index_len(PyObject* self) {
  size_t count = 0;
  // The mp_length protocol signals an error with -1. A false return from run_released therefore
  // becomes -1, with no count reported.
  if (!run_released([&] { count = index_of(self).len(); })) return -1;
  return static_cast<Py_ssize_t>(count);
}

PyObject* index_size(PyObject* self, PyObject*) {
  Py_ssize_t count = index_len(self);
  // Reuses the len() path. A negative count means a Python error is already set.
  return count < 0 ? nullptr : PyLong_FromSsize_t(count);
}

PyObject* get_ef_search(PyObject* self, void*) {
  // Read directly, without run_released, unlike len, tombstones, capacity and mmap.
  return PyLong_FromUnsignedLongLong(index_of(self).get_ef_search());
}

int set_ef_search(PyObject* self, PyObject* value, void*) {
  // A null value means `del index.ef_search`, which is refused with AttributeError.
  if (value == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "property has no deleter");
    return -1;
  }
  uint64_t ef;
  // The value is bound as a size, so anything that size binding rejects leaves the current
  // ef_search unchanged.
  if (!bound_unsigned(value, "size", "ef", &ef)) return -1;
  index_of(self).set_ef_search(ef);
  return 0;
}

PyObject* get_tombstones(PyObject* self, void*) {
  uint64_t count = 0;
  if (!run_released([&] { count = index_of(self).tombstones(); })) return nullptr;
  return PyLong_FromUnsignedLongLong(count);
}

PyObject* get_metric(PyObject* self, void*) { return metric_member(index_of(self).metric()); }

PyObject* get_dimension(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(index_of(self).dim());
}

PyObject* get_capacity(PyObject* self, void*) {
  uint64_t capacity = 0;
  if (!run_released([&] { capacity = index_of(self).capacity(); })) return nullptr;
  return PyLong_FromUnsignedLongLong(capacity);
}

PyObject* get_m(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(index_of(self).m()); }

PyObject* get_ef_construction(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(index_of(self).ef_construction());
}

PyObject* get_seed(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(index_of(self).seed());
}

PyObject* get_prune(PyObject* self, void*) {
  return PyUnicode_FromString(prune_name(index_of(self).prune()));
}

PyObject* get_quantize(PyObject* self, void*) { return quantize_value(index_of(self).quantize()); }

PyObject* get_mmap(PyObject* self, void*) {
  bool mapped = false;
  if (!run_released([&] { mapped = index_of(self).mmap(); })) return nullptr;
  return PyBool_FromLong(mapped);
}

PyObject* PyIndex::reduce_keywords(PyObject* self) {
  const ApproxIndex& index = index_of(self);
  // Begins with whatever quantize_keywords returns, which may be a dict, null with an error
  // pending, or null with no keywords.
  PyObject* keywords = quantize_keywords(index.quantize());
  // The default rule needs no keyword. A pending error returns the null as it is.
  if (index.prune() == Prune::Nearest || PyErr_Occurred()) return keywords;
  // Example: with no quantize keywords and prune 'diverse', a fresh dict is made here, and the
  // result is {"prune": "diverse"}.
  if (keywords == nullptr && (keywords = PyDict_New()) == nullptr) return nullptr;
  PyObject* name = PyUnicode_FromString(prune_name(index.prune()));
  // On failure, both the name string and the dict are released before returning null. Py_XDECREF
  // covers the case where creating the name failed.
  if (name == nullptr || PyDict_SetItemString(keywords, "prune", name) < 0) {
    Py_XDECREF(name);
    Py_DECREF(keywords);
    return nullptr;
  }
  Py_DECREF(name);
  return keywords;
}

// The "ids($self)\n--\n\n" prefix is CPython's text-signature convention, which inspect reads for
// this NOARGS method.
constexpr const char* kIdsDoc =
    "ids($self)\n--\n\n"
    "The live ids as a numpy uint64 array, in slot order (removed ones left\n"
    "out); numpy is imported on call. An empty index gives an empty array.\n\n"
    "Iterating an index (`for id in index`) is deliberately not offered: an\n"
    "iterator would see the graph change under it between steps. Take this\n"
    "snapshot instead; `id in index` tests one id.";

constexpr const char* kFromBytesDoc =
    "Loads an index from the bytes `to_bytes` returns (or any graph file, or\n"
    "older record, that `load` reads), given as any bytes-like object, with\n"
    "every check and message of `load`. The data must not change while the\n"
    "call runs.";

constexpr const char* kReduceExDoc =
    "__reduce_ex__($self, protocol, /)\n--\n\n"
    "Pickling support: the index pickles as `ApproxIndex.from_bytes` applied\n"
    "to the bytes of `to_bytes`, so `pickle`, `copy.copy` and `copy.deepcopy`\n"
    "give an independent index with the same graph, the same `ef_search`, the\n"
    "same `prune` rule and `quantize` setting and a level generator that continues where this one\n"
    "stands: both answer and grow alike. `capacity` comes back as the file records it, the larger of\n"
    "it and the number of slots. From protocol 5 on the bytes travel as a\n"
    "`pickle.PickleBuffer`, which a pickler given a `buffer_callback` hands on\n"
    "out of band without copying them.\n\n"
    ZUDARAV_UNTRUSTED_PICKLE_DOC;

constexpr const char* kClassDoc = "HNSW approximate nearest-neighbor index.";

// Method table ending in the all-null sentinel. load and from_bytes are METH_STATIC to match their
// static Signatures. __reduce_ex__ is METH_O because it takes the protocol number.
PyMethodDef index_methods[] = {
    init_method<kNew>(kClassDoc),
    fastcall_method(kAdd, index_add, ZUDARAV_ADD_DOC),
    fastcall_method(kAddBatch, index_add_batch, ZUDARAV_ADD_BATCH_DOC("the graph is built")),
    fastcall_method(kSearch, index_search, "k-NN search. " ZUDARAV_VECTOR_FORMS),
    fastcall_method(kSearchBatch, index_search_batch,
                    ZUDARAV_SEARCH_BATCH_DOC(", ef_search=ef_search")),
    fastcall_method(kGetVector, index_get_vector, ""),
    fastcall_method(kGet, index_get,
                    "The same operation as `get_vector`, under the spelling `FlatIndex` and\n"
                    "`DiskIndex` use."),
    fastcall_method(kContains, index_contains, ""),
    fastcall_method(kSave, index_save,
                    "Writes the graph to `path`, which may be a `str` or any `os.PathLike`\n"
                    "\u2014 `pathlib.Path` included."),
    fastcall_method(kLoad, index_load,
                    "Reads a graph written by `save`. Accepts the same path types.", METH_STATIC),
    fastcall_method(kUpsert, index_upsert,
                    "Inserts `vector` under `id`, replacing any existing entry.\n\n"
                    "Both halves happen under one write lock, so a concurrent reader never\n"
                    "observes the id missing. The old slot is tombstoned, so a long upsert\n"
                    "loop still needs `compact()`."),
    fastcall_method(kCompact, index_compact,
                    "Rebuilds the graph without tombstoned slots, reclaiming their space.\n\n"
                    "This is a full rebuild that holds the write lock throughout, so\n"
                    "concurrent searches block until it finishes. Ids and vectors are\n"
                    "preserved."),
    fastcall_method(kRemove, index_remove,
                    "Removes the vector stored under `id`.\n\n"
                    "The node is tombstoned: it keeps its links, so the graph stays\n"
                    "navigable, but it no longer appears in results and the id is free for\n"
                    "reuse. Its space is not reclaimed until `compact()`."),
    {"size", index_size, METH_NOARGS,
     "size($self)\n--\n\n"
     "Number of vectors in the graph. See `FlatIndex.size`."},
    {"ids", index_ids, METH_NOARGS, kIdsDoc},
    {"to_bytes", to_bytes_method<PyIndex>, METH_NOARGS,
     "to_bytes($self)\n--\n\n"
     "The bytes `save` would write, as a `bytes` object."},
    fastcall_method(kFromBytes, index_from_bytes, kFromBytesDoc, METH_STATIC),
    {"__reduce_ex__", reduce_ex_method<PyIndex>, METH_O, kReduceExDoc},
    {"__reduce__", reduce_method<PyIndex>, METH_NOARGS, kReduceInBandDoc},
    {nullptr, nullptr, 0, nullptr},
};

// Only ef_search has a setter. Every other property is read-only, and the list ends with the
// all-null sentinel.
PyGetSetDef index_getset[] = {
    {"ef_search", get_ef_search, set_ef_search, nullptr, nullptr},
    {"tombstones", get_tombstones, nullptr,
     "Number of tombstoned slots: removed vectors whose space is not yet\n"
     "reclaimed. Re-adding a removed id allocates a fresh slot, so an upsert\n"
     "loop grows this even at constant length.",
     nullptr},
    {"metric", get_metric, nullptr,
     "The metric this index was built with.\n\n"
     "`ApproxIndex.load` reads the metric out of the file, so this lets a\n"
     "caller check their query convention against the graph they loaded.",
     nullptr},
    {"dimension", get_dimension, nullptr, nullptr, nullptr},
    {"capacity", get_capacity, nullptr, nullptr, nullptr},
    {"m", get_m, nullptr,
     "The graph's `M`.\n\n"
     "`ApproxIndex.load` reads it from the file; a caller who did not build\n"
     "the graph has no other way to know it.",
     nullptr},
    {"ef_construction", get_ef_construction, nullptr,
     "The `ef_construction` the graph was built with.", nullptr},
    {"seed", get_seed, nullptr,
     "The seed the graph was built with. Two indexes built from the same\n"
     "vectors with the same seed have the same topology.",
     nullptr},
    {"prune", get_prune, nullptr,
     "How an insertion cuts back a neighbour list its reverse link overfills:\n"
     "'nearest' keeps the nearest entries (the default), 'diverse' re-selects\n"
     "them with the heuristic that picks a new node's neighbours, which keeps\n"
     "the links between clusters and so the recall on clustered data.\n\n"
     "Set by the constructor or `load`; files do not record it, and either\n"
     "way the graph is an ordinary graph to every reader. Two indexes agree\n"
     "on the topology only when they also agree on `prune`.",
     nullptr},
    {"quantize", get_quantize, nullptr,
     "None when searches walk the graph on the floats, else the codes they\n"
     "walk on: \"int8\" or \"int4\". Every distance returned is the float\n"
     "kernel's; the codes decide which candidates the walk finds.\n\n"
     "Set by the constructor, `load` or `from_bytes`; files do not record it.",
     nullptr},
    {"mmap", get_mmap, nullptr,
     "Whether the vectors loaded are read from the graph file, mapped\n"
     "(`load(..., mmap=True)`); False once `compact` has read them into memory.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The class docstring is built from kNew, so it opens with the constructor signature
// "ApproxIndex(dim, ...)". Because the type is GC-enabled, it supplies traverse and clear, and
// neither visits anything beyond the type.
PyType_Slot index_slots[] = {
    {Py_tp_doc, const_cast<char*>(documented(kNew, kClassDoc))},
    {Py_tp_new, reinterpret_cast<void*>(index_new)},
    {Py_tp_methods, index_methods},
    {Py_tp_getset, index_getset},
    {Py_mp_length, reinterpret_cast<void*>(index_len)},
    {Py_sq_contains, reinterpret_cast<void*>(index_in)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_type_only)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_nothing)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_wrapper<PyIndex>)},
    {0, nullptr},
};

// Instances are sizeof(PyIndex) with item size 0. The immutable flag prevents setting attributes
// on the type from Python.
PyType_Spec index_spec = {
    "zudarav.ApproxIndex",
    sizeof(PyIndex),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    index_slots,
};

}  // namespace

PyTypeObject* approx_index_type() {
  static PyTypeObject* type = nullptr;
  // The type is created on the first call and cached. If PyType_FromSpec fails, the cached pointer
  // stays null and the next call tries again.
  if (type == nullptr) type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&index_spec));
  return type;
}

}  // namespace zudarav::py
