// Argument binding and the calling pattern shared by every method.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "base/rw_lock.h"

namespace zudarav::py {

// One parameter of a callable: its name, the default its text signature
// shows (none for a required one), and what the docstring says of it (none
// for the parameters the method's own text already explains).
struct Param {
  constexpr Param(const char* name, const char* shown_default = nullptr,
                  const char* doc = nullptr)
      : name(name), shown_default(shown_default), doc(doc) {}

  const char* name;
  const char* shown_default;
  const char* doc;
};

// A callable's parameters: `required` leading ones must be given, the first
// `positional` may be given by position, the rest only by keyword. The one
// home of each method's parameters: binding reads it, and the method's text
// signature and keyword paragraphs are made from it (documented()).
struct Signature {
  const char* callable;  // "FlatIndex.add", "FlatIndex.__new__", ...
  std::initializer_list<Param> params;
  int required;
  int positional;
  bool is_static = false;  // no $self in the text signature
};

// Binds a vectorcall-style argument list to sig's parameters. out[i] is the
// borrowed object for params[i], or nullptr when it was omitted. On failure
// raises TypeError in the interpreter's usual wording and returns false.
bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          PyObject** out);
// The same for a tuple and a keyword dict (constructors).
bool bind(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// The docstring of the callable sig describes: its text signature line
// ("add($self, id, vector, *, progress=None)"; "FlatIndex(dim, ...)" for a
// __new__; "__init__($self, dim, ...)" when as_init), "--", an empty line,
// `body`, then a paragraph for each parameter that has a doc, in order. The
// text lives as long as the process.
const char* documented(const Signature& sig, const char* body, bool as_init = false);

// The __init__ entry of a class whose __new__ binds new_sig: documented as
// the constructor (so that help() and __init__.__doc__ describe it), and,
// when called again on a made object, binding its arguments and changing
// nothing, as object.__init__ did before it.
template <const Signature& new_sig>
PyMethodDef init_method(const char* body) {
  PyCFunctionWithKeywords init = [](PyObject*, PyObject* args, PyObject* kwargs) -> PyObject* {
    std::vector<PyObject*> bound(new_sig.params.size());
    if (!bind(new_sig, args, kwargs, bound.data())) return nullptr;
    Py_RETURN_NONE;
  };
  return {"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(init)),
          METH_VARARGS | METH_KEYWORDS | METH_COEXIST, documented(new_sig, body, true)};
}

// A method table entry for a vectorcall-style method of sig, documented;
// extra_flags adds METH_STATIC and the like.
using FastcallFn = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyMethodDef fastcall_method(const Signature& sig, FastcallFn fn, const char* body,
                            int extra_flags = 0);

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


}  // namespace zudarav::py
