// Method bodies the index classes share. Each class passes its own
// signature, which names the method in binding errors, and a callable that
// does the engine's part; the callable runs with the interpreter lock
// released and its result becomes the method's return value (returned()).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <filesystem>
#include <optional>
#include <string>
#include <span>
#include <type_traits>
#include <vector>

#include "batch/batch_search.h"
#include "search/vector_checks.h"
#include "binding.h"
#include "convert.h"
#include "errors.h"
#include "results.h"
#include "progress_report.h"
#include "quantize.h"
#include "signal_check.h"
#include "search_args.h"

namespace zudarav::py {

// The keywords several methods share, with what their docstrings say.
#define ZUDARAV_FILTER_DOC(ids)                                         \
  "an allow-list of ids (1-D uint64/int64 buffer or any\n"        \
  "iterable of ints); only the " ids " ids it lists are returned."
inline constexpr Param kStoredFilterParam{"filter", "None", ZUDARAV_FILTER_DOC("stored")};
inline constexpr Param kFiltersParam{
    "filters", "None",
    "one allow-list per query row, each as `filter` takes it,\n"
    "converted once per call: row i is what `search(queries[i], k,\n"
    "filter=filters[i])` returns. Not together with `filter`."};
inline constexpr Param kExcludeParam{
    "exclude", "None",
    "ids never to return (1-D uint64/int64 buffer or any\n"
    "iterable of ints; ids not held are ignored), alone or with an allow-list."};
inline constexpr Param kProgressParam{
    "progress", "None",
    "None or False shows nothing; True draws a progress bar\n"
    "on stderr (tqdm's when it can be imported) if stderr is a terminal; a\n"
    "callable is called with (done, total) about ten times a second and once\n"
    "more when done == total. An exception it raises stops the call, as\n"
    "Ctrl-C does, and a stopped call changes nothing."};
inline constexpr Param kBuildThreadsParam{
    "threads", "None",
    "None builds one vector at a time; a count n builds in\n"
    "rounds on n threads, -1 on every core this process may run on. The graph\n"
    "depends on whether a count is given, never on its value: `threads=1` and\n"
    "`threads=64` build the same graph."};
inline constexpr Param kSearchThreadsParam{
    "threads", "None",
    "how many threads share the work: None (the default) and -1\n"
    "mean every core this process may run on. The answer never depends on it."};
inline constexpr Param kEfSearchParam{
    "ef_search", "None",
    "the beam width for this call alone (None: the index's\n"
    "`ef_search`), so raising recall for one call need not assign the shared\n"
    "`ef_search` property, which concurrent searches (running with the GIL\n"
    "released) would observe."};

// The docstrings of add and of add_batch, whose last sentence says what the
// GIL is released `while`, of the in-memory indexes.
#define ZUDARAV_VECTOR_FORMS "Accepts a 1-D float32 buffer (numpy) or any float sequence."
#define ZUDARAV_ADD_DOC "Add one vector. " ZUDARAV_VECTOR_FORMS
#define ZUDARAV_ADD_BATCH_DOC(while)                                         \
  "Bulk insert. `ids`: 1-D uint64/int64 buffer or int sequence; `vectors`:\n" \
  "2-D float32 buffer of shape (n, dim) or sequence of float sequences.\n"    \
  "All-or-nothing; the GIL is released while " while "."

// search_batch's docstring; its rows equal search(queries[i], k`same`).
#define ZUDARAV_SEARCH_BATCH_DOC(same)                                                 \
  "k-NN search of many queries at once. `queries`: 2-D float32 buffer of\n"           \
  "shape (n, dim) or sequence of float sequences. Returns `(ids, distances)`,\n"      \
  "numpy arrays of shape (n, k), uint64 and float32: row i is what\n"                 \
  "`search(queries[i], k" same ")` returns, padded at its end with id\n"              \
  "2**64 - 1 at distance inf when it holds fewer than k hits. The GIL is\n"          \
  "released for the whole batch, and the batch sees one state of the index:\n"      \
  "writes wait until it ends."


// An optional allow-list as the engine takes it.
inline std::optional<std::span<const uint64_t>> allowed_span(
    const std::optional<std::vector<uint64_t>>& allowed) {
  if (!allowed) return std::nullopt;
  return std::span<const uint64_t>(*allowed);
}

// What a single search may return, as the engine takes it.
inline IdFilter id_filter(const std::optional<std::vector<uint64_t>>& allowed,
                          const std::vector<uint64_t>& excluded) {
  return IdFilter(allowed_span(allowed), excluded);
}

// Runs call() released and turns its result into the method's return value.
template <class Call>
PyObject* run_and_return(Call&& call) {
  std::optional<decltype(call())> result;
  if (!run_released([&] { result.emplace(call()); })) return nullptr;
  return returned(*result);
}

// A method of one argument, "id": call(id).
template <class Call>
PyObject* id_method(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, Call&& call) {
  PyObject* arg[1];
  uint64_t id;
  if (!bind(sig, args, nargs, kwnames, arg) || !bound_unsigned(arg[0], "id", "id", &id)) {
    return nullptr;
  }
  return run_and_return([&] { return call(id); });
}

// A method of "id" and "vector": call(id, vector).
template <class Call>
PyObject* id_vector_method(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames, Call&& call) {
  PyObject* arg[2];
  uint64_t id;
  BulkVector<float> vector;
  if (!bind(sig, args, nargs, kwnames, arg) || !bound_unsigned(arg[0], "id", "id", &id) ||
      !vec_f32(arg[1], &vector)) {
    return nullptr;
  }
  return run_and_return([&] { return call(id, std::span<const float>(vector)); });
}

// A batch of "ids" and "vectors" for an index of dimension dim, with the
// keyword-only "progress" and "threads" when sig names them:
// call(ids, values, progress), or call(ids, values, progress, threads) for
// a call that takes the thread count; the values moved in, dim floats per
// id; progress also answers Ctrl-C.
template <class Call>
PyObject* batch_method(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames, uint64_t dim, Call&& call) {
  constexpr bool kTakesThreads = std::is_invocable_v<Call, std::span<const uint64_t>,
                                                     BulkVector<float>, ProgressSink&,
                                                     std::optional<size_t>>;
  PyObject* arg[4] = {};
  std::vector<uint64_t> ids;
  Batch batch;
  ProgressReport progress;
  std::optional<size_t> threads;
  if (!bind(sig, args, nargs, kwnames, arg) || !ids_u64(arg[0], &ids) ||
      !batch_f32(arg[1], dim, &batch)) {
    return nullptr;
  }
  if (Status rows = check_batch_rows(ids.size(), batch.n); !rows) return to_pyerr(rows.error());
  if (!progress.parse(arg[2]) || !build_threads_arg(arg[3], &threads)) return nullptr;
  auto run = [&](ProgressSink& sink) {
    const std::span<const uint64_t> id_span(ids);
    if constexpr (kTakesThreads) {
      return call(id_span, std::move(batch.values), sink, threads);
    } else {
      return call(id_span, std::move(batch.values), sink);
    }
  };
  std::optional<decltype(run(std::declval<ProgressSink&>()))> result;
  if (!run_released_reporting(progress, [&](ProgressSink& sink) { result.emplace(run(sink)); })) {
    return nullptr;
  }
  return returned(*result);
}

// A search of "query", "k" and the keyword-only "filter" and "exclude" on an
// exact index: its search, or search_filtered when either is given.
template <class Index>
PyObject* search_method(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, const Index& index) {
  PyObject* arg[4];
  uint64_t k;
  BulkVector<float> query;
  std::optional<std::vector<uint64_t>> allowed;
  std::vector<uint64_t> excluded;
  if (!bind(sig, args, nargs, kwnames, arg) || !bound_unsigned(arg[1], "size", "k", &k) ||
      !vec_f32(arg[0], &query) || !filter_arg(arg[2], &allowed) ||
      !exclude_arg(arg[3], &excluded)) {
    return nullptr;
  }
  const IdFilter filter = id_filter(allowed, excluded);
  return run_and_return([&] {
    return filter.filters() ? index.search_filtered(query, k, filter) : index.search(query, k);
  });
}

// The search_batch of any index: "queries" and "k", with the keyword-only
// "threads", "filter", "filters" and "exclude", and "ef_search" before them
// when with_ef_search. Returns the numpy arrays (ids, distances) of shape
// (n, k).
template <class Index>
PyObject* search_batch_method(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames, const Index& index, bool with_ef_search) {
  const uint64_t dim = index.dim();
  PyObject* arg[7] = {};
  // threads, filter, filters, exclude
  PyObject* const* keywords = arg + (with_ef_search ? 3 : 2);
  uint64_t k;
  Batch queries;
  BatchOptions options;
  std::optional<std::vector<uint64_t>> allowed;
  std::optional<std::vector<std::vector<uint64_t>>> lists;
  std::vector<uint64_t> excluded;
  if (!bind(sig, args, nargs, kwnames, arg)) return nullptr;
  // An index that can be closed says so before it judges the queries, as
  // its search does; the engine checks again under its lock.
  if constexpr (requires { index.closed(); }) {
    if (index.closed()) return to_pyerr(LumraError::closed());
  }
  if (!BatchArrays::import_numpy() || !bound_unsigned(arg[1], "size", "k", &k) ||
      !batch_f32(arg[0], dim, &queries) ||
      (with_ef_search && !ef_search_arg(arg[2], &options.ef_search)) ||
      !threads_arg(keywords[0], &options.threads) || !filter_arg(keywords[1], &allowed) ||
      !filters_arg(keywords[2], keywords[1], queries.n, &lists) ||
      !exclude_arg(keywords[3], &excluded)) {
    return nullptr;
  }
  options.allowed = allowed_span(allowed);
  std::vector<std::span<const uint64_t>> per_query;
  if (lists) {
    per_query.assign(lists->begin(), lists->end());
    options.per_query = per_query;
  }
  options.excluded = excluded;
  // The engine checks the queries again; checking first keeps a refused
  // batch from allocating its answer.
  if (Status checked = check_queries(queries.values, queries.n, dim, k); !checked) {
    return to_pyerr(checked.error());
  }
  BatchArrays arrays;
  if (!arrays.create(queries.n, k)) return nullptr;
  Status status;
  if (!run_released_stoppable([&](StopCheck& stop) {
        options.stop = &stop;
        status = index.search_batch(queries.values, queries.n, options,
                                    BatchOutput{arrays.ids(), arrays.distances(), k});
      })) {
    return nullptr;
  }
  return status.ok() ? arrays.take_tuple() : to_pyerr(status.error());
}

// The `in` operator's slot: the conversion and the answer of contains(id),
// errors included. Returns 1, 0, or -1 with an exception set.
template <class Contains>
int contains_slot(PyObject* value, Contains&& contains) {
  uint64_t id;
  if (!bound_unsigned(value, "id", "id", &id)) return -1;
  PyObject* answer = run_and_return([&] { return contains(id); });
  if (answer == nullptr) return -1;
  const int truth = answer == Py_True;
  Py_DECREF(answer);
  return truth;
}

// A new object of `type` from open(path, stop), an engine call returning
// Result<engine value>; Ctrl-C answers `stop` while the call waits on a file
// that is not regular.
template <class Wrapper, class Open>
PyObject* open_path(const std::string& path, PyTypeObject* type, Open&& open) {
  std::optional<decltype(open(std::filesystem::path(path), std::declval<StopCheck&>()))> opened;
  if (!run_released_stoppable(
          [&](StopCheck& stop) { opened.emplace(open(std::filesystem::path(path), stop)); })) {
    return nullptr;
  }
  if (!opened->ok()) return to_pyerr(opened->error());
  return wrap<Wrapper>(type, std::move(*opened).value());
}

// A static method of "path" and the keyword-only `quantize` (one of the
// exact indexes' codes) that makes a new object of `type` from open(path,
// stop, quantize), as open_path.
template <class Wrapper, class Open>
PyObject* quantized_path_factory(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames, PyTypeObject* type, Open&& open) {
  PyObject* arg[2];
  std::string path;
  Quantize quantize;
  if (!bind(sig, args, nargs, kwnames, arg) || !bound_path(arg[0], &path) ||
      !bound_quantize(arg[1], kExactCodes, &quantize)) {
    return nullptr;
  }
  return open_path<Wrapper>(path, type, [&](const std::filesystem::path& file, StopCheck& stop) {
    return open(file, stop, quantize);
  });
}

// A method of "path" that returns None: call(path).
template <class Call>
PyObject* path_method(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames, Call&& call) {
  PyObject* arg[1];
  std::string path;
  if (!bind(sig, args, nargs, kwnames, arg) || !bound_path(arg[0], &path)) return nullptr;
  return run_and_return([&] { return call(std::filesystem::path(path)); });
}

}  // namespace zudarav::py
