/*
 * Turns Python arguments into engine values. A buffer is used only through a typed view whose item
 * format, size and alignment match exactly; anything else falls back to reading the object item by
 * item. A float32 buffer is copied as it is, while a float64 one is copied wide and then narrowed
 * to float. Ids are tried as a uint64 buffer, then as an int64 buffer with no negatives, then as
 * any iterable of ints. The public converters run their workers inside guard_memory, so a claimed
 * size too large to allocate becomes MemoryError. The path and metric converters add a note naming
 * the parameter when they fail.
 */
#include "convert.h"

#include <bit>
#include <cstring>
#include <new>
#include <stdexcept>

#include "binding.h"
#include "errors.h"
#include "metric.h"

namespace zudarav::py {

namespace {

enum class Item { F32, F64, U64, I64 };

// Only float32 has 4-byte items; float64, uint64 and int64 all have 8-byte items.
size_t item_size(Item item) { return item == Item::F32 ? 4 : 8; }

bool host_is_little_endian() { return std::endian::native == std::endian::little; }

// Whether a struct-module format string describes `item` exactly.
bool format_matches(const char* format, Item item) {
  // Only a format that exactly names the item is accepted, because the copy never swaps bytes or
  // converts types.
  if (format == nullptr) return false;  // no format means unsigned bytes
  size_t length = std::strlen(format);
  // Without a prefix, or with '@', native sizes apply, so 'l' or 'n' can match when they are 8
  // bytes on this host.
  bool native = true;
  char code;
  if (length == 1) {
    code = format[0];
  } else if (length == 2) {
    char prefix = format[0];
    code = format[1];
    if (prefix == '@') {
      native = true;
    } else if (prefix == '=' || (prefix == '<' && host_is_little_endian()) ||
               ((prefix == '>' || prefix == '!') && !host_is_little_endian())) {
      // These prefixes mean standard sizes. '<' is accepted only on a little-endian host and '>'
      // or '!' only on a big-endian one, so the bytes are already in host order. For example, "<d"
      // on x86-64 matches F64.
      native = false;
    } else {
      // Any other prefix is rejected, including a byte order that differs from the host's.
      return false;
    }
  } else {
    // Formats longer than two characters, such as repeat counts or struct layouts, are never a
    // plain item.
    return false;
  }
  // Standard sizes: l/L are 4 bytes and n/N do not exist.
  switch (item) {
    case Item::F32: return code == 'f';
    case Item::F64: return code == 'd';
    case Item::U64:
      // With standard sizes, 'L' is 4 bytes, so "=L" never matches U64 while "L" does on a host
      // with an 8-byte unsigned long.
      return code == 'Q' || (native && ((code == 'L' && sizeof(unsigned long) == 8) ||
                                        (code == 'N' && sizeof(size_t) == 8)));
    case Item::I64:
      return code == 'q' || (native && ((code == 'l' && sizeof(long) == 8) ||
                                        (code == 'n' && sizeof(Py_ssize_t) == 8)));
  }
  return false;
}

// A buffer view whose items are exactly `item`, or nothing (no exception).
class TypedView {
 public:
  TypedView(PyObject* obj, Item item) {
    // PyBUF_FULL_RO asks for format, shape and strides, so a non-contiguous view is accepted. Any
    // failure is cleared so that the caller can fall back to the sequence path.
    if (PyObject_GetBuffer(obj, &view_, PyBUF_FULL_RO) != 0) {
      PyErr_Clear();
      return;
    }
    // held_ records that the buffer must be released even when the view turns out to be unusable.
    held_ = true;
    // An exporter may leave strides NULL (ctypes arrays do): the buffer
    // protocol defines that as C-contiguous, which the contiguous copy
    // below already understands.
    valid_ = view_.shape != nullptr &&
             static_cast<size_t>(view_.itemsize) == item_size(item) &&
             format_matches(view_.format, item) &&
             reinterpret_cast<uintptr_t>(view_.buf) % item_size(item) == 0;
  }
  // The release runs when the view leaves scope. Callers therefore scope each attempt, so the
  // buffer is released before the next format is tried.
  ~TypedView() {
    if (held_) PyBuffer_Release(&view_);
  }
  TypedView(const TypedView&) = delete;
  TypedView& operator=(const TypedView&) = delete;

  bool valid() const { return valid_; }
  int ndim() const { return view_.ndim; }
  Py_ssize_t extent(int axis) const { return view_.shape[axis]; }

  // Copies the items in C order, whatever the strides.
  template <class Vector>
  bool copy_into(Vector* out) {
    using T = typename Vector::value_type;
    // The item count comes from the byte length. For example, a (3, 4) float32 view has len 48,
    // which resizes out to 12 floats.
    out->resize(static_cast<size_t>(view_.len) / sizeof(T));
    // PyBuffer_ToContiguous walks shape and strides in C order, so a transposed or sliced array
    // arrives row after row.
    return PyBuffer_ToContiguous(out->data(), &view_, view_.len, 'C') == 0;
  }

 private:
  Py_buffer view_{};
  bool held_ = false;
  bool valid_ = false;
};

bool check_rank(int ndim, int expected, const char* message) {
  if (ndim == expected) return true;
  // This produces messages such as "expected a 1-D vector, got a 2-D buffer".
  PyErr_Format(PyExc_ValueError, "%s, got a %d-D buffer", message, ndim);
  return false;
}

void narrow(const BulkVector<double>& wide, BulkVector<float>* out) {
  out->resize(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) (*out)[i] = static_cast<float>(wide[i]);
}

// Takes obj as a float32 or float64 buffer (narrowed) when it is one and
// passes check; *taken tells whether it was such a buffer at all.
bool float_buffer(PyObject* obj, BulkVector<float>* out, bool* taken,
                  bool (*check)(TypedView&, void*), void* context) {
  *taken = false;
  {
    // The float32 view is scoped so that it is released before the float64 view is requested.
    TypedView view(obj, Item::F32);
    if (view.valid()) {
      *taken = true;
      // check runs before the copy, so a wrong rank or shape raises without allocating anything.
      return check(view, context) && view.copy_into(out);
    }
  }
  TypedView view(obj, Item::F64);
  // The object is not a float buffer at all, which is not an error here.
  if (!view.valid()) return true;
  *taken = true;
  BulkVector<double> wide;
  if (!check(view, context) || !view.copy_into(&wide)) return false;
  narrow(wide, out);
  return true;
}

bool not_instance(PyObject* obj, const char* expected) {
  // If the type name cannot be fetched, that exception stays set and false is still returned.
  PyObject* name = PyType_GetName(Py_TYPE(obj));
  if (name == nullptr) return false;
  // not_instance always returns false, so callers can return its result directly.
  PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", name, expected);
  Py_DECREF(name);
  return false;
}

// The sequence form of a vector: every item through the float conversion.
bool float_sequence(PyObject* obj, BulkVector<float>* out) {
  // str is refused up front, although it is a sequence, with a message that names the type.
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(obj)) return not_instance(obj, "Sequence");
  // The length hint may fail with an exception, which is why a negative value returns false.
  Py_ssize_t hint = PyObject_LengthHint(obj, 0);
  if (hint < 0) return false;
  out->clear();
  // The hint only sizes the first allocation; an object may claim any length.
  out->reserve(std::min<size_t>(static_cast<size_t>(hint), size_t{1} << 16));
  PyObject* iterator = PyObject_GetIter(obj);
  if (iterator == nullptr) return false;
  // PyIter_Next returns null both at the end and on error; the final PyErr_Occurred tells these
  // apart.
  while (PyObject* item = PyIter_Next(iterator)) {
    double value = PyFloat_AsDouble(item);
    Py_DECREF(item);
    // A -1.0 result means an error only when an exception is actually set, because -1.0 is also a
    // valid value.
    if (value == -1.0 && PyErr_Occurred()) {
      Py_DECREF(iterator);
      return false;
    }
    out->push_back(static_cast<float>(value));
  }
  Py_DECREF(iterator);
  return !PyErr_Occurred();
}

bool dimension_mismatch(uint64_t dim, uint64_t got) {
  // dimension_mismatch always returns false, so a check can simply return it.
  PyErr_Format(PyExc_ValueError, "dimension mismatch: expected vectors of dimension %llu, got %llu",
               static_cast<unsigned long long>(dim), static_cast<unsigned long long>(got));
  return false;
}

// Ordinary failures of the row-sequence path become one TypeError, caused by
// the original failure; memory exhaustion and non-Exception exceptions
// (KeyboardInterrupt, ...) pass.
void replace_sequence_failure() {
  // For example, a row holding a str becomes the combined TypeError. MemoryError and
  // KeyboardInterrupt keep their own type.
  if (PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_MemoryError)) {
    raise_from_current(PyExc_TypeError,
                       "vectors must be a 2-D float32 buffer (e.g. numpy array) or a sequence of "
                       "float sequences");
  }
}

// Converts every row; row lengths are checked by the caller afterwards.
bool batch_rows(PyObject* obj, BulkVector<float>* values, std::vector<size_t>* lengths) {
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "not a sequence of rows");
    return false;
  }
  // One row buffer is reused for every item, and each row's floats are appended flat after the
  // previous ones.
  BulkVector<float> row;
  PyObject* iterator = PyObject_GetIter(obj);
  if (iterator == nullptr) return false;
  while (PyObject* item = PyIter_Next(iterator)) {
    bool converted = float_sequence(item, &row);
    Py_DECREF(item);
    if (!converted) {
      Py_DECREF(iterator);
      return false;
    }
    // Lengths are recorded rather than checked here, so ragged rows are reported only after every
    // row converts.
    lengths->push_back(row.size());
    values->insert(values->end(), row.begin(), row.end());
  }
  Py_DECREF(iterator);
  return !PyErr_Occurred();
}

}  // namespace

bool unsigned_value(PyObject* obj, const char* word, uint64_t* out) {
  // PyNumber_Index accepts ints and any object with __index__, and raises TypeError for floats.
  PyObject* index = PyNumber_Index(obj);
  if (index == nullptr) return false;
  unsigned long long value = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // A negative or too-large int raises OverflowError. That becomes ValueError naming `word`, for
    // example "id out of range for an unsigned integer". Other errors pass through unchanged.
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_ValueError, "%s out of range for an unsigned integer", word);
    }
    return false;
  }
  *out = value;
  return true;
}

bool bound_unsigned(PyObject* obj, const char* word, const char* param, uint64_t* out) {
  if (unsigned_value(obj, word, out)) return true;
  add_processing_note(param);
  return false;
}

namespace {

bool vec_f32_unguarded(PyObject* obj, BulkVector<float>* out) {
  bool taken;
  // The context argument is unused here; a float buffer of any rank other than 1 raises instead of
  // falling back.
  auto rank_one = [](TypedView& view, void*) {
    return check_rank(view.ndim(), 1, "expected a 1-D vector");
  };
  if (!float_buffer(obj, out, &taken, rank_one, nullptr)) return false;
  // A buffer that is not float, such as an int64 array, is read through the sequence path.
  return taken || float_sequence(obj, out);
}

bool ids_u64_unguarded(PyObject* obj, std::vector<uint64_t>* out) {
  auto rank_one = [](TypedView& view) {
    if (view.ndim() == 1) return true;
    PyErr_SetString(PyExc_ValueError, "ids must be 1-D");
    return false;
  };
  {
    TypedView view(obj, Item::U64);
    // A uint64 buffer is tried first; if it does not match, its view is released at the closing
    // brace before the int64 attempt.
    if (view.valid()) return rank_one(view) && view.copy_into(out);
  }
  {
    TypedView view(obj, Item::I64);
    if (view.valid()) {
      std::vector<int64_t> signed_ids;
      if (!rank_one(view) || !view.copy_into(&signed_ids)) return false;
      // Every id is checked before any is stored. For example, [3, -1] raises "negative id: -1"
      // and leaves out unchanged.
      for (int64_t id : signed_ids) {
        if (id < 0) {
          PyErr_Format(PyExc_ValueError, "negative id: %lld", static_cast<long long>(id));
          return false;
        }
      }
      out->assign(signed_ids.begin(), signed_ids.end());
      return true;
    }
  }
  // The fallback takes any iterable, not only sequences, and converts each item through
  // unsigned_value.
  PyObject* iterator = PyObject_GetIter(obj);
  if (iterator == nullptr) return false;
  out->clear();
  while (PyObject* item = PyIter_Next(iterator)) {
    uint64_t id;
    bool converted = unsigned_value(item, "id", &id);
    Py_DECREF(item);
    if (!converted) {
      Py_DECREF(iterator);
      return false;
    }
    out->push_back(id);
  }
  Py_DECREF(iterator);
  return !PyErr_Occurred();
}

bool batch_f32_unguarded(PyObject* obj, uint64_t dim, Batch* out) {
  struct Shape {
    uint64_t dim;
    size_t n;
  } shape{dim, 0};
  auto check_shape = [](TypedView& view, void* context) {
    auto* s = static_cast<Shape*>(context);
    std::string message = "expected a 2-D array of shape (n, " + std::to_string(s->dim) + ")";
    if (!check_rank(view.ndim(), 2, message.c_str())) return false;
    // For example, with dim 4 a (10, 3) array raises "expected vectors of dimension 4, got 3".
    if (static_cast<uint64_t>(view.extent(1)) != s->dim) {
      return dimension_mismatch(s->dim, static_cast<uint64_t>(view.extent(1)));
    }
    s->n = static_cast<size_t>(view.extent(0));
    return true;
  };
  bool taken;
  if (!float_buffer(obj, &out->values, &taken, check_shape, &shape)) return false;
  if (taken) {
    out->n = shape.n;
    return true;
  }

  std::vector<size_t> lengths;
  out->values.clear();
  // Exhausted memory while reading rows is reported here as ValueError rather than the MemoryError
  // of guard_memory. length_error still reaches guard_memory.
  try {
    if (!batch_rows(obj, &out->values, &lengths)) {
      replace_sequence_failure();
      // On failure the partly filled values are dropped, releasing their memory.
      out->values = {};
      return false;
    }
  } catch (const std::bad_alloc&) {
    out->values = {};
    PyErr_SetString(PyExc_ValueError, "not enough memory for this batch");
    return false;
  }
  for (size_t length : lengths) {
    // The first row whose length differs from dim is the one reported.
    if (length != dim) return dimension_mismatch(dim, length);
  }
  out->n = lengths.size();
  uint64_t total;
  // The product must fit in 64 bits and stay below 2^61. For example, 3 rows of dim 4 give total
  // 12.
  if (__builtin_mul_overflow(static_cast<uint64_t>(out->n), dim, &total) ||
      total >= (uint64_t{1} << 61)) {
    PyErr_SetString(PyExc_ValueError, "batch is too large");
    return false;
  }
  return true;
}

// A buffer or sequence can claim far more items than memory holds (a
// zero-stride view of a huge shape, say); that is MemoryError, never a crash.
template <class Convert>
bool guard_memory(Convert&& convert) {
  // Only bad_alloc and length_error are caught; any other C++ exception propagates.
  try {
    return convert();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  PyErr_NoMemory();
  return false;
}

}  // namespace

bool vec_f32(PyObject* obj, BulkVector<float>* out) {
  return guard_memory([&] { return vec_f32_unguarded(obj, out); });
}

bool ids_u64(PyObject* obj, std::vector<uint64_t>* out) {
  return guard_memory([&] { return ids_u64_unguarded(obj, out); });
}

bool batch_f32(PyObject* obj, uint64_t dim, Batch* out) {
  return guard_memory([&] { return batch_f32_unguarded(obj, dim, out); });
}

bool bound_path(PyObject* obj, std::string* out) {
  // PyOS_FSPath returns str or bytes for a str, bytes or os.PathLike argument and raises TypeError
  // otherwise; bytes is refused just below.
  PyObject* path = PyOS_FSPath(obj);
  bool ok = false;
  if (path != nullptr && !PyUnicode_Check(path)) {
    PyErr_Format(PyExc_TypeError, "expected a str path, not %.200s", Py_TYPE(path)->tp_name);
  } else if (path != nullptr) {
    // The path is encoded with the filesystem encoding, which the decoding in DiskIndex.__reduce__
    // reverses.
    PyObject* encoded = PyUnicode_EncodeFSDefault(path);
    if (encoded != nullptr) {
      const char* bytes = PyBytes_AS_STRING(encoded);
      Py_ssize_t size = PyBytes_GET_SIZE(encoded);
      // The operating system would silently cut the path at a NUL byte.
      if (std::memchr(bytes, '\0', static_cast<size_t>(size)) != nullptr) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
      } else {
        out->assign(bytes, static_cast<size_t>(size));
        ok = true;
      }
      Py_DECREF(encoded);
    }
  }
  // path may be null after a PyOS_FSPath failure, so XDECREF is used. That failure also gets the
  // 'path' note.
  Py_XDECREF(path);
  if (!ok) add_processing_note("path");
  return ok;
}

bool bound_metric(PyObject* obj, Metric* out) {
  // nullptr means the argument was omitted, which bind reports for an absent parameter.
  if (obj == nullptr) {
    *out = Metric::L2;
    return true;
  }
  PyTypeObject* type = metric_type();
  // A failure to create the Metric type returns without the 'metric' note.
  if (type == nullptr) return false;
  if (PyObject_TypeCheck(obj, type)) {
    *out = metric_value(obj);
    return true;
  }
  if (obj == Py_None) {
    // None gets its own wording, naming the value instead of its type NoneType.
    PyErr_SetString(PyExc_TypeError, "'None' is not an instance of 'Metric'");
  } else {
    not_instance(obj, "Metric");
  }
  add_processing_note("metric");
  return false;
}

}  // namespace zudarav::py
