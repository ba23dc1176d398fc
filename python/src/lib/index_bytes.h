// An index as the bytes of its file, and pickling built on them: to_bytes,
// from_bytes and the reduce methods of the in-memory classes.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "binding.h"
#include "base/error.h"
#include "errors.h"
#include "signal_check.h"

namespace zudarav::py {

// A bytes object holding the file that write_into(span) places at the start
// of the span, made in place: write_into measures the file, the object is
// allocated at that size, and write_into fills it under one hold of the
// index's lock. A file that grew in between is measured and given a larger
// object, with room to grow again, until it fits; the object is then cut to
// the file. write_into runs with the interpreter lock released and returns
// the file's size.
template <class WriteInto>
PyObject* bytes_of(WriteInto&& write_into) {
  PyObject* bytes = nullptr;
  std::span<std::byte> out;
  for (;;) {
    uint64_t size = 0;
    if (!run_released([&] { size = write_into(out); })) {
      Py_XDECREF(bytes);
      return nullptr;
    }
    if (bytes != nullptr && size <= out.size()) {
      // Cutting a bytes object that only this call holds; on failure it is
      // released and the pointer cleared.
      if (size < out.size() && _PyBytes_Resize(&bytes, static_cast<Py_ssize_t>(size)) < 0) {
        return nullptr;
      }
      return bytes;
    }
    const bool first = bytes == nullptr;
    Py_XDECREF(bytes);
    constexpr auto kLargest = static_cast<uint64_t>(PY_SSIZE_T_MAX);
    if (size > kLargest) return PyErr_NoMemory();
    const uint64_t room = first ? size : std::min(size + size / 4, kLargest);
    bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(room));
    if (bytes == nullptr) return nullptr;
    out = {reinterpret_cast<std::byte*>(PyBytes_AS_STRING(bytes)), static_cast<size_t>(room)};
  }
}

// The bound "data" argument: a read-only view of any contiguous bytes-like
// object, or false with the interpreter's error (TypeError, BufferError) and
// the note for 'data'.
bool bound_buffer(PyObject* obj, Py_buffer* view);

// The body of from_bytes once its arguments are bound: load(span of the
// bytes of `data`, stop) runs with the interpreter lock released while a view
// of them is held, Ctrl-C answering `stop`, and its engine value becomes a
// new object of `type`.
template <class Wrapper, class Load>
PyObject* from_bytes_of(PyObject* data, PyTypeObject* type, Load&& load) {
  Py_buffer view;
  if (!bound_buffer(data, &view)) return nullptr;
  const std::span<const std::byte> bytes(static_cast<const std::byte*>(view.buf),
                                         static_cast<size_t>(view.len));
  std::optional<decltype(load(bytes, std::declval<StopCheck&>()))> loaded;
  const bool ran =
      run_released_stoppable([&](StopCheck& stop) { loaded.emplace(load(bytes, stop)); });
  PyBuffer_Release(&view);
  if (!ran) return nullptr;
  if (!loaded->ok()) return to_pyerr(loaded->error());
  return wrap<Wrapper>(type, std::move(*loaded).value());
}

// The protocol argument of __reduce_ex__, from 0 to 5 (later protocols act
// as 5), or -1 with an exception set.
int reduce_protocol(PyObject* arg);
// (type(self).from_bytes, (payload,)), the payload being `data` itself, or
// from protocol 5 on a PickleBuffer over it, which a pickler may hand out of
// band without copying. With `keywords` (a dict, may be null) the callable is
// functools.partial(from_bytes, **keywords), so settings that no file records
// travel too. Steals `data`; nullptr when it is.
PyObject* reduce_to_from_bytes(PyObject* self, PyObject* data, int protocol,
                               PyObject* keywords = nullptr);
// functools.partial(callable, **keywords), or callable itself when keywords
// is null: how a pickle's callable carries settings its arguments do not.
// Steals callable, which may be null (an exception set); nullptr with an
// exception on failure.
PyObject* with_keywords(PyObject* callable, PyObject* keywords);

// The closing paragraph of the __reduce_ex__ documentation of the classes
// that pickle through from_bytes, and their __reduce__ documentation.
#define ZUDARAV_UNTRUSTED_PICKLE_DOC                                      \
  "Unpickling data from an untrusted source is no safer than `pickle`\n" \
  "itself: `from_bytes` checks the file, but the pickle around it can run\n" \
  "any code."
inline constexpr const char* kReduceInBandDoc =
    "__reduce__($self)\n--\n\n"
    "As `__reduce_ex__` with a protocol below 5: the bytes travel in band.";

// to_bytes, __reduce_ex__ and __reduce__ of a class whose wrapper's engine
// has write_into (see FittingSink) and whose type has a from_bytes.
template <class Wrapper>
PyObject* to_bytes_method(PyObject* self, PyObject*) {
  const auto& engine = *reinterpret_cast<Wrapper*>(self)->engine;
  return bytes_of([&](std::span<std::byte> out) { return engine.write_into(out); });
}

// Wrapper::reduce_keywords(self) names, as a new dict or nullptr for none,
// what from_bytes needs beside the bytes; a wrapper without it needs nothing.
template <class Wrapper>
PyObject* reduce_with_protocol(PyObject* self, int protocol) {
  PyObject* keywords = nullptr;
  if constexpr (requires { Wrapper::reduce_keywords(self); }) {
    keywords = Wrapper::reduce_keywords(self);
    if (keywords == nullptr && PyErr_Occurred()) return nullptr;
  }
  PyObject* reduced =
      reduce_to_from_bytes(self, to_bytes_method<Wrapper>(self, nullptr), protocol, keywords);
  Py_XDECREF(keywords);
  return reduced;
}

template <class Wrapper>
PyObject* reduce_ex_method(PyObject* self, PyObject* protocol_arg) {
  const int protocol = reduce_protocol(protocol_arg);
  if (protocol < 0) return nullptr;
  return reduce_with_protocol<Wrapper>(self, protocol);
}

template <class Wrapper>
PyObject* reduce_method(PyObject* self, PyObject*) {
  return reduce_with_protocol<Wrapper>(self, 0);
}

}  // namespace zudarav::py
