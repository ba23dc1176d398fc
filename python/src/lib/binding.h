// Argument binding and the calling pattern shared by every method.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "rw_lock.h"

namespace zudarav::py {

// A callable's parameters: `required` leading ones must be given, the first
// `positional` may be given by position, the rest only by keyword.
struct Signature {
  const char* callable;  // "FlatIndex.add", "FlatIndex.__new__", ...
  std::initializer_list<const char*> names;
  int required;
  int positional;
};

// Binds a vectorcall-style argument list to sig's parameters. out[i] is the
// borrowed object for names[i], or nullptr when it was omitted. On failure
// raises TypeError in the interpreter's usual wording and returns false.
bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          PyObject** out);
// The same for a tuple and a keyword dict (constructors).
bool bind(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// Adds the note "while processing '{param}'" to the current exception.
void add_processing_note(const char* param);

// Runs fn with the interpreter lock released; fn must not touch Python
// objects. Exhausted memory inside fn becomes MemoryError (returns false).
// So does an index lock that this thread already holds for writing, asked
// for again from a progress callback (LockReentered), as RuntimeError:
// waiting for it would never end.
template <class Fn>
bool run_released(Fn&& fn) {
  enum class Failure { None, OutOfMemory, Reentered } failure = Failure::None;
  Py_BEGIN_ALLOW_THREADS
  try {
    fn();
  } catch (const std::bad_alloc&) {
    failure = Failure::OutOfMemory;
  } catch (const std::length_error&) {
    failure = Failure::OutOfMemory;
  } catch (const LockReentered&) {
    failure = Failure::Reentered;
  }
  Py_END_ALLOW_THREADS
  if (failure == Failure::OutOfMemory) PyErr_NoMemory();
  if (failure == Failure::Reentered) {
    PyErr_SetString(PyExc_RuntimeError,
                    "index used from its own progress callback: the call would wait "
                    "forever for the write that reports");
  }
  return failure == Failure::None;
}

// Every wrapper type holds no Python references: the collector visits only
// its type, and there is nothing to clear.
int traverse_type_only(PyObject* self, visitproc visit, void* arg);
int clear_nothing(PyObject* self);

// A new object of `type` (nullptr: its creation failed, an exception is set)
// whose `engine` member owns `value`, moved in.
template <class Wrapper, class Engine>
PyObject* wrap(PyTypeObject* type, Engine&& value) {
  if (type == nullptr) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* engine = new (std::nothrow) std::remove_cvref_t<Engine>(std::move(value));
  reinterpret_cast<Wrapper*>(self)->engine = engine;
  if (engine == nullptr) {
    Py_DECREF(self);  // deallocation deletes the null engine: nothing
    return PyErr_NoMemory();
  }
  return self;
}

// Deallocation of a wrapper whose `engine` member owns one engine object.
template <class Wrapper>
void dealloc_wrapper(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  delete reinterpret_cast<Wrapper*>(self)->engine;
  type->tp_free(self);
  Py_DECREF(type);
}

// Method flags and cast for the vectorcall-style methods that bind() serves.
constexpr int kFastcallKeywords = METH_FASTCALL | METH_KEYWORDS;
#define ZUDARAV_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

}  // namespace zudarav::py
