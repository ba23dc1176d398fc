// Conversion of Python arguments into owned engine values. Every function
// runs with the interpreter lock held, keeps no reference to the object it
// read, and either fills *out or raises and returns false.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/bulk_vector.h"
#include "base/error.h"
#include "distance/metric.h"

namespace zudarav::py {

// An int, or any object with __index__, as an unsigned 64-bit value. `word`
// names the value in the out-of-range message ("id", "size", "seed").
bool unsigned_value(PyObject* obj, const char* word, uint64_t* out);
// The same during argument binding: a failure also gets the note naming `param`.
bool bound_unsigned(PyObject* obj, const char* word, const char* param, uint64_t* out);

// A 1-D float32/float64 buffer, else a sequence of numbers.
bool vec_f32(PyObject* obj, BulkVector<float>* out);
// A 1-D uint64/int64 buffer, else any iterable of ints.
bool ids_u64(PyObject* obj, std::vector<uint64_t>* out);

struct Batch {
  size_t n = 0;               // number of rows
  BulkVector<float> values;  // n * dim floats, row after row
};
// A 2-D float32/float64 buffer of shape (n, dim), else a sequence of rows.
bool batch_f32(PyObject* obj, uint64_t dim, Batch* out);

// A str or os.PathLike path (bound: failures carry the note for 'path').
bool bound_path(PyObject* obj, std::string* out);
// The metric argument: omitted (nullptr) means L2 (bound: note for 'metric').
bool bound_metric(PyObject* obj, Metric* out);

}  // namespace zudarav::py
